// Ending `velto up` the way a user or the system does: the connection is closed properly, the relay
// knows at once, and the published state says so.
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e/e2e.h"
#include "platform/net.h"
#include "support/http_service.h"

namespace velto::e2e {
namespace {

using Clock = std::chrono::system_clock;

Value ConnectionById(const DevRelay& relay, const std::string& id) {
  const Value answer = relay.Get("/admin/connections?role=agent");
  for (const auto& conn : answer.at("connections")) {
    if (conn.at("id") == id) return conn;
  }
  return nullptr;
}

Value PublishedState(const VeltoHome& home) {
  const auto parsed =
      base::json::Parse(test_support::ReadFile(home.velto_dir() / "agent-status.json"));
  return parsed ? *parsed : Value();
}

struct Ending {
  const char* name;
  int signal;
  const char* transport;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class ShutdownTest : public AgentTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ShutdownTest, ClosesTheConnectionSaysDisconnectedAndExitsZero) {
  const Ending& ending = GetParam();
  std::vector<std::string> flags = {"-fake", "ollama=11434"};
  if (ending.transport == std::string("wss")) flags.push_back("-quic-blocked");
  StartRelay(flags);
  StartAgent({{"VELTO_SERVICES", "ollama:11434"}});
  const Value conn = relay->AgentConnections(0).at(0);
  ASSERT_EQ(conn.at("transport"), ending.transport);
  const std::string id = conn.at("id");
  ASSERT_TRUE(agent->WaitForOutput("[scanner] reported 1 service(s)", 10s));

  const Value live = PublishedState(*home);
  EXPECT_EQ(live.value("state", ""), "connected") << live;
  EXPECT_EQ(live.value("transport", ""), ending.transport);
  EXPECT_EQ(live.value("relay", ""), relay->address("quic"));
  EXPECT_EQ(live.value("deviceId", ""), home->device_id());
  EXPECT_EQ(live.value("services", Value()), Value({"ollama"}));
  EXPECT_EQ(live.value("pid", 0), agent->ProgramPid());
  EXPECT_LE(ParseTime(live.value("since", "")), Clock::now());

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(agent->pid(), ending.signal), 0);
  EXPECT_EQ(agent->WaitForExit(2s), 0) << AgentOutput();
  EXPECT_TRUE(agent->out().ends_with("\nDisconnected.\n")) << agent->out();

  // The relay saw the agent close the connection, not merely its silence.
  ASSERT_TRUE(
      test_support::PollUntil([&] { return ConnectionById(*relay, id).at("open") == false; }, 3s));
  EXPECT_LE(ParseTime(ConnectionById(*relay, id).at("closedAt")) - signalled, 1s);
  httplib::Client gateway("127.0.0.1", relay->port("gateway"));
  gateway.set_read_timeout(5s);
  const auto answer = gateway.Get("/d/" + home->device_id() + "/ollama/api/version");
  ASSERT_TRUE(answer) << "the gateway still waits for the agent";
  EXPECT_EQ(answer->status, 502);

  EXPECT_EQ(PublishedState(*home).value("state", ""), "stopped");
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest,
                         ::testing::Values(Ending{"CtrlCOverQuic", SIGINT, "quic"},
                                           Ending{"CtrlCOverWss", SIGINT, "wss"},
                                           Ending{"TermOverQuic", SIGTERM, "quic"},
                                           Ending{"HangUpOverWss", SIGHUP, "wss"}),
                         [](const auto& info) { return std::string(info.param.name); });

// While the relay is away the agent waits between attempts; a stop ends the wait.
TEST_F(AgentTest, StopsWhileWaitingToReconnect) {
  StartRelay();
  StartAgent();
  relay.reset();
  ASSERT_TRUE(agent->WaitForOutput("— reconnecting in 5s", 30s));
  ASSERT_EQ(::kill(agent->pid(), SIGINT), 0);
  EXPECT_EQ(agent->WaitForExit(2s), 0) << AgentOutput();
  EXPECT_TRUE(agent->out().ends_with("\nDisconnected.\n")) << agent->out();
  EXPECT_EQ(PublishedState(*home).value("state", ""), "stopped");
}

// Takes every connection on 127.0.0.1 and never says a word, whatever protocol the peer expects.
class SilentService {
 public:
  explicit SilentService(std::uint16_t port = 0) {
    auto listener = platform::TcpListener::Listen("127.0.0.1", port);
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_ = std::move(*listener);
    thread_ = std::jthread([this] { Hold(); });
  }
  ~SilentService() { listener_->Close(); }  // then the thread, declared last, ends and is joined

  std::uint16_t port() const { return listener_->port(); }
  // True once count connections came.
  bool WaitForConnections(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return held_.size() >= count; });
  }

 private:
  void Hold() {
    while (auto conn = listener_->Accept()) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(*conn));
      arrived_.notify_all();
    }
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::unique_ptr<platform::TcpStream>> held_;
  std::jthread thread_;
};

// Where the stop falls: each phase waits on a service that never answers.
enum class Where {
  VersionCheck,  // the control plane takes the start-up check's request and would keep it 5 s
  QuicDial,      // the QUIC attempt waits out its 3 s for packets the relay swallows
  WssDial,       // TCP is accepted, TLS never answered: the WSS attempt would wait its 15 s
  ServiceScan,   // the port check, then probes that would wait 2 s each
  LocalRequest,  // a forwarded request waits on ollama's own port
};

struct Phase {
  const char* name;
  Where where;
  std::uint16_t service_port;  // 0: any free one
};

void PrintTo(const Phase& phase, std::ostream* out) { *out << phase.name; }

class StopPhaseTest : public AgentTest, public ::testing::WithParamInterface<Phase> {
 protected:
  // Brings the agent into the phase; returns once it waits on the service.
  void Reach(Where where, SilentService& service) {
    switch (where) {
      case Where::VersionCheck:
        StartRelay();
        Enroll();
        MoveControlPlaneTo(service);
        StartWith(relay->wss_url());
        ASSERT_TRUE(service.WaitForConnections(1, 10s)) << AgentOutput();
        return;
      case Where::QuicDial:
        StartDialling(service);
        std::this_thread::sleep_for(500ms);  // the version check is over well before
        return;
      case Where::WssDial:
        StartDialling(service);
        ASSERT_TRUE(service.WaitForConnections(1, 10s)) << AgentOutput();
        return;
      case Where::ServiceScan:
        StartRelay();
        StartAgent({{"VELTO_SERVICES", fmt::format("ollama:{0},lmstudio:{0}", service.port())}});
        ASSERT_TRUE(service.WaitForConnections(2, 10s)) << AgentOutput();
        return;
      case Where::LocalRequest:
        StartRelay();
        StartAgent();
        SendThroughGateway();
        ASSERT_TRUE(service.WaitForConnections(1, 10s)) << AgentOutput();
        return;
    }
  }

 private:
  // `velto up` against a relay that swallows UDP, with its WSS address at the silent service.
  void StartDialling(SilentService& service) {
    StartRelay({"-quic-blocked"});
    Enroll();
    StartWith(fmt::format("wss://127.0.0.1:{}/ws/agent", service.port()));
  }

  // `velto up`, without waiting for it to register.
  void StartWith(const std::string& wss_url) {
    agent.emplace(*home, std::vector<std::string>{},
                  EnvChanges{{"VELTO_RELAY_WSS_URL", wss_url},
                             {"VELTO_SERVICES", test_support::OnlyTheseServices("")}});
    ASSERT_TRUE(agent->WaitForOutput("connecting to", 10s)) << AgentOutput();
  }

  void MoveControlPlaneTo(const SilentService& service) {
    const auto path = home->velto_dir() / "config.json";
    auto config = base::json::Parse(test_support::ReadFile(path));
    ASSERT_TRUE(config) << config.error().text();
    (*config)["controlUrl"] = fmt::format("http://127.0.0.1:{}", service.port());
    test_support::WriteFile(path, base::json::EncodeIndented(*config));
  }

  // A gateway request for ollama, in flight until the relay answers it.
  void SendThroughGateway() {
    gateway_ = std::jthread([device = home->device_id(), port = relay->port("gateway")] {
      httplib::Client gateway("127.0.0.1", port);
      gateway.set_read_timeout(10s);
      (void)gateway.Get("/d/" + device + "/ollama/api/version");
    });
  }

  std::jthread gateway_;  // joined before the relay goes
};

TEST_P(StopPhaseTest, EndsWithDisconnectedAndStatusZero) {
  const Phase& phase = GetParam();
  SilentService service(phase.service_port);
  Reach(phase.where, service);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::kill(agent->pid(), SIGINT), 0);
  EXPECT_EQ(agent->WaitForExit(2s), 0) << AgentOutput();
  EXPECT_TRUE(agent->out().ends_with("\nDisconnected.\n")) << agent->out();
  EXPECT_EQ(PublishedState(*home).value("state", ""), "stopped");
}

INSTANTIATE_TEST_SUITE_P(Phases, StopPhaseTest,
                         ::testing::Values(Phase{"VersionCheck", Where::VersionCheck, 0},
                                           Phase{"QuicDial", Where::QuicDial, 0},
                                           Phase{"WssDial", Where::WssDial, 0},
                                           Phase{"ServiceScan", Where::ServiceScan, 0},
                                           Phase{"LocalRequest", Where::LocalRequest, 11434}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::e2e
