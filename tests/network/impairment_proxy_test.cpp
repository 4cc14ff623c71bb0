// The impairment proxy as a client and a target on loopback see it: delay per direction, loss and
// reordering that follow the seed, a rate cap, blackholes, resets and a NAT rebinding, each through
// real sockets.
#include "support/impairment_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Room for lateness on a loaded machine (the sanitizer build): the bounds below are the
// impairment's own, plus this.
constexpr auto kSlack = 400ms;

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }
std::string AddressOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// Takes the port in host byte order and stores it in network order, as the socket calls want it.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket of the test's own on 127.0.0.1, closed when dropped.
class Socket {
 public:
  // Takes ownership of fd. A negative one is the result of a failed socket call, whose errno is
  // still set here and goes into the message.
  explicit Socket(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error(std::string("test socket: ") + std::strerror(errno));
  }
  // Port 0 lets the kernel pick a free port, which port() then reports. Since this constructor
  // delegates, the object counts as built once the other one returns, so a throw after a failed
  // bind still runs the destructor and closes the descriptor.
  Socket(int type, int port) : Socket(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const sockaddr_in address = Loopback(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error(std::string("test socket: bind: ") + std::strerror(errno));
    }
  }
  ~Socket() { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number has gone to
  // another socket; hence the helpers hand sockets around in a unique_ptr.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Asks the kernel rather than remembering the constructor's argument, which is 0 for the peers
  // and listeners here.
  int port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // Whether something can be read (or the socket has failed) within limit.
  bool Readable(std::chrono::milliseconds limit) const {
    pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
    // poll gives 1 for data, end of stream or an error on the socket, 0 after the time-out and -1
    // when it fails itself. A limit of 0 ms only looks at the present state.
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_;
};

// ---- UDP

struct Datagram {
  std::string bytes;
  // In host byte order, ready to be passed to SendTo. At the target this is the port the proxy
  // sends from, not the client's own.
  int from_port = 0;
};

// The socket is never connected, so one peer can take datagrams from any port and choose the
// destination of each answer, which the rebinding test relies on.
class UdpPeer : public Socket {
 public:
  UdpPeer() : Socket(SOCK_DGRAM, 0) {}
  void SendTo(int port, std::string_view bytes) const {
    const sockaddr_in to = Loopback(port);
    ::sendto(fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  // nullopt means silence for limit or a failed read; an empty datagram still gives a Datagram,
  // with empty bytes. Anything beyond 2048 bytes would be cut off, far more than the short texts
  // sent here.
  std::optional<Datagram> Receive(std::chrono::milliseconds limit) const {
    if (!Readable(limit)) return std::nullopt;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buffer, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
  }
};

// ---- TCP

class Listener : public Socket {
 public:
  // Once listening, the kernel completes up to about 16 handshakes on its own, so a connection can
  // be made before the test calls Accept.
  Listener() : Socket(SOCK_STREAM, 0) { ::listen(fd(), 16); }
};

// Null when no connection arrives within limit, which the blackhole test uses as an expected
// outcome; a failing accept4 throws from Socket's constructor instead.
std::unique_ptr<Socket> Accept(const Socket& listener, std::chrono::milliseconds limit) {
  if (!listener.Readable(limit)) return nullptr;
  return std::make_unique<Socket>(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Only the port of address is used; the host is taken to be 127.0.0.1. The call blocks until the
// handshake is done or refused.
std::unique_ptr<Socket> Connect(const std::string& address) {
  auto socket = std::make_unique<Socket>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = Loopback(PortOf(address));
  if (::connect(socket->fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    throw std::runtime_error(std::string("test: connect: ") + std::strerror(errno));
  }
  return socket;
}

void SendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a closed connection come back as an error to throw, where SIGPIPE would end the whole test
    // process.
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error(std::string("test: send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Up to n bytes, fewer when the stream ends, fails or stays silent for limit.
std::string Receive(const Socket& socket, std::size_t n, std::chrono::milliseconds limit) {
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  // The limit restarts with each wait, so a slow but steady stream can take longer than limit in
  // all. The read is capped at what is still missing, which leaves later bytes in the socket for
  // the next call.
  while (bytes.size() < n && socket.Readable(limit)) {
    const ssize_t got =
        ::recv(socket.fd(), buffer.data(), std::min(buffer.size(), n - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

// The errno of the next read: 0 for the stream's end, ETIMEDOUT when nothing comes within limit.
int ReadOutcome(const Socket& socket, std::chrono::milliseconds limit) {
  if (!socket.Readable(limit)) return ETIMEDOUT;
  char c;
  const ssize_t n = ::recv(socket.fd(), &c, 1, 0);
  // -1 stands for a byte that was read, so it can be confused with neither an errno nor the
  // stream's end.
  return n < 0 ? errno : n == 0 ? 0 : -1;
}

// A client's connection through the proxy and the target's end of it.
struct TcpThrough {
  std::unique_ptr<Socket> client;
  std::unique_ptr<Socket> target;
};

// Takes the next connection waiting at the listener as the partner of the one just made, so no
// other may be pending there, or the two ends would not belong together.
TcpThrough ConnectThrough(const ImpairmentProxy& proxy, const Socket& listener) {
  TcpThrough pair{Connect(proxy.tcp_address()), nullptr};
  pair.target = Accept(listener, 5s);
  if (!pair.target) throw std::runtime_error("test: the proxy did not connect to the target");
  return pair;
}

std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
  // is (1792 + 1) & 0xff = 1. A block that is moved, lost or doubled therefore shows in a
  // comparison.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// ---- the tests

struct OneWayTimes {
  Clock::duration to_target;
  Clock::duration to_client;
};

// The client has to send first: the target learns only from that datagram which proxy port leads
// back to the client. Both ends live in this process, so one clock times each direction
// separately, without halving a round trip.
OneWayTimes MeasureUdp(ImpairmentProxy& proxy, const UdpPeer& client, const UdpPeer& target) {
  const auto sent = Clock::now();
  client.SendTo(PortOf(proxy.udp_address()), "ping");
  const auto at_target = target.Receive(5s);
  const auto reached_target = Clock::now();
  if (!at_target || at_target->bytes != "ping")
    throw std::runtime_error("the datagram did not reach the target");
  target.SendTo(at_target->from_port, "pong");
  const auto answer = client.Receive(5s);
  if (!answer || answer->bytes != "pong")
    throw std::runtime_error("the answer did not reach the client");
  return {reached_target - sent, Clock::now() - reached_target};
}

// The same exchange over a connection that is already open, so the handshake is not part of either
// time.
OneWayTimes MeasureTcp(const TcpThrough& pair) {
  const auto sent = Clock::now();
  SendAll(*pair.client, "ping");
  if (Receive(*pair.target, 4, 5s) != "ping")
    throw std::runtime_error("the bytes did not reach the target");
  const auto reached_target = Clock::now();
  SendAll(*pair.target, "pong");
  if (Receive(*pair.client, 4, 5s) != "pong")
    throw std::runtime_error("the answer did not reach the client");
  return {reached_target - sent, Clock::now() - reached_target};
}

// The figures repeat those the test passes to Set. Coming early is an error outright, while coming
// late is allowed up to 460 ms and 415 ms. Since the delays differ, swapped directions fail the
// first check: 15 ms is less than 60 ms.
void ExpectDelays(const OneWayTimes& times, const char* protocol) {
  EXPECT_GE(times.to_target, 60ms) << protocol;
  EXPECT_LT(times.to_target, 60ms + kSlack) << protocol;
  EXPECT_GE(times.to_client, 15ms) << protocol;
  EXPECT_LT(times.to_client, 15ms + kSlack) << protocol;
}

TEST(ImpairmentProxyTest, DelaysEachDirectionByItsOwnAmount) {
  const UdpPeer udp_target, udp_client;
  const Listener listener;
  ImpairmentProxy proxy(AddressOf(udp_target.port()), AddressOf(listener.port()));
  // Connected before Set, so the delays must also take hold on a connection that is already open.
  const TcpThrough pair = ConnectThrough(proxy, listener);
  proxy.Set({.delay = 60ms}, {.delay = 15ms});
  ExpectDelays(MeasureUdp(proxy, udp_client, udp_target), "udp");
  ExpectDelays(MeasureTcp(pair), "tcp");
}

// Sends count numbered datagrams through a proxy to a target of its own, a few at a time as a
// real sender would, and returns the numbers in the order the target got them.
std::vector<int> NumbersThrough(const Impairment& impairment, std::uint64_t seed, int count) {
  const UdpPeer target, client;
  ImpairmentProxy proxy(AddressOf(target.port()), "", seed);
  // Only the way to the target is impaired; nothing is sent back in this helper.
  proxy.Set(impairment, {});
  std::vector<int> got;
  // Reads until the target has been silent for limit, so the limit is a pause between datagrams
  // and not a total.
  const auto take_waiting = [&](std::chrono::milliseconds limit) {
    while (const auto datagram = target.Receive(limit)) got.push_back(std::stoi(datagram->bytes));
  };
  for (int i = 0; i < count; ++i) {
    client.SendTo(PortOf(proxy.udp_address()), std::to_string(i));
    // Runs after datagrams 9, 19, 29 and so on. Emptying the target's socket along the way keeps
    // its receive buffer from filling up, where the kernel would drop datagrams that the seed did
    // not choose.
    if (i % 10 == 9) take_waiting(1ms);
  }
  // The longer wait lets the last datagrams arrive, including any held back for reordering;
  // otherwise they would count as lost.
  take_waiting(300ms);
  return got;
}

// Two runs with seed 7 must lose the same datagrams and a run with seed 8 others. Of 1000
// datagrams at 20 % loss about 800 should arrive, and the bounds accept 751 to 849.
TEST(ImpairmentProxyTest, LossAndReorderingFollowTheSeed) {
  constexpr int kCount = 1000;
  const Impairment impairment{.loss = 0.2, .reorder = 0.05};
  const std::vector<int> first = NumbersThrough(impairment, 7, kCount);
  const std::vector<int> again = NumbersThrough(impairment, 7, kCount);
  const std::vector<int> other_seed = NumbersThrough(impairment, 8, kCount);

  // As a set, the numbers tell which datagrams arrived regardless of their order, and a size
  // smaller than the list's reveals a duplicate.
  const std::set<int> delivered(first.begin(), first.end());
  EXPECT_EQ(delivered.size(), first.size()) << "a datagram came twice";
  EXPECT_GT(first.size(), kCount * 0.75);
  EXPECT_LT(first.size(), kCount * 0.85);
  EXPECT_EQ(delivered, std::set<int>(again.begin(), again.end()))
      << "the same seed lost other datagrams";
  EXPECT_NE(delivered, std::set<int>(other_seed.begin(), other_seed.end()));
  std::size_t overtaken = 0;
  // Counts the places where a number is lower than the one before it: 1, 3, 2, 4 has one. With 5 %
  // of some 800 datagrams reordered, about 40 are to be expected, well inside the bounds of 10 and
  // 100.
  for (std::size_t i = 1; i < first.size(); ++i) overtaken += first[i] < first[i - 1] ? 1 : 0;
  EXPECT_GT(overtaken, 10u);
  EXPECT_LT(overtaken, 100u);
}

// Jitter gives pieces of the stream differing delays, yet a later piece must not overtake an
// earlier one, as TCP promises its bytes in order.
TEST(ImpairmentProxyTest, BulkStreamKeepsItsBytesInOrderThroughDelayAndJitter) {
  const Listener listener;
  ImpairmentProxy proxy("", AddressOf(listener.port()));
  proxy.Set({.delay = 25ms, .jitter = 10ms}, {.delay = 25ms, .jitter = 10ms});
  const TcpThrough pair = ConnectThrough(proxy, listener);
  const std::string bytes = Pattern(16 << 20);
  // The target echoes what it gets, so both directions carry the whole stream at once.
  std::thread echo([&] {
    std::vector<char> buffer(1 << 16);
    // Ends when recv returns 0, that is when the client's shutdown has come through the proxy, or
    // on an error. The echo then shuts down its own side, which passes the end of the stream back
    // to the client.
    for (ssize_t n; (n = ::recv(pair.target->fd(), buffer.data(), buffer.size(), 0)) > 0;) {
      SendAll(*pair.target, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::shutdown(pair.target->fd(), SHUT_WR);
  });
  // Sending needs a thread of its own: if the client wrote all 16 MiB before reading, the echoed
  // bytes could fill the buffers on the way back and bring both directions to a standstill.
  std::thread sender([&] {
    SendAll(*pair.client, bytes);
    ::shutdown(pair.client->fd(), SHUT_WR);
  });
  // Asks for one byte more than was sent, so a surplus byte would show in the size. A correct
  // stream finishes this call by its end, not by reaching the count.
  const std::string back = Receive(*pair.client, bytes.size() + 1, 10s);
  sender.join();
  echo.join();
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes) << "the stream came back changed";
}

// At 4 MiB/s, 2 MiB take 500 ms; the check asks for at least 450 ms to leave some tolerance. There
// is no upper bound on the time, since a loaded machine may be slower without the cap being wrong.
TEST(ImpairmentProxyTest, RateCapSerialisesTheStream) {
  const Listener listener;
  ImpairmentProxy proxy("", AddressOf(listener.port()));
  proxy.Set({.rate_bytes_per_s = 4 << 20}, {});
  const TcpThrough pair = ConnectThrough(proxy, listener);
  const std::string bytes = Pattern(2 << 20);
  const auto start = Clock::now();
  // Sends beside the reading below, as the capped path cannot be expected to buffer all 2 MiB
  // while nobody reads.
  std::thread sender([&] { SendAll(*pair.client, bytes); });
  const std::string got = Receive(*pair.target, bytes.size(), 10s);
  const auto took = Clock::now() - start;
  sender.join();
  EXPECT_TRUE(got == bytes);
  EXPECT_GE(took, 450ms) << "2 MiB at 4 MiB/s";
}

// Covers three kinds of traffic begun during the blackhole: a datagram, which is gone for good,
// and bytes on an open connection and a new connection, which both arrive once it lifts.
TEST(ImpairmentProxyTest, BlackholeDropsDatagramsAndHoldsStreamsUntilItLifts) {
  const UdpPeer udp_target, udp_client;
  const Listener listener;
  ImpairmentProxy proxy(AddressOf(udp_target.port()), AddressOf(listener.port()));
  const TcpThrough open = ConnectThrough(proxy, listener);

  proxy.Blackhole(true);
  udp_client.SendTo(PortOf(proxy.udp_address()), "lost");
  SendAll(*open.client, "held");
  // The client's connect succeeds even now, because its handshake is with the proxy's side; only
  // the onward connection to the listener has to wait.
  const auto during = Connect(proxy.tcp_address());
  SendAll(*during, "waited");
  // This check comes first because its 300 ms of waiting also give the stream and the new
  // connection time to leak through; the two checks after it only look, with a limit of 0 ms.
  EXPECT_FALSE(udp_target.Receive(300ms)) << "a datagram passed the blackhole";
  EXPECT_FALSE(open.target->Readable(0ms)) << "bytes passed the blackhole";
  EXPECT_FALSE(Accept(listener, 0ms)) << "a connection passed the blackhole";

  proxy.Blackhole(false);
  udp_client.SendTo(PortOf(proxy.udp_address()), "found");
  const auto datagram = udp_target.Receive(5s);
  ASSERT_TRUE(datagram);
  // Had "lost" merely been held back, it could have turned up here in place of "found".
  EXPECT_EQ(datagram->bytes, "found");
  EXPECT_EQ(Receive(*open.target, 4, 5s), "held");
  const auto late = Accept(listener, 5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(Receive(*late, 6, 5s), "waited");
}

TEST(ImpairmentProxyTest, ResetTcpResetsBothSides) {
  const Listener listener;
  ImpairmentProxy proxy("", AddressOf(listener.port()));
  const TcpThrough pair = ConnectThrough(proxy, listener);
  // One byte goes through and is read first. That shows the connection works end to end, and
  // leaves nothing queued that ReadOutcome would return instead of the reset.
  SendAll(*pair.client, "x");
  ASSERT_EQ(Receive(*pair.target, 1, 5s), "x");

  proxy.ResetTcp();
  // An orderly close would give 0 here, so ECONNRESET on both ends shows that each side got a real
  // reset.
  EXPECT_EQ(ReadOutcome(*pair.client, 5s), ECONNRESET);
  EXPECT_EQ(ReadOutcome(*pair.target, 5s), ECONNRESET);
  // Later connections pass as before.
  const TcpThrough next = ConnectThrough(proxy, listener);
  SendAll(*next.client, "y");
  EXPECT_EQ(Receive(*next.target, 1, 5s), "y");
}

// The client keeps its socket and goes on sending to the same proxy address; only the port that
// the target sees as the source may change.
TEST(ImpairmentProxyTest, RebindingMovesTheFlowToANewSourcePort) {
  const UdpPeer target, client;
  ImpairmentProxy proxy(AddressOf(target.port()), "");
  client.SendTo(PortOf(proxy.udp_address()), "before");
  const auto first = target.Receive(5s);
  ASSERT_TRUE(first);

  proxy.RebindUdp();
  client.SendTo(PortOf(proxy.udp_address()), "after");
  const auto second = target.Receive(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, "after");
  EXPECT_NE(second->from_port, first->from_port);
  // Answers to the new port reach the client; the old mapping is gone.
  target.SendTo(first->from_port, "to the old port");
  // Sent after the answer to the old port, so if the old mapping still worked, that earlier one
  // would probably arrive first and fail the comparison. The last check waits another 200 ms in
  // case it comes late.
  target.SendTo(second->from_port, "to the new port");
  const auto answer = client.Receive(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, "to the new port");
  EXPECT_FALSE(client.Receive(200ms));
}

}  // namespace
}  // namespace velto::test_support
