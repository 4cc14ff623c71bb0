#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace velto::test_support {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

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
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void Redirect(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Feeds input and drains both output pipes until the child has closed them or the deadline passes.
// Returns false on the deadline.
bool Exchange(Fd& input_fd, std::string_view input, Fd& out_fd, Fd& err_fd, ProcessResult& result,
              std::chrono::steady_clock::time_point deadline) {
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[3] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {input_fd.get(), POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(input_fd.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n <= 0 || input.empty()) input_fd.Close();
    }
    std::pair<Fd*, std::string*> outputs[2] = {{&out_fd, &result.out}, {&err_fd, &result.err}};
    for (std::size_t i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(outputs[i].first->get(), buffer, sizeof buffer);
      if (n > 0) {
        outputs[i].second->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        outputs[i].first->Close();
      }
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  if (!options.input.empty()) ::signal(SIGPIPE, SIG_IGN);
  Pipe input = MakePipe();
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  SpawnSetup setup;
  setup.Redirect(input.read_end.get(), STDIN_FILENO);
  setup.Redirect(out.write_end.get(), STDOUT_FILENO);
  setup.Redirect(err.write_end.get(), STDERR_FILENO);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = ChildEnvironment(options.env);
  pid_t pid = 0;
  if (const int error = ::posix_spawnp(&pid, args.at(0).c_str(), setup.actions(), setup.attributes(),
                                       Pointers(args).data(), Pointers(env).data());
      error != 0) {
    errno = error;
    Fail("spawn " + args[0]);
  }
  input.read_end.Close();
  out.write_end.Close();
  err.write_end.Close();
  if (options.input.empty()) input.write_end.Close();

  ProcessResult result;
  if (!Exchange(input.write_end, options.input, out.read_end, err.read_end, result, deadline)) {
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

std::string BuiltProgram(std::string_view name) { return std::string(VELTO_BUILD_DIR) + "/" + std::string(name); }

}  // namespace velto::test_support
