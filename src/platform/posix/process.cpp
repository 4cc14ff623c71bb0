#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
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

// What the started program's descriptors are made of; a step that cannot be recorded fails the
// start.
class SpawnActions {
 public:
  SpawnActions() : error_(::posix_spawn_file_actions_init(&actions_)), initialized_(error_ == 0) {}
  ~SpawnActions() {
    if (initialized_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void Duplicate(int fd, int target) {
    Record(::posix_spawn_file_actions_adddup2(&actions_, fd, target));
  }
  void OpenNullDevice(int target, int flags) {
    Record(::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }
  // 0 once every step is recorded, else the first step's error.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  void Record(int code) {
    if (error_ == 0) error_ = code;
  }

  posix_spawn_file_actions_t actions_;
  int error_;
  const bool initialized_;
};

// The argument vector exec takes: the program, its arguments and a closing null, all pointing into
// path and args.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::unexpected<base::Error> StartError(const std::string& path, int code) {
  return base::Failf("start {}: {}", path, sock::ErrorText(code));
}

base::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                          const SpawnActions& actions) {
  if (actions.error() != 0) return StartError(path, actions.error());
  const std::vector<char*> argv = Argv(path, args);
  pid_t pid = 0;
  const int code = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (code != 0) return StartError(path, code);
  return pid;
}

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

base::Result<ExitStatus> SpawnAndWait(const std::string& path, const std::vector<std::string>& args,
                                      const SpawnActions& actions) {
  auto pid = Spawn(path, args, actions);
  if (!pid) return std::unexpected(pid.error());
  return Wait(*pid, path);
}

// Runs the program with the descriptors in targets on one pipe, hands what comes through it to sink
// until every holder of the pipe has closed it, and waits for the program.
base::Result<ExitStatus> SpawnDraining(const std::string& path,
                                       const std::vector<std::string>& args, SpawnActions& actions,
                                       std::initializer_list<int> targets, const OutputSink& sink) {
  auto pipe = MakePipe();
  if (!pipe) return std::unexpected(pipe.error());
  for (const int target : targets) actions.Duplicate(pipe->write.get(), target);
  auto pid = Spawn(path, args, actions);
  if (!pid) return std::unexpected(pid.error());
  pipe->write.Reset();  // the child holds the only write end now, so its exit ends the reads
  DrainInto(pipe->read.get(), sink);
  return Wait(*pid, path);
}

// A detached start forks twice: the first child starts the program from a child of its own and
// ends, so that we reap it and the program, an orphan then, is the system's to reap. Each child
// tells its parent through a close-on-exec pipe how the start went; a pipe that ends without a word
// means the exec went through. The first child reaps a program that could not start, so that
// nothing is left behind.
struct StartReport {
  pid_t pid = 0;  // the program's
  int error = 0;  // why it could not start
};

// From fork to exec a child of a threaded process may only make system calls: no allocation, no
// locks, and _exit instead of exit.
void Report(int fd, StartReport report) {
  // One write below PIPE_BUF arrives whole.
  [[maybe_unused]] const ssize_t written = ::write(fd, &report, sizeof report);
}

[[noreturn]] void ReportFailure(int fd, int error) {
  Report(fd, {.error = error});
  ::_exit(127);
}

// The report that came through the pipe once its writers are gone; zeros when none came.
StartReport ReadStartReport(int fd) {
  StartReport report;
  std::size_t have = 0;
  while (have < sizeof report) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + have, sizeof report - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    have += static_cast<std::size_t>(n);
  }
  return report;
}

// Descriptors from lowest up are closed by exec, whoever opened them without close-on-exec.
void CloseOnExecFrom(int lowest, int open_limit) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: one descriptor at a time.
  for (int fd = lowest; fd < open_limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The program stays in our session: here the session stands in for the logon session, which a
// program started by Task Scheduler for this user shares with the user's console (the agent's
// single-instance lock is scoped to it). A process group of its own keeps the terminal's job
// control and signals away from it.
[[noreturn]] void ExecDetached(const char* path, char* const* argv, int report, int open_limit,
                               bool keep_output) {
  if (::setpgid(0, 0) < 0) ReportFailure(report, errno);
  // Our own standard streams may have been closed, leaving the report pipe among 0 to 2.
  if (report <= STDERR_FILENO) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) ReportFailure(report, errno);
    report = moved;
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ReportFailure(report, errno);
  for (const int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (keep_output && target != STDIN_FILENO) continue;
    if (::dup2(null, target) < 0) ReportFailure(report, errno);
  }
  if (null > STDERR_FILENO) ::close(null);
  CloseOnExecFrom(STDERR_FILENO + 1, open_limit);
  ::execve(path, argv, environ);
  ReportFailure(report, errno);
}

[[noreturn]] void ForkDetached(const char* path, char* const* argv, int report, int open_limit,
                               bool keep_output) {
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) ReportFailure(report, errno);
  const pid_t pid = ::fork();
  if (pid < 0) ReportFailure(report, errno);
  if (pid == 0) ExecDetached(path, argv, exec_report[1], open_limit, keep_output);
  ::close(exec_report[1]);
  const StartReport exec = ReadStartReport(exec_report[0]);
  if (exec.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ReportFailure(report, exec.error);
  }
  Report(report, {.pid = pid});
  ::_exit(0);
}

int OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
    return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

// StartDetached, or with keep_output StartSharingOutput.
base::Result<int> StartOrphan(const std::string& path, const std::vector<std::string>& args,
                              bool keep_output) {
  const std::vector<char*> argv = Argv(path, args);
  const int open_limit = OpenFileLimit();
  auto report = MakePipe();
  if (!report) return std::unexpected(report.error());
  const pid_t child = ::fork();
  if (child < 0) return StartError(path, errno);
  if (child == 0)
    ForkDetached(path.c_str(), argv.data(), report->write.get(), open_limit, keep_output);
  report->write.Reset();
  const StartReport started = ReadStartReport(report->read.get());
  if (auto waited = Wait(child, path); !waited) return std::unexpected(waited.error());
  if (started.error != 0) return StartError(path, started.error);
  if (started.pid <= 0)
    return base::Failf("start {}: the starting process ended without a word", path);
  return static_cast<int>(started.pid);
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
  return base::Fail(fmt::format("{}: executable file not found in $PATH", wanted),
                    base::ErrorKind::NotFound);
}

base::Result<ExitStatus> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                    const OutputSink& on_output) {
  SpawnActions actions;
  if (!on_output) return SpawnAndWait(path, args, actions);
  return SpawnDraining(path, args, actions, {STDOUT_FILENO}, on_output);
}

base::Result<CapturedRun> RunProgramCaptured(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::size_t max_output) {
  SpawnActions actions;
  actions.OpenNullDevice(STDIN_FILENO, O_RDONLY);
  CapturedRun run;
  auto status = SpawnDraining(path, args, actions, {STDOUT_FILENO, STDERR_FILENO},
                              [&](std::string_view chunk) {
                                run.output.append(chunk.substr(0, max_output - run.output.size()));
                              });
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

base::Result<ExitStatus> RunProgramQuiet(const std::string& path,
                                         const std::vector<std::string>& args) {
  SpawnActions actions;
  actions.OpenNullDevice(STDIN_FILENO, O_RDONLY);
  actions.OpenNullDevice(STDOUT_FILENO, O_WRONLY);
  actions.Duplicate(STDOUT_FILENO, STDERR_FILENO);
  return SpawnAndWait(path, args, actions);
}

base::Result<int> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  return StartOrphan(path, args, false);
}

base::Result<int> StartSharingOutput(const std::string& path,
                                     const std::vector<std::string>& args) {
  return StartOrphan(path, args, true);
}

base::Result<int> StartInNewConsole(const std::string& path, const std::vector<std::string>& args) {
  return StartOrphan(path, args, true);
}

base::Result<std::string> ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return base::Failf("readlink /proc/self/exe: {}", sock::ErrorText(errno));
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // cut short: the link is longer
  }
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
