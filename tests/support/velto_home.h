#pragma once
// The built velto program against the development relay: a home directory of its own, enrolled
// with the real `velto login`, and `velto up` running in the background with that home.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/devrelay.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace velto::test_support {

// What a finished velto command printed, and how it ended.
struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class VeltoHome {
 public:
  // A fresh temporary home; keystore is VELTO_KEYSTORE for every command run in it ("" for the
  // platform's default store). Under wine the home is the prefix's user profile, emptied of velto's
  // state; root() still holds the outputs.
  explicit VeltoHome(std::string keystore = "file");

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path velto_dir() const { return home() / ".velto"; }

  // `velto login --token dev-token --url <control> --relay <quic> --name <name>`; throws unless
  // it succeeds. Returns the device id it stored. relay_addr, when given, is the QUIC address the
  // agent dials instead of the relay's own (a proxy in front of it, say).
  std::string Login(const DevRelay& relay, const std::string& name = "e2e-box",
                    const std::string& relay_addr = "");
  const std::string& device_id() const { return device_id_; }

  // The environment of every velto command run here: this home, this keystore, and none of the
  // test's own VELTO_ settings; extra adds to it.
  EnvChanges Env(const EnvChanges& extra = {}) const;

  // Runs velto with args to its end (at most limit).
  CommandResult Run(const std::vector<std::string>& args, const EnvChanges& extra = {},
                    std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  TempDir root_{"velto-home-"};
  std::filesystem::path home_;
  std::string keystore_;
  std::string device_id_;
  int runs_ = 0;
};

// `velto up` (with extra arguments) running in the background with a home's environment.
class VeltoAgent {
 public:
  VeltoAgent(VeltoHome& home, const std::vector<std::string>& args = {},
             const EnvChanges& extra = {});

  std::string out() const { return UnixLines(ReadFile(out_path_)); }
  std::string err() const { return UnixLines(ReadFile(err_path_)); }
  // Polls standard output and standard error until one holds text.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit) const;
  std::optional<int> WaitForExit(std::chrono::milliseconds limit) { return process_->Wait(limit); }
  int pid() const { return process_->pid(); }
  // The process id the agent knows itself by: under wine the Windows one, which differs from pid();
  // -1 when that cannot be told (another velto.exe runs too).
  int ProgramPid() const;

 private:
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velto::test_support
