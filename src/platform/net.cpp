/*
 * Dials and accepts TCP connections and carries bytes over them as a base::Stream. Waits that need
 * a time limit or a wake-up go through poll: ConnectOne and the stream's reads and writes use
 * WaitReady, while Accept polls the listening socket together with a wake socket. Abort and the
 * listener's Close first set an atomic flag and then wake the blocked call, which checks the flag
 * to tell a local stop from a network event. Descriptors are closed by the destructors of Socket
 * and Impl, not by Close or Abort, so an object must outlive the calls running on it.
 */
#include "platform/net.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "base/host_port.h"
#include "platform/sockets.h"

namespace velto::platform {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Failf;
using Clock = std::chrono::steady_clock;

// Gives the time-out in poll's terms: -1 waits without limit, 0 only looks. Fractions are cut off,
// so 1500 microseconds left give 1 and a deadline already passed gives 0.
int RemainingMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is ready for events or the deadline passes; false on time-out.
Result<bool> WaitReady(sock::Native s, short events, std::optional<Clock::time_point> deadline) {
  while (true) {
    pollfd p{};
    p.fd = s;
    p.events = events;
    // The time left is worked out anew on each pass, so interruptions don't lengthen the wait. A
    // positive result may also mean an error or hang-up on the socket; the caller's next socket
    // call brings that to light.
    const int rc = sock::Poll(&p, 1, RemainingMs(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    const int code = sock::LastError();
    if (!sock::Interrupted(code)) return Fail(sock::ErrorText(code));
  }
}

std::string FormatAddress(const sockaddr_storage& addr) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  // The numeric flags keep this from asking a name server. A failure gives an empty string, not an
  // error.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return base::JoinHostPort(host, port);
}

// Tries one address and hands the open socket to the caller, who must then close it. Every failure
// after the socket exists goes through the fail lambda, which closes it.
Result<sock::Native> ConnectOne(const addrinfo* ai, Clock::time_point deadline) {
  const sock::Native s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == sock::kInvalid) return Fail("socket: " + sock::ErrorText(sock::LastError()));
  auto fail = [&](std::unexpected<base::Error> error) {
    sock::CloseNative(s);
    return error;
  };
  // Keeps a refusal apart from other failures through the error kind. It serves both an immediate
  // failure of connect and one that shows up later in SO_ERROR.
  auto refused = [](int code) {
    return Fail("connect: " + sock::ErrorText(code),
                sock::Refused(code) ? ErrorKind::Refused : ErrorKind::Generic);
  };
  // A blocking connect could outlast the deadline. Non-blocking, it returns at once and WaitReady
  // does the waiting.
  sock::SetNonBlocking(s, true);
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int code = sock::LastError();
    if (!sock::ConnectInProgress(code)) return fail(refused(code));
    auto ready = WaitReady(s, POLLOUT, deadline);
    if (!ready) return fail(base::Wrap("connect: ", ready.error()));
    if (!*ready) return fail(base::IoTimeout());
    // Being writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the error code.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    if (err != 0) return fail(refused(err));
  }
  // Back to blocking mode, because Read and Write without a deadline rely on recv and send to
  // wait.
  sock::SetNonBlocking(s, false);
  // Turns off Nagle's algorithm, so small writes aren't held back to be merged.
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

}  // namespace

// Owns the descriptor for the stream's whole life. The flag is atomic and the deadline has a
// mutex, so that another thread can abort the stream or set a deadline during a read or write.
struct TcpStream::Socket {
  explicit Socket(sock::Native s) : native(s) {}
  ~Socket() { sock::CloseNative(native); }
  sock::Native native;
  std::atomic<bool> aborted{false};
  std::mutex deadline_mutex;
  std::optional<Clock::time_point> deadline;

  std::optional<Clock::time_point> Deadline() {
    std::lock_guard lock(deadline_mutex);
    return deadline;
  }
};

TcpStream::TcpStream(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
TcpStream::~TcpStream() = default;

Result<std::size_t> TcpStream::Read(std::span<char> buffer) {
  // Has to come before recv, where a result of 0 is taken as the end of the stream.
  if (buffer.empty()) return 0;
  while (true) {
    if (socket_->aborted) return base::UseOfClosed();
    // Without a deadline the poll is skipped and recv itself blocks.
    if (const auto deadline = socket_->Deadline()) {
      auto ready = WaitReady(socket_->native, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return base::IoTimeout();
    }
    const auto n = ::recv(socket_->native, buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // Abort's shutdown also makes recv return 0, so the flag decides between a local abort and
      // the peer's end of stream.
      if (socket_->aborted) return base::UseOfClosed();
      return base::EndOfStream();
    }
    if (socket_->aborted) return base::UseOfClosed();
    const int code = sock::LastError();
    if (!sock::Interrupted(code)) return Fail("read: " + sock::ErrorText(code));
  }
}

// Loops until all data is handed to the system; empty data succeeds without touching the socket.
// The deadline is a point in time, so it isn't extended by partial sends.
Status TcpStream::Write(std::string_view data) {
  while (!data.empty()) {
    if (socket_->aborted) return base::UseOfClosed();
    if (const auto deadline = socket_->Deadline()) {
      auto ready = WaitReady(socket_->native, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return base::IoTimeout();
    }
    const auto n =
        ::send(socket_->native, data.data(), static_cast<int>(data.size()), sock::kSendFlags);
    if (n < 0) {
      const int code = sock::LastError();
      if (sock::Interrupted(code)) continue;
      return Fail("write: " + sock::ErrorText(code));
    }
    // send may take only a part: if it accepts 4 of 10 bytes, the next pass offers the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

Status TcpStream::Close() {
  // Ends only the sending side: the peer sees the end of the stream, while Read can still fetch
  // what it sends. The descriptor stays open until the destructor.
  if (::shutdown(socket_->native, sock::kShutdownWrite) != 0) {
    return Fail("close: " + sock::ErrorText(sock::LastError()));
  }
  return base::Ok();
}

void TcpStream::Abort() {
  // Set before the shutdown, or a Read woken by it could find the flag unset and report an
  // ordinary end of stream.
  socket_->aborted = true;
  ::shutdown(socket_->native, sock::kShutdownBoth);
  sock::CancelBlockedCalls(socket_->native);
}

void TcpStream::SetDeadline(Clock::time_point deadline) {
  std::lock_guard lock(socket_->deadline_mutex);
  socket_->deadline = deadline;
}

std::string TcpStream::LocalAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(socket_->native, reinterpret_cast<sockaddr*>(&addr), &len);
  return FormatAddress(addr);
}

std::string TcpStream::RemoteAddress() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getpeername(socket_->native, reinterpret_cast<sockaddr*>(&addr), &len);
  return FormatAddress(addr);
}

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  const auto split = base::SplitHostPort(address);
  if (!split) return Failf("address {}: {}", address, base::Describe(split.error()));
  const auto port = base::ParsePort(*split->port);
  if (!port) return Failf("address {}: invalid port", address);
  // The host is copied into a string, so the result doesn't depend on the caller's address text.
  return std::pair{std::string(split->host), *port};
}

Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address,
                                           std::chrono::milliseconds timeout) {
  InitNetwork();
  const std::string prefix = fmt::format("dial tcp {}: ", address);
  auto hp = SplitHostPort(address);
  // No prefix here, as the error from SplitHostPort already names the address.
  if (!hp) return base::Wrap("dial tcp: ", hp.error());
  // One deadline covers the connection attempts together: with 5 seconds, a first address refused
  // after 3 leaves 2 for the others.
  const auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  const std::string port = std::to_string(hp->second);
  if (const int rc = getaddrinfo(hp->first.c_str(), port.c_str(), &hints, &list.head); rc != 0) {
    return Fail(prefix + "lookup " + hp->first + ": " + sock::LookupErrorText(rc));
  }
  base::Error last("no addresses");
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    auto s = ConnectOne(ai, deadline);
    if (s)
      return std::unique_ptr<TcpStream>(new TcpStream(std::make_unique<TcpStream::Socket>(*s)));
    last = s.error();
    // A time-out means the shared deadline has passed, so further addresses have no time left.
    // After other errors the next address is tried, and the last error is reported.
    if (last.Is(ErrorKind::Timeout)) break;
  }
  return base::Wrap(prefix, last);
}

struct TcpListener::Impl {
  explicit Impl(sock::Native s) : native(s) {}
  ~Impl() { sock::CloseNative(native); }
  sock::Native native;
  std::atomic<bool> closed{false};
  WakeSocket wake;  // Close() wakes a blocked Accept through it
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}
TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host,
                                                         std::uint16_t port) {
  InitNetwork();
  const std::string where = fmt::format("listen tcp {}:{}: ", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  AddrInfoList list;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  if (const int rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list.head);
      rc != 0) {
    return Fail(where + sock::LookupErrorText(rc));
  }
  // Only the first address found is used, unlike in DialTcp.
  const addrinfo* ai = list.head;
  const sock::Native s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == sock::kInvalid) return Fail(where + sock::ErrorText(sock::LastError()));
  // Takes over the socket at once, so every later failure closes it on return.
  auto impl = std::make_unique<Impl>(s);
  if (auto wake = impl->wake.Open(); !wake) return base::Wrap(where, wake.error());
#ifndef _WIN32
  // Lets a restarted program bind while old connections linger in TIME_WAIT. On Windows the same
  // option would allow binding a port another socket is using, so it's left out.
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 ||
      ::listen(s, SOMAXCONN) != 0) {
    return Fail(where + sock::ErrorText(sock::LastError()));
  }
  // Asks for the bound address because port 0 leaves the choice to the system. The port is stored
  // in network byte order: bytes 0x1F 0x90 become 8080.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
  const std::uint16_t actual =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(impl), actual));
}

Result<std::unique_ptr<TcpStream>> TcpListener::Accept() {
  while (true) {
    if (impl_->closed) return base::UseOfClosed();
    pollfd fds[2] = {};
    fds[0].fd = impl_->native;
    fds[0].events = POLLIN;
    fds[1].fd = impl_->wake.native();
    fds[1].events = POLLIN;
    // The wake-up is never drained: once closed, every Accept is to end at once.
    if (sock::Poll(fds, 2, -1) < 0) {
      const int code = sock::LastError();
      if (sock::Interrupted(code)) continue;
      return Fail("accept: " + sock::ErrorText(code));
    }
    // Checked before the connection is taken, so Close wins when both descriptors are ready.
    if (impl_->closed) return base::UseOfClosed();
    if ((fds[0].revents & POLLIN) == 0) continue;
    const sock::Native s = ::accept(impl_->native, nullptr, nullptr);
    if (s == sock::kInvalid) {
      const int code = sock::LastError();
      if (sock::Interrupted(code)) continue;
      return Fail("accept: " + sock::ErrorText(code));
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::unique_ptr<TcpStream>(new TcpStream(std::make_unique<TcpStream::Socket>(s)));
  }
}

void TcpListener::Close() {
  // The flag goes first: an Accept woken before it was set would see nothing to stop for and go
  // round again.
  impl_->closed = true;
  impl_->wake.Wake();
}

}  // namespace velto::platform
