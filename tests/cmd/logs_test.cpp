// velto logs run as a real process against a log written by the test: which file it reads, the
// last lines across the rotated half, and following the log while it grows and rotates.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProcessResult;

// Both ends are included: Lines("new", 29, 30) gives "new 29\nnew 30\n".
std::string Lines(std::string_view prefix, int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += fmt::format("{} {}\n", prefix, i);
  return text;
}

// Binary mode keeps "\n" as it is on Windows too. The file is created if needed and closed on
// return, so another process sees the whole text.
void Append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class LogsTest : public ::testing::Test {
 protected:
  // Both names for the home directory are set, so the program finds the temporary one on Unix and
  // on Windows.
  test_support::EnvChanges Env() const {
    return {{"HOME", home().string()}, {"USERPROFILE", home().string()}};
  }
  ProcessResult Logs(std::vector<std::string> args) {
    args.insert(args.begin(), {test_support::BuiltProgram("velto"), "logs"});
    ProcessResult result = test_support::RunProcess(args, {.env = Env()});
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  fs::path home() const { return temp_.path(); }
  fs::path velto_dir() const { return home() / ".velto"; }
  fs::path log() const { return velto_dir() / "agent.log"; }

  test_support::TempDir temp_{"velto-logs-test-"};
  // Exists for its side effect, creating the folder before the test body runs. It has to stay
  // below temp_, because members are initialized in order of declaration.
  bool made_ = fs::create_directories(temp_.path() / ".velto");
};

TEST_F(LogsTest, PrintsTheLastLinesTakingTheRotatedHalfWhenNeeded) {
  ProcessResult run = Logs({});
  EXPECT_EQ(run.exit_status, 1);
  const std::string missing = fmt::format(
      "no agent log yet at {}: the background agent writes it once it runs (velto service start)\n",
      log().string());
  // The error is printed twice, with "Error: " in front the first time.
  EXPECT_EQ(run.err, "Error: " + missing + missing);

  Append(fs::path(log().string() + ".1"), Lines("old", 1, 30));
  Append(log(), Lines("new", 1, 30) + "no line end yet");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The unfinished last line counts as a line. The default of 50 is therefore that one, the 30 new
  // lines and 19 old ones, 12 to 30. With 31 the current file is just enough; with 32 one line
  // comes from the rotated half.
  const std::vector<Case> cases = {
      {{}, Lines("old", 12, 30) + Lines("new", 1, 30) + "no line end yet"},
      {{"-n", "3"}, Lines("new", 29, 30) + "no line end yet"},
      {{"--lines=31"}, Lines("new", 1, 30) + "no line end yet"},
      {{"-n", "32"}, Lines("old", 30, 30) + Lines("new", 1, 30) + "no line end yet"},
      {{"-n", "1000"}, Lines("old", 1, 30) + Lines("new", 1, 30) + "no line end yet"},
      {{"-n0"}, ""},
  };
  for (const Case& c : cases) {
    run = Logs(c.args);
    EXPECT_EQ(run.exit_status, 0) << testing::PrintToString(c.args) << run.err;
    EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
  }

  run = Logs({"-n", "x"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(
      run.err.starts_with("Error: invalid argument \"x\" for \"-n\" flag: use a whole number\n"))
      << run.err;
  // "-1" is taken as the flag's value, not as another flag, and then refused for its range.
  run = Logs({"-n", "-1"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: -n wants 0 or more lines, not -1\n")) << run.err;
}

// The agent's own record names its log; a console agent's record names none.
TEST_F(LogsTest, ReadsTheLogTheLastAgentRecorded) {
  const fs::path elsewhere = home() / "elsewhere.log";
  Append(elsewhere, "from the recorded log\n");
  Append(log(), "from the background log\n");
  // The temporary stream closes at the end of the statement, so the record is complete before
  // velto reads it. A stopped agent's record still counts.
  std::ofstream(velto_dir() / "agent-status.json")
      << fmt::format(R"({{"state":"stopped","pid":0,"logFile":"{}","since":"2026-12-18T06:00:00Z",)"
                     R"("writtenAt":"2026-12-18T06:00:00Z"}})",
                     elsewhere.string());
  EXPECT_EQ(Logs({}).out, "from the recorded log\n");
}

TEST_F(LogsTest, FollowsTheLogAcrossItsRotation) {
  Append(log(), Lines("line", 1, 5));
  const fs::path out = home() / "followed";
  // Errors go to the same file as the output, so an unexpected message would fail the comparison
  // at the end.
  test_support::ChildProcess follow({test_support::BuiltProgram("velto"), "logs", "-f", "-n", "2"},
                                    {.env = Env(), .out = out, .err = out});
  // Wait until the follower has printed its first lines. Appending earlier could change which two
  // lines are the last.
  ASSERT_TRUE(test_support::WaitForText(out, Lines("line", 4, 5), 10s));

  Append(log(), Lines("line", 6, 7));
  ASSERT_TRUE(test_support::WaitForText(out, Lines("line", 6, 7), 10s))
      << test_support::ReadFile(out);
  // Rotation as the agent does it: a last line, the rename, a new file.
  Append(log(), Lines("line", 8, 8));
  fs::rename(log(), log().string() + ".1");
  Append(log(), Lines("line", 9, 10));
  ASSERT_TRUE(test_support::WaitForText(out, Lines("line", 9, 10), 10s))
      << test_support::ReadFile(out);
  // The waits above only find text; this compares it all, so a line lost or printed twice at the
  // rotation shows.
  EXPECT_EQ(test_support::ReadFile(out), Lines("line", 4, 10));
}

}  // namespace
}  // namespace velto
