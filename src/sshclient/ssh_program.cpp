/*
 * Builds the command line for the system's ssh, runs it and passes its output on while timing the
 * first byte. Each chunk goes through firstByteWriter, which triggers the ElapsedOnce the caller
 * started earlier.
 */
#include "sshclient/ssh_program.h"

#include <string>

namespace velto::sshclient {
namespace {

// ssh splits option values at white space unless they are quoted (a home folder may have a
// space in its name).
std::string OptionValue(std::string_view value) {
  if (value.find_first_of(" \t") == std::string_view::npos) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

std::string Option(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + OptionValue(value);
}

}  // namespace

std::vector<std::string> SshArguments(const SshTarget& target) {
  // Every tunnel looks like localhost on a changing port, so HostKeyAlias files the host key under
  // the device instead. accept-new stores an unknown key but refuses a changed one, and BatchMode
  // keeps ssh from prompting for a password.
  std::vector<std::string> args = {
      "-p", std::to_string(target.port),
      "-o", "StrictHostKeyChecking=accept-new",
      "-o", Option("UserKnownHostsFile", target.known_hosts_file),
      "-o", Option("HostKeyAlias", target.host_key_alias),
      "-o", "BatchMode=yes",
      "-o", "LogLevel=ERROR",
      "-o", "IdentitiesOnly=yes",
  };
  if (!target.identity.empty()) args.insert(args.end(), {"-i", target.identity});
  if (!target.user.empty()) args.insert(args.end(), {"-l", target.user});
  // Options must come before the host: ssh takes the words after it as the remote command.
  args.push_back("localhost");
  args.insert(args.end(), target.remote_command.begin(), target.remote_command.end());
  return args;
}

base::Status firstByteWriter::Write(std::string_view data) const {
  // This fires for every non-empty chunk, not just the first; ElapsedOnce is what keeps the
  // earliest time.
  if (!data.empty() && onFirst) onFirst();
  return w(data);
}

void ElapsedOnce::Record() {
  std::call_once(once_, [this] {
    elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
  });
}

base::Result<platform::ExitStatus> RunSsh(const std::string& path,
                                          const std::vector<std::string>& args,
                                          ElapsedOnce& first_output) {
  const firstByteWriter output{.w = platform::WriteStandardOutput,
                               .onFirst = [&] { first_output.Record(); }};
  auto status =
      platform::RunProgram(path, args, [&](std::string_view chunk) { (void)output.Write(chunk); });
  // When ssh printed nothing, this records the time it ended; otherwise call_once makes it a
  // no-op.
  first_output.Record();
  return status;
}

}  // namespace velto::sshclient
