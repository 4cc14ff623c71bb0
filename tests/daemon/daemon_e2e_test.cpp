// veltod, the windowless agent, as the logon task starts it: the agent behind the tray (no desktop
// here, so nobody sees the icon), its log file, and its end on the session's request.
#include <csignal>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "buildinfo/settings.h"
#include "e2e/e2e.h"
#include "support/child_process.h"
#include "support/http_service.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ChildProcess;

class DaemonTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The agents of one test share a session (the stand-in for a logon session) of the test's own.
    static const bool own_session = (::setsid(), true);
    (void)own_session;
  }

  // A sanitizer's report lands in the log file or on standard error.
  void TearDown() override {
    daemons.clear();
    if (home) {
      for (const auto& file : fs::directory_iterator(home->root())) {
        if (!file.is_regular_file()) continue;
        const std::string text = test_support::ReadFile(file.path());
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << file.path() << ":\n" << text;
        EXPECT_EQ(text.find("runtime error:"), std::string::npos) << file.path() << ":\n" << text;
      }
    }
    AgentTest::TearDown();
  }

  // veltod with args in the home's environment, its streams in files of their own.
  ChildProcess& StartDaemon(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {test_support::BuiltProgram("veltod")};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path streams = home->root() / ("veltod-" + std::to_string(daemons.size()));
    // No session bus: a developer's desktop would show the test's icon.
    const EnvChanges env = {{"VELTO_SERVICES", test_support::OnlyTheseServices("")},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    daemons.push_back(std::make_unique<ChildProcess>(
        argv, ChildProcess::Options{.env = home->Env(env),
                                    .out = fs::path(streams.string() + ".out"),
                                    .err = fs::path(streams.string() + ".err")}));
    return *daemons.back();
  }
  fs::path Log(int n) const { return home->root() / ("daemon-" + std::to_string(n) + ".log"); }

  // Whether the relay has an open connection for the enrolled device, within limit.
  bool Online(int wait_s) {
    return !relay->AgentConnections(wait_s, "&deviceId=" + home->device_id()).empty();
  }
  bool Offline(std::chrono::milliseconds limit) {
    return test_support::PollUntil([&] { return !Online(0); }, limit);
  }
  bool LogHolds(int n, const std::string& text, int times = 1) {
    return test_support::PollUntil(
        [&] {
          const std::string log = test_support::ReadFile(Log(n));
          int found = 0;
          for (std::size_t at = log.find(text); at != std::string::npos;
               at = log.find(text, at + 1))
            ++found;
          return found >= times;
        },
        10s);
  }
  // SIGTERM, as the session's end or Task Scheduler's /End sends: a clean stop, exit status 0.
  static void End(ChildProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(10s), 0);
  }

  std::vector<std::unique_ptr<ChildProcess>> daemons;
};

TEST_F(DaemonTest, WithoutALogFileItExplainsItselfAndEnds) {
  home.emplace();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"up", "--log-file", Log(0).string()}, {"--log-file="}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildProcess& daemon = StartDaemon(args);
    EXPECT_EQ(daemon.Wait(10s), 0);
    const fs::path err = home->root() / ("veltod-" + std::to_string(daemons.size() - 1) + ".err");
    EXPECT_EQ(
        test_support::ReadFile(err),
        std::string(
            "veltora: veltora runs in the background — there is no window to open.\n\n"
            "If this machine is already set up, it is connected right now. You can see it at\n") +
            buildinfo::kDashboardURL +
            "\n\nTo set it up, or to check on it, use velto.exe next to this file:\n\n"
            "    velto service status\n    velto service install\n");
    EXPECT_FALSE(fs::exists(Log(0)));
    EXPECT_FALSE(fs::exists(home->velto_dir()));
  }
}

TEST_F(DaemonTest, RunsTheAgentUntilTheSessionEndsIt) {
  StartRelay();
  Enroll();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-log-file", Log(0).string()}, {"--log-file=" + Log(1).string()}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const int n = static_cast<int>(daemons.size());
    ChildProcess& daemon = StartDaemon(args);
    ASSERT_TRUE(Online(30)) << test_support::ReadFile(Log(n));
    EXPECT_TRUE(LogHolds(n, "connected")) << test_support::ReadFile(Log(n));
    End(daemon);
    EXPECT_TRUE(Offline(2s)) << "the agent did not close its connection";
  }
}

TEST_F(DaemonTest, ASecondOneLogsThatTheFirstRunsAndKeepsItsIconUntilQuit) {
  StartRelay();
  Enroll();
  ChildProcess& first = StartDaemon({"--log-file", Log(0).string()});
  ASSERT_TRUE(Online(30));
  ChildProcess& second = StartDaemon({"--log-file", Log(1).string()});
  ASSERT_TRUE(LogHolds(1, "already running", 2)) << test_support::ReadFile(Log(1));
  EXPECT_FALSE(second.Wait(500ms)) << "the tray ended with the agent";
  End(second);
  EXPECT_TRUE(Online(0)) << "the second one ended the first one's connection";
  End(first);
}

TEST_F(DaemonTest, WithoutAConfigurationTheErrorIsLoggedTwiceAndTheTrayStays) {
  home.emplace();
  ChildProcess& daemon = StartDaemon({"--log-file", Log(0).string()});
  ASSERT_TRUE(LogHolds(0, "velto login", 2)) << test_support::ReadFile(Log(0));
  const std::string log = test_support::ReadFile(Log(0));
  const std::string line = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(log.find(" " + line), std::string::npos) << "once after the logger's time stamp:\n"
                                                     << log;
  EXPECT_FALSE(daemon.Wait(500ms)) << "the tray ended with the agent";
  End(daemon);
}

}  // namespace
}  // namespace velto::e2e
