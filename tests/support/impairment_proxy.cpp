#include "support/impairment_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace velto::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum Direction : std::size_t { kToTarget = 0, kToClient = 1 };
constexpr std::array kDirections = {kToTarget, kToClient};

// Room per direction of one TCP connection: enough for a bulk transfer's bytes in flight at
// hundreds of MB/s over 25 ms. Past it the proxy stops reading, and TCP's flow control slows the
// sender down.
constexpr std::size_t kTcpRoom = 8 << 20;
// Room of the UDP queue per direction, over all flows; datagrams beyond it are dropped.
constexpr std::size_t kUdpRoom = 8 << 20;
// How far a rate cap's backlog may run ahead of the clock: beyond it UDP datagrams are dropped and
// TCP connections are not read, as with a router's short queue (a long one would delay every
// heartbeat behind a download by seconds).
constexpr auto kRateBacklog = 50ms;
// How long a datagram held back for reordering waits for a later one to overtake it.
constexpr auto kHoldLimit = 20ms;
// Beyond it the flow that was quiet longest is forgotten, as a NAT forgets its mappings.
constexpr std::size_t kMaxUdpFlows = 64;
// Per socket and turn of the loop, so that one busy socket does not starve the others.
constexpr int kReadsPerTurn = 64;
constexpr std::size_t kReadSize = 64 << 10;
constexpr int kUdpSocketBuffer = 4 << 20;

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error("impairment proxy: " + what + ": " + std::strerror(errno));
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// A socket or other descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes a TCP socket with an RST instead of a FIN.
  void Reset() {
    if (fd_ < 0) return;
    const linger abortive{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    Close();
  }

 private:
  int fd_ = -1;
};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  std::string Key() const { return std::string(reinterpret_cast<const char*>(&storage), length); }
};

// "host:port" or "[v6]:port", host by name or number.
Address Resolve(const std::string& target, int type) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos)
    throw std::invalid_argument("impairment proxy: not host:port: " + target);
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = target.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0) {
    throw std::invalid_argument("impairment proxy: cannot resolve " + target + ": " +
                                ::gai_strerror(error));
  }
  Address address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

Fd OpenSocket(int family, int type) {
  Fd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw SystemError("socket");
  if (type == SOCK_DGRAM) {
    // Bursts of a bulk transfer must not overflow the proxy's own sockets (the FORCE forms pass
    // the system's cap where we may).
    for (const auto& [force, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
      if (::setsockopt(fd.get(), SOL_SOCKET, force, &kUdpSocketBuffer, sizeof kUdpSocketBuffer) !=
          0) {
        ::setsockopt(fd.get(), SOL_SOCKET, plain, &kUdpSocketBuffer, sizeof kUdpSocketBuffer);
      }
    }
  }
  return fd;
}

// A socket on a free 127.0.0.1 port (listening when it is TCP), and that port.
std::pair<Fd, int> BindLoopback(int type) {
  Fd fd = OpenSocket(AF_INET, type);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw SystemError("bind");
  if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0) throw SystemError("listen");
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw SystemError("getsockname");
  return {std::move(fd), ntohs(address.sin_port)};
}

// One direction's impairment with what outlives a packet: the random draws, and when the
// rate-capped link is free to send again.
class Path {
 public:
  explicit Path(std::uint64_t seed) : random_(seed) {}

  void Set(const Impairment& impairment) { impairment_ = impairment; }
  bool Lose() { return Draw(impairment_.loss); }
  bool HoldBack() { return Draw(impairment_.reorder); }
  // Whether the rate cap's queue is full; RoomAt() tells when it has room again.
  bool Backlogged(Clock::time_point now) const {
    return impairment_.rate_bytes_per_s > 0 && link_free_ > now + kRateBacklog;
  }
  Clock::time_point RoomAt() const { return link_free_ - kRateBacklog; }

  // When bytes handed to the path now reach its far end.
  Clock::time_point Arrival(Clock::time_point now, std::size_t bytes) {
    Clock::time_point sent = now;
    if (const std::uint64_t rate = impairment_.rate_bytes_per_s; rate > 0) {
      const auto serialising =
          std::chrono::nanoseconds(bytes * std::uint64_t{1'000'000'000} / rate);
      link_free_ = std::max(now, link_free_) + serialising;
      sent = link_free_;
    }
    return sent + impairment_.delay + Jitter();
  }

 private:
  bool Draw(double probability) {
    return probability > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < probability;
  }
  Clock::duration Jitter() {
    const auto most =
        std::chrono::duration_cast<std::chrono::microseconds>(impairment_.jitter).count();
    if (most <= 0) return {};
    return std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, most)(random_));
  }

  Impairment impairment_;
  std::mt19937_64 random_;
  Clock::time_point link_free_{};
};

struct Datagram {
  Clock::time_point due;
  std::uint64_t order = 0;  // breaks ties on due: the earlier arrival goes first
  std::uint64_t flow = 0;
  std::string bytes;
};

// The datagrams on their way in one direction, over all flows, released as they fall due.
class DatagramQueue {
 public:
  bool HasRoom(std::size_t more) const { return bytes_ + more <= kUdpRoom; }
  void Push(Datagram datagram) {
    bytes_ += datagram.bytes.size();
    heap_.push_back(std::move(datagram));
    std::push_heap(heap_.begin(), heap_.end(), Later);
  }
  std::optional<Clock::time_point> NextDue() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().due;
  }
  std::optional<Datagram> PopDue(Clock::time_point now) {
    if (heap_.empty() || heap_.front().due > now) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    Datagram datagram = std::move(heap_.back());
    heap_.pop_back();
    bytes_ -= datagram.bytes.size();
    return datagram;
  }
  void Clear() {
    heap_.clear();
    bytes_ = 0;
  }

 private:
  static bool Later(const Datagram& a, const Datagram& b) {
    return std::tie(a.due, a.order) > std::tie(b.due, b.order);
  }

  std::vector<Datagram> heap_;
  std::size_t bytes_ = 0;
};

// A client's datagrams towards the target leave from a socket of the flow's own, so the target
// tells flows apart by source port and answers reach the right client.
struct UdpFlow {
  Address client;
  Fd upstream;  // connected to the target
  bool readable = false;
  Clock::time_point last_active;
  std::array<std::optional<Datagram>, 2>
      held;  // per direction: waiting for a later one to overtake it
};

struct Segment {
  Clock::time_point due;
  std::string bytes;  // empty: the sender's FIN
};

struct Endpoint {
  Fd fd;
  bool readable = false;  // since the last edge; cleared when a read would block
  bool writable = false;
};

// One direction of a TCP connection: what was read from one side and waits to be written to the
// other, in order.
struct Pipe {
  std::deque<Segment> queue;
  std::size_t queued = 0;
  std::size_t head_written = 0;
  Clock::time_point last_due{};
  bool read_end = false;  // the FIN was read
  bool fin_sent = false;  // and passed on
};

struct TcpLink {
  enum class State { Waiting, Connecting, Open };  // Waiting: for a blackhole to lift
  State state = State::Waiting;
  Endpoint client;
  Endpoint target;
  std::array<Pipe, 2> pipes;
  bool dead = false;

  Endpoint& From(Direction d) { return d == kToTarget ? client : target; }
  Endpoint& To(Direction d) { return d == kToTarget ? target : client; }
  void Reset() {
    client.fd.Reset();
    target.fd.Reset();
    dead = true;
  }
};

// What an epoll event is about: the low bits of its token; the rest is the flow's or link's id.
enum Kind : std::uint64_t { kWake, kUdpListener, kTcpListener, kUdpFlow, kTcpClient, kTcpTarget };
constexpr int kKindBits = 3;

std::uint64_t Token(std::uint64_t id, Kind kind) { return id << kKindBits | kind; }

}  // namespace

class ImpairmentProxy::Engine {
 public:
  Engine(const std::string& udp_target, const std::string& tcp_target, std::uint64_t seed);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs command on the engine's thread, between two turns, and returns once it has run.
  void Call(const std::function<void()>& command);

  std::string udp_address;
  std::string tcp_address;

  // Only on the engine's thread:
  void Set(const Impairment& to_target, const Impairment& to_client);
  void Blackhole(bool on);
  void ResetTcp();
  void RebindUdp();

 private:
  void Run();
  void Turn();
  void Note(const epoll_event& event);
  void Watch(int fd, std::uint64_t token, std::uint32_t events);
  // The next turn comes no later than at.
  void WakeAt(Clock::time_point at) { next_wake_ = next_wake_ ? std::min(*next_wake_, at) : at; }
  int TimeoutMs() const;
  void RunCommands();

  void ReadDatagrams();
  // The id of the client's flow, made on its first datagram.
  std::uint64_t FlowFor(const Address& client);
  Fd OpenUpstream(std::uint64_t flow_id);
  void Admit(std::uint64_t flow_id, Direction d, std::string bytes);
  void ReleaseDatagrams();
  void Deliver(Direction d, const Datagram& datagram);

  void AcceptConnections();
  void Dial(std::uint64_t id, TcpLink& link);
  void Pump(TcpLink& link);
  void ReadPipe(TcpLink& link, Direction d);
  void WritePipe(TcpLink& link, Direction d);

  Fd epoll_;
  Fd wake_;
  std::optional<Address> udp_target_;
  std::optional<Address> tcp_target_;
  Fd udp_listener_;
  Fd tcp_listener_;

  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;  // guarded by mutex_

  // The rest belongs to the engine's thread.
  Clock::time_point now_;
  std::optional<Clock::time_point> next_wake_;
  bool stopping_ = false;
  bool blackhole_ = false;
  bool udp_readable_ = false;
  bool tcp_acceptable_ = false;
  bool wake_readable_ = false;
  std::array<Path, 2> paths_;
  std::array<DatagramQueue, 2> datagrams_;
  std::uint64_t next_order_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, UdpFlow> flows_;
  std::map<std::string, std::uint64_t> flow_ids_;  // by the client's address
  std::map<std::uint64_t, TcpLink> links_;
  std::array<char, kReadSize> buffer_;

  std::thread thread_;  // last: starts once everything above is ready
};

ImpairmentProxy::Engine::Engine(const std::string& udp_target, const std::string& tcp_target,
                                std::uint64_t seed)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      // Each direction draws from a sequence of its own, so one direction's traffic does not
      // shift the other's losses.
      paths_{Path(seed), Path(seed ^ 0x9e3779b97f4a7c15ULL)} {
  if (!epoll_ || !wake_) throw SystemError("epoll");
  Watch(wake_.get(), Token(0, kWake), EPOLLIN | EPOLLET);
  if (!udp_target.empty()) {
    udp_target_ = Resolve(udp_target, SOCK_DGRAM);
    auto [fd, port] = BindLoopback(SOCK_DGRAM);
    udp_listener_ = std::move(fd);
    udp_address = "127.0.0.1:" + std::to_string(port);
    Watch(udp_listener_.get(), Token(0, kUdpListener), EPOLLIN | EPOLLET);
  }
  if (!tcp_target.empty()) {
    tcp_target_ = Resolve(tcp_target, SOCK_STREAM);
    auto [fd, port] = BindLoopback(SOCK_STREAM);
    tcp_listener_ = std::move(fd);
    tcp_address = "127.0.0.1:" + std::to_string(port);
    Watch(tcp_listener_.get(), Token(0, kTcpListener), EPOLLIN | EPOLLET);
  }
  thread_ = std::thread([this] { Run(); });
}

ImpairmentProxy::Engine::~Engine() {
  Call([this] { stopping_ = true; });
  thread_.join();
}

void ImpairmentProxy::Engine::Call(const std::function<void()>& command) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    const std::lock_guard lock(mutex_);
    commands_.push_back([&] {
      try {
        command();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  const std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    throw SystemError("waking the proxy's thread");
  }
  finished.get();
}

void ImpairmentProxy::Engine::Watch(int fd, std::uint64_t token, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) throw SystemError("epoll_ctl");
}

void ImpairmentProxy::Engine::Run() {
  std::array<epoll_event, 64> events;
  while (!stopping_) {
    const int n =
        ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), TimeoutMs());
    if (n < 0 && errno != EINTR) {
      std::perror("impairment proxy: epoll_wait");
      std::abort();
    }
    for (int i = 0; i < n; ++i) Note(events[static_cast<std::size_t>(i)]);
    Turn();
  }
}

int ImpairmentProxy::Engine::TimeoutMs() const {
  if (!next_wake_) return -1;
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*next_wake_ - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(wait, 0, INT_MAX));
}

// Edge-triggered: an event says a socket became ready; the flag stays until a call would block.
void ImpairmentProxy::Engine::Note(const epoll_event& event) {
  const auto kind = static_cast<Kind>(event.data.u64 & ((1u << kKindBits) - 1));
  const std::uint64_t id = event.data.u64 >> kKindBits;
  const bool readable = (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  const bool writable = (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
  switch (kind) {
    case kWake:
      wake_readable_ = true;
      break;
    case kUdpListener:
      udp_readable_ = true;
      break;
    case kTcpListener:
      tcp_acceptable_ = true;
      break;
    case kUdpFlow:
      if (const auto flow = flows_.find(id); flow != flows_.end()) flow->second.readable = true;
      break;
    case kTcpClient:
    case kTcpTarget:
      if (const auto link = links_.find(id); link != links_.end()) {
        Endpoint& end = kind == kTcpClient ? link->second.client : link->second.target;
        end.readable |= readable;
        end.writable |= writable;
      }
      break;
  }
}

void ImpairmentProxy::Engine::Turn() {
  now_ = Clock::now();
  next_wake_.reset();
  if (wake_readable_) RunCommands();
  if (stopping_) return;
  AcceptConnections();
  ReadDatagrams();
  ReleaseDatagrams();
  for (auto& [id, link] : links_) Pump(link);
  std::erase_if(links_, [](const auto& entry) { return entry.second.dead; });
}

void ImpairmentProxy::Engine::RunCommands() {
  std::uint64_t count = 0;
  while (::read(wake_.get(), &count, sizeof count) > 0) {
  }
  wake_readable_ = false;
  std::vector<std::function<void()>> commands;
  {
    const std::lock_guard lock(mutex_);
    commands.swap(commands_);
  }
  for (const auto& command : commands) command();
}

void ImpairmentProxy::Engine::Set(const Impairment& to_target, const Impairment& to_client) {
  paths_[kToTarget].Set(to_target);
  paths_[kToClient].Set(to_client);
}

void ImpairmentProxy::Engine::Blackhole(bool on) {
  blackhole_ = on;
  if (on) {
    for (auto& queue : datagrams_) queue.Clear();
    for (auto& [id, flow] : flows_) flow.held = {};
    return;
  }
  for (auto& [id, link] : links_) {
    if (link.state == TcpLink::State::Waiting) Dial(id, link);
  }
}

void ImpairmentProxy::Engine::ResetTcp() {
  for (auto& [id, link] : links_) link.Reset();
  links_.clear();
}

void ImpairmentProxy::Engine::RebindUdp() {
  for (auto& [id, flow] : flows_) {
    // Opened before the old one closes, so the new port cannot be the old one.
    Fd fresh = OpenUpstream(id);
    flow.upstream = std::move(fresh);
    flow.readable = false;
  }
}

// ---- UDP

void ImpairmentProxy::Engine::ReadDatagrams() {
  for (int i = 0; udp_readable_ && i < kReadsPerTurn; ++i) {
    Address from;
    const ssize_t n = ::recvfrom(udp_listener_.get(), buffer_.data(), buffer_.size(), 0, from.get(),
                                 &from.length);
    if (n < 0) {
      udp_readable_ = errno == EINTR;
      continue;
    }
    Admit(FlowFor(from), kToTarget, std::string(buffer_.data(), static_cast<std::size_t>(n)));
  }
  if (udp_readable_) WakeAt(now_);
  for (auto& [id, flow] : flows_) {
    for (int i = 0; flow.readable && i < kReadsPerTurn; ++i) {
      const ssize_t n = ::recv(flow.upstream.get(), buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        // A refusal (the target's port closed for a while) is consumed by the read; more may
        // follow.
        flow.readable = errno == EINTR || errno == ECONNREFUSED;
        continue;
      }
      Admit(id, kToClient, std::string(buffer_.data(), static_cast<std::size_t>(n)));
    }
    if (flow.readable) WakeAt(now_);
  }
}

std::uint64_t ImpairmentProxy::Engine::FlowFor(const Address& client) {
  if (const auto known = flow_ids_.find(client.Key()); known != flow_ids_.end())
    return known->second;
  if (flows_.size() >= kMaxUdpFlows) {
    const auto quietest = std::min_element(
        flows_.begin(), flows_.end(),
        [](const auto& a, const auto& b) { return a.second.last_active < b.second.last_active; });
    flow_ids_.erase(quietest->second.client.Key());
    flows_.erase(quietest);
  }
  const std::uint64_t id = next_id_++;
  UdpFlow& flow = flows_[id];
  flow.client = client;
  flow.upstream = OpenUpstream(id);
  flow_ids_[client.Key()] = id;
  return id;
}

Fd ImpairmentProxy::Engine::OpenUpstream(std::uint64_t flow_id) {
  Fd fd = OpenSocket(udp_target_->storage.ss_family, SOCK_DGRAM);
  if (::connect(fd.get(), udp_target_->get(), udp_target_->length) != 0)
    throw SystemError("connecting to the UDP target");
  Watch(fd.get(), Token(flow_id, kUdpFlow), EPOLLIN | EPOLLET);
  return fd;
}

void ImpairmentProxy::Engine::Admit(std::uint64_t flow_id, Direction d, std::string bytes) {
  UdpFlow& flow = flows_.at(flow_id);
  flow.last_active = now_;
  Path& path = paths_[d];
  if (blackhole_ || path.Lose() || path.Backlogged(now_) || !datagrams_[d].HasRoom(bytes.size()))
    return;
  Datagram datagram{.due = path.Arrival(now_, bytes.size()),
                    .order = next_order_++,
                    .flow = flow_id,
                    .bytes = std::move(bytes)};
  auto& held = flow.held[d];
  if (!held && path.HoldBack()) {
    held = std::move(datagram);
    return;
  }
  const Clock::time_point due = datagram.due;
  datagrams_[d].Push(std::move(datagram));
  if (held) {
    // Behind the one that overtook it.
    held->due = std::max(held->due, due);
    held->order = next_order_++;
    datagrams_[d].Push(std::move(*held));
    held.reset();
  }
}

void ImpairmentProxy::Engine::ReleaseDatagrams() {
  for (auto& [id, flow] : flows_) {
    for (const Direction d : kDirections) {
      auto& held = flow.held[d];
      if (!held) continue;
      if (held->due + kHoldLimit <= now_) {
        datagrams_[d].Push(std::move(*held));
        held.reset();
      } else {
        WakeAt(held->due + kHoldLimit);
      }
    }
  }
  for (const Direction d : kDirections) {
    while (const auto datagram = datagrams_[d].PopDue(now_)) Deliver(d, *datagram);
    if (const auto next = datagrams_[d].NextDue()) WakeAt(*next);
  }
}

// A datagram the socket cannot take now is lost, as on a real network.
void ImpairmentProxy::Engine::Deliver(Direction d, const Datagram& datagram) {
  const auto flow = flows_.find(datagram.flow);
  if (blackhole_ || flow == flows_.end()) return;
  if (d == kToTarget) {
    ::send(flow->second.upstream.get(), datagram.bytes.data(), datagram.bytes.size(), MSG_NOSIGNAL);
  } else {
    const Address& client = flow->second.client;
    ::sendto(udp_listener_.get(), datagram.bytes.data(), datagram.bytes.size(), MSG_NOSIGNAL,
             client.get(), client.length);
  }
}

// ---- TCP

void ImpairmentProxy::Engine::AcceptConnections() {
  while (tcp_acceptable_) {
    Fd client(::accept4(tcp_listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) {
      // A connection that was reset before it was taken leaves the others to take.
      tcp_acceptable_ = errno == EINTR || errno == ECONNABORTED;
      continue;
    }
    const std::uint64_t id = next_id_++;
    TcpLink& link = links_[id];
    link.client.fd = std::move(client);
    Watch(link.client.fd.get(), Token(id, kTcpClient), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    if (!blackhole_) Dial(id, link);
  }
}

void ImpairmentProxy::Engine::Dial(std::uint64_t id, TcpLink& link) {
  link.target.fd = OpenSocket(tcp_target_->storage.ss_family, SOCK_STREAM);
  Watch(link.target.fd.get(), Token(id, kTcpTarget), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
  if (::connect(link.target.fd.get(), tcp_target_->get(), tcp_target_->length) == 0) {
    link.state = TcpLink::State::Open;
  } else if (errno == EINPROGRESS) {
    link.state = TcpLink::State::Connecting;
  } else {
    link.Reset();  // the client sees the refusal as a reset
  }
}

void ImpairmentProxy::Engine::Pump(TcpLink& link) {
  if (link.dead) return;
  if (link.state == TcpLink::State::Connecting && link.target.writable) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(link.target.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return link.Reset();
    link.state = TcpLink::State::Open;
  }
  for (const Direction d : kDirections) ReadPipe(link, d);
  for (const Direction d : kDirections) WritePipe(link, d);
  if (!link.dead && link.pipes[kToTarget].fin_sent && link.pipes[kToClient].fin_sent)
    link.dead = true;
}

void ImpairmentProxy::Engine::ReadPipe(TcpLink& link, Direction d) {
  Pipe& pipe = link.pipes[d];
  Endpoint& from = link.From(d);
  Path& path = paths_[d];
  if (link.dead || pipe.read_end || (d == kToClient && link.state != TcpLink::State::Open)) return;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    if (!from.readable || pipe.queued >= kTcpRoom)
      return;  // an edge or a write brings the next turn
    if (path.Backlogged(now_)) return WakeAt(path.RoomAt());
    const ssize_t n = ::recv(from.fd.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock())
        from.readable = false;
      else
        link.Reset();
      return;
    }
    std::string bytes(buffer_.data(), static_cast<std::size_t>(n));
    const Clock::time_point due = std::max(path.Arrival(now_, bytes.size()), pipe.last_due);
    pipe.last_due = due;
    pipe.queued += bytes.size();
    pipe.queue.push_back({due, std::move(bytes)});
    if (n == 0) {
      pipe.read_end = true;
      return;
    }
  }
  WakeAt(now_);
}

void ImpairmentProxy::Engine::WritePipe(TcpLink& link, Direction d) {
  Pipe& pipe = link.pipes[d];
  Endpoint& to = link.To(d);
  if (link.dead || blackhole_ || link.state != TcpLink::State::Open) return;
  while (!pipe.queue.empty() && to.writable) {
    Segment& head = pipe.queue.front();
    if (head.due > now_) return WakeAt(head.due);
    if (head.bytes.empty()) {
      ::shutdown(to.fd.get(), SHUT_WR);
      pipe.fin_sent = true;
      pipe.queue.pop_front();
      continue;
    }
    const ssize_t n = ::send(to.fd.get(), head.bytes.data() + pipe.head_written,
                             head.bytes.size() - pipe.head_written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock())
        to.writable = false;
      else
        link.Reset();
      return;
    }
    pipe.head_written += static_cast<std::size_t>(n);
    if (pipe.head_written < head.bytes.size()) continue;
    pipe.queued -= head.bytes.size();
    pipe.head_written = 0;
    pipe.queue.pop_front();
    // Room again: what waits on the other side can be read in the next turn.
    if (link.From(d).readable && !pipe.read_end) WakeAt(now_);
  }
}

// ---- the public face

ImpairmentProxy::ImpairmentProxy(std::string udp_target, std::string tcp_target, std::uint64_t seed)
    : engine_(std::make_unique<Engine>(udp_target, tcp_target, seed)) {}

ImpairmentProxy::~ImpairmentProxy() = default;

std::string ImpairmentProxy::udp_address() const { return engine_->udp_address; }
std::string ImpairmentProxy::tcp_address() const { return engine_->tcp_address; }

void ImpairmentProxy::Set(Impairment to_target, Impairment to_client) {
  engine_->Call([&] { engine_->Set(to_target, to_client); });
}

void ImpairmentProxy::Blackhole(bool on) {
  engine_->Call([&] { engine_->Blackhole(on); });
}

void ImpairmentProxy::ResetTcp() {
  engine_->Call([&] { engine_->ResetTcp(); });
}

void ImpairmentProxy::RebindUdp() {
  engine_->Call([&] { engine_->RebindUdp(); });
}

}  // namespace velto::test_support
