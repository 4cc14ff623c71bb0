// `velto update` run from an installed copy against the dev relay's release server (HTTPS with the
// dev CA): a newer release is downloaded, checked, unpacked and installed over the running agent,
// and every answer the updater must refuse leaves the installed programs and the running agent as
// they were, with no folder of the update left in the temporary directory. Task Scheduler and the
// registry are the stand-ins of the install tests; the sleeper stands in for the windowless agent.
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "buildinfo/settings.h"
#include "e2e/e2e.h"
#include "support/http_service.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessesMentioning;

const std::string kRelease = "9.9.9";
const std::string kArchive = "velto_9.9.9_windows_amd64.zip";
const std::string kRefused = "Error: ";
// The release server's name as only the dev relay's proxy resolves it: an update that reaches the
// server under this name went through the proxy.
const std::string kProxiedHost = "releases.proxied.test";

class UpdateTest : public DesktopTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (IsSkipped()) return;
    leftovers_expected = true;  // the installed agent runs until the test ends
    fs::create_directories(programs());
    // The release's windowless agent is told from the installed one by bytes after its end.
    fs::copy_file(E2E_SLEEPER, programs() / "veltod");
    std::ofstream(programs() / "veltod", std::ios::app | std::ios::binary)
        << "release " << kRelease;
    const std::string files = fmt::format("velto={},veltod={}", test_support::BuiltProgram("velto"),
                                          (programs() / "veltod").string());
    StartRelay({"-release", "0", "-release-version", kRelease, "-release-files", files, "-proxy",
                "0", "-proxy-hosts", kProxiedHost});
    Enroll();
    Install();
  }

  fs::path programs() const { return scratch_.path() / "release files"; }

  test_support::EnvChanges Env() const {
    return DesktopEnv("", {{"VELTO_RELEASE_URL", "https://" + relay->address("release")},
                           {"VELTO_RELEASE_CA", (relay->state_dir() / "ca.pem").string()}});
  }

  // The release server as reached through the proxy, as HTTPS_PROXY sends every https request.
  std::string ProxiedBase() const {
    const std::string& release = relay->address("release");
    return "https://" + kProxiedHost + release.substr(release.rfind(':'));
  }
  test_support::EnvChanges ProxiedEnv() const {
    test_support::EnvChanges env = Env();
    env["VELTO_RELEASE_URL"] = ProxiedBase();
    env["HTTPS_PROXY"] = "http://" + relay->address("proxy");
    for (const char* name : {"https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"})
      env[name] = std::nullopt;
    return env;
  }

  // The installed velto with args, to its end.
  test_support::CommandResult Run(
      const fs::path& program, const std::vector<std::string>& args,
      const std::optional<test_support::EnvChanges>& env = std::nullopt) {
    const Finished finished = RunOnDesktop(program, args, env.value_or(Env()));
    return {finished.exit_code, finished.Out(), finished.Err()};
  }
  test_support::CommandResult Update(
      const std::vector<std::string>& args = {},
      const std::optional<test_support::EnvChanges>& env = std::nullopt) {
    std::vector<std::string> all = {"update"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(install_dir() / "velto", all, env);
  }

  // The installed copy the updates start from: today's velto, and an agent of its own.
  void Install() {
    const fs::path download = root() / "download";
    fs::create_directories(download);
    fs::copy_file(test_support::BuiltProgram("velto"), download / "velto");
    fs::copy_file(E2E_SLEEPER, download / "veltod");
    std::ofstream(download / "veltod", std::ios::app | std::ios::binary) << "installed";
    const auto installed = Run(download / "velto", {"install"});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    ASSERT_EQ(InstalledAgents().size(), 1u);
  }

  std::vector<int> InstalledAgents() const {
    return ProcessesMentioning((install_dir() / "veltod").string());
  }
  std::string Installed(const char* name) const {
    return test_support::ReadFile(install_dir() / name);
  }
  bool NoUpdateFolderLeft() const {
    for (const auto& entry : fs::directory_iterator(temp_dir())) {
      if (entry.path().filename().string().starts_with("velto-update-")) return false;
    }
    return true;
  }

  Value ReleaseState() const { return relay->Get("/admin/release"); }
  void Mode(const std::string& mode, const std::string& latest = kRelease + "\n") {
    relay->Post("/admin/release", Value{{"mode", mode}, {"latest", latest}});
  }
  int ArchiveRequests() const {
    const Value requests = ReleaseState().at("requests");
    const std::string path = "/v" + kRelease + "/" + kArchive;
    return requests.contains(path) ? requests.at(path).get<int>() : 0;
  }

  std::string Header(const std::string& latest) const {
    return fmt::format("Installed: {}\nLatest:    {}\n\n", buildinfo::kVersion, latest);
  }

 private:
  test_support::TempDir scratch_{"velto-update-e2e-"};
};

TEST_F(UpdateTest, CheckingOrBeingUpToDateDownloadsNothing) {
  const std::string base = "https://" + relay->address("release");
  const struct {
    std::string latest;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {kRelease + "\n",
       {"--check"},
       0,
       Header(kRelease) + "Update available. Install it with: velto update\n",
       ""},
      {std::string("v") + buildinfo::kVersion + "\n",
       {},
       0,
       Header(buildinfo::kVersion) + "Already up to date.\n",
       ""},
      {"9.9.9/../../x\n", {}, 1, "", "Error: " + base + "/latest.txt did not contain a version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    Mode("ok", c.latest);
    const auto result = Update(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(ArchiveRequests(), 0);
  }
}

TEST_F(UpdateTest, ANewerReleaseReplacesTheInstalledProgramsAndTheRunningAgent) {
  const std::vector<int> old_agent = InstalledAgents();
  Mode("ok");
  const auto result = Update();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_TRUE(result.out.starts_with(Header(kRelease) + "Downloading 9.9.9…\nInstalling…\n"))
      << result.out;
  EXPECT_NE(result.out.find("✓  veltora is installed and running."), std::string::npos)
      << result.out;
  EXPECT_EQ(Installed("velto"), test_support::ReadFile(test_support::BuiltProgram("velto")));
  EXPECT_EQ(Installed("veltod"), test_support::ReadFile(programs() / "veltod"));
  const std::vector<int> new_agent = InstalledAgents();
  EXPECT_EQ(new_agent.size(), 1u);
  EXPECT_NE(new_agent, old_agent);
  EXPECT_TRUE(NoUpdateFolderLeft());
}

TEST_F(UpdateTest, EveryRefusedReleaseLeavesTheInstallationAsItWas) {
  const std::string base = "https://" + relay->address("release");
  const std::string archive_url = base + "/v" + kRelease + "/" + kArchive;
  const std::string velto = Installed("velto"), veltod = Installed("veltod");
  const std::vector<int> agent = InstalledAgents();
  const std::string downloading = Header(kRelease) + "Downloading 9.9.9…\n";
  const struct {
    std::string mode;
    std::string out;
    std::string error;  // the start of the first line of the error output
  } cases[] = {
      {"wrong-checksum", downloading,
       "checksum mismatch for " + kArchive + " — refusing to install"},
      {"uppercase-checksum", downloading,
       "checksum mismatch for " + kArchive + " — refusing to install"},
      {"missing-line", downloading,
       kArchive + " is not listed in the release checksums — refusing to install"},
      {"starred-name", downloading,
       kArchive + " is not listed in the release checksums — refusing to install"},
      {"no-checksums", downloading, "could not fetch checksums for this release — not installing"},
      {"no-velto", downloading, "the downloaded archive did not contain velto"},
      {"huge", downloading,
       "download " + archive_url + ": larger than 512 MiB — refusing to install"},
      {"redirect-http", downloading,
       "download " + archive_url + ": redirected to plain http (" +
           ReleaseState().at("plainUrl").get<std::string>() + "/v" + kRelease + "/" + kArchive +
           "), which is refused"},
      {"latest-404", "", base + "/latest.txt returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    const auto result = Update();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_TRUE(result.err.starts_with(kRefused + c.error)) << result.err;
    EXPECT_EQ(Installed("velto"), velto);
    EXPECT_EQ(Installed("veltod"), veltod);
    EXPECT_EQ(InstalledAgents(), agent);
    EXPECT_TRUE(NoUpdateFolderLeft());
  }
  EXPECT_TRUE(ReleaseState().at("plainRequests").empty()) << "an https download went to plain http";
}

// Behind an HTTPS proxy every answer comes after the proxy's own "200 Connection established":
// only the release server's status may count, for latest.txt and for the archive alike.
TEST_F(UpdateTest, BehindAProxyOnlyTheServersOwnStatusCounts) {
  const std::string archive_url = ProxiedBase() + "/v" + kRelease + "/" + kArchive;
  const std::string velto = Installed("velto"), veltod = Installed("veltod");
  const std::vector<int> agent = InstalledAgents();
  const struct {
    std::string mode;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // the start of the error output
  } cases[] = {
      {"ok",
       {"--check"},
       0,
       Header(kRelease) + "Update available. Install it with: velto update\n",
       ""},
      {"latest-500",
       {"--check"},
       1,
       "",
       kRefused + ProxiedBase() + "/latest.txt returned HTTP 500\n"},
      {"archive-500",
       {},
       1,
       Header(kRelease) + "Downloading 9.9.9…\n",
       kRefused + "download " + archive_url + ": HTTP 500\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    const auto result = Update(c.args, ProxiedEnv());
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(Installed("velto"), velto);
    EXPECT_EQ(Installed("veltod"), veltod);
    EXPECT_EQ(InstalledAgents(), agent);
    EXPECT_TRUE(NoUpdateFolderLeft());
  }
}

// Hostile entries are written inside the update's folder or not at all, and the release's own
// programs install as usual.
TEST_F(UpdateTest, AHostileArchiveWritesNothingOutsideItsFolder) {
  Mode("hostile");
  const auto result = Update();
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(Installed("veltod"), test_support::ReadFile(programs() / "veltod"));
  for (const fs::path& outside :
       {root() / "evil", root() / "x", root() / "evil-link-target", temp_dir() / "evil",
        temp_dir() / "x", install_dir() / "evil", install_dir() / "x"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << outside;
  }
  EXPECT_TRUE(NoUpdateFolderLeft());
}

// The stall limit is the program's own: a minute without a byte.
TEST_F(UpdateTest, AStalledDownloadEndsAfterAMinuteWithoutData) {
  const std::string veltod = Installed("veltod");
  Mode("stall");
  const auto result = Update();
  EXPECT_EQ(result.exit_code, 1);
  const std::string archive_url =
      "https://" + relay->address("release") + "/v" + kRelease + "/" + kArchive;
  EXPECT_TRUE(result.err.starts_with(kRefused + "download " + archive_url +
                                     ": no data received for 1m0s\n"))
      << result.err;
  EXPECT_EQ(Installed("veltod"), veltod);
  EXPECT_TRUE(NoUpdateFolderLeft());
}

}  // namespace
}  // namespace velto::e2e
