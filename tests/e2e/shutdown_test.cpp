// Ending `velto up` the way a user or the system does: the connection is closed properly, the relay
// knows at once, and the published state says so.
#include <signal.h>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e/e2e.h"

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
  const auto parsed = base::json::Parse(test_support::ReadFile(home.velto_dir() / "agent-status.json"));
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
  EXPECT_EQ(live.value("pid", 0), agent->pid());
  EXPECT_LE(ParseTime(live.value("since", "")), Clock::now());

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(agent->pid(), ending.signal), 0);
  EXPECT_EQ(agent->WaitForExit(2s), 0) << AgentOutput();
  EXPECT_TRUE(agent->out().ends_with("\nDisconnected.\n")) << agent->out();

  // The relay saw the agent close the connection, not merely its silence.
  ASSERT_TRUE(test_support::PollUntil([&] { return ConnectionById(*relay, id).at("open") == false; }, 3s));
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

}  // namespace
}  // namespace velto::e2e
