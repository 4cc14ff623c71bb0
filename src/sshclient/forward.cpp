#include "sshclient/forward.h"

#include <array>
#include <thread>

#include "base/sync.h"

namespace velto::sshclient {
namespace {

void CopyInto(base::Stream& dst, base::Stream& src) {
  std::array<char, 32 * 1024> buffer;
  (void)base::Copy(dst, src, buffer);  // either end stopping is the end of the session
}

}  // namespace

void ForwardOneConnection(platform::TcpListener& listener, base::Stream& tunnel) {
  auto local = listener.Accept();
  if (!local) {
    listener.Close();
    return;
  }
  base::Stream& connection = **local;
  // Room for both, so the copy that ends second never blocks.
  base::Channel<bool> finished(2);
  std::jthread upstream([&] {
    CopyInto(tunnel, connection);
    finished.Send(true);
  });
  std::jthread downstream([&] {
    CopyInto(connection, tunnel);
    finished.Send(true);
  });
  finished.Receive();
  // Dropping the local connection ends the copy still reading from it; the one reading from the
  // tunnel ends when the relay connection does.
  connection.Abort();
  listener.Close();
}

}  // namespace velto::sshclient
