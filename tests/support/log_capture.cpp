/*
 * Diverts the process log into a temporary file and reads it back as messages, with writing and
 * reading sharing one file position.
 */
#include "support/log_capture.h"

#include <string_view>

#include "base/log.h"

namespace velto::test_support {
namespace {

// "YYYY/MM/DD HH:MM:SS "
constexpr std::size_t kTimestampLength = 20;

}  // namespace

LogCapture::LogCapture() : file_(std::tmpfile()) {
  base::log::SetOutput(
      [file = file_](std::string_view line) { std::fwrite(line.data(), 1, line.size(), file); });
}

LogCapture::~LogCapture() {
  // The output is replaced before the file closes because the installed lambda holds the same
  // pointer.
  base::log::SetOutput({});
  std::fclose(file_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::fflush(file_);
  std::rewind(file_);
  std::vector<std::string> lines;
  char buffer[4096];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, file_) != nullptr) {
    line += buffer;
    // A line over 4095 characters arrives in pieces, which are joined until its newline turns up.
    if (!line.ends_with('\n')) continue;
    line.pop_back();
    lines.push_back(line.size() >= kTimestampLength ? line.substr(kTimestampLength) : line);
    line.clear();
  }
  std::fseek(file_, 0, SEEK_END);
  return lines;
}

}  // namespace velto::test_support
