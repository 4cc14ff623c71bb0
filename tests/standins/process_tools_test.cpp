#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "platform/account.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 0x7F can have.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A table row of 76 columns: the image name left in 25, the id right in 8, the session name left in
// 16 and its number right in 11, the memory right in 12 as "12,345 K"; one space between columns.
std::string RowPattern(std::string_view image, int pid) {
  // The lookahead holds the row to exactly 76 characters, 25+1+8+1+16+1+11+1+12, since a dot does
  // not match the newline. That fixes the width of the memory column although its value is
  // unknown: the pattern takes any padding and then digits grouped by commas. Doubled braces are
  // fmt's escapes for single ones.
  return fmt::format("(?=.{{76}}\n){:<25} {:>8} {:<16} {:>11}  *[0-9]{{1,3}}(,[0-9]{{3}})* K\n",
                     image, pid, "Console", 1);
}

// Googletest builds a new fixture for each test, so each test gets sleepers of its own and no
// process of an earlier test can show up in its counts.
class ProcessToolsTest : public ::testing::Test {
 protected:
  platform::CapturedRun Run(std::string_view program, const std::vector<std::string>& args) {
    return RunStandin(program, args, sleeper_);
  }
  // Returns once the child is listed among the sleeper's processes, so a tool run straight
  // afterwards cannot miss it. The wait is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::unique_ptr<ChildProcess> StartSleeper(const Sleeper& sleeper, const EnvChanges& env = {}) {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{sleeper.path(), "300"},
                                                ChildProcess::Options{.env = env});
    EXPECT_TRUE(
        PollUntil([&] { return std::ranges::count(sleeper.Pids(), child->pid()) == 1; }, 10s));
    return child;
  }
  // The name is in upper case on purpose: a match then also shows that image names are compared
  // without regard to case.
  std::string Filter() const { return fmt::format("IMAGENAME eq {}", Upper(sleeper_.name())); }

  Sleeper sleeper_;
  Sleeper other_;
};

TEST_F(ProcessToolsTest, TasklistShowsTheProcessesOfOneImage) {
  const auto first = StartSleeper(sleeper_);
  const auto second = StartSleeper(sleeper_);
  const auto unrelated = StartSleeper(other_);

  // regex_match has to cover the whole output, so a row for the unrelated sleeper, a header or a
  // changed order of the two rows fails the test.
  auto run = Run("tasklist", {"/FI", Filter(), "/NH"});
  EXPECT_EQ(run.status.code, 0);
  EXPECT_TRUE(
      std::regex_match(run.output, std::regex("\n" + RowPattern(sleeper_.name(), first->pid()) +
                                              RowPattern(sleeper_.name(), second->pid()))))
      << run.output;

  run = Run("tasklist", {"/fi", Filter()});
  const std::string header =
      "\nImage Name                     PID Session Name        Session#    Mem Usage\n"
      "========================= ======== ================ =========== ============\n";
  EXPECT_TRUE(run.output.starts_with(header)) << run.output;
  // Five newlines: the empty first line, the two header lines and one row for each of the two
  // sleepers.
  EXPECT_EQ(std::ranges::count(run.output, '\n'), 5) << run.output;
}

TEST_F(ProcessToolsTest, TasklistSaysWhenNothingMatches) {
  // No sleeper has been started, so the filter matches nothing. That is still a success for
  // tasklist, while taskkill reports 128 in the same situation.
  const auto run = Run("tasklist", {"/FI", Filter(), "/NH"});
  EXPECT_EQ(run.output, "INFO: No tasks are running which match the specified criteria.\n");
  EXPECT_EQ(run.status.code, 0);
}

TEST_F(ProcessToolsTest, TaskkillEndsOnlyTheProcessesOfItsImage) {
  auto first = StartSleeper(sleeper_);
  auto second = StartSleeper(sleeper_);
  const auto unrelated = StartSleeper(other_);

  // The name is given in upper case, but the messages must show it as the program is really named.
  auto run = Run("taskkill", {"/F", "/IM", Upper(sleeper_.name())});
  EXPECT_EQ(run.output,
            fmt::format("SUCCESS: The process \"{0}\" with PID {1} has been terminated.\n"
                        "SUCCESS: The process \"{0}\" with PID {2} has been terminated.\n",
                        sleeper_.name(), first->pid(), second->pid()));
  EXPECT_EQ(run.status.code, 0);
  // An exit by signal is reported as 128 plus its number, here 128 + 9 = 137, which shows that the
  // process was killed and did not end by itself.
  EXPECT_EQ(first->Wait(10s), 128 + SIGKILL);
  EXPECT_EQ(second->Wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(Running(unrelated->pid()));

  // Both processes are gone by now, so the same request, with its options in another order and
  // case, finds nothing.
  run = Run("taskkill", {"/im", sleeper_.name(), "/f"});
  EXPECT_EQ(run.output, fmt::format("ERROR: The process \"{}\" not found.\n", sleeper_.name()));
  EXPECT_EQ(run.status.code, 128);
  run = Run("tasklist", {"/FI", Filter(), "/NH"});
  EXPECT_EQ(run.output, "INFO: No tasks are running which match the specified criteria.\n");
}

// Desktops side by side under one account (two test runs, the demo) stand for the sessions of
// different users, told apart by their task folder. Like the real programs run elevated, both see
// and end every user's processes; a USERNAME filter keeps them to that user's.
TEST_F(ProcessToolsTest, AUserFilterKeepsToThatUsersProcesses) {
  // Only this child gets the other folder. The test's own environment is changed on the next line,
  // for the tools it runs.
  const auto theirs = StartSleeper(sleeper_, {{"VELTO_STANDIN_TASKS", "/desktops/theirs"}});
  ScopedEnv ours("VELTO_STANDIN_TASKS", "/desktops/ours");
  const std::string account = platform::CurrentAccountName().value();
  const std::string us = "USERNAME eq " + account;
  const std::string no_tasks = "INFO: No tasks are running which match the specified criteria.\n";
  EXPECT_EQ(Run("tasklist", {"/FI", Filter(), "/FI", us, "/NH"}).output, no_tasks);
  EXPECT_EQ(Run("taskkill", {"/F", "/FI", us, "/IM", sleeper_.name()}).status.code, 128);
  EXPECT_TRUE(Running(theirs->pid()));

  const auto mine = StartSleeper(sleeper_, {{"VELTO_STANDIN_TASKS", "/desktops/ours"}});
  // The account without its domain: "HOST\ann" gives "ANN". Without a backslash rfind returns
  // npos, npos + 1 wraps to 0, and the whole name is kept.
  const std::string bare_user = "username EQ " + Upper(account.substr(account.rfind('\\') + 1));
  for (const std::string& user : {us, bare_user}) {
    const std::string output = Run("tasklist", {"/FI", user, "/FI", Filter(), "/NH"}).output;
    EXPECT_TRUE(
        std::regex_match(output, std::regex("\n" + RowPattern(sleeper_.name(), mine->pid()))))
        << output;
  }
  EXPECT_EQ(Run("tasklist", {"/FI", Filter(), "/FI", "USERNAME eq OTHERPC\\someone", "/NH"}).output,
            no_tasks);

  // Without a user filter both desktops' processes are listed, and the taskkill below ends both.
  const std::string output = Run("tasklist", {"/FI", Filter(), "/NH"}).output;
  EXPECT_TRUE(
      std::regex_match(output, std::regex("\n" + RowPattern(sleeper_.name(), theirs->pid()) +
                                          RowPattern(sleeper_.name(), mine->pid()))))
      << output;
  EXPECT_EQ(Run("taskkill", {"/F", "/IM", sleeper_.name()}).status.code, 0);
  EXPECT_EQ(theirs->Wait(10s), 128 + SIGKILL);
  EXPECT_EQ(mine->Wait(10s), 128 + SIGKILL);
}

TEST_F(ProcessToolsTest, WrongCommandLinesAreRefused) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
  };
  // Each command line has one mistake and must end with 1, not the 128 of a kill that found
  // nothing. Unknown options are quoted as typed, a missing mandatory one is named in lower case,
  // and filter errors come without the usage line.
  const std::vector<Case> cases = {
      {"tasklist", {"/FI", "PID eq 1"}, "ERROR: The search filter cannot be recognized.\n"},
      {"tasklist", {"/FI", "IMAGENAME ne x"}, "ERROR: The search filter cannot be recognized.\n"},
      {"tasklist",
       {"/SVC"},
       "ERROR: Invalid argument/option - '/SVC'.\nType \"TASKLIST /?\" for usage.\n"},
      {"taskkill",
       {"/F", "/IM", "x", "/FI", "SESSION eq 1"},
       "ERROR: The search filter cannot be recognized.\n"},
      {"taskkill",
       {"/IM", "x"},
       "ERROR: Invalid syntax. Mandatory option 'f' is missing.\nType \"TASKKILL /?\" for "
       "usage.\n"},
      {"taskkill",
       {"/F", "/IM"},
       "ERROR: Invalid syntax. Value expected for '/IM'.\nType \"TASKKILL /?\" for usage.\n"},
      {"taskkill",
       {"/F", "/PID", "1"},
       "ERROR: Invalid argument/option - '/PID'.\nType \"TASKKILL /?\" for usage.\n"},
  };
  for (const Case& c : cases) {
    const auto run = Run(c.program, c.args);
    EXPECT_EQ(run.output, c.output) << c.program << " " << c.args.front();
    EXPECT_EQ(run.status.code, 1) << c.program << " " << c.args.front();
  }
}

}  // namespace
}  // namespace velto::test_support
