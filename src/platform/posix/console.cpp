/*
 * Turns the signals that ask a console program to stop into a request on a std::stop_source. The
 * handler can't call request_stop itself, so it writes the signal number into a pipe, and a
 * waiting thread reads it and makes the request. A second signal ends the process at once.
 * Handler, pipe and thread share process-wide globals, so one ConsoleStopRequests may exist at a
 * time.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace velto::platform {
namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};
// Written by the destructor: not a signal number, so it tells the waiting thread to end.
constexpr unsigned char kQuit = 0;

// The handler may do only async-signal-safe work: count, and hand the signal to the thread through
// the pipe. Both live as long as a ConsoleStopRequests does.
std::atomic<int> g_signal_pipe{-1};
std::atomic<int> g_requests{0};
// A lock inside the handler could deadlock with the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int sig) {
  // fetch_add returns the count before this signal: the first sees 0 and goes on, a second SIGINT
  // (2) sees 1 and exits with 130.
  if (g_requests.fetch_add(1) > 0) _exit(128 + sig);  // the user insists: no more waiting
  // write may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  const auto byte = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe.load(), &byte, 1);
  errno = saved_errno;
}

// Reads errno, so it must be called straight after the failed call.
base::Error SystemError(std::string_view what) {
  return base::Error(fmt::format("catch console signals: {}: {}", what, std::strerror(errno)));
}

}  // namespace

struct ConsoleStopRequests::Catcher {
  int read_fd = -1;
  int write_fd = -1;
  std::array<struct sigaction, kStopSignals.size()> previous{};
  std::size_t installed = 0;
  std::jthread waiter;

  ~Catcher() {
    // Handlers go back first, then the thread is ended and joined, and only then are the pipe's
    // ends closed. Counting up to installed also undoes an Install that failed halfway.
    for (std::size_t i = 0; i < installed; ++i) ::sigaction(kStopSignals[i], &previous[i], nullptr);
    if (waiter.joinable()) {
      (void)!::write(write_fd, &kQuit, 1);
      waiter.join();
    }
    g_signal_pipe = -1;
    g_requests = 0;
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }

  base::Status Install(std::stop_source stop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe"));
    read_fd = fds[0];
    write_fd = fds[1];
    // Published before the handlers are installed, since they write to it.
    g_signal_pipe = write_fd;
    waiter = std::jthread([fd = read_fd, stop]() mutable { Wait(fd, stop); });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // System calls that support it resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (; installed < kStopSignals.size(); ++installed) {
      if (::sigaction(kStopSignals[installed], &action, &previous[installed]) != 0) {
        return std::unexpected(SystemError("sigaction"));
      }
    }
    return base::Ok();
  }

  // Turns each signal that arrives into the stop request, until the quit byte comes.
  static void Wait(int fd, std::stop_source& stop) {
    while (true) {
      unsigned char byte = 0;
      const ssize_t got = ::read(fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kQuit) return;
      // Copies of a stop_source share one state, so this reaches the owner's; repeating it does no
      // harm.
      stop.request_stop();
    }
  }
};

ConsoleStopRequests::ConsoleStopRequests(std::stop_source stop) : stop_(std::move(stop)) {}

ConsoleStopRequests::~ConsoleStopRequests() = default;

base::Result<std::unique_ptr<ConsoleStopRequests>> ConsoleStopRequests::Catch() {
  std::unique_ptr<ConsoleStopRequests> requests(new ConsoleStopRequests(std::stop_source()));
  requests->catcher_ = std::make_unique<Catcher>();
  // On failure, destroying requests runs the Catcher's clean-up.
  if (auto installed = requests->catcher_->Install(requests->stop_); !installed) {
    return std::unexpected(installed.error());
  }
  return requests;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // Drops the program name; the test also covers an argc of 0.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

Utf8ConsoleOutput::Utf8ConsoleOutput() = default;
Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;

bool StartedFromDesktopShell() { return false; }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace velto::platform
