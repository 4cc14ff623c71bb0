// velto logs: the last lines of the agent's log and, with -f, what it writes next.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "cmd/live_state.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace velto::cmd {
namespace {

using namespace std::chrono_literals;

// How often -f looks for new lines: soon enough to read along, rare enough to cost nothing.
constexpr auto kFollowInterval = 250ms;
// The last lines are looked for in this much of the file's end. The agent's lines are short, and
// a log is capped by its rotation anyway; this keeps a file someone else grew from being read
// whole.
constexpr std::int64_t kTailWindow = 4 << 20;
// The older half of a rotated log, beside it.
constexpr const char* kOlderSuffix = ".1";

// The log of the running agent, or of the last one, else where the background agent writes.
base::Result<std::string> AgentLogPath() {
  const status::PublishedStatus live = LiveAgent();
  if (!live.log_file.empty()) return live.log_file;
  if (live.running) {
    return base::Fail(
        "the agent on this machine writes its log to the console it runs in (velto up without "
        "--log-file)");
  }
  return autostart::LogPath();
}

// The file's size; a missing file counts as empty, as a log is for a moment while it rotates.
base::Result<std::int64_t> SizeOf(const std::string& path) {
  auto file = platform::File::OpenWhileWritten(path);
  if (!file) {
    if (file.error().Is(base::ErrorKind::NotFound)) return 0;
    return std::unexpected(file.error());
  }
  return file->Seek(0, platform::File::Whence::End);
}

// The bytes of path in [from, to), or fewer when the file is shorter now.
base::Result<std::string> ReadRange(const std::string& path, std::int64_t from, std::int64_t to) {
  auto file = platform::File::OpenWhileWritten(path);
  if (!file) {
    if (file.error().Is(base::ErrorKind::NotFound)) return std::string();
    return std::unexpected(file.error());
  }
  if (auto moved = file->Seek(from, platform::File::Whence::Begin); !moved)
    return std::unexpected(moved.error());
  std::string bytes;
  std::array<char, 64 * 1024> buffer;
  while (from + static_cast<std::int64_t>(bytes.size()) < to) {
    const auto wanted =
        std::min<std::int64_t>(buffer.size(), to - from - static_cast<std::int64_t>(bytes.size()));
    auto n = file->Read(std::span(buffer.data(), static_cast<std::size_t>(wanted)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  return bytes;
}

// Where the last `lines` lines of text begin; a last line without its line end counts as one.
std::size_t StartOfLastLines(std::string_view text, int lines) {
  std::size_t start = text.size();
  if (!text.empty() && text.back() == '\n') --start;
  for (int found = 0; found < lines; ++found) {
    const std::size_t newline = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    if (newline == std::string_view::npos) return 0;
    start = newline;
  }
  return start + 1;
}

// The last `lines` lines of the log, taken from the older half too when the current one holds
// fewer; and the size of the current half when it was read.
struct Tail {
  std::string text;
  std::int64_t size = 0;
};

base::Result<Tail> ReadTail(const std::string& path, int lines) {
  Tail tail;
  for (const std::string& half : {path, path + kOlderSuffix}) {
    auto size = SizeOf(half);
    if (!size) return std::unexpected(size.error());
    if (half == path) tail.size = *size;
    const std::int64_t from = std::max<std::int64_t>(0, *size - kTailWindow);
    auto window = ReadRange(half, from, *size);
    if (!window) return std::unexpected(window.error());
    if (!window->empty() && window->back() != '\n' && !tail.text.empty()) *window += '\n';
    tail.text.insert(0, *window);
    const std::size_t start = StartOfLastLines(tail.text, lines);
    if (start > 0 || from > 0) {
      tail.text.erase(0, start);
      break;
    }
  }
  return tail;
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints what the agent writes from offset on, until the program is interrupted. When the log
// rotates, what it wrote after our last look is at the end of the older half.
base::Status Follow(const std::string& path, std::int64_t offset) {
  for (;;) {
    std::this_thread::sleep_for(kFollowInterval);
    auto size = SizeOf(path);
    if (!size) return std::unexpected(size.error());
    if (*size < offset) {
      const std::string older = path + kOlderSuffix;
      auto older_size = SizeOf(older);
      if (!older_size) return std::unexpected(older_size.error());
      auto rest = ReadRange(older, offset, *older_size);
      if (!rest) return std::unexpected(rest.error());
      Print(*rest);
      offset = 0;
    }
    if (*size > offset) {
      auto added = ReadRange(path, offset, *size);
      if (!added) return std::unexpected(added.error());
      Print(*added);
      offset += static_cast<std::int64_t>(added->size());
    }
  }
}

}  // namespace

base::Status RunLogs(const Args&) {
  if (logs_flags.lines < 0)
    return base::Failf("-n wants 0 or more lines, not {}", logs_flags.lines);
  auto path = AgentLogPath();
  if (!path) return std::unexpected(path.error());
  if (!logs_flags.follow && !platform::IsNonDirectory(*path)) {
    return base::Failf(
        "no agent log yet at {}: the background agent writes it once it runs (velto service start)",
        *path);
  }
  auto tail = ReadTail(*path, logs_flags.lines);
  if (!tail) return std::unexpected(tail.error());
  Print(tail->text);
  if (!logs_flags.follow) return base::Ok();
  return Follow(*path, tail->size);
}

}  // namespace velto::cmd
