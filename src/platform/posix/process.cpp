#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/posix/socket.h"

extern char** environ;

namespace velto::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec on both ends, so programs started by other threads never inherit them; the
// child's copy on descriptor 1 is made by dup2, which clears the flag.
base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Failf("pipe: {}", sock::ErrorText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void DrainInto(int fd, const OutputSink& sink) {
  std::array<char, 32 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

base::Result<ExitStatus> Wait(pid_t pid, const std::string& path) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Failf("wait {}: {}", path, sock::ErrorText(errno));
  }
  if (WIFSIGNALED(status)) return ExitStatus{.code = -1, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status)};
}

}  // namespace

std::string ExitStatus::Text() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

base::Result<std::string> FindProgram(std::string_view name) {
  const std::string wanted(name);
  if (wanted.find('/') != std::string::npos) {
    if (IsExecutableFile(wanted)) return wanted;
    return base::Fail(fmt::format("{}: not an executable file", wanted), base::ErrorKind::NotFound);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // A relative entry, the empty one ("the current directory") included, would find programs in
    // whatever directory the process happens to run in.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + wanted;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail(fmt::format("{}: executable file not found in $PATH", wanted), base::ErrorKind::NotFound);
}

base::Result<ExitStatus> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                    const OutputSink& on_output) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnActions actions;
  Pipe output;
  if (on_output) {
    auto pipe = MakePipe();
    if (!pipe) return std::unexpected(pipe.error());
    output = std::move(*pipe);
    ::posix_spawn_file_actions_adddup2(actions.get(), output.write.get(), STDOUT_FILENO);
  }

  pid_t pid = 0;
  const int code = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (code != 0) return base::Failf("start {}: {}", path, sock::ErrorText(code));

  if (on_output) {
    output.write.Reset();  // the child holds the only write end now, so its exit ends the reads
    DrainInto(output.read.get(), on_output);
  }
  return Wait(pid, path);
}

base::Status WriteStandardOutput(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("write standard output: {}", sock::ErrorText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

bool ProcessAlive(int pid) {
  // EPERM: it exists but belongs to someone else.
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace velto::platform
