// The logon task's operations against the Task Scheduler stand-ins (tools/standins), first on PATH
// and keeping their tasks in the test's folder. The task never runs this test program: every
// install names a folder, holding a sleeper as the windowless agent or nothing at all.
#include "autostart/autostart.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "autostart/task_definition.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "platform/account.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::autostart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;

const std::string kStandins = VELTO_BUILD_DIR "/standins";

// The stored task file's text: ASCII paths only, so every second byte of UTF-16LE is zero.
std::string Narrowed(const std::string& utf16) {
  std::string text;
  for (std::size_t i = 2; i + 1 < utf16.size(); i += 2) text += utf16[i];
  return text;
}

class AutostartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const int pid : test_support::ProcessesMentioning(dir_.path().string()))
      ::kill(pid, SIGKILL);
  }

  // Runs the stand-in schtasks with args.
  test_support::ProcessResult RunSchtasks(std::vector<std::string> args) {
    args.insert(args.begin(), kStandins + "/schtasks");
    return test_support::RunProcess(args);
  }
  bool TaskExists(const std::string& name) {
    return RunSchtasks({"/Query", "/TN", name}).exit_status == 0;
  }
  std::string StoredTask() {
    return Narrowed(test_support::ReadFile(tasks() / "task-veltora.xml"));
  }

  fs::path tasks() const { return dir_ / "tasks"; }
  fs::path temp() const { return dir_ / "tmp"; }
  fs::path programs() const { return dir_ / "programs"; }
  std::string log_path() const { return (dir_ / "home dir" / ".velto" / "agent.log").string(); }

  test_support::TempDir dir_{"velto-autostart-"};
  bool made_ = fs::create_directories(dir_ / "tasks") && fs::create_directories(dir_ / "tmp") &&
               fs::create_directories(dir_ / "programs") &&
               fs::create_directories(dir_ / "home dir");
  ScopedEnv path_{"PATH", kStandins + ":/usr/bin:/bin"};
  ScopedEnv tasks_env_{"VELTO_STANDIN_TASKS", tasks().string()};
  ScopedEnv temp_env_{"TMPDIR", temp().string()};
  ScopedEnv home_env_{"HOME", (dir_ / "home dir").string()};
};

TEST_F(AutostartTest, TheTaskRunsTheWindowlessAgentBesideTheInstalledProgram) {
  fs::copy_file(AUTOSTART_SLEEPER, programs() / buildinfo::kDaemonFileName);
  ASSERT_TRUE(Install(programs().string())) << "install";
  EXPECT_NE(StoredTask().find("<Command>" + (programs() / buildinfo::kDaemonFileName).string() +
                              "</Command>"),
            std::string::npos)
      << StoredTask();
  // The log path holds a space, so it is quoted.
  EXPECT_NE(StoredTask().find("<Arguments>--log-file &#34;" + log_path() + "&#34;</Arguments>"),
            std::string::npos)
      << StoredTask();
  EXPECT_TRUE(fs::is_empty(temp())) << "the task file was left behind";

  const TaskReport report = Report();
  EXPECT_TRUE(report.registered);
  EXPECT_TRUE(report.running);
  EXPECT_EQ(report.detail, "Task Scheduler task \"veltora\", starts at logon");
  EXPECT_TRUE(Start()) << "a running task starts again without error";
  EXPECT_EQ(
      test_support::ProcessesMentioning((programs() / buildinfo::kDaemonFileName).string()).size(),
      1u);

  ASSERT_TRUE(Uninstall());
  EXPECT_TRUE(test_support::PollUntil(
      [&] {
        return test_support::ProcessesMentioning((programs() / buildinfo::kDaemonFileName).string())
            .empty();
      },
      3s))
      << "the windowless agent still runs";
  EXPECT_FALSE(TaskExists("veltora"));
}

TEST_F(AutostartTest, WithoutTheWindowlessAgentTheTaskRunsTheProgramItselfAsUp) {
  ASSERT_TRUE(Install(programs().string()));  // nothing there to start: the task stays registered
  EXPECT_NE(StoredTask().find("<Arguments>up --log-file &#34;" + log_path() + "&#34;</Arguments>"),
            std::string::npos)
      << StoredTask();
  EXPECT_NE(StoredTask().find("<Command>" + (programs() / buildinfo::kProgramFileName).string() +
                              "</Command>"),
            std::string::npos)
      << StoredTask();
  const TaskReport report = Report();
  EXPECT_TRUE(report.registered);
  EXPECT_FALSE(report.running);
}

// On a machine several people use, every user's windowless agent has the same image name, and an
// elevated taskkill ends them all: another user's agent (the stand-ins' other desktop) is neither
// listed nor ended.
TEST_F(AutostartTest, OnlyThisUsersWindowlessAgentsAreListedAndEnded) {
  const std::string daemon = (programs() / buildinfo::kDaemonFileName).string();
  fs::copy_file(AUTOSTART_SLEEPER, daemon);
  const auto start_on = [&](const fs::path& desktop) {
    return std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{daemon, "300"},
        test_support::ChildProcess::Options{.env = {{"VELTO_STANDIN_TASKS", desktop.string()}}});
  };
  const auto theirs = start_on(dir_ / "another user's tasks");
  ASSERT_TRUE(test_support::PollUntil(
      [&] { return test_support::ProcessesMentioning(daemon).size() == 1; }, 10s));
  EXPECT_FALSE(WindowlessAgentListed());
  EXPECT_FALSE(Report().running);
  EndWindowlessAgents();

  const auto ours = start_on(tasks());
  EXPECT_TRUE(test_support::PollUntil([] { return WindowlessAgentListed(); }, 10s));
  EndWindowlessAgents();
  EXPECT_EQ(ours->Wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(theirs->Wait(0ms)) << "another user's agent was ended";
}

TEST_F(AutostartTest, InstallAndUninstallRemoveTheLegacyTask) {
  const fs::path legacy = dir_ / "legacy.xml";
  {
    std::ofstream out(legacy, std::ios::binary);
    out << base::Utf16LEFile(
        internal::TaskDocument(platform::CurrentAccountName().value(), "/bin/true", {}));
  }
  for (const bool by_install : {true, false}) {
    ASSERT_EQ(
        RunSchtasks({"/Create", "/TN", "Velto Agent", "/XML", legacy.string(), "/F"}).exit_status,
        0);
    ASSERT_TRUE(by_install ? Install(programs().string()) : Uninstall());
    EXPECT_FALSE(TaskExists("Velto Agent")) << (by_install ? "install" : "uninstall");
  }
}

TEST_F(AutostartTest, FailuresSayWhatFailedAndLeaveNoTaskFile) {
  {
    ScopedEnv no_store("VELTO_STANDIN_TASKS", "");
    const auto installed = Install(programs().string());
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().text().starts_with(
        "schtasks create: exit status 1: ERROR: VELTO_STANDIN_TASKS"))
        << installed.error().text();
    EXPECT_TRUE(fs::is_empty(temp())) << "the task file was left behind";
  }
  {
    ScopedEnv no_programs("PATH", temp().string());
    const auto installed = Install(programs().string());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(),
              "schtasks create: schtasks: executable file not found in $PATH: ");
    EXPECT_TRUE(fs::is_empty(temp()));
  }

  // No task at all: start fails with Task Scheduler's words, removal and stop succeed, the report
  // says not registered.
  const auto started = Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "schtasks run: exit status 1: ERROR: The system cannot find the file specified.");
  EXPECT_TRUE(Uninstall());
  Stop();
  const TaskReport report = Report();
  EXPECT_FALSE(report.registered);
  EXPECT_FALSE(report.running);
  EXPECT_EQ(report.detail, "not registered with Task Scheduler");
}

}  // namespace
}  // namespace velto::autostart
