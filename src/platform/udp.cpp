#include "platform/udp.h"

#include <cstring>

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
  sock::SetNonBlocking(s, true);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kSocketBufferBytes), sizeof kSocketBufferBytes);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kSocketBufferBytes), sizeof kSocketBufferBytes);
}

std::string LastErrorText() { return sock::ErrorText(sock::LastError()); }

Result<AddrInfoList> Resolve(const std::string& host, std::uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  AddrInfoList list;
  const std::string port_text = std::to_string(port);
  if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &list.head);
      rc != 0) {
    return Fail("lookup " + host + ": " + sock::LookupErrorText(rc));
  }
  return list;
}

}  // namespace

struct UdpSocket::Handles {
  sock::Native socket = sock::kInvalid;
  // A loopback socket connected to itself: Wake() sends it a byte, Wait() polls it.
  sock::Native wake = sock::kInvalid;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (socket != sock::kInvalid) sock::CloseNative(socket);
    if (wake != sock::kInvalid) sock::CloseNative(wake);
  }

  Status OpenWake() {
    wake = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (wake == sock::kInvalid) return Fail("wake socket: " + LastErrorText());
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(wake, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
      return Fail("wake socket: " + LastErrorText());
    }
    const SocketAddress self = LocalAddressOf(wake);
    if (::connect(wake, reinterpret_cast<const sockaddr*>(self.storage.data()), static_cast<int>(self.length)) != 0) {
      return Fail("wake socket: " + LastErrorText());
    }
    sock::SetNonBlocking(wake, true);
    return base::Ok();
  }
};

std::uint16_t SocketAddress::Port() const {
  const auto* generic = reinterpret_cast<const sockaddr*>(storage.data());
  if (generic->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(storage.data())->sin6_port);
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
    auto handles = std::make_unique<Handles>();
    handles->socket = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (handles->socket == sock::kInvalid ||
        ::connect(handles->socket, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      last_error = LastErrorText();
      continue;
    }
    Tune(handles->socket);
    if (auto wake = handles->OpenWake(); !wake) return base::Wrap(prefix, wake.error());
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
  const addrinfo* ai = list->head;
  auto handles = std::make_unique<Handles>();
  handles->socket = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (handles->socket == sock::kInvalid ||
      ::bind(handles->socket, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    return Fail(prefix + LastErrorText());
  }
  Tune(handles->socket);
  if (auto wake = handles->OpenWake(); !wake) return base::Wrap(prefix, wake.error());
  const SocketAddress local = LocalAddressOf(handles->socket);
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(handles), local, SocketAddress{}));
}

Result<bool> UdpSocket::Send(std::span<const std::byte> datagram) {
  while (true) {
    const auto n = ::send(handles_->socket, reinterpret_cast<const char*>(datagram.data()),
                          static_cast<int>(datagram.size()), sock::kSendFlags);
    if (n >= 0) return true;
    const int code = sock::LastError();
    if (sock::Interrupted(code)) continue;
    if (sock::WouldBlock(code)) return false;
    return Fail("write udp: " + sock::ErrorText(code), sock::Refused(code) ? ErrorKind::Refused : ErrorKind::Generic);
  }
}

Result<std::optional<std::size_t>> UdpSocket::Receive(std::span<std::byte> buffer) {
  while (true) {
    const auto n = ::recv(handles_->socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int code = sock::LastError();
    if (sock::Interrupted(code)) continue;
    if (sock::WouldBlock(code)) return std::nullopt;
    return Fail("read udp: " + sock::ErrorText(code), sock::Refused(code) ? ErrorKind::Refused : ErrorKind::Generic);
  }
}

Result<UdpSocket::Readiness> UdpSocket::Wait(std::chrono::nanoseconds timeout, bool want_writable) {
  pollfd fds[2] = {};
  fds[0].fd = handles_->socket;
  fds[0].events = static_cast<short>(POLLIN | (want_writable ? POLLOUT : 0));
  fds[1].fd = handles_->wake;
  fds[1].events = POLLIN;
  Readiness ready;
  if (sock::PollFor(fds, 2, timeout) < 0) {
    const int code = sock::LastError();
    if (sock::Interrupted(code)) return ready;
    return Fail("poll udp: " + sock::ErrorText(code));
  }
  // An error waiting on the socket (an ICMP answer) shows up as readable: Receive reports it.
  ready.readable = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  ready.writable = (fds[0].revents & POLLOUT) != 0;
  if ((fds[1].revents & POLLIN) != 0) {
    char drain[64];
    while (::recv(handles_->wake, drain, sizeof drain, 0) > 0) {
    }
    ready.woken = true;
  }
  return ready;
}

void UdpSocket::Wake() {
  const char byte = 1;
  // A full buffer means a wake-up is already pending.
  (void)::send(handles_->wake, &byte, 1, sock::kSendFlags);
}

}  // namespace velto::platform
