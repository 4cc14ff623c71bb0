#pragma once
// A TLS 1.3 client connection over a byte stream (a TCP connection): the handshake checks the
// server against our trust pool and the expected name and presents our certificate when asked.
// One thread may read while another writes.
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <gnutls/gnutls.h>

#include "base/error.h"
#include "base/stream.h"
#include "tls/credentials.h"

namespace velto::tls {

class TlsStream final : public base::Stream {
 public:
  // Runs the client handshake over transport. There is no time limit of its own: Abort on the
  // transport, or its own deadline, ends a handshake that hangs.
  static base::Result<std::unique_ptr<TlsStream>> Connect(std::unique_ptr<base::Stream> transport,
                                                          const ClientConfig& config);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  base::Result<std::size_t> Read(std::span<char> buffer) override;
  base::Status Write(std::string_view data) override;
  // Sends close_notify and ends the transport's sending direction.
  base::Status Close() override;
  void Abort() override;

 private:
  explicit TlsStream(std::unique_ptr<base::Stream> transport);
  base::Status Handshake(const ClientConfig& config);
  base::Error TlsFailure(int code, const std::optional<base::Error>& transport_error) const;

  static ssize_t Push(gnutls_transport_ptr_t self, const void* data, size_t size);
  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, size_t size);
  // What Pull hands the TLS stack: from received_, refilled by one transport read each time.
  base::Result<std::size_t> Receive(std::span<char> out);
  static int PullTimeout(gnutls_transport_ptr_t self, unsigned int ms);

  std::unique_ptr<base::Stream> transport_;
  gnutls_session_t session_ = nullptr;
  // The transport's own errors, which say more than the TLS stack's "error in the push function".
  std::optional<base::Error> read_error_;
  std::optional<base::Error> write_error_;
  // The TLS stack asks for each record's header and then for its body; reading ahead serves both,
  // and often the next records, from one system call. Touched by the reading thread only.
  std::unique_ptr<char[]> received_;
  std::size_t received_begin_ = 0;
  std::size_t received_end_ = 0;
  std::mutex write_mu_;
  bool closed_ = false;
};

}  // namespace velto::tls
