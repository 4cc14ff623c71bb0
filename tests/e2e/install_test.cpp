// `velto install` and `velto uninstall` as a user runs them: from a download folder, from the
// install folder and from elsewhere, with Task Scheduler's stand-ins first on PATH and the
// registry's stand-in under the test's home. The windowless agent does not exist on this system;
// the sleeper stands in for it under its name, a program that runs until it is killed, as the agent
// does.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo/settings.h"
#include "e2e/e2e.h"
#include "support/http_service.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessesMentioning;

constexpr const char* kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VeltoAgent";
const std::string kNotEnrolled =
    "this machine is not enrolled yet — run 'velto login --token <key>' first";

class InstallTest : public DesktopTest {
 protected:
  fs::path shortcut() const {
    return root() / "appdata" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "veltora.url";
  }
  // A download folder holding velto under the name given and, unless without_daemon, the
  // windowless agent's stand-in with daemon_tail appended (a program is still the same program
  // with bytes after its end), so that each download's agent is told from another's.
  fs::path Download(const std::string& folder, const std::string& name = "velto",
                    bool without_daemon = false, const std::string& daemon_tail = "") {
    const fs::path dir = root() / folder;
    fs::create_directories(dir);
    fs::copy_file(test_support::BuiltProgram("velto"), dir / name);
    if (!without_daemon) {
      fs::copy_file(E2E_SLEEPER, dir / "veltod");
      std::ofstream(dir / "veltod", std::ios::app | std::ios::binary) << daemon_tail;
    }
    return dir;
  }

  Finished Run(const fs::path& program, const std::vector<std::string>& args) {
    return RunOnDesktop(program, args, DesktopEnv());
  }

  std::string Installed(bool moved) const {
    return fmt::format(
        "\n✓  veltora is installed and running.\n{}   Task Scheduler task \"veltora\", starts at "
        "logon\n"
        "   Logs: {}\n\n   Your machine is at {}/dashboard\n"
        "   Remove it from your system's app list, or run: velto uninstall\n",
        moved ? fmt::format("   Installed in: {}\n", install_dir().string()) : "", log_path(),
        buildinfo::kDashboardURL);
  }
  static std::string Removed(bool purged, const std::vector<std::string>& notes = {}) {
    std::string text = "✓  veltora removed. This machine will show as offline.\n";
    if (!purged)
      text += "   Your enrollment key was kept — reinstalling will not need a new one.\n";
    for (const std::string& note : notes) text += "   note: " + note + "\n";
    return text;
  }

  // The processes running the installed windowless agent.
  std::vector<int> InstalledAgents() const {
    return ProcessesMentioning((install_dir() / "veltod").string());
  }
  bool AgentsGone() const {
    return test_support::PollUntil([&] { return InstalledAgents().empty(); }, 5s);
  }

  fs::path registry_file() const { return home->home() / ".velto-registry" / "HKCU.json"; }
  // The installed-applications entry in the registry's stand-in; null when there is none.
  Value UninstallEntry() const {
    const auto hive = base::json::Parse(test_support::ReadFile(registry_file()));
    if (!hive || !hive->contains(kUninstallKey)) return Value();
    return hive->at(kUninstallKey);
  }
  static std::string Text(const Value& entry, const char* name) {
    return entry.contains(name) ? entry.at(name).value("data", "") : "";
  }

  // Everything an install leaves, checked whole.
  void ExpectInstalled(const fs::path& download) {
    EXPECT_EQ(test_support::ReadFile(install_dir() / "velto"),
              test_support::ReadFile(test_support::BuiltProgram("velto")));
    EXPECT_EQ(test_support::ReadFile(install_dir() / "veltod"),
              test_support::ReadFile(download / "veltod"));
    EXPECT_EQ(InstalledAgents().size(), 1u)
        << "the task does not run the installed windowless agent";
    const Value entry = UninstallEntry();
    EXPECT_EQ(Text(entry, "InstallLocation"), install_dir().string()) << entry.dump();
    EXPECT_EQ(Text(entry, "DisplayVersion"), buildinfo::kVersion);
    const std::string url_line =
        base::Utf16LEFile(fmt::format("URL={}/dashboard\r\n", buildinfo::kDashboardURL));
    EXPECT_NE(test_support::ReadFile(shortcut()).find(url_line.substr(2)), std::string::npos);
  }
  void ExpectUninstalled() {
    EXPECT_TRUE(fs::is_empty(tasks_dir())) << "the task is still registered";
    EXPECT_TRUE(AgentsGone()) << "the windowless agent still runs";
    EXPECT_TRUE(UninstallEntry().is_null()) << UninstallEntry().dump();
    EXPECT_FALSE(fs::exists(shortcut()));
  }
};

TEST_F(InstallTest, InstallFromADownloadThenFromTheInstallFolderThenOverTheRunningAgent) {
  StartRelay();
  Enroll();
  const fs::path legacy = local() / "Velto";
  test_support::WriteFile(legacy / "velto.exe", "an earlier version");
  const fs::path first = Download("first download", "velto", false, "first");

  Finished run = Run(first / "velto", {"install"});
  ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), Installed(true));
  ExpectInstalled(first);
  EXPECT_FALSE(fs::exists(legacy)) << "a copying install removes the earlier version's folder";
  EXPECT_TRUE(fs::is_empty(temp_dir()));
  const std::vector<int> first_agent = InstalledAgents();

  // Run from the install folder: nothing is copied or stopped, and what earlier installs moved
  // aside is swept; the earlier version's folder is not this install's business.
  test_support::WriteFile(legacy / "velto.exe", "an earlier version");
  test_support::WriteFile(install_dir() / "velto.old", "replaced while it ran");
  test_support::WriteFile(install_dir() / "veltod.old", "replaced while it ran");
  run = Run(install_dir() / "velto", {"install"});
  ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), Installed(false));
  EXPECT_FALSE(fs::exists(install_dir() / "velto.old"));
  EXPECT_FALSE(fs::exists(install_dir() / "veltod.old"));
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(InstalledAgents(), first_agent);

  // A newer download while the agent runs: the agent is stopped, replaced and started again.
  const fs::path second = Download("second download", "velto", false, "second");
  run = Run(second / "velto", {"install"});
  ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), Installed(true));
  ExpectInstalled(second);
  EXPECT_NE(InstalledAgents(), first_agent);
  EXPECT_FALSE(fs::exists(legacy));

  run = Run(install_dir() / "velto", {"uninstall", "--autostart-only", "--yes"});
  EXPECT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_TRUE(AgentsGone());
}

// A browser saves a second download as "velto (1)", with nothing beside it. The installed program
// is velto all the same, and the task runs it as the agent, which comes online. Uninstalling from
// the download folder removes the registrations and leaves the installed files.
TEST_F(InstallTest, ADownloadSavedUnderAnotherNameIsInstalledAsVeltoAndComesOnline) {
  StartRelay();
  Enroll();
  const fs::path download = Download("download", "velto (1)", true);
  Finished run = Run(download / "velto (1)", {"install"});
  ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), Installed(true));
  EXPECT_EQ(test_support::ReadFile(install_dir() / "velto"),
            test_support::ReadFile(test_support::BuiltProgram("velto")));
  EXPECT_FALSE(fs::exists(install_dir() / "velto (1)"));
  EXPECT_FALSE(fs::exists(install_dir() / "veltod"));
  EXPECT_FALSE(relay->AgentConnections(30, "&deviceId=" + home->device_id()).empty())
      << "the installed program does not run as the agent";
  EXPECT_EQ(
      ProcessesMentioning((install_dir() / "velto").string() + std::string("\0up\0--log-file", 14))
          .size(),
      1u);

  run = Run(download / "velto (1)", {"uninstall", "--yes"});
  ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), Removed(false));
  ExpectUninstalled();
  EXPECT_TRUE(test_support::PollUntil(
      [&] { return ProcessesMentioning(install_dir().string()).empty(); }, 5s));
  EXPECT_TRUE(fs::exists(install_dir() / "velto"))
      << "only an uninstall run from the install folder deletes it";
  EXPECT_TRUE(fs::exists(home->velto_dir() / "config.json"));
}

// The installed program cannot delete its own folder while it runs: it starts a copy of itself in
// the temporary directory and ends at once; the copy removes everything, the folder last.
TEST_F(InstallTest, UninstallFromTheInstallFolderHandsTheWorkToACopyOutsideIt) {
  StartRelay();
  Enroll();
  for (const bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "--purge" : "keeping the enrollment");
    const fs::path download = Download(purge ? "download again" : "download");
    Finished run = Run(download / "velto", {"service", "install"});
    ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
    EXPECT_EQ(run.Out(), Installed(true));
    ExpectInstalled(download);

    std::vector<std::string> args = {"uninstall", "--yes"};
    if (purge) args.emplace_back("--purge");
    run = Run(install_dir() / "velto", args);
    ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();
    EXPECT_TRUE(test_support::WaitForText(run.out, "removed", 10s)) << run.Out() << run.Err();
    EXPECT_TRUE(test_support::PollUntil([&] { return !fs::exists(install_dir()); }, 10s));
    EXPECT_TRUE(
        test_support::PollUntil([&] { return ProcessesMentioning(root().string()).empty(); }, 10s))
        << "the copy has not ended";
    EXPECT_EQ(run.Out(), Removed(purge));
    EXPECT_EQ(run.Err(), "");
    ExpectUninstalled();
    EXPECT_EQ(test_support::ReadFile(temp_dir() / "velto-uninstall"),
              test_support::ReadFile(test_support::BuiltProgram("velto")));
    EXPECT_EQ(fs::exists(home->velto_dir()), !purge);
  }
}

// What the uninstall cannot do it says in notes and still succeeds; a folder named on the command
// line is deleted only when it is the install folder, however it is spelled.
TEST_F(InstallTest, UninstallNotesWhatItCouldNotDoAndDeletesOnlyTheInstallFolder) {
  StartRelay();
  Enroll();
  const fs::path download = Download("download");
  Finished run = Run(download / "velto", {"install"});
  ASSERT_EQ(run.exit_code, 0) << run.Out() << run.Err();

  run = Run(download / "velto", {"service", "uninstall"});
  EXPECT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(), "Remove veltora from this machine? [y/N] Left alone.\n");
  ExpectInstalled(download);

  // A key below the entry keeps the registry from deleting it.
  auto hive = base::json::Parse(test_support::ReadFile(registry_file()));
  ASSERT_TRUE(hive);
  (*hive)[std::string(kUninstallKey) + "\\Pinned"] = Value::object();
  test_support::WriteFile(registry_file(), hive->dump());
  run = Run(download / "velto", {"uninstall", "--yes", "--program-dir", download.string()});
  EXPECT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_EQ(run.Out(),
            Removed(false, {"remove uninstall entry: Access is denied",
                            fmt::format("not removing {}: only the install folder {} is removed",
                                        download.string(), install_dir().string())}));
  EXPECT_TRUE(fs::exists(download / "velto"));
  EXPECT_TRUE(fs::exists(install_dir() / "velto"));
  EXPECT_TRUE(fs::exists(shortcut())) << "the shortcut goes only with the entry";

  const std::string spelled_otherwise = (local() / "." / "VELTORA").string() + "/";
  run = Run(download / "velto", {"uninstall", "--yes", "--program-dir", spelled_otherwise});
  EXPECT_EQ(run.exit_code, 0) << run.Out() << run.Err();
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_TRUE(fs::exists(download / "velto"));
}

TEST_F(InstallTest, NotEnrolledInstallChangesNothing) {
  home.emplace();
  const fs::path download = Download("download");
  const Finished run = Run(download / "velto", {"install"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.Err().find(kNotEnrolled), std::string::npos) << run.Err();
  EXPECT_EQ(run.Out(), "");
  EXPECT_FALSE(fs::exists(local()));
  EXPECT_FALSE(fs::exists(registry_file()));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_TRUE(fs::is_empty(tasks_dir()));
}

}  // namespace
}  // namespace velto::e2e
