#include "standins/system.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.h"

namespace velto::standins {
namespace {

// The session number tasklist shows: Windows gives the interactive user's session 1.
constexpr int kConsoleSession = 1;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string ErrorText(int code) { return std::strerror(code); }

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    const std::size_t end = text.find_first_of(" \n", start);
    fields.push_back(text.substr(start, end - start));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return fields;
}

template <class Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ProcFile(int pid, std::string_view name) {
  return fmt::format("/proc/{}/{}", pid, name);
}

// The program file's name; nullopt for a process whose program we may not see or that has ended.
std::optional<std::string> ImageOf(int pid) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(ProcFile(pid, "exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // A program replaced while it runs (an update) is still the program it was.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return platform::BaseName(target);
}

// Resident memory from /proc/<pid>/statm (its second field, in pages).
std::uint64_t ResidentBytes(int pid) {
  const auto statm = platform::ReadFile(ProcFile(pid, "statm"));
  if (!statm) return 0;
  const auto fields = Fields(*statm);
  const auto pages = fields.size() > 1 ? ParseNumber<std::uint64_t>(fields[1]) : std::nullopt;
  return pages.value_or(0) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool OwnedByUs(int pid) {
  struct stat st {};
  return ::stat(ProcFile(pid, "").c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// One account here may run several stand-in desktops side by side (test runs, the demo), each named
// by the task folder in VELTO_STANDIN_TASKS and standing for another user's session; what the real
// programs see as our user's processes is then the processes of our desktop: those whose
// environment names the same folder. Without the variable every process of the account counts.
bool OnOurDesktop(int pid) {
  const char* ours = std::getenv("VELTO_STANDIN_TASKS");
  if (ours == nullptr || *ours == '\0') return true;
  const auto environment = platform::ReadFile(ProcFile(pid, "environ"));
  if (!environment) return false;
  const std::string entry = fmt::format("VELTO_STANDIN_TASKS={}", ours);
  for (std::string_view rest = *environment; !rest.empty();) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Sends sig through the process's descriptor; a process that has just ended is fine.
base::Status Signal(const Fd& process, int pid, int sig) {
  if (::pidfd_send_signal(process.get(), sig, nullptr, 0) == 0 || errno == ESRCH) return base::Ok();
  return base::Failf("signal process {}: {}", pid, ErrorText(errno));
}

// Whether the process has ended within limit: its descriptor becomes readable then.
bool Ended(const Fd& process, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{.fd = process.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void WriteLine(Stream stream, std::string_view line) {
  const std::string text = std::string(line) + "\n";
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads what we say any more; there is no one to tell
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ComputerName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// The start time in clock ticks after boot, field 22 of /proc/<pid>/stat. The program's name
// (field 2, in parentheses) may hold spaces and parentheses, so the fields are counted from its
// end.
std::optional<std::uint64_t> ProcessStartMark(int pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = platform::ReadFile(ProcFile(pid, "stat"));
  if (!stat) return std::nullopt;
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  const auto fields = Fields(std::string_view(*stat).substr(name_end + 1));
  constexpr std::size_t kState = 0;       // field 3
  constexpr std::size_t kStartTime = 19;  // field 22
  if (fields.size() <= kStartTime || fields[kState] == "Z" || fields[kState] == "X")
    return std::nullopt;
  return ParseNumber<std::uint64_t>(fields[kStartTime]);
}

base::Result<std::vector<ProcessEntry>> ListProcesses(Desktops desktops) {
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (proc == nullptr) return base::Failf("list processes: /proc: {}", ErrorText(errno));
  std::vector<ProcessEntry> processes;
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = ParseNumber<int>(entry->d_name);
    if (!pid || !OwnedByUs(*pid) || (desktops == Desktops::Ours && !OnOurDesktop(*pid))) continue;
    auto image = ImageOf(*pid);
    if (!image) continue;
    processes.push_back({.pid = *pid,
                         .image = std::move(*image),
                         .session = kConsoleSession,
                         .memory_bytes = ResidentBytes(*pid)});
  }
  std::ranges::sort(processes, {}, &ProcessEntry::pid);
  return processes;
}

// Through a process descriptor, so that a signal can never reach a later process with the same id.
base::Status EndProcess(int pid, std::uint64_t start, EndMode mode,
                        std::chrono::milliseconds patience) {
  const Fd process(::pidfd_open(pid, 0));
  if (process.get() < 0) {
    if (errno == ESRCH) return base::Ok();
    return base::Failf("open process {}: {}", pid, ErrorText(errno));
  }
  // The descriptor is the process that has the id now: ours only if it started when ours did.
  if (ProcessStartMark(pid) != start) return base::Ok();
  if (mode == EndMode::Ask) {
    if (auto sent = Signal(process, pid, SIGTERM); !sent) return sent;
    if (Ended(process, patience)) return base::Ok();
  }
  if (auto sent = Signal(process, pid, SIGKILL); !sent) return sent;
  if (Ended(process, patience)) return base::Ok();
  return base::Failf("process {} has not ended {} s after SIGKILL", pid,
                     std::chrono::duration_cast<std::chrono::seconds>(patience).count());
}

}  // namespace velto::standins
