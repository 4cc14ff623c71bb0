// Drives the agent lock across real processes. It first starts a logon session of its own, so
// nothing else on the machine shares its lock, then runs the steps named on its command line and
// prints one line per step:
//   hold           start a holder process in this session that takes the lock and keeps it
//   try            take the lock in this process and give it back
//   ask            ask whether anyone holds the lock, without taking it: "held" or "free"
//   kill           SIGKILL the newest holder and reap it
//   release        let the newest holder give the lock back and exit
//   other-session  a new process in a session of its own takes the lock and gives it back
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "singleton/singleton.h"

namespace {

using velto::singleton::Acquire;

std::string Outcome(
    const velto::base::Result<std::unique_ptr<velto::platform::SessionLock>>& lock) {
  if (lock) return "acquired";
  if (lock.error().Is(velto::base::ErrorKind::AlreadyRunning))
    return "already running: " + lock.error().text();
  return "error: " + lock.error().text();
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Die(const char* what) {
  Say(std::string("probe failed: ") + what + ": " + std::strerror(errno));
  std::_Exit(1);
}

pid_t RunSelf(const char* mode, int stdin_fd, int stdout_fd) {
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (stdin_fd >= 0) dup2(stdin_fd, STDIN_FILENO);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    const char* argv[] = {"lock_probe", mode, nullptr};
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    Die("exec");
  }
  return pid;
}

void Reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct Holder {
  pid_t pid;
  int stdin_fd;  // closing it tells the holder to let go
};

// Starts a holder and reports its first line; keeps it only while it holds the lock.
std::string Hold(std::vector<Holder>& holders) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) Die("pipe");
  const pid_t pid = RunSelf("--holder", to_child[0], from_child[1]);
  close(to_child[0]);
  close(from_child[1]);
  std::string line;
  char c;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  close(from_child[0]);
  if (line == "acquired") {
    holders.push_back({pid, to_child[1]});
  } else {
    close(to_child[1]);
    Reap(pid);
  }
  return line;
}

std::string EndNewestHolder(std::vector<Holder>& holders, bool kill_it) {
  if (holders.empty()) return "no holder";
  const Holder holder = holders.back();
  holders.pop_back();
  if (kill_it) kill(holder.pid, SIGKILL);
  close(holder.stdin_fd);
  Reap(holder.pid);
  return kill_it ? "killed" : "released";
}

std::string RunStep(std::string_view step, std::vector<Holder>& holders) {
  if (step == "hold") return Hold(holders);
  if (step == "try") return Outcome(Acquire());
  if (step == "ask") return velto::singleton::Held() ? "held" : "free";
  if (step == "kill") return EndNewestHolder(holders, true);
  if (step == "release") return EndNewestHolder(holders, false);
  if (step == "other-session") {
    Reap(RunSelf("--other-session", -1, -1));
    return {};  // the child has printed its own line
  }
  return "unknown step " + std::string(step);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--holder") {
    auto lock = Acquire();
    Say(Outcome(lock));
    // Keeps the lock until standard input ends: the parent closed it, or the parent died.
    char c;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &c, 1)) != 0 && (n > 0 || errno == EINTR)) {
    }
    return 0;
  }
  if (setsid() < 0) Die("setsid");
  if (mode == "--other-session") {
    Say(Outcome(Acquire()));
    return 0;
  }
  std::vector<Holder> holders;
  for (int i = 1; i < argc; ++i) {
    if (const std::string line = RunStep(argv[i], holders); !line.empty()) Say(line);
  }
  while (!holders.empty()) EndNewestHolder(holders, false);
  return 0;
}
