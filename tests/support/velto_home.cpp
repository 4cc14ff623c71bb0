#include "support/velto_home.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

#include "base/json.h"
#include "support/process.h"

namespace velto::test_support {
namespace {

// Variables of the test's own environment that would change what velto does.
const std::vector<std::string> kVeltoVariables = {
    "VELTO_CONTROL_URL", "VELTO_RELAY_URL",           "VELTO_ORG_ID",        "VELTO_AUTH_TOKEN",
    "VELTO_KEYSTORE",    "VELTO_KEYSTORE_KEEP_FILES", "VELTO_RELAY_WSS_URL", "VELTO_SERVICES",
    "VELTO_SSH_ADDR",    "VELTO_SSH_IDENTITY",        "VELTO_PROXY",
};

// One agent per logon session is the rule velto enforces; the session stand-in is the process
// session. Agents started by this test share a session of the test's own, so that tests running
// side by side never see each other's agents while two agents of one test do.
void LeaveSharedSession() {
  static const bool once = [] {
    (void)::setsid();  // fails harmlessly when the test already leads a session
    return true;
  }();
  (void)once;
}

}  // namespace

VeltoHome::VeltoHome(std::string keystore)
    : home_(UnderWine() ? WineProfile() : root() / "home"), keystore_(std::move(keystore)) {
  if (UnderWine()) std::filesystem::remove_all(velto_dir());
  std::filesystem::create_directories(home());
}

EnvChanges VeltoHome::Env(const EnvChanges& extra) const {
  EnvChanges env;
  for (const auto& name : kVeltoVariables) env[name] = std::nullopt;
  env["HOME"] = home().string();
  env["XDG_DATA_HOME"] = (root() / "data").string();
  if (!keystore_.empty()) env["VELTO_KEYSTORE"] = keystore_;
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

CommandResult VeltoHome::Run(const std::vector<std::string>& args, const EnvChanges& extra,
                             std::chrono::seconds limit) {
  const std::string name = "run" + std::to_string(++runs_);
  const ChildProcess::Options options{
      .env = Env(extra), .out = root() / (name + ".out"), .err = root() / (name + ".err")};
  ChildProcess process(ProgramCommand("velto", args), options);
  const auto code = process.Wait(limit);
  if (!code) throw std::runtime_error("velto " + (args.empty() ? "" : args[0]) + " did not end");
  return CommandResult{*code, UnixLines(ReadFile(options.out.file)),
                       UnixLines(ReadFile(options.err.file))};
}

std::string VeltoHome::Login(const DevRelay& relay, const std::string& name,
                             const std::string& relay_addr) {
  const auto result =
      Run({"login", "--token", "dev-token", "--url", relay.control_url(), "--relay",
           relay_addr.empty() ? relay.address("quic") : relay_addr, "--name", name});
  if (result.exit_code != 0) {
    throw std::runtime_error("velto login failed (" + std::to_string(result.exit_code) +
                             "): " + result.out + result.err);
  }
  const auto config = base::json::Value::parse(ReadFile(velto_dir() / "config.json"));
  device_id_ = config.at("deviceId").get<std::string>();
  return device_id_;
}

VeltoAgent::VeltoAgent(VeltoHome& home, const std::vector<std::string>& args,
                       const EnvChanges& extra) {
  LeaveSharedSession();
  std::random_device random;
  const std::string name = "agent-" + std::to_string(random());
  out_path_ = home.root() / (name + ".out");
  err_path_ = home.root() / (name + ".err");
  std::vector<std::string> argv = {"up"};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(
      ProgramCommand("velto", argv),
      ChildProcess::Options{.env = home.Env(extra), .out = out_path_, .err = err_path_});
}

int VeltoAgent::ProgramPid() const {
  if (!UnderWine()) return pid();
  const std::vector<int> ids = WineProcessIds("velto.exe");
  return ids.size() == 1 ? ids.front() : -1;
}

bool VeltoAgent::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) const {
  return PollUntil([&] { return (out() + err()).find(text) != std::string::npos; }, limit);
}

}  // namespace velto::test_support
