#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 20ms;

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void Append(int fd, const std::filesystem::path& path) {
    posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  void Same(int fd, int as) { posix_spawn_file_actions_adddup2(&actions_, as, fd); }
  void NoInput() { posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  FileActions actions;
  actions.NoInput();
  actions.Append(STDOUT_FILENO, options.out);
  if (options.err == options.out) {
    actions.Same(STDERR_FILENO, STDOUT_FILENO);
  } else {
    actions.Append(STDERR_FILENO, options.err);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  if (const int error = ::posix_spawn(&pid_, args.at(0).c_str(), actions.get(), nullptr, Pointers(args).data(),
                                      Pointers(env).data());
      error != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() { Kill(); }

void ChildProcess::Signal(int sig) {
  if (!exit_code_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exit_code_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(kPollStep);
    }
  }
  return exit_code_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) exit_code_ = 128 + SIGKILL;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

bool WaitForText(const std::filesystem::path& path, std::string_view text, std::chrono::milliseconds limit) {
  return PollUntil([&] { return ReadFile(path).find(text) != std::string::npos; }, limit);
}

}  // namespace velto::test_support
