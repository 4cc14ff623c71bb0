// Child program of the process tests:
//   detach <program> [args...]  starts the program through StartDetached, writes its process id
//                               and exits 0; on failure writes the error and exits 1. Before, it
//                               makes an inheritable copy of its standard output, as careless code
//                               may: the detached program must not get that either.
//   share <program> [args...]   starts the program through StartSharingOutput, writes its process
//                               id and a line end and exits 0; on failure writes the error and
//                               exits 1.
//   sleep <seconds>             writes a line to its standard output, which must take it (exits
//                               1 at once when it does not), then sleeps.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"

namespace {

namespace platform = velto::platform;

bool CopyOutputInheritably() {
#ifdef _WIN32
  HANDLE copy = nullptr;
  return DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS) != 0;
#else
  return ::dup(STDOUT_FILENO) >= 0;
#endif
}

int Detach(const std::string& program, const std::vector<std::string>& args) {
  if (!CopyOutputInheritably()) return 3;
  auto pid = platform::StartDetached(program, args);
  if (!pid) {
    (void)platform::WriteStandardOutput(pid.error().text());
    return 1;
  }
  return platform::WriteStandardOutput(std::to_string(*pid)) ? 0 : 1;
}

int Share(const std::string& program, const std::vector<std::string>& args) {
  auto pid = platform::StartSharingOutput(program, args);
  if (!pid) {
    (void)platform::WriteStandardOutput(pid.error().text());
    return 1;
  }
  return platform::WriteStandardOutput(std::to_string(*pid) + "\n") ? 0 : 1;
}

int Sleep(const std::string& seconds) {
  int count = 0;
  if (std::from_chars(seconds.data(), seconds.data() + seconds.size(), count).ec != std::errc()) return 2;
  if (!platform::WriteStandardOutput("sleeping\n")) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  if (args.size() >= 2 && args[0] == "detach") return Detach(args[1], {args.begin() + 2, args.end()});
  if (args.size() >= 2 && args[0] == "share") return Share(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 2 && args[0] == "sleep") return Sleep(args[1]);
  return 2;
}
