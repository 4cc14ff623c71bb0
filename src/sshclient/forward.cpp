#include "sshclient/forward.h"

#include "relay/splice.h"

namespace velto::sshclient {

Forwarded ForwardOneConnection(platform::TcpListener& listener, base::Stream& tunnel) {
  auto local = listener.Accept();
  if (!local) {
    listener.Close();
    return {};
  }
  // The tunnel ends with its relay connection, which its owner closes once ssh has exited.
  const auto spliced = relay::Splice(tunnel, **local, relay::LocalEnd::KeepRelay);
  listener.Close();
  return {.connected = true, .from_tunnel = spliced ? spliced->from_relay : 0};
}

}  // namespace velto::sshclient
