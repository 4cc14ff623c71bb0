#include "platform/session_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix/socket.h"

// The stand-in for a session-local named kernel object is a Unix socket bound to a name in the
// abstract namespace: the name exists exactly as long as the socket is open, the kernel closes it
// the instant its process dies (also on SIGKILL), and it leaves nothing on disk to go stale. The
// name carries the user id and the session id, which scopes it to one logon session.
namespace velto::platform {
namespace {

class SocketLock : public SessionLock {
 public:
  explicit SocketLock(int fd) : fd_(fd) {}
  ~SocketLock() override { ::close(fd_); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<SessionLock>> AcquireSessionLock(std::string_view name) {
  const std::string scoped = fmt::format("{}.uid{}.sid{}", name, ::getuid(), ::getsid(0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL byte selects the abstract namespace; the name is the bytes after it.
  if (scoped.size() + 1 > sizeof address.sun_path) return base::Failf("session lock name too long: {}", scoped);
  std::memcpy(address.sun_path + 1, scoped.data(), scoped.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + scoped.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", sock::ErrorText(errno));
  auto lock = std::make_unique<SocketLock>(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) return base::Fail("session lock is held by another process", base::ErrorKind::AlreadyRunning);
    return base::Failf("bind: {}", sock::ErrorText(errno));
  }
  return lock;
}

}  // namespace velto::platform
