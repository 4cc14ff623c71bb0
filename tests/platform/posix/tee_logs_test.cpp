// The log of a process made its standard output and error and its logger's output.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/log_file.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

// The log of an agent that runs for months: every line it logs after start-up counts towards the
// limit, and crossing it moves the file to ".1" there and then.
TEST(TeeLogsTo, RotatesTheLogWhileTheProcessRuns) {
  constexpr std::uint64_t kLimit = 4096;
  constexpr int kLines = 1000;
  const test_support::TempDir dir("velto-agent-log-");
  const std::filesystem::path log = dir / "logs" / "agent.log";
  // In a child: the log file becomes its standard output and error for good.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!TeeLogsTo(log.string(), kLimit)) ::_exit(1);
    for (int i = 0; i < kLines; ++i) base::log::Printf("line {}", i);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;

  const std::string older = test_support::ReadFile(log.string() + ".1"),
                    newest = test_support::ReadFile(log);
  const std::size_t longest = std::string_view("2026/01/02 03:04:05 line 999\n").size();
  EXPECT_GT(older.size(), kLimit);
  EXPECT_LE(older.size(), kLimit + longest);
  EXPECT_LE(newest.size(), kLimit);
  // The lines kept run without a gap or a repeat up to the last one.
  std::istringstream lines(older + newest);
  int expected = -1;
  for (std::string line; std::getline(lines, line);) {
    const int number = std::stoi(line.substr(line.rfind(' ') + 1));
    if (expected < 0) expected = number;
    ASSERT_EQ(number, expected++) << line;
  }
  EXPECT_EQ(expected, kLines);
}

}  // namespace
}  // namespace velto::platform
