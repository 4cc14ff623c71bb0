#include "e2e/e2e.h"

#include <signal.h>

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/base64.h"
#include "buildinfo/settings.h"
#include "support/http_service.h"
#include "support/private_network.h"

namespace velto::e2e {

std::string Framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  // Each cast keeps the low 8 bits, highest byte first: a 300-byte body (0x12C) gets the prefix 00
  // 00 01 2C. The length doesn't count the prefix itself.
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.append(body);
}

std::pair<Value, std::string> SplitFramed(std::string_view bytes) {
  if (bytes.size() < 4)
    throw std::runtime_error("no frame in " + std::to_string(bytes.size()) + " bytes");
  const auto byte = [&](std::size_t i) {
    // char may be signed: without the step through unsigned char, a byte of 0x80 or more would
    // sign-extend and set the higher bits of the combined length.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const std::size_t n = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // substr would quietly shorten a body that runs past the end, so a truncated frame has to be
  // caught before parsing.
  if (bytes.size() < 4 + n) throw std::runtime_error("frame cut short");
  return {Value::parse(bytes.substr(4, n)), std::string(bytes.substr(4 + n))};
}

std::string Unbase64(const Value& text) {
  // Null counts as no bytes, so callers needn't tell absent data from empty data.
  if (text.is_null()) return "";
  return base::Base64Decode(text.get<std::string>()).value();
}

std::string Base64(std::string_view bytes) { return base::Base64Encode(bytes); }

// Reads the fields as if they were UTC, then adds the fraction and takes off the offset:
// 02:00:00.5+02:00 becomes 02:00:00.5 and then 00:00:00.5 UTC. With no numeric offset, as with Z,
// the time stays as read.
std::chrono::system_clock::time_point ParseTime(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read but isn't counted in the result, hence 6 for seven
  // arguments.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    throw std::runtime_error("not an RFC 3339 time: " + text);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  auto point = std::chrono::system_clock::from_time_t(::timegm(&tm));
  std::size_t i = static_cast<std::size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    std::int64_t scale = 1'000'000'000, nanos = 0;
    // Every digit is worth a tenth of the one before: ".25" gives 200,000,000 + 50,000,000 ns.
    // From the tenth digit on scale is 0, so finer digits add nothing.
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      scale /= 10;
      nanos += (text[i] - '0') * scale;
    }
    point += std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(nanos));
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i] == '+' ? 1 : -1;
    // Expects hh:mm after the sign, so the minutes start four characters past it.
    const int hours = std::stoi(text.substr(i + 1, 2)), minutes = std::stoi(text.substr(i + 4, 2));
    point -= sign * (std::chrono::hours(hours) + std::chrono::minutes(minutes));
  }
  return point;
}

std::string UpgradeCommand() {
  return fmt::format("curl {}/install.sh | sh", buildinfo::kInstallScriptURL);
}

namespace {

// ctest runs every test in a process of its own, so every test gets a network of its own: the
// agent forwards to the well-known ports of local AI tools, and a model server or the demo
// already running there must neither answer the tests nor keep their fake services from starting.
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    // A non-empty result is the reason isolation failed; it is only reported, and the tests still
    // run on the machine's own network.
    if (const std::string why = test_support::EnterPrivateNetwork(); !why.empty()) {
      std::cerr
          << "e2e: on this machine's network, where services on well-known ports get in the way: "
          << why << "\n";
    }
  }
};

// Initialised before main, so the environment is registered by the time the tests run. GoogleTest
// owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

}  // namespace

void AgentTest::SetUp() {
  // TearDown runs even after a skip here, so it must cope with relay and agent being empty.
  if (DevRelay::Binary().empty()) GTEST_SKIP() << "VELTO_DEVRELAY is not set";
}

void AgentTest::TearDown() {
  // A sanitizer report from the agent lands in its output, whether or not the test noticed.
  if (agent) {
    for (const char* report : {"Sanitizer", "runtime error:"})
      EXPECT_EQ(AgentOutput().find(report), std::string::npos);
  }
  // Comes after the sanitizer check so that a report found there also gets the logs printed.
  if (!HasFailure()) return;
  if (agent)
    std::cerr << "--- velto up output\n" << agent->out() << "--- velto up errors\n" << agent->err();
  if (relay) std::cerr << "--- devrelay log\n" << relay->log();
}

void AgentTest::Enroll(const std::string& keystore) {
  home.emplace(keystore);
  home->Login(*relay);
}

void AgentTest::StartAgent(const EnvChanges& env, const std::vector<std::string>& args,
                           const std::string& keystore) {
  // With a home already enrolled, keystore has no effect.
  if (!home) Enroll(keystore);
  const auto services = env.find("VELTO_SERVICES");
  EnvChanges agent_env = {
      {"VELTO_RELAY_WSS_URL", relay->wss_url()},
      {"VELTO_SERVICES", test_support::OnlyTheseServices(
                             services == env.end() ? "" : services->second.value_or(""))}};
  // VELTO_SERVICES is left out because its raw value would overwrite the list built above; other
  // names may override the defaults.
  for (const auto& [name, value] : env) {
    if (name != "VELTO_SERVICES") agent_env[name] = value;
  }
  agent.emplace(*home, args, agent_env);
  ASSERT_FALSE(relay->AgentConnections(30).empty()) << "the agent did not register";
}

// Returns null on timeout, which callers must check. Asking for one second at a time lets the
// deadline be rechecked between requests.
Value AgentTest::WaitForNewConnection(const std::vector<std::string>& seen,
                                      const std::string& filters, int wait_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& conn : relay->AgentConnections(1, filters)) {
      if (std::find(seen.begin(), seen.end(), conn.at("id").get<std::string>()) == seen.end())
        return conn;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

std::vector<Value> AgentTest::Frames(const std::string& filters, int wait_s, std::int64_t since) {
  // filters come without a leading "&", which is added here only when there are some.
  const Value answer = relay->Get(fmt::format("/admin/frames?since={}&wait={}{}", since, wait_s,
                                              filters.empty() ? "" : "&" + filters));
  return answer.at("frames").get<std::vector<Value>>();
}

std::vector<Value> AgentTest::CollectFrames(const std::string& filters, std::size_t count,
                                            int wait_s) {
  std::vector<Value> frames;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Resumes from the last frame held: after seq 7 the next request asks since=7, so frames
    // already collected aren't fetched again.
    const std::int64_t since = frames.empty() ? 0 : frames.back().at("seq").get<std::int64_t>();
    for (auto& frame : Frames(filters, 1, since)) frames.push_back(std::move(frame));
  }
  // Not fatal: the caller still gets the shorter list, so it must not index blindly up to count.
  EXPECT_GE(frames.size(), count) << "frames with " << filters;
  if (frames.size() > count) frames.resize(count);
  return frames;
}

std::pair<std::string, bool> AgentTest::Raw(const std::vector<std::string>& chunks,
                                            bool close_write, double wait_s) {
  Value request = {{"deviceId", home->device_id()}, {"closeWrite", close_write}, {"waitS", wait_s}};
  request["chunks"] = Value::array();
  // Base64 because JSON strings can't carry arbitrary bytes.
  for (const auto& chunk : chunks) request["chunks"].push_back(Base64(chunk));
  const Value answer = relay->Post("/admin/raw", request);
  return {Unbase64(answer.at("data")), answer.at("eof").get<bool>()};
}

void DesktopTest::TearDown() {
  if (home) {
    const std::vector<int> left = test_support::ProcessesMentioning(home->root().string());
    if (!leftovers_expected) {
      EXPECT_TRUE(left.empty()) << "programs left running: " << left.size();
    }
    // Runs even when leftovers are expected; the flag only silences the check above.
    for (const int pid : left) ::kill(pid, SIGKILL);
  }
  AgentTest::TearDown();
}

EnvChanges DesktopTest::DesktopEnv(const std::string& services, const EnvChanges& extra) const {
  const char* path = std::getenv("PATH");
  EnvChanges env = {{"PATH", fmt::format("{}/standins:{}", VELTO_BUILD_DIR,
                                         path != nullptr ? path : "/usr/bin:/bin")},
                    {"VELTO_STANDIN_TASKS", tasks_dir().string()},
                    {"TMPDIR", temp_dir().string()},
                    {"LOCALAPPDATA", local().string()},
                    {"APPDATA", (root() / "appdata").string()},
                    {"VELTO_RELAY_WSS_URL", relay ? relay->wss_url() : ""},
                    {"VELTO_SERVICES", test_support::OnlyTheseServices(services)}};
  // Applied last, so extra can replace any entry above.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

Finished DesktopTest::RunOnDesktop(const std::filesystem::path& program,
                                   const std::vector<std::string>& args, const EnvChanges& env) {
  std::filesystem::create_directories(tasks_dir());
  std::filesystem::create_directories(temp_dir());
  // A fresh number per run keeps the output files of earlier Finished values from being
  // overwritten.
  const std::string name = fmt::format("desktop-run{}", ++runs_);
  Finished finished{.out = root() / (name + ".out"), .err = root() / (name + ".err")};
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ChildProcess child(
      argv, {.env = home->Env(env), .out = finished.out, .err = finished.err});
  // -1 means the program didn't finish within the limit.
  finished.exit_code = child.Wait(120s).value_or(-1);
  for (const char* report : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(finished.Err().find(report), std::string::npos) << finished.Err();
  }
  return finished;
}

}  // namespace velto::e2e
