#pragma once
// Internal to the platform layer: the OS socket API of this build and the pieces net.cpp and
// udp.cpp share.
#ifdef _WIN32
#include "platform/windows/socket.h"
#else
#include "platform/posix/socket.h"
#endif

#include <utility>

#include "base/error.h"

namespace velto::platform {

// Owns a getaddrinfo result.
struct AddrInfoList {
  addrinfo* head = nullptr;
  AddrInfoList() = default;
  AddrInfoList(AddrInfoList&& other) noexcept : head(std::exchange(other.head, nullptr)) {}
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  ~AddrInfoList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// Lets another thread cut a poll short: a loopback datagram socket connected to itself, polled
// beside the socket the wait is for, that Wake() sends a byte.
class WakeSocket {
 public:
  WakeSocket() = default;
  ~WakeSocket();
  WakeSocket(const WakeSocket&) = delete;
  WakeSocket& operator=(const WakeSocket&) = delete;

  base::Status Open();
  // Readable (POLLIN) from a Wake() until Drain().
  sock::Native native() const { return native_; }
  // Safe from any thread.
  void Wake();
  void Drain();

 private:
  sock::Native native_ = sock::kInvalid;
};

}  // namespace velto::platform
