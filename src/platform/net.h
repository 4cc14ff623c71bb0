#pragma once
// TCP for portable code: dialling with a time limit, a listener, and the stream over a socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace velto::platform {

using base::Result;
using base::Status;

// Starts the socket layer once per process (WinSock needs it); safe to call repeatedly.
void InitNetwork();

class TcpStream : public base::Stream {
 public:
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override;
  Status Write(std::string_view data) override;
  Status Close() override;
  void Abort() override;

  // Reads and writes that have not finished by then fail with ErrorKind::Timeout.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  std::string LocalAddress() const;
  std::string RemoteAddress() const;

 private:
  friend class TcpListener;
  friend Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view, std::chrono::milliseconds);
  struct Socket;
  explicit TcpStream(std::unique_ptr<Socket> socket);
  std::unique_ptr<Socket> socket_;
};

// address is "host:port" ("[::1]:22" for IPv6). Errors read "dial tcp <address>: ...".
Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address,
                                           std::chrono::milliseconds timeout);

class TcpListener {
 public:
  // Listens on host:port; port 0 picks a free one.
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view host, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks for the next connection; fails with ErrorKind::Closed after Close.
  Result<std::unique_ptr<TcpStream>> Accept();
  // Wakes a blocked Accept; safe from any thread.
  void Close();

 private:
  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

// Splits "host:port" / "[v6]:port"; fails with a clear message otherwise.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);

}  // namespace velto::platform
