/*
 * Starts a program with posix_spawnp, then signals, awaits and reaps it, and offers polling
 * helpers for conditions and file contents. The constructor gathers redirections and signal
 * defaults in a SpawnSetup and builds the child's environment before spawning. From then on
 * status_ is the shared state: it stays empty until Wait or Kill has reaped the child, and once
 * set it stops any further signal or wait on that pid.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 20ms;
// Without O_TRUNC, earlier contents of an output file survive, and new output goes after them.
constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_APPEND;

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    // The test may ignore SIGPIPE (RunProcess does, to survive a child that stops reading); the
    // child gets the default back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // The signal set above takes effect only with this flag.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A descriptor takes precedence over a file; with neither, no action is added and the child
  // inherits the test's stream.
  void Connect(int child_fd, const Stream& stream, int flags) {
    if (stream.fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, stream.fd, child_fd);
    } else if (!stream.file.empty()) {
      posix_spawn_file_actions_addopen(&actions_, child_fd, stream.file.c_str(), flags, 0600);
    }
  }
  // File actions run in the order they were added, so the descriptor to copy must have been
  // connected first.
  void Same(int child_fd, int as) { posix_spawn_file_actions_adddup2(&actions_, as, child_fd); }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::vector<std::string> ChildEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Drops every variable named in changes, including those to be set, so that none appears
    // twice. With A=1 and B=2, setting A to 3 and removing B leaves only A=3.
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The argv/envp form of strings: pointers into them, ending with a null pointer.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  // The pointers are valid only while the strings are neither changed nor destroyed.
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  SpawnSetup setup;
  setup.Connect(STDIN_FILENO, options.in, O_RDONLY);
  setup.Connect(STDOUT_FILENO, options.out, kOutputFlags);
  if (!options.err.file.empty() && options.err.file == options.out.file) {
    setup.Same(STDERR_FILENO, STDOUT_FILENO);
  } else {
    setup.Connect(STDERR_FILENO, options.err, kOutputFlags);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  // posix_spawnp returns the error number instead of setting errno. An empty argv throws from
  // at(0) before anything is started.
  if (const int error =
          ::posix_spawnp(&pid_, args.at(0).c_str(), setup.actions(), setup.attributes(),
                         Pointers(args).data(), Pointers(env).data());
      error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    // The child is polled before the deadline is checked, so a zero limit still notices one that
    // has already ended.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
    } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  // An exit code of 3 gives 3, while death by SIGKILL, signal 9, gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

// Stays false until Wait or Kill has collected the status, even if the child has already exited.
bool ChildProcess::Exited() const { return status_ && WIFEXITED(*status_); }

void ChildProcess::Kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested at least once, whatever the limit; the time it takes itself is not cut
  // short.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool WaitForText(const std::filesystem::path& path, std::string_view text,
                 std::chrono::milliseconds limit) {
  return PollUntil([&] { return ReadFile(path).find(text) != std::string::npos; }, limit);
}

}  // namespace velto::test_support
