#include "fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.h"

namespace velto::test_support {
namespace {

// Far longer than any stand-in takes; reached only when a run waits for a program it started.
constexpr std::chrono::seconds kRunDeadline{60};

std::string RandomSuffix() {
  std::random_device random;
  return fmt::format("{:06x}", random() & 0xFFFFFF);
}

}  // namespace

// Values are inserted as given, so markup characters in them must already be escaped.
std::string TaskDocument(const TaskFile& task) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo><Description>A stand-in test &amp; its "
      "task</Description></RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger><Enabled>{}</Enabled><UserId>{}</UserId></LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal "
      "id='Author'><UserId>{}</UserId><LogonType>InteractiveToken</LogonType></Principal>\n"
      "  </Principals>\n"
      "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy></Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec><Command>{}</Command><Arguments>{}</Arguments></Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      task.logon_enabled, task.logon_user, task.principal_user, task.command, task.arguments);
}

Sleeper::Sleeper() : name_("standin-sleeper-" + RandomSuffix()), path_((dir_ / name_).string()) {
  std::filesystem::copy_file("/bin/sleep", path_);
}

// The destructor body runs before the members are destroyed, so the processes are killed while
// dir_ still exists.
Sleeper::~Sleeper() { KillAll(); }

std::vector<int> Sleeper::Pids() const {
  std::vector<int> pids;
  for (const int pid : ProcessIds()) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(
        std::filesystem::path("/proc") / std::to_string(pid) / "exe", error);
    // A process can vanish between the listing and this read, so an unreadable link just skips it.
    if (!error && exe.filename() == name_ && Running(pid)) pids.push_back(pid);
  }
  return pids;
}

void Sleeper::KillAll() const {
  for (const int pid : Pids()) ::kill(pid, SIGKILL);
}

platform::CapturedRun RunStandin(std::string_view program, const std::vector<std::string>& args,
                                 const Sleeper& sleeper) {
  const std::string path = fmt::format("{}/{}", VELTO_STANDINS_DIR, program);
  auto run =
      std::async(std::launch::async, [&] { return platform::RunProgramCaptured(path, args); });
  if (run.wait_for(kRunDeadline) == std::future_status::timeout) {
    ADD_FAILURE() << program << " has not returned: a program it started holds its output";
    // Killing the sleepers closes the output they hold, which lets get() below return. Leaving
    // early would not help, because the destructor of a future from std::async waits too.
    sleeper.KillAll();
  }
  auto result = run.get();
  if (!result) throw std::runtime_error(result.error().text());
  return *result;
}

bool Running(int pid) {
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may itself contain ")", so the last one is taken. In "7 (a) b) S" it
  // is at index 7, and the state letter S at 9. Z marks a process that has ended but is not yet
  // reaped.
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

}  // namespace velto::test_support
