#pragma once
// The client side of a WebSocket (RFC 6455) used as one continuous byte stream: every write goes
// out as one binary message; incoming messages are read back to back as they arrive, whatever
// their size, without holding a whole message. No proxy, no extensions (so no compression).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace velto::transport {

struct WebSocketUrl {
  bool secure = false;      // wss://
  std::string host;         // without brackets: the name the server's certificate must carry
  std::uint16_t port = 0;   // 443 / 80 when the URL names none
  std::string authority;    // host[:port] as written in the URL, for the Host header
  std::string request_uri;  // path and query, "/" when empty

  std::string DialAddress() const;  // host:port, an IPv6 host in brackets
};

base::Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url);

class WebSocketStream final : public base::Stream {
 public:
  // Runs the opening handshake over transport, offering exactly one subprotocol; the server may
  // choose it or none.
  static base::Result<std::unique_ptr<WebSocketStream>> Handshake(
      std::unique_ptr<base::Stream> transport, const WebSocketUrl& url,
      std::string_view subprotocol);

  // Payload bytes of data messages; end of stream once the server closes normally.
  base::Result<std::size_t> Read(std::span<char> buffer) override;
  // Sends data as one binary message.
  base::Status Write(std::string_view data) override;
  // Sends the close message (1000, normal closure); reading goes on until the server's close.
  base::Status Close() override;
  void Abort() override;

  // The subprotocol the server chose; empty when it chose none.
  const std::string& subprotocol() const { return subprotocol_; }

 private:
  WebSocketStream(std::unique_ptr<base::Stream> transport, std::string subprotocol,
                  std::string already_read);

  base::Status NextFrame();
  base::Status Need(std::size_t n);
  base::Status HandleControl(std::uint8_t opcode, std::string_view payload);
  base::Status HandleClose(std::string_view payload);
  // The server broke the protocol: tells it so with close_code and fails with ErrorKind::Protocol.
  base::Status FailRead(std::string text, std::uint16_t close_code);
  base::Status SendControl(std::uint8_t opcode, std::string_view payload);
  base::Status WriteFrameLocked(std::uint8_t opcode, std::string_view payload);

  std::unique_ptr<base::Stream> transport_;
  std::string subprotocol_;

  // Reading side (one reader at a time).
  std::vector<char> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::uint64_t payload_left_ = 0;  // of the current data frame
  bool in_message_ = false;         // a fragmented message waits for its continuation frames
  std::optional<base::Error> read_end_;

  // Writing side: data, pongs and the close message.
  std::mutex write_mu_;
  std::string out_;
  bool close_sent_ = false;
};

}  // namespace velto::transport
