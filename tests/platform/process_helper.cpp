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
//   log <path> <max bytes> <writers> <lines>
//                               makes path its log file (LogFile), then writes from that many
//                               threads at once, in step every hundred lines, that many lines
//                               each, "<writer> <line> ...\n", taking turns between the log file,
//                               standard output and standard error as the agent's own code does;
//                               exits 0.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/log_file.h"
#include "platform/process.h"

namespace {

namespace platform = velto::platform;

bool CopyOutputInheritably() {
#ifdef _WIN32
  HANDLE copy = nullptr;
  return DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                         &copy, 0, TRUE, DUPLICATE_SAME_ACCESS) != 0;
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
  if (std::from_chars(seconds.data(), seconds.data() + seconds.size(), count).ec != std::errc())
    return 2;
  if (!platform::WriteStandardOutput("sleeping\n")) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(count));
  return 0;
}

// Where a number of threads wait for each other, again and again. Not std::barrier: the MinGW
// build's C++ library (GCC 12) waits on atomics through a table of condition variables that can
// lose a wake-up, and one writer then sleeps forever while the others wait for it at the next step.
class Step {
 public:
  explicit Step(unsigned long long threads) : threads_(threads) {}

  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    const unsigned long long generation = generation_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++generation_;
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  const unsigned long long threads_;
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  unsigned long long arrived_ = 0, generation_ = 0;
};

std::optional<unsigned long long> Number(const std::string& text) {
  unsigned long long value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
    return std::nullopt;
  return value;
}

int Log(const std::string& path, const std::string& max_bytes, const std::string& writers,
        const std::string& lines) {
  const auto max = Number(max_bytes), threads = Number(writers), count = Number(lines);
  if (!max || !threads || !count) return 2;
  auto file = platform::LogFile::Open(path, *max);
  if (!file) return 1;
  // The writers keep in step every hundred lines, so each one's last lines are among the last the
  // file takes.
  Step step(*threads);
  std::vector<std::thread> running;
  for (unsigned long long writer = 0; writer < *threads; ++writer) {
    running.emplace_back([&, writer] {
      for (unsigned long long line = 0; line < *count; ++line) {
        if (line % 100 == 0) step.ArriveAndWait();
        const std::string text =
            std::to_string(writer) + " " + std::to_string(line) + " of the log's lines\n";
        if (line % 3 == 0) {
          (void)platform::WriteStandardOutput(text);
        } else if (line % 3 == 1) {
          std::fwrite(text.data(), 1, text.size(), stderr);
          std::fflush(stderr);
        } else {
          (*file)->Write(text);
        }
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  if (args.size() >= 2 && args[0] == "detach")
    return Detach(args[1], {args.begin() + 2, args.end()});
  if (args.size() >= 2 && args[0] == "share") return Share(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 2 && args[0] == "sleep") return Sleep(args[1]);
  if (args.size() == 5 && args[0] == "log") return Log(args[1], args[2], args[3], args[4]);
  return 2;
}
