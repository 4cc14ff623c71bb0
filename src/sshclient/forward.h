#pragma once
// The local end of a tunnel: one loopback connection joined to one relay stream.
#include <cstdint>

#include "base/stream.h"
#include "platform/net.h"

namespace velto::sshclient {

// Accepts one connection on listener and copies bytes both ways between it and tunnel until
// either direction ends; then closes the connection and the listener. A failed accept (also one
// cut short by listener.Close()) closes the listener and returns at once. The tunnel is left
// open: it ends with its relay connection, and this call returns only after that has happened or
// the copy from the tunnel has failed.
//
// Says whether a connection came, and how many bytes the tunnel delivered to it.
struct Forwarded {
  bool connected = false;
  std::uint64_t from_tunnel = 0;
};
Forwarded ForwardOneConnection(platform::TcpListener& listener, base::Stream& tunnel);

}  // namespace velto::sshclient
