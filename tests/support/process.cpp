/*
 * Runs a child with three pipes for its standard streams, collects its output under a deadline,
 * and looks up processes in /proc. RunProcess creates the pipes, starts the child and drops its
 * own copies of the child's ends. Exchange then moves the data until both outputs end, and only
 * after that is the exit code awaited. The /proc readers stand apart from this and keep no state.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/temp_dir.h"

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
    // The descriptor becomes -1 before the close, so a second Close or the destructor does
    // nothing; Exchange also reads -1 as "this stream is finished".
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Reads errno, so call it directly after the failed system call.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back end-of-file.
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Feeds input and drains both output pipes until the child has closed them or the deadline passes.
// Returns false on the deadline.
bool Exchange(Fd& input_fd, std::string_view input, Fd& out_fd, Fd& err_fd, ProcessResult& result,
              std::chrono::steady_clock::time_point deadline) {
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // poll ignores negative descriptors and reports no events for them, so streams already closed
    // can stay in the array.
    pollfd fds[3] = {
        {out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}, {input_fd.get(), POLLOUT, 0}};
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
      // Any event leads to a read, a hang-up included: remaining bytes come out first, and then a
      // read of 0 closes the stream.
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

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // One deadline covers both phases: with a limit of 60 s, a child that closes its outputs after
  // 50 s has 10 s left to exit.
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  // Without this, writing to a child that has closed its input would kill the test process; now
  // write fails and Exchange closes the pipe. The setting outlasts this call.
  if (!options.input.empty()) ::signal(SIGPIPE, SIG_IGN);
  Pipe input = MakePipe();
  Pipe out = MakePipe();
  Pipe err = MakePipe();
  ChildProcess child(argv, {.env = options.env,
                            .out = Stream::Descriptor(out.write_end.get()),
                            .err = Stream::Descriptor(err.write_end.get()),
                            .in = Stream::Descriptor(input.read_end.get())});
  // While the parent held a write end, its reads would never see end-of-file and Exchange would
  // run to the deadline.
  input.read_end.Close();
  out.write_end.Close();
  err.write_end.Close();
  if (options.input.empty()) input.write_end.Close();

  ProcessResult result;
  std::optional<int> code;
  if (Exchange(input.write_end, options.input, out.read_end, err.read_end, result, deadline)) {
    code = child.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
  }
  // Reached when either phase ran out of time; output collected so far stays in the result.
  if (!code) {
    child.Kill();
    result.timed_out = true;
  } else if (child.Exited()) {
    result.exit_status = *code;
  }
  return result;
}

std::string BuiltProgram(std::string_view name) {
  return std::string(VELTO_BUILD_DIR) + "/" + std::string(name);
}

ProcessStatus ReadProcessStatus(int pid) {
  ProcessStatus status;
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  // Reads word by word, so units and unwanted fields pass as names that match nothing.
  for (std::string name; lines >> name;) {
    if (name == "Threads:")
      lines >> status.threads;
    else if (name == "VmRSS:")
      lines >> status.rss_kib;
    else if (name == "VmData:")
      lines >> status.data_kib;
  }
  return status;
}

std::vector<int> ProcessIds() {
  std::vector<int> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    int pid = 0;
    const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "42" is taken, "self" is not.
    if (parsed == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  std::ranges::sort(pids);
  return pids;
}

std::vector<int> ProcessesMentioning(std::string_view text) {
  std::vector<int> pids;
  for (const int pid : ProcessIds()) {
    // The kernel separates arguments with NUL bytes, so text spanning two arguments with a space
    // does not match.
    if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos)
      pids.push_back(pid);
  }
  return pids;
}

}  // namespace velto::test_support
