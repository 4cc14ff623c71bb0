/*
 * Starts a relay as a child process, waits on its standard output until it announces itself, and
 * builds the address map from that line. The constructor does this in a fixed order: the state
 * directory must exist before the child's error log is opened in it, and the ports are known only
 * once the child has named them. Stop() takes child, pipe and directory down again, from the
 * destructor or after a failed wait.
 */
#include "enroll/devrelay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velto::testing {
namespace {

// Only there so that a relay that never gets ready cannot hang the suite.
constexpr int kReadyGuardMs = 60'000;

// Reads the child's output until the readiness line; everything before it is passed over.
std::string ReadyLine(int fd) {
  std::string buffer;
  while (true) {
    // One read may bring half a line or several, so whole lines are used up before polling again.
    // If a chunk holds the line "starting" and then the readiness line, the first pass erases 9
    // characters and the second returns.
    const std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      if (line.starts_with("devrelay ready ")) return line;
      buffer.erase(0, end + 1);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadyGuardMs) <= 0) throw std::runtime_error("devrelay did not get ready");
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file is seen only because the parent closed its own write end; otherwise a dead child
    // would look like a slow one.
    if (n <= 0) throw std::runtime_error("devrelay ended before it was ready");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string DevRelay::Binary() {
  const char* path = std::getenv("VELTO_DEVRELAY");
  return path != nullptr ? path : "";
}

DevRelay::DevRelay(const std::vector<std::string>& flags) {
  std::random_device random;
  state_dir_ = std::filesystem::temp_directory_path() / ("velto-devrelay-" + std::to_string(random()));
  std::filesystem::create_directories(state_dir_);
  std::vector<std::string> args = {Binary(), "-state", state_dir_.string(), "-control", "0", "-quic", "0",
                                   "-wss",   "0",      "-gateway",          "0",        "-admin", "0"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec leaves the child only the copy on its standard output, as dup2 does not carry
  // the flag over.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string log = (state_dir_ / "devrelay.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
  // Kept open until the end: a relay writing to a closed pipe would be killed by SIGPIPE.
  output_fd_ = out[0];
  std::string line;
  try {
    line = ReadyLine(output_fd_);
  } catch (...) {
    // A constructor that throws never reaches the destructor, so the child is ended here.
    Stop();
    throw;
  }
  std::istringstream items(line.substr(std::string("devrelay ready ").size()));
  std::string item;
  while (items >> item) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) addresses_[item.substr(0, eq)] = item.substr(eq + 1);
  }
}

DevRelay::~DevRelay() { Stop(); }

void DevRelay::Stop() {
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
  // Without this check, kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_dir_, ignored);
}

}  // namespace velto::testing
