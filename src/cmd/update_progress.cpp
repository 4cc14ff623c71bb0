// A download's progress on the terminal.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cmd/update_progress.h"
#include "platform/console.h"

namespace velto::cmd {
namespace {

using namespace std::chrono_literals;

// Often enough to look alive, seldom enough not to slow the download down.
constexpr auto kRedrawInterval = 200ms;

std::string Size(double bytes) {
  if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024);
  return fmt::format("{:.1f} MiB", bytes / (1024 * 1024));
}

}  // namespace

std::string ProgressText(std::uint64_t received, std::optional<std::uint64_t> total,
                         std::chrono::duration<double> elapsed) {
  std::string text = "  " + Size(static_cast<double>(received));
  if (total && *total > 0) {
    text += fmt::format(" of {} ({}%)", Size(static_cast<double>(*total)), received * 100 / *total);
  }
  if (elapsed.count() > 0)
    text += fmt::format("  {}/s", Size(static_cast<double>(received) / elapsed.count()));
  return text;
}

ProgressLine::ProgressLine() : shown_(platform::StandardOutputIsTerminal()) {}

httpclient::DownloadProgress ProgressLine::Callback() {
  if (!shown_) return {};
  return
      [this](std::uint64_t received, std::optional<std::uint64_t> total) { Draw(received, total); };
}

void ProgressLine::Draw(std::uint64_t received, std::optional<std::uint64_t> total) {
  const auto now = Clock::now();
  const bool complete = total && received >= *total;
  if (drawn_width_ > 0 && now - drawn_at_ < kRedrawInterval && !complete) return;
  drawn_at_ = now;
  const std::string text = ProgressText(received, total, now - started_);
  // Spaces cover what is left of a longer line drawn before; the console may not know escapes.
  fmt::print("\r{:<{}}", text, std::max(text.size(), drawn_width_));
  std::fflush(stdout);
  drawn_width_ = text.size();
}

void ProgressLine::Finish() {
  if (drawn_width_ == 0) return;
  fmt::print("\n");
  std::fflush(stdout);
  drawn_width_ = 0;
}

}  // namespace velto::cmd
