// The built velto against the development relay through the impairment proxy: requests through the
// relay's gateway keep being answered by the local service on a lossy, slow path, and the agent
// serves again soon after a blackhole, a TCP reset, a NAT rebinding or a sleep of the machine. Each
// time is measured from the event and printed with its bound.
//
// Every test runs in a network namespace of its own, so the fake service on its well-known port
// meets no other test's, and these tests run beside the others.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "platform/udp.h"
#include "support/child_process.h"
#include "support/devrelay.h"
#include "support/http_service.h"
#include "support/impairment_proxy.h"
#include "support/private_network.h"
#include "support/velto_home.h"

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent waits 5 s before it reconnects, and a QUIC dial takes at most 3 s.
constexpr auto kReconnectPause = 5s;
constexpr auto kOneDial = 3s;
// How long the relay may be silent before the agent gives a QUIC connection up.
constexpr auto kIdleTimeout = 15s;

// Why the tests cannot have a network of their own; empty when they have one.
std::string no_private_network;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { no_private_network = EnterPrivateNetwork(); }
};

[[maybe_unused]] ::testing::Environment* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

enum class Transport { Quic, Wss };

std::string Name(Transport transport) { return transport == Transport::Quic ? "quic" : "wss"; }

// Byte i is i mod 251, as the fake service's /large sends it.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A local UDP port that answers every datagram with "port unreachable": a network that refuses
// QUIC at once, so the agent goes on to WSS without waiting out the QUIC dial.
int RefusingUdpPort() {
  auto socket = platform::UdpSocket::Listen("127.0.0.1", 0);
  if (!socket) throw std::runtime_error("test: no UDP port: " + socket.error().text());
  return (*socket)->local().Port();
}

// A download of the fake service's /large through the gateway on a thread of its own, each byte
// checked as it comes; given up when destroyed.
class Download {
 public:
  Download(httplib::Client client, const std::string& path)
      : thread_([this, client = std::move(client), path]() mutable { Run(client, path); }) {}
  ~Download() { stop_ = true; }

  std::size_t received() const { return received_; }
  // Whether every byte so far was the one sent.
  bool intact() const { return intact_; }
  // Waits for the end: true when the answer came with status 200 and ended as the gateway ends a
  // whole one (the gateway ends a broken-off answer the same way, so check the size too).
  bool Ended() {
    thread_.join();
    return ended_well_;
  }

 private:
  void Run(httplib::Client& client, const std::string& path) {
    const auto result = client.Get(path, [this](const char* data, std::size_t n) {
      std::size_t at = received_;
      for (std::size_t i = 0; i < n; ++i, ++at) {
        if (data[i] != static_cast<char>(at % 251)) intact_ = false;
      }
      received_ = at;
      return !stop_;
    });
    ended_well_ = result && result->status == 200;
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> intact_{true};
  bool ended_well_ = false;
  std::jthread thread_;  // last: starts once the above are ready
};

class BadNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DevRelay::Binary().empty()) GTEST_SKIP() << "VELTO_DEVRELAY is not set";
    // On the machine's network the fake service's fixed port could meet another test's.
    if (!no_private_network.empty())
      GTEST_SKIP() << "no network namespace of the test's own: " << no_private_network;
  }

  void TearDown() override {
    if (agent) {
      for (const char* report : {"Sanitizer", "runtime error:"}) {
        EXPECT_EQ((agent->out() + agent->err()).find(report), std::string::npos);
      }
    }
    if (!HasFailure()) return;
    if (agent)
      std::cerr << "--- velto up output\n"
                << agent->out() << "--- velto up errors\n"
                << agent->err();
    if (relay) std::cerr << "--- devrelay log\n" << relay->log();
  }

  // The relay with a fake model server on ollama's port, the proxy in front of it impairing both
  // directions alike from the start, and `velto up` connected through the proxy over transport.
  void Start(Transport transport, const Impairment& both_ways = {}) {
    relay.emplace(std::vector<std::string>{"-fake", "ollama=11434"});
    const bool quic = transport == Transport::Quic;
    proxy.emplace(quic ? relay->address("quic") : "", relay->address("wss"));
    proxy->Set(both_ways, both_ways);
    home.emplace();
    home->Login(*relay, "bad-network-box",
                quic ? proxy->udp_address() : fmt::format("127.0.0.1:{}", RefusingUdpPort()));
    agent.emplace(*home, std::vector<std::string>{},
                  EnvChanges{{"VELTO_RELAY_WSS_URL", "wss://" + proxy->tcp_address() + "/ws/agent"},
                             {"VELTO_SERVICES", OnlyTheseServices("")}});
    const auto connections = relay->AgentConnections(30);
    ASSERT_FALSE(connections.empty()) << "the agent did not register";
    ASSERT_EQ(connections.at(0).at("transport"), Name(transport));
  }

  // A client of the relay's gateway that gives up after read_limit of silence.
  httplib::Client Gateway(std::chrono::milliseconds read_limit) const {
    httplib::Client client("127.0.0.1", relay->port("gateway"));
    client.set_connection_timeout(1s);
    client.set_read_timeout(read_limit);
    client.set_write_timeout(read_limit);
    return client;
  }
  std::string ServicePath(const std::string& path) const {
    return "/d/" + home->device_id() + "/ollama" + path;
  }

  // Whether a small request through the gateway is answered by the local service within 3 s.
  bool Serves() const {
    static const std::string expected = Pattern(100);
    auto result = Gateway(3s).Get(ServicePath("/large?n=100"));
    return result && result->status == 200 && result->body == expected;
  }

  // How long after since the local service first answers through the gateway: a try starts every
  // 250 ms and may take up to 3 s, so one stuck on a dead connection does not hide the next.
  // nullopt when none is answered within limit.
  std::optional<Clock::duration> TimeUntilServing(Clock::time_point since,
                                                  std::chrono::seconds limit) const {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Clock::time_point> first;
    std::vector<std::jthread> tries;
    std::unique_lock lock(mutex);
    while (!first && Clock::now() < since + limit) {
      tries.emplace_back([&] {
        if (!Serves()) return;
        const auto at = Clock::now();
        const std::lock_guard guard(mutex);
        if (!first || at < *first) first = at;
        answered.notify_all();
      });
      answered.wait_for(lock, 250ms, [&] { return first.has_value(); });
    }
    lock.unlock();
    tries.clear();
    if (!first) return std::nullopt;
    return *first - since;
  }

  // Serving again within bound of the event at since; prints the figure.
  void ExpectServingWithin(const std::string& event, Clock::time_point since,
                           Clock::duration bound) {
    const auto took = TimeUntilServing(since, std::chrono::seconds(60));
    ASSERT_TRUE(took) << "not serving 60 s after " << event;
    std::cout << fmt::format("[ measured ] serving again {:.1f} s after {} (bound {:.0f} s)\n",
                             Seconds(*took), event, Seconds(bound));
    EXPECT_LE(*took, bound) << event;
  }

  std::optional<DevRelay> relay;
  std::optional<ImpairmentProxy> proxy;
  std::optional<VeltoHome> home;
  std::optional<VeltoAgent> agent;
};

class LossyPathTest : public BadNetworkTest, public ::testing::WithParamInterface<Transport> {};

// TCP repairs its own losses below the proxy's reach, so over WSS the path is the delay alone.
TEST_P(LossyPathTest, RequestsAndABulkDownloadComeThroughWhole) {
  Start(GetParam(), {.delay = 25ms, .loss = 0.02, .reorder = 0.01});
  for (int i = 0; i < 20; ++i) {
    auto result = Gateway(10s).Get(ServicePath(fmt::format("/echo?i={}", i)));
    ASSERT_TRUE(result) << "request " << i << ": " << httplib::to_string(result.error());
    ASSERT_EQ(result->status, 200) << "request " << i << ": " << result->body;
    EXPECT_EQ(base::json::Value::parse(result->body).at("query"), fmt::format("i={}", i));
  }

  constexpr std::size_t kSize = 32 << 20;
  const auto start = Clock::now();
  auto result = Gateway(30s).Get(ServicePath(fmt::format("/large?n={}", kSize)));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  ASSERT_EQ(result->status, 200);
  EXPECT_EQ(result->body.size(), kSize);
  EXPECT_TRUE(result->body == Pattern(kSize)) << "the download came through changed";
  std::cout << fmt::format("[ measured ] 32 MiB over {} at 50 ms RTT in {:.1f} s ({:.1f} MB/s)\n",
                           Name(GetParam()), Seconds(took), kSize / Seconds(took) / 1e6);
}

INSTANTIATE_TEST_SUITE_P(Transports, LossyPathTest,
                         ::testing::Values(Transport::Quic, Transport::Wss),
                         [](const auto& info) { return Name(info.param); });

TEST_F(BadNetworkTest, AShortBlackholeWhileIdleIsBridged) {
  Start(Transport::Quic, {.delay = 5ms});
  ASSERT_TRUE(Serves());
  proxy->Blackhole(true);
  std::this_thread::sleep_for(5s);
  proxy->Blackhole(false);
  ExpectServingWithin("a 5 s blackhole", Clock::now(), 8s);
}

TEST_F(BadNetworkTest, ALongBlackholeIsNoticedAndOvercome) {
  Start(Transport::Quic, {.delay = 5ms});
  ASSERT_TRUE(Serves());
  proxy->Blackhole(true);
  std::this_thread::sleep_for(40s);
  EXPECT_NE(agent->err().find("connection lost"), std::string::npos)
      << "the agent did not notice the blackhole";
  proxy->Blackhole(false);
  ExpectServingWithin("a 40 s blackhole", Clock::now(), 10s);
}

TEST_F(BadNetworkTest, ResetOfTheWssConnectionIsOvercome) {
  Start(Transport::Wss, {.delay = 5ms});
  ASSERT_TRUE(Serves());
  proxy->ResetTcp();
  ExpectServingWithin("the WSS connection's reset", Clock::now(), 10s);
}

// The relay (quic-go, without connection migration) never learns the new address and goes on
// sending to the old one, so the transfer stalls: the agent hears nothing from the relay, ends the
// connection after the idle time-out of silence (not more: its own keep-alives must not put that
// off) and is reachable again after the reconnect pause and one dial.
TEST_F(BadNetworkTest, NatRebindingDuringADownloadIsOvercome) {
  Start(Transport::Quic, {.delay = 5ms});
  constexpr std::size_t kSize = 32 << 20;
  Download download(Gateway(30s), ServicePath(fmt::format("/large?n={}", kSize)));
  ASSERT_TRUE(PollUntil([&] { return download.received() >= kSize / 8; }, 30s))
      << "the download did not get going";
  proxy->RebindUdp();
  const auto rebound = Clock::now();
  const std::size_t before = download.received();
  ExpectServingWithin("a NAT rebinding", rebound, kIdleTimeout + kReconnectPause + kOneDial);
  const bool whole = download.Ended() && download.received() == kSize;
  EXPECT_TRUE(download.intact()) << "the download came through changed";
  std::cout << fmt::format(
      "[ measured ] the download {} after the rebinding (at {} of {} bytes then, {} in all)\n",
      whole ? "went on to its end" : "broke off", before, kSize, download.received());
}

class SleepTest : public BadNetworkTest, public ::testing::WithParamInterface<Transport> {};

// The machine sleeps while the agent sends a download, the moment that shows the most: the relay's
// acknowledgements of what was on its way wait in the agent's socket and are read on waking, a
// minute late, and must count neither as a live relay nor as a round trip of a minute. The relay
// drops the silent agent meanwhile.
TEST_P(SleepTest, ServesSoonAfterWakingFromASleepDuringADownload) {
  Start(GetParam(), {.delay = 10ms, .rate_bytes_per_s = 2'000'000});
  Download download(Gateway(10s), ServicePath("/large?n=1000000000"));
  ASSERT_TRUE(PollUntil([&] { return download.received() >= 1'000'000; }, 30s))
      << "the download did not get going";
  ::kill(agent->pid(), SIGSTOP);
  std::this_thread::sleep_for(60s);
  ::kill(agent->pid(), SIGCONT);
  ExpectServingWithin("waking from a 60 s sleep", Clock::now(), kReconnectPause + kOneDial);
  EXPECT_TRUE(download.intact());
}

INSTANTIATE_TEST_SUITE_P(Transports, SleepTest, ::testing::Values(Transport::Quic, Transport::Wss),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace velto::test_support
