/*
 * Cuts a poll short by sending a byte through a loopback socket to itself. Open has to succeed
 * first; after that Wake leaves bytes queued and Drain empties the queue, so several wakes
 * collapse into one.
 */
#include "platform/sockets.h"

namespace velto::platform {

WakeSocket::~WakeSocket() {
  if (native_ != sock::kInvalid) sock::CloseNative(native_);
}

base::Status WakeSocket::Open() {
  const auto fail = [] { return base::Fail("wake socket: " + sock::ErrorText(sock::LastError())); };
  native_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (native_ == sock::kInvalid) return fail();
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the system picks a free port, which getsockname reads
  // back for the connect.
  if (::bind(native_, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0)
    return fail();
  sockaddr_storage self{};
  socklen_t length = sizeof self;
  if (getsockname(native_, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
      ::connect(native_, reinterpret_cast<const sockaddr*>(&self), static_cast<int>(length)) != 0) {
    return fail();
  }
  sock::SetNonBlocking(native_, true);
  return base::Ok();
}

void WakeSocket::Wake() {
  const char byte = 1;
  // A full buffer means a wake-up is already pending.
  (void)::send(native_, &byte, 1, sock::kSendFlags);
}

void WakeSocket::Drain() {
  char drain[64];
  while (::recv(native_, drain, sizeof drain, 0) > 0) {
  }
}

}  // namespace velto::platform
