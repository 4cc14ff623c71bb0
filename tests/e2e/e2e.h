#pragma once
// The built velto against the development relay on loopback: the relay, an enrolled home and
// `velto up`, started per test, plus helpers for what the relay's admin API shows.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/devrelay.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/velto_home.h"

namespace velto::e2e {

using base::json::Value;
using test_support::DevRelay;
using test_support::EnvChanges;
using test_support::ProcessStatus;
using test_support::ReadProcessStatus;
using test_support::VeltoAgent;
using test_support::VeltoHome;
using namespace std::chrono_literals;

// Bytes as the relay frames them: the 4-byte big-endian length, then the body.
std::string Framed(std::string_view body);
// The JSON record at the start of bytes framed that way, and what follows it.
std::pair<Value, std::string> SplitFramed(std::string_view bytes);
// base64 from the admin API.
std::string Unbase64(const Value& text);
std::string Base64(std::string_view bytes);
// An RFC 3339 time from the admin API as a point on the system clock.
std::chrono::system_clock::time_point ParseTime(const std::string& text);
// The install command quoted in upgrade messages.
std::string UpgradeCommand();

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartRelay(const std::vector<std::string>& flags = {}) { relay.emplace(flags); }
  // Enrolls a fresh home with the relay.
  void Enroll(const std::string& keystore = "file");
  // Enrolls a fresh home with keystore unless one is enrolled, starts `velto up` with args and the
  // extra environment (VELTO_RELAY_WSS_URL names the relay's WSS endpoint unless env says
  // otherwise; VELTO_SERVICES moves every known service the test does not name to a port where
  // nothing runs), and waits until the relay sees it registered.
  void StartAgent(const EnvChanges& env = {}, const std::vector<std::string>& args = {},
                  const std::string& keystore = "file");
  // Waits for a registered, open agent connection other than the ones named in seen.
  Value WaitForNewConnection(const std::vector<std::string>& seen, const std::string& filters = "",
                             int wait_s = 30);
  // The first count frames the relay logs (filters as the admin API takes them); fails the test
  // when fewer come within wait_s seconds.
  std::vector<Value> CollectFrames(const std::string& filters, std::size_t count, int wait_s = 30);
  // Frames the relay logged since seq (filters as the admin API takes them), waiting up to wait_s
  // seconds for a first one.
  std::vector<Value> Frames(const std::string& filters, int wait_s = 0, std::int64_t since = 0);
  // Sends bytes (each element a separate write) on a new stream to the agent; returns what came
  // back and whether the agent ended the stream.
  std::pair<std::string, bool> Raw(const std::vector<std::string>& chunks, bool close_write = true,
                                   double wait_s = 10);
  // Both output streams of the agent, for log lines.
  std::string AgentOutput() const { return agent->out() + agent->err(); }

  std::optional<DevRelay> relay;
  std::optional<VeltoHome> home;
  std::optional<VeltoAgent> agent;
};

// A finished run whose output stays in its files: a copy the program started may add to them later.
struct Finished {
  int exit_code = -1;
  std::filesystem::path out;
  std::filesystem::path err;
  std::string Out() const { return test_support::ReadFile(out); }
  std::string Err() const { return test_support::ReadFile(err); }
};

// The agent on a desktop of the test's own: Task Scheduler's stand-ins first on PATH, keeping their
// tasks in the test's folder; the registry's stand-in under the test's home; LOCALAPPDATA, APPDATA
// and TMPDIR in the test's folder. Whatever the tasks started is ended when the test ends.
class DesktopTest : public AgentTest {
 protected:
  void TearDown() override;

  // The test's folders by their real paths, as the running program reports its own.
  std::filesystem::path root() const { return std::filesystem::canonical(home->root()); }
  std::filesystem::path local() const { return root() / "local"; }
  std::filesystem::path install_dir() const { return local() / "veltora"; }
  std::filesystem::path tasks_dir() const { return root() / "tasks"; }
  std::filesystem::path temp_dir() const { return root() / "tmp"; }
  std::string log_path() const { return (home->velto_dir() / "agent.log").string(); }

  // The desktop's environment, the agent's local services limited to services (VELTO_SERVICES
  // form), and extra on top.
  EnvChanges DesktopEnv(const std::string& services = "", const EnvChanges& extra = {}) const;
  // Runs program with args in that environment to its end (at most 2 minutes); a sanitizer report
  // in its output fails the test.
  Finished RunOnDesktop(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const EnvChanges& env);

  // Set by tests that leave the installed agent running on purpose.
  bool leftovers_expected = false;

 private:
  int runs_ = 0;
};

}  // namespace velto::e2e
