#pragma once
// The POSIX side of the socket layer used by platform/net.cpp.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

namespace velto::platform::sock {

using Native = int;
inline constexpr Native kInvalid = -1;
inline constexpr int kShutdownWrite = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;
inline constexpr int kSendFlags = MSG_NOSIGNAL;

inline int CloseNative(Native s) { return ::close(s); }
inline int Poll(pollfd* fds, unsigned count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}
inline int LastError() { return errno; }
inline bool ConnectInProgress(int code) { return code == EINPROGRESS; }
inline bool Interrupted(int code) { return code == EINTR; }
inline bool WouldBlock(int code) {
  return code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS;
}
// Nobody listens there: a TCP connect turned away, or a connected UDP socket told by ICMP
// "port unreachable".
inline bool Refused(int code) { return code == ECONNREFUSED; }
// Like Poll, with a finer timeout (QUIC pacing works below a millisecond); negative waits for ever.
inline int PollFor(pollfd* fds, unsigned count, std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) return ::poll(fds, count, -1);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec ts{static_cast<time_t>(seconds.count()),
                    static_cast<long>((timeout - seconds).count())};
  return ::ppoll(fds, count, &ts, nullptr);
}
// shutdown() already ends calls blocked in other threads.
inline void CancelBlockedCalls(Native) {}
inline bool SetNonBlocking(Native s, bool on) {
  const int flags = ::fcntl(s, F_GETFL, 0);
  return flags >= 0 && ::fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}
// Lower-case system message ("connection refused").
std::string ErrorText(int code);
inline std::string LookupErrorText(int code) { return ::gai_strerror(code); }

}  // namespace velto::platform::sock
