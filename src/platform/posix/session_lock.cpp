#include "platform/session_lock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/posix/socket.h"

// The stand-in for a session-local named kernel object is a datagram socket bound to a name in the
// abstract namespace: the name exists exactly as long as the socket is open, the kernel closes it
// the instant its process dies (also on SIGKILL), and it leaves nothing on disk to go stale. The
// name carries the user id and the session id, which scopes it to one logon session. Being a
// datagram socket, it can be asked about without being taken: connecting to a bound name succeeds
// and leaves nothing behind at the holder, connecting to a name nobody holds is refused.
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

struct LockAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

base::Result<LockAddress> AddressOf(std::string_view name) {
  const std::string scoped = fmt::format("{}.uid{}.sid{}", name, ::getuid(), ::getsid(0));
  LockAddress lock;
  lock.address.sun_family = AF_UNIX;
  // A leading NUL byte selects the abstract namespace; the name is the bytes after it.
  if (scoped.size() + 1 > sizeof lock.address.sun_path)
    return base::Failf("session lock name too long: {}", scoped);
  std::memcpy(lock.address.sun_path + 1, scoped.data(), scoped.size());
  lock.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + scoped.size());
  return lock;
}

const sockaddr* Raw(const LockAddress& lock) {
  return reinterpret_cast<const sockaddr*>(&lock.address);
}

}  // namespace

base::Result<std::unique_ptr<SessionLock>> AcquireSessionLock(std::string_view name) {
  auto address = AddressOf(name);
  if (!address) return std::unexpected(address.error());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Failf("socket: {}", sock::ErrorText(errno));
  auto lock = std::make_unique<SocketLock>(fd);
  if (::bind(fd, Raw(*address), address->length) != 0) {
    if (errno == EADDRINUSE)
      return base::Fail("session lock is held by another process", base::ErrorKind::AlreadyRunning);
    return base::Failf("bind: {}", sock::ErrorText(errno));
  }
  return lock;
}

bool SessionLockHeld(std::string_view name) {
  auto address = AddressOf(name);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool held = ::connect(fd, Raw(*address), address->length) == 0;
  ::close(fd);
  return held;
}

}  // namespace velto::platform
