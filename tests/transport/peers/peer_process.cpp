#include "transport/peers/peer_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velto::peers {

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Start(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              std::string_view ready_prefix) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return base::Failf("start {}: {}", program, std::strerror(rc));
  }
  std::unique_ptr<PeerProcess> process(new PeerProcess(pid, pipe_fds[0]));
  while (true) {
    auto line = process->ReadLine();
    if (!line) return base::Wrap(program + " did not get ready: ", line.error());
    if (line->starts_with(ready_prefix)) {
      process->ready_ = line->substr(ready_prefix.size());
      return process;
    }
  }
}

base::Result<std::unique_ptr<PeerProcess>> PeerProcess::Transport(const std::vector<std::string>& args) {
  return Start(VELTO_TRANSPORT_PEER, args);
}

PeerProcess::~PeerProcess() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  close(out_fd_);
}

base::Result<std::string> PeerProcess::ReadLine() {
  while (true) {
    if (const std::size_t eol = pending_.find('\n'); eol != std::string::npos) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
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
    if (line->starts_with(wanted)) return line->substr(6);
  }
}

}  // namespace velto::peers
