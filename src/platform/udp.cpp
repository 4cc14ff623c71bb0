/*
 * Opens UDP sockets, moves datagrams through them without blocking and waits for readiness. Dial
 * and Listen both resolve an address, create and tune a socket, probe for segmentation and open
 * the wake socket before they build the object, so a failure part way closes what was opened.
 * Sends and receives retry when interrupted and report a full or empty buffer as a plain result,
 * after which the caller turns to Wait. The segmenting flag in the handles starts from the probe
 * and stays off once the kernel has refused a segmented send.
 */
#include "platform/udp.h"

#include <algorithm>
#include <array>
#include <cstring>

#ifdef __linux__
#include <netinet/udp.h>
#endif

#include "platform/net.h"
#include "platform/sockets.h"

namespace velto::platform {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

// Room for bursts at QUIC speeds; the system may grant less.
constexpr int kSocketBufferBytes = 4 << 20;

// len goes in as the room available and comes out as the size written. After a bind to port 0 this
// is how the chosen port becomes known.
SocketAddress LocalAddressOf(sock::Native s) {
  SocketAddress address;
  socklen_t len = sizeof address.storage;
  getsockname(s, reinterpret_cast<sockaddr*>(address.storage.data()), &len);
  address.length = static_cast<std::uint32_t>(len);
  return address;
}

SocketAddress AddressOf(const addrinfo* ai) {
  SocketAddress address;
  std::memcpy(address.storage.data(), ai->ai_addr, ai->ai_addrlen);
  address.length = static_cast<std::uint32_t>(ai->ai_addrlen);
  return address;
}

void Tune(sock::Native s) {
  // Send and Receive depend on this: a full or empty buffer must come back as an error code at
  // once, not block the thread.
  sock::SetNonBlocking(s, true);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketBufferBytes),
             sizeof kSocketBufferBytes);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSocketBufferBytes),
             sizeof kSocketBufferBytes);
}

std::string LastErrorText() { return sock::ErrorText(sock::LastError()); }

// Datagrams taken per receive call at most.
constexpr std::size_t kMaxReceiveBatch = 64;

// On a connected socket, an ICMP answer to an earlier datagram can surface at a later send, so
// Refused is possible here as well as on receive.
std::unexpected<base::Error> SendError(int code) {
  return Fail("write udp: " + sock::ErrorText(code),
              sock::Refused(code) ? ErrorKind::Refused : ErrorKind::Generic);
}

std::unexpected<base::Error> ReceiveError(int code) {
  return Fail("read udp: " + sock::ErrorText(code),
              sock::Refused(code) ? ErrorKind::Refused : ErrorKind::Generic);
}

#ifdef __linux__
// One send of a segmented datagram carries at most this many segments (the older kernels' limit)
// and what fits into one IPv4 datagram.
constexpr std::size_t kMaxSegments = 64;
// The IPv4 header takes 20 bytes and the UDP header 8, which leaves 65507 for the payload.
constexpr std::size_t kMaxSegmentedBytes = 65535 - 20 - 8;

// Kernels that know UDP_SEGMENT answer for it; older ones would take the control message for
// nothing and send one oversized datagram.
bool CanSegment(sock::Native s) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(s, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// The kernel cannot segment on this route (no checksum offload, a segment above the route's
// MTU): the datagrams go one by one from then on.
bool SegmentingRefused(int code) {
  return code == EIO || code == EINVAL || code == EOPNOTSUPP || code == ENOPROTOOPT;
}
#else
bool CanSegment(sock::Native) { return false; }
#endif

// AF_UNSPEC admits both IPv4 and IPv6. An empty host is passed as null, which stands for the
// wildcard address with AI_PASSIVE and for loopback without it.
Result<AddrInfoList> Resolve(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  AddrInfoList list;
  const std::string port_text = std::to_string(port);
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &list.head);
      rc != 0) {
    return Fail("lookup " + host + ": " + sock::LookupErrorText(rc));
  }
  return list;
}

}  // namespace

struct UdpSocket::Handles {
  sock::Native socket = sock::kInvalid;
  bool segmenting = false;  // sends go out through UDP segmentation offload
  WakeSocket wake;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  // An attempt abandoned in Dial or Listen gives its socket back here, when its handles go out of
  // scope.
  ~Handles() {
    if (socket != sock::kInvalid) sock::CloseNative(socket);
  }
};

// The port is stored in network byte order. Whatever is not IPv6 is read as sockaddr_in, so the
// zeroed remote address of a listening socket gives 0.
std::uint16_t SocketAddress::Port() const {
  const auto* generic = reinterpret_cast<const sockaddr*>(storage.data());
  if (generic->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(storage.data())->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(storage.data())->sin_port);
}

UdpSocket::UdpSocket(std::unique_ptr<Handles> handles, SocketAddress local, SocketAddress remote)
    : handles_(std::move(handles)), local_(local), remote_(remote) {}

UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(std::string_view address) {
  InitNetwork();
  const std::string prefix = "dial udp " + std::string(address) + ": ";
  auto host_port = SplitHostPort(address);
  if (!host_port) return base::Wrap("dial udp: ", host_port.error());
  auto list = Resolve(host_port->first, host_port->second, 0);
  if (!list) return base::Wrap(prefix, list.error());
  std::string last_error = "no addresses";
  for (const addrinfo* ai = list->head; ai != nullptr; ai = ai->ai_next) {
    // Fresh handles for each address, so a failed attempt closes its own socket before the next
    // one starts. Connecting a UDP socket sends nothing and only fixes the peer, so success does
    // not show that anyone listens there.
    auto handles = std::make_unique<Handles>();
    handles->socket = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (handles->socket == sock::kInvalid ||
        ::connect(handles->socket, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      // Taken before the handles are destroyed, since closing the socket may change the last
      // error.
      last_error = LastErrorText();
      continue;
    }
    Tune(handles->socket);
    handles->segmenting = CanSegment(handles->socket);
    // The wake socket does not depend on the address tried, so its failure ends the dial instead
    // of moving on.
    if (auto wake = handles->wake.Open(); !wake) return base::Wrap(prefix, wake.error());
    // Read before the call below, where handles could already be moved from when the other
    // arguments are evaluated.
    const SocketAddress local = LocalAddressOf(handles->socket);
    return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(handles), local, AddressOf(ai)));
  }
  return Fail(prefix + last_error);
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::string_view host, std::uint16_t port) {
  InitNetwork();
  const std::string prefix = "listen udp " + std::string(host) + ":" + std::to_string(port) + ": ";
  auto list = Resolve(std::string(host), port, AI_PASSIVE);
  if (!list) return base::Wrap(prefix, list.error());
  // Only the first address is used, unlike in Dial. A successful lookup yields at least one entry,
  // so ai is not null.
  const addrinfo* ai = list->head;
  auto handles = std::make_unique<Handles>();
  handles->socket = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (handles->socket == sock::kInvalid ||
      ::bind(handles->socket, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    return Fail(prefix + LastErrorText());
  }
  Tune(handles->socket);
  handles->segmenting = CanSegment(handles->socket);
  if (auto wake = handles->wake.Open(); !wake) return base::Wrap(prefix, wake.error());
  const SocketAddress local = LocalAddressOf(handles->socket);
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(handles), local, SocketAddress{}));
}

Result<bool> UdpSocket::Send(std::span<const std::byte> datagram) {
  while (true) {
    const auto n = ::send(handles_->socket, reinterpret_cast<const char*>(datagram.data()),
                          static_cast<int>(datagram.size()), sock::kSendFlags);
    // A datagram goes out whole or not at all, so n needs no comparison with its size. An empty
    // datagram gives 0 and counts as sent.
    if (n >= 0) return true;
    const int code = sock::LastError();
    if (sock::Interrupted(code)) continue;
    if (sock::WouldBlock(code)) return false;
    return SendError(code);
  }
}

Result<std::size_t> UdpSocket::SendSegments(std::span<const std::byte> data, std::size_t segment) {
  // Rounds up so that a short tail counts: 2500 bytes in segments of 1200 make 3 datagrams. A
  // segment of 0 gives none and avoids the division.
  const std::size_t count = segment == 0 ? 0 : (data.size() + segment - 1) / segment;
  std::size_t sent = 0;
  while (sent < count) {
    // sent counts datagrams, not bytes: with 2 of those 3 sent, rest starts at 2400 and holds the
    // last 100.
    const auto rest = data.subspan(sent * segment);
    // The flag is read again on each turn because SendSegmented may clear it. A single remaining
    // datagram has nothing to segment and takes the plain path.
    auto n = handles_->segmenting && count - sent > 1
                 ? SendSegmented(rest, segment)
                 : SendDatagram(rest.first(std::min(segment, rest.size())));
    // An error after some went out shows again on the next call, if it lasts.
    if (!n) return sent > 0 ? Result<std::size_t>(sent) : n;
    if (*n == 0) break;
    sent += *n;
  }
  return sent;
}

Result<std::size_t> UdpSocket::SendDatagram(std::span<const std::byte> datagram) {
  auto sent = Send(datagram);
  if (!sent) return std::unexpected(sent.error());
  return *sent ? 1 : 0;
}

Result<std::size_t> UdpSocket::SendSegmented(std::span<const std::byte> data, std::size_t segment) {
#ifdef __linux__
  // Segment is not 0 here, as SendSegments then makes no call. At 1200 bytes the datagram size
  // decides, 65507 / 1200 = 54; at 1000 it would allow 65, so the limit of 64 applies.
  const std::size_t count =
      std::min({(data.size() + segment - 1) / segment, kMaxSegments, kMaxSegmentedBytes / segment});
  const std::size_t bytes = std::min(data.size(), count * segment);
  iovec iov{const_cast<std::byte*>(data.data()), bytes};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // This control message gives the segment size for this one send; the socket's own options stay
  // as they are.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(header), &size, sizeof size);
  while (true) {
    if (::sendmsg(handles_->socket, &message, sock::kSendFlags) >= 0) return count;
    const int code = sock::LastError();
    if (sock::Interrupted(code)) continue;
    if (sock::WouldBlock(code)) return 0;
    if (!SegmentingRefused(code)) return SendError(code);
    // Later calls now take the plain path. The first datagram goes again alone and SendSegments
    // carries on with the others; at least two were left, so first(segment) stays within data.
    handles_->segmenting = false;
    return SendDatagram(data.first(segment));
  }
#else
  return SendDatagram(data.first(std::min(segment, data.size())));
#endif
}

Result<std::optional<std::size_t>> UdpSocket::Receive(std::span<std::byte> buffer) {
  while (true) {
    const auto n = ::recv(handles_->socket, reinterpret_cast<char*>(buffer.data()),
                          static_cast<int>(buffer.size()), 0);
    // 0 is a received empty datagram, not an end of stream, and stays distinct from nullopt.
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = sock::LastError();
    if (sock::Interrupted(code)) continue;
    if (sock::WouldBlock(code)) return std::nullopt;
#ifdef _WIN32
    // Windows fills the buffer with what fits of a longer datagram and reports the rest as lost.
    if (code == WSAEMSGSIZE) return buffer.size();
#endif
    return ReceiveError(code);
  }
}

Result<std::size_t> UdpSocket::ReceiveMany(std::span<std::byte> buffer, std::size_t slot,
                                           std::span<std::size_t> sizes) {
  // Bounded by the entries in sizes, the batch arrays and the whole slots in buffer: 10000 bytes
  // with a slot of 1500 hold 6. A slot of 0 gives 0 without dividing.
  const std::size_t count =
      std::min({sizes.size(), kMaxReceiveBatch, slot == 0 ? 0 : buffer.size() / slot});
#ifdef __linux__
  std::array<mmsghdr, kMaxReceiveBatch> messages{};
  std::array<iovec, kMaxReceiveBatch> iovs{};
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{buffer.data() + i * slot, slot};
    messages[i].msg_hdr.msg_iov = &iovs[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  while (true) {
    const int n =
        ::recvmmsg(handles_->socket, messages.data(), static_cast<unsigned>(count), 0, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) sizes[i] = std::min<std::size_t>(messages[i].msg_len, slot);
      return static_cast<std::size_t>(n);
    }
    const int code = sock::LastError();
    if (sock::Interrupted(code)) continue;
    if (sock::WouldBlock(code)) return 0;
    return ReceiveError(code);
  }
#else
  std::size_t got = 0;
  for (; got < count; ++got) {
    auto n = Receive(buffer.subspan(got * slot, slot));
    // An error after some arrived shows again on the next call.
    if (!n) return got > 0 ? Result<std::size_t>(got) : std::unexpected(n.error());
    // This tests for nullopt, not for length 0: an empty datagram still takes a slot.
    if (!*n) break;
    sizes[got] = **n;
  }
  return got;
#endif
}

Result<UdpSocket::Readiness> UdpSocket::Wait(std::chrono::nanoseconds timeout, bool want_writable,
                                             bool want_readable) {
  pollfd fds[2] = {};
  fds[0].fd = handles_->wake.native();
  fds[0].events = POLLIN;
  fds[1].fd = handles_->socket;
  fds[1].events = static_cast<short>((want_readable ? POLLIN : 0) | (want_writable ? POLLOUT : 0));
  // With neither direction wanted the socket is left out, because poll reports errors even for an
  // entry without events, and a pending one would end the wait at once.
  const unsigned count = fds[1].events != 0 ? 2 : 1;
  Readiness ready;
  if (sock::PollFor(fds, count, timeout) < 0) {
    const int code = sock::LastError();
    // A signal ends the wait with nothing set, so an empty Readiness does not prove that the
    // timeout has passed.
    if (sock::Interrupted(code)) return ready;
    return Fail("poll udp: " + sock::ErrorText(code));
  }
  // An error waiting on the socket (an ICMP answer) shows up as readable: Receive reports it.
  ready.readable = count == 2 && (fds[1].revents & (POLLIN | POLLERR)) != 0;
  ready.writable = count == 2 && (fds[1].revents & POLLOUT) != 0;
  if ((fds[0].revents & POLLIN) != 0) {
    // Without draining, the wake socket would stay readable and later waits would return at once.
    // One woken may stand for several Wake calls.
    handles_->wake.Drain();
    ready.woken = true;
  }
  return ready;
}

void UdpSocket::Wake() { handles_->wake.Wake(); }

}  // namespace velto::platform
