#pragma once
// Internal to the platform layer: the OS socket API of this build and the pieces net.cpp and
// udp.cpp share.
#ifdef _WIN32
#include "platform/windows/socket.h"
#else
#include "platform/posix/socket.h"
#endif

#include <utility>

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

}  // namespace velto::platform
