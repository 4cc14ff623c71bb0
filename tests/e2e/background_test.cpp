// The background agent: `velto install --autostart-only` registers the logon task and starts it,
// `velto service` ends, starts and reports it, `velto uninstall --autostart-only` removes it. Task
// Scheduler is the stand-in of tools/standins, first on PATH, keeping its tasks in the test's
// folder.
#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "e2e/e2e.h"
#include "platform/log_file.h"
#include "support/http_service.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::CommandResult;

class BackgroundTest : public DesktopTest {
 protected:
  // The desktop, with the one local service the relay fakes. Its Task Scheduler speaks German: what
  // the commands say must not depend on the words it shows.
  test_support::EnvChanges Env() const {
    return DesktopEnv("ollama:11434", {{"VELTO_STANDIN_LANGUAGE", "de"}});
  }

  CommandResult Velto(const std::vector<std::string>& args) {
    fs::create_directories(tasks_dir());
    fs::create_directories(temp_dir());
    return home->Run(args, Env());
  }

  // The relay's one open connection of this device, waiting up to wait_s for it.
  Value OpenConnection(int wait_s) {
    const Value conns = relay->AgentConnections(wait_s, "&deviceId=" + home->device_id());
    return conns.empty() ? Value() : conns.at(0);
  }
  bool Offline(std::chrono::milliseconds limit) {
    return test_support::PollUntil([&] { return OpenConnection(0).is_null(); }, limit);
  }
  // Waits until the running agent has published a scan, so its status shows what it shares.
  bool PublishedServices() {
    return test_support::PollUntil(
        [&] {
          const auto parsed =
              base::json::Parse(test_support::ReadFile(home->velto_dir() / "agent-status.json"));
          return parsed && parsed->value("state", "") == "connected" &&
                 !parsed->value("services", Value()).empty();
        },
        15s);
  }

  std::string NotRegistered() const {
    return "Not set to run in the background.\nSet it up with: velto service install\n"
           "  not registered with Task Scheduler\n  Logs: " +
           log_path() + "\n";
  }
  // Registers the logon task for a copy of velto whose windowless agent is the sleeper: the task
  // runs, yet no agent runs in it. Sets pid to the sleeper's process id.
  void RegisterTaskRunningNoAgent(int& pid) {
    const fs::path programs = home->root() / "programs";
    fs::create_directories(programs);
    fs::copy_file(test_support::BuiltProgram("velto"), programs / "velto");
    fs::copy_file(E2E_SLEEPER, programs / "veltod");
    (void)Velto({"version"});  // creates the task and temporary folders
    const test_support::ProcessResult installed = test_support::RunProcess(
        {(programs / "velto").string(), "install", "--autostart-only"}, {.env = home->Env(Env())});
    ASSERT_EQ(installed.exit_status, 0) << installed.out << installed.err;
    const std::vector<int> daemons = test_support::ProcessesMentioning(SleepingDaemon());
    ASSERT_EQ(daemons.size(), 1u) << "the task did not start the windowless agent beside velto";
    pid = daemons[0];
  }
  std::string SleepingDaemon() const { return (home->root() / "programs" / "veltod").string(); }

  std::string TaskLines() const {
    return "  Task Scheduler task \"veltora\", starts at logon\n  Logs: " + log_path() + "\n";
  }
};

TEST_F(BackgroundTest, InstallStopLogonAndUninstallTheBackgroundAgent) {
  StartRelay({"-fake", "ollama=11434"});
  Enroll();
  CommandResult run = Velto({"service", "status"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, NotRegistered());

  run = Velto({"install", "--autostart-only"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "✓  veltora will start with Windows.\n");
  EXPECT_TRUE(fs::is_empty(temp_dir())) << "the task file was left behind";
  const Value first = OpenConnection(30);
  ASSERT_FALSE(first.is_null()) << "the background agent did not register";
  EXPECT_EQ(first.at("transport"), "quic");
  ASSERT_TRUE(PublishedServices());

  run = Velto({"service", "status"});
  EXPECT_EQ(run.exit_code, 0);
  const std::string connected_prefix = "Running in the background.\n" + TaskLines() +
                                       "  Connected via QUIC to " + relay->address("quic") +
                                       " since ";
  EXPECT_TRUE(run.out.starts_with(connected_prefix)) << run.out;
  EXPECT_TRUE(run.out.ends_with(fmt::format("\n  Device: {} ({})\n  Sharing: ollama (11434)\n",
                                            platform::HostName(), home->device_id())))
      << run.out;

  // Starting a running task starts no second agent.
  run = Velto({"service", "start"});
  EXPECT_EQ(run.out, "✓  Started.\n");
  EXPECT_EQ(OpenConnection(0).value("id", ""), first.at("id"));

  run = Velto({"service", "stop"});
  EXPECT_EQ(run.out, "✓  Stopped. It will start again at your next login.\n");
  EXPECT_TRUE(Offline(3s)) << "the relay still sees the stopped agent";
  run = Velto({"service", "status"});
  EXPECT_EQ(run.out, "Registered, but not running right now.\n" + TaskLines());

  // The next logon starts it again.
  ASSERT_EQ(
      test_support::RunProcess({fmt::format("{}/standins/schtasks", VELTO_BUILD_DIR), "/Logon"},
                               {.env = home->Env(Env())})
          .exit_status,
      0);
  ASSERT_FALSE(OpenConnection(30).is_null()) << "a logon did not start the agent";
  EXPECT_TRUE(Velto({"service", "status"}).out.starts_with("Running in the background.\n"));

  run = Velto({"uninstall", "--autostart-only", "--yes"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "✓  veltora no longer starts with Windows.\n");
  EXPECT_TRUE(Offline(3s)) << "the relay still sees the uninstalled agent";
  EXPECT_EQ(Velto({"service", "status"}).out, NotRegistered());
  EXPECT_TRUE(fs::is_empty(tasks_dir())) << "the task is still registered";
  EXPECT_TRUE(test_support::PollUntil(
      [&] { return test_support::ProcessesMentioning(home->root().string()).empty(); }, 3s));
}

// A task whose process lives while no agent runs in it (the windowless agent's loop gave up) is not
// "running": the verdict follows the agent's own published state.
TEST_F(BackgroundTest, StatusFollowsTheAgentNotTheTaskAndUninstallEndsTheWindowlessAgent) {
  StartRelay();
  Enroll();
  int daemon = 0;
  ASSERT_NO_FATAL_FAILURE(RegisterTaskRunningNoAgent(daemon));
  EXPECT_NE(test_support::ReadFile(fs::path("/proc") / std::to_string(daemon) / "cmdline")
                .find(std::string("--log-file\0", 11) + log_path()),
            std::string::npos);

  CommandResult run = Velto({"service", "status"});
  EXPECT_EQ(run.out, "Registered, but not running right now.\n" + TaskLines() +
                         "  Not connected: the agent is not running\n");

  run = Velto({"uninstall", "--autostart-only", "--yes"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(test_support::PollUntil(
      [&] { return test_support::ProcessesMentioning(SleepingDaemon()).empty(); }, 3s))
      << "uninstall left the windowless agent running";
}

// A killed agent (kill -9, taskkill /F, power loss) leaves its record saying "connected", and its
// process id may name another program by the time anyone asks. Here it names the task's process,
// alive and unrelated: neither command may take the record for a running agent.
TEST_F(BackgroundTest, AKilledAgentIsNotRunningThoughItsProcessIdLivesOn) {
  StartRelay();
  Enroll();
  int unrelated = 0;
  ASSERT_NO_FATAL_FAILURE(RegisterTaskRunningNoAgent(unrelated));
  leftovers_expected = true;  // the task's process lives to the end, ended with the test
  StartAgent();
  ASSERT_TRUE(test_support::PollUntil([&] { return Velto({"status"}).exit_code == 0; }, 15s));
  EXPECT_TRUE(
      Velto({"service", "status"})
          .out.starts_with("Running in the background.\n" + TaskLines() + "  Connected via QUIC"));

  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->WaitForExit(5s));
  const fs::path record = home->velto_dir() / "agent-status.json";
  Value published = Value::parse(test_support::ReadFile(record));
  ASSERT_EQ(published.at("state"), "connected");
  published["pid"] = unrelated;
  test_support::WriteFile(record, published.dump());

  const CommandResult text = Velto({"status"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(text.out.starts_with("Not running\n")) << text.out;
  const CommandResult json = Velto({"status", "--json"});
  EXPECT_EQ(json.exit_code, 1);
  const Value state = Value::parse(json.out);
  EXPECT_EQ(state.at("running"), false);
  EXPECT_EQ(state.at("connected"), false);
  EXPECT_EQ(state.at("pid"), 0);
  EXPECT_EQ(Velto({"service", "status"}).out, "Registered, but not running right now.\n" +
                                                  TaskLines() +
                                                  "  Not connected: the agent is not running\n");

  // The next agent takes the lock at once, and counts again.
  StartAgent();
  EXPECT_TRUE(test_support::PollUntil([&] { return Velto({"status"}).exit_code == 0; }, 15s));
}

// What the commands say and how they end where nothing is set up yet, or the user says no.
TEST_F(BackgroundTest, CommandsWithoutATaskOrEnrollment) {
  StartRelay();
  home.emplace();  // not enrolled
  const std::string not_enrolled =
      "this machine is not enrolled yet — run 'velto login --token <key>' first";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install", "--autostart-only"},
        std::vector<std::string>{"install"}}) {
    const CommandResult run = Velto(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find(not_enrolled), std::string::npos) << run.err;
  }
  EXPECT_TRUE(fs::is_empty(tasks_dir()));

  CommandResult run = Velto({"service", "start"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(
                "schtasks run: exit status 1: ERROR: The system cannot find the file specified."),
            std::string::npos)
      << run.err;
  run = Velto({"service", "stop"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "✓  Stopped. It will start again at your next login.\n");

  // Without a home directory there is no configuration directory, so no log line.
  test_support::EnvChanges no_home = Env();
  no_home["HOME"] = std::nullopt;
  const test_support::ProcessResult homeless = test_support::RunProcess(
      {test_support::BuiltProgram("velto"), "service", "status"}, {.env = home->Env(no_home)});
  EXPECT_EQ(homeless.exit_status, 0);
  EXPECT_EQ(homeless.out,
            "Not set to run in the background.\nSet it up with: velto service install\n"
            "  not registered with Task Scheduler\n");

  struct Answer {
    std::string input;
    bool yes;
  };
  for (const Answer& answer :
       {Answer{"", false}, Answer{"\n", false}, Answer{"n\n", false}, Answer{"yes please\n", false},
        Answer{"  YES \n", true}, Answer{"y", true}}) {
    const test_support::ProcessResult asked = test_support::RunProcess(
        {test_support::BuiltProgram("velto"), "uninstall", "--autostart-only"},
        {.env = home->Env(Env()), .input = answer.input});
    EXPECT_EQ(asked.exit_status, 0) << asked.err;
    EXPECT_EQ(asked.out, "Remove veltora from this machine? [y/N] " +
                             std::string(answer.yes ? "✓  veltora no longer starts with Windows.\n"
                                                    : "Left alone.\n"))
        << "answer " << base::Quote(answer.input);
  }

  run = Velto({"service", "uninstall", "--yes"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("--yes"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velto::e2e
