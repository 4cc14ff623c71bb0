// The log file of a running process: many threads write to it, through it and straight to standard
// output and standard error, while it is renamed to ".1" and begun anew, again and again.
#include "platform/log_file.h"

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kWriters = 4;
constexpr int kLines = 3000;
constexpr std::uint64_t kMaxBytes = 64 * 1024;
// The longest line the helper writes: "<writer> <line> of the log's lines\n".
constexpr std::uint64_t kLongestLine = 28;

// Each writer's line numbers in the order the lines stand in the files given, older file first.
std::map<int, std::vector<int>> LinesByWriter(const std::vector<fs::path>& files) {
  std::map<int, std::vector<int>> by_writer;
  for (const fs::path& file : files) {
    std::istringstream in(test_support::ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      int writer = -1, number = -1;
      fields >> writer >> number;
      by_writer[writer].push_back(number);
    }
  }
  return by_writer;
}

TEST(LogFile, StaysBoundedWhileManyThreadsWriteAndLosesNothingAroundARotation) {
  const test_support::TempDir dir("velto-log-file-");
  const fs::path log = dir / "agent.log", older = dir / "agent.log.1";
  auto run = RunProgramCaptured(PROCESS_HELPER, {"log", log.string(), std::to_string(kMaxBytes),
                                                 std::to_string(kWriters), std::to_string(kLines)});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code, 0) << run->output;
  EXPECT_EQ(run->output, "") << "standard output and standard error went elsewhere";

  // A writer may add a line straight to standard output or error after each one through the log
  // file, before the next rotation: the size is looked at on the next write through the file.
  const std::uint64_t slack = kWriters * 3 * kLongestLine;
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(log), kMaxBytes + slack);
  EXPECT_LE(fs::file_size(older), kMaxBytes + slack);
  EXPECT_GE(fs::file_size(older), kMaxBytes);

  // Of each writer, what the two files hold is its last lines, each once, in order: nothing lost
  // or written twice around the last rotation, and the earliest lines gone with older files.
  const auto by_writer = LinesByWriter({older, log});
  ASSERT_EQ(by_writer.size(), static_cast<std::size_t>(kWriters));
  for (const auto& [writer, numbers] : by_writer) {
    SCOPED_TRACE(writer);
    ASSERT_FALSE(numbers.empty());
    EXPECT_GT(numbers.front(), 0);
    EXPECT_EQ(numbers.back(), kLines - 1);
    for (std::size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
  }
}

}  // namespace
}  // namespace velto::platform
