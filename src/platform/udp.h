#pragma once
// UDP for portable code: a connected (client) or bound (listening) datagram socket, non-blocking
// sends and receives, and a wait for readiness that another thread can cut short with Wake().
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform {

// A socket address in the system's own layout (struct sockaddr_in / sockaddr_in6), for libraries
// that take one (QUIC paths).
struct SocketAddress {
  alignas(8) std::array<std::byte, 128> storage{};
  std::uint32_t length = 0;

  std::uint16_t Port() const;
};

class UdpSocket {
 public:
  // Resolves host:port and connects a new socket to the first address that works. Errors read
  // "dial udp <address>: ...".
  static base::Result<std::unique_ptr<UdpSocket>> Dial(std::string_view address);
  // Binds host:port (port 0 picks a free one) and receives from anyone.
  static base::Result<std::unique_ptr<UdpSocket>> Listen(std::string_view host, std::uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const SocketAddress& local() const { return local_; }
  const SocketAddress& remote() const { return remote_; }

  // Sends one datagram to the connected peer. False when the socket's buffer is full: wait for
  // Readiness::writable and send again.
  base::Result<bool> Send(std::span<const std::byte> datagram);

  // Sends the datagrams laid end to end in data, in order: each segment bytes long but the last,
  // which may be shorter. Where the system can, one call hands the kernel many of them (UDP
  // segmentation offload). Returns how many went out, fewer than all when the socket's buffer is
  // full: wait for Readiness::writable and send the rest. On failure the unsent ones are lost.
  base::Result<std::size_t> SendSegments(std::span<const std::byte> data, std::size_t segment);

  // Takes one waiting datagram; nullopt when none is waiting. A datagram longer than buffer is
  // cut. Fails with ErrorKind::Refused when the peer's host answered "port unreachable".
  base::Result<std::optional<std::size_t>> Receive(std::span<std::byte> buffer);

  // Takes up to sizes.size() waiting datagrams, in one call where the system can: the i-th into
  // buffer at i * slot (cut to slot bytes), its length into sizes[i]. Returns how many, 0 when none
  // is waiting; fails as Receive does when it got none.
  base::Result<std::size_t> ReceiveMany(std::span<std::byte> buffer, std::size_t slot,
                                        std::span<std::size_t> sizes);

  struct Readiness {
    bool readable = false;
    bool writable = false;
    bool woken = false;  // Wake() was called since the last Wait
  };
  // Waits until a datagram is waiting (unless want_readable is false), there is room to send
  // (with want_writable), Wake() is called, or timeout passes; a negative timeout waits without
  // limit.
  base::Result<Readiness> Wait(std::chrono::nanoseconds timeout, bool want_writable,
                               bool want_readable = true);

  // Makes the current or the next Wait return with woken set. Safe from any thread.
  void Wake();

 private:
  struct Handles;
  UdpSocket(std::unique_ptr<Handles> handles, SocketAddress local, SocketAddress remote);
  // One datagram (1) or none because the buffer is full (0).
  base::Result<std::size_t> SendDatagram(std::span<const std::byte> datagram);
  // Several datagrams in one segmented send; falls back to one datagram where the system refuses.
  base::Result<std::size_t> SendSegmented(std::span<const std::byte> data, std::size_t segment);
  std::unique_ptr<Handles> handles_;
  SocketAddress local_;
  SocketAddress remote_;
};

}  // namespace velto::platform
