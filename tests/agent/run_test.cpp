// RunAgent in this process, stopped through its stop token the way the tray stops it: it returns
// promptly, closes its connection and leaves no thread behind.
#include "agent/run.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "status/status.h"
#include "support/devrelay.h"
#include "support/child_process.h"
#include "support/http_service.h"
#include "support/process.h"
#include "support/private_network.h"
#include "support/velto_home.h"
#include "tls/library.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;
using test_support::DevRelay;
using test_support::VeltoHome;

// This process's environment changed for the life of a test.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const test_support::EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      previous_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : previous_) Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  test_support::EnvChanges previous_;
};

int ThreadCount() { return test_support::ReadProcessStatus(::getpid()).threads; }

struct Moment {
  const char* name;
  bool relay_down;  // the stop comes in the pause after the relay went away
};

void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

class RunAgentStop : public ::testing::TestWithParam<Moment> {};

TEST_P(RunAgentStop, ReturnsPromptlyClosedAndWithoutThreads) {
  // The agent's single-instance lock is per network namespace here: in a network of its own the
  // agent never meets the lock another test holds at the same time (and no service on this
  // machine).
  if (const std::string why = test_support::EnterPrivateNetwork(); !why.empty()) {
    std::cerr << "run_test: on this machine's network: " << why << "\n";
  }
  tls::InitLibrary();
  std::optional<DevRelay> relay(std::in_place);
  VeltoHome home;
  home.Login(*relay);
  const ScopedEnvironment env(home.Env({{"VELTO_RELAY_WSS_URL", relay->wss_url()},
                                        {"VELTO_SERVICES", test_support::OnlyTheseServices("")}}));
  const int threads_before = ThreadCount();

  std::optional<base::Result<AgentEnd>> ended;
  // Stopped and joined also when an assertion below ends the test early.
  std::jthread agent([&](std::stop_token stop) { ended = RunAgent("", stop); });
  const std::string conn = relay->AgentConnections(30).at(0).at("id");
  // Registered on both sides, the connection's threads at work.
  ASSERT_TRUE(test_support::PollUntil([] { return status::Get().State == "connected"; }, 10s));
  if (GetParam().relay_down) {
    relay->Post("/admin/kick", {{"conn", conn}});
    relay.reset();
    ASSERT_TRUE(test_support::PollUntil([] { return status::Get().State == "disconnected"; }, 10s));
  }

  const auto asked = std::chrono::steady_clock::now();
  agent.request_stop();
  agent.join();
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_TRUE(ended && *ended) << (ended ? ended->error().text() : "");
  EXPECT_EQ(**ended, AgentEnd::Stopped);
  EXPECT_EQ(status::Get().State, "stopped");
  if (relay) {
    const base::json::Value answer = relay->Get("/admin/connections?role=agent");
    EXPECT_EQ(answer.at("connections").at(0).at("open"), false);
  }
  EXPECT_TRUE(test_support::PollUntil([&] { return ThreadCount() == threads_before; }, 1s))
      << ThreadCount() << " threads, " << threads_before << " before";
}

INSTANTIATE_TEST_SUITE_P(Moments, RunAgentStop,
                         ::testing::Values(Moment{"Connected", false},
                                           Moment{"WaitingToReconnect", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::agent
