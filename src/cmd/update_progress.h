#pragma once
// The download's progress that velto update shows on the terminal.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "httpclient/download.h"

namespace velto::cmd {

// One line about a download under way: "  12.5 MiB of 40.0 MiB (31%)  2.1 MiB/s"; without the total
// and the percentage when the size was not announced.
std::string ProgressText(std::uint64_t received, std::optional<std::uint64_t> total,
                         std::chrono::duration<double> elapsed);

// Shows a download's progress when our output is a terminal: one line, redrawn in place a few times
// a second. Prints nothing otherwise.
class ProgressLine {
 public:
  ProgressLine();
  // What to hand to the download; empty when nothing is shown.
  httpclient::DownloadProgress Callback();
  // Ends the line once anything was drawn, so that what follows starts on a line of its own.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(std::uint64_t received, std::optional<std::uint64_t> total);

  bool shown_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_at_{};
  std::size_t drawn_width_ = 0;  // of the line on screen, so that a shorter one covers it whole
};

}  // namespace velto::cmd
