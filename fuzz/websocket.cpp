// The server's side of a WebSocket connection: its answer to the opening handshake, then frames.
// With the first byte odd the handshake answer is a valid one made from our request, so the
// frames that follow reach the frame reader; otherwise the input is the answer itself.
#include <gnutls/crypto.h>

#include "base/base64.h"
#include "byte_stream.h"
#include "transport/websocket.h"

using namespace velto;

namespace {

// The answer a server gives to the request in written.
std::string ValidAnswer(std::string_view written) {
  const std::string_view field = "Sec-WebSocket-Key: ";
  const auto at = written.find(field);
  if (at == std::string_view::npos) return {};
  const auto end = written.find("\r\n", at);
  const std::string key = std::string(written.substr(at + field.size(), end - at - field.size())) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  gnutls_hash_fast(GNUTLS_DIG_SHA1, key.data(), key.size(), digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
         "Upgrade\r\nSec-WebSocket-Accept: " +
         base::Base64Encode(
             std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
         "\r\nSec-WebSocket-Protocol: velto/1\r\n\r\n";
}

// Serves the valid answer first, then the input.
class ServerStream : public fuzz::ByteStream {
 public:
  ServerStream(std::string_view input, std::size_t chunk) : ByteStream(input, chunk) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    if (!answered_) {
      answer_ = ValidAnswer(written());
      answered_ = true;
    }
    if (offset_ < answer_.size()) {
      const std::size_t n = std::min(buffer.size(), answer_.size() - offset_);
      std::memcpy(buffer.data(), answer_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return ByteStream::Read(buffer);
  }

 private:
  bool answered_ = false;
  std::string answer_;
  std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::AsText(data + 1, size - 1);
  const std::size_t chunk = (data[0] >> 1) + 1;
  std::unique_ptr<base::Stream> transport;
  if ((data[0] & 1) != 0)
    transport = std::make_unique<ServerStream>(input, chunk);
  else
    transport = std::make_unique<fuzz::ByteStream>(input, chunk);
  auto url = transport::ParseWebSocketUrl("wss://relay.example:7444/ws/agent");
  auto ws = transport::WebSocketStream::Handshake(std::move(transport), *url, "velto/1");
  if (!ws) return 0;
  char buffer[4096];
  for (int reads = 0; reads < 4096 && (*ws)->Read(buffer); ++reads) {
    if (reads % 64 == 0) (void)(*ws)->Write("ping");
  }
  (void)(*ws)->Close();
  return 0;
}
