/*
 * Starts a helper program and follows its standard output through a pipe. Start reads up to the
 * ready line and WaitEvent reads on from there, both through ReadLine. Bytes that arrive beyond
 * the current line stay in pending_, so events sent together with the ready line are not lost.
 */
#include "transport/peers/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace velto::peers {
namespace {

// Only there so that a program that stops talking cannot hang the suite.
constexpr auto kLineGuard = std::chrono::seconds(60);

}  // namespace

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::string_view ready_prefix) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  // From here the object owns the read end, so the early returns below close it too.
  std::unique_ptr<PeerProcess> process(new PeerProcess(pipe_fds[0]));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    process->child_.emplace(argv, test_support::ChildProcess::Options{
                                      .out = test_support::Stream::Descriptor(pipe_fds[1])});
  } catch (const std::exception& e) {
    ::close(pipe_fds[1]);
    return base::Fail(e.what());
  }
  ::close(pipe_fds[1]);
  // Our copy of the write end is closed by now; if it stayed open, reads would never report the
  // program's end.
  while (true) {
    auto line = process->ReadLine();
    if (!line) return base::Wrap(program + " did not get ready: ", line.error());
    if (line->starts_with(ready_prefix)) {
      process->ready_ = line->substr(ready_prefix.size());
      return process;
    }
  }
}

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Transport(
    const std::vector<std::string>& args) {
  return Start(VELTO_TRANSPORT_PEER, args);
}

PeerProcess::~PeerProcess() {
  // The program goes first, so it does not write into a pipe without a reader while it stops.
  child_.reset();
  ::close(out_fd_);
}

base::Result<std::string> PeerProcess::ReadLine() {
  while (true) {
    if (const std::size_t eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    // The guard starts anew with each wait, so it limits silence, not the total time for a line.
    pollfd readable{out_fd_, POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kLineGuard).count()));
    if (ready == 0) return base::Fail("the program wrote no line in time");
    char buffer[4096];
    // A failed poll is handled like a failed read, so an interrupting signal leads to a retry in
    // both cases.
    const ssize_t n = ready < 0 ? -1 : ::read(out_fd_, buffer, sizeof buffer);
    if (n == 0) return base::Fail("the program ended");
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("read: {}", std::strerror(errno));
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

base::Result<std::string> PeerProcess::WaitEvent(std::string_view prefix) {
  const std::string wanted = "event " + std::string(prefix);
  while (true) {
    auto line = ReadLine();
    if (!line) return std::unexpected(line.error());
    // Drops the 6 characters of "event ", so "event closed 3" gives "closed 3".
    if (line->starts_with(wanted)) return line->substr(6);
  }
}

}  // namespace velto::peers
