#include "sshclient/forward.h"

#include "relay/splice.h"

namespace velto::sshclient {

void ForwardOneConnection(platform::TcpListener& listener, base::Stream& tunnel) {
  auto local = listener.Accept();
  if (!local) {
    listener.Close();
    return;
  }
  // The tunnel ends with its relay connection, which its owner closes once ssh has exited.
  (void)relay::Splice(tunnel, **local, relay::LocalEnd::KeepRelay);
  listener.Close();
}

}  // namespace velto::sshclient
