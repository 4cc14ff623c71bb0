/*
 * Runs the lock probe as a child process through popen and compares the lines it prints with a
 * table of expected ones, so the lock is exercised between real processes. A case's steps become
 * the probe's command-line words, and the probe answers each with a line. A probe that fails adds
 * a line of its own, which breaks the comparison. The last test stays in this process and checks
 * the refusal error after wrapping.
 */
#include "singleton/singleton.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velto::singleton {
namespace {

// Runs the lock probe with the given steps and returns its lines.
std::vector<std::string> RunProbe(const std::vector<std::string>& steps) {
  std::string command = LOCK_PROBE;
  // The command goes through a shell unquoted, so a step has to be one plain word.
  for (const auto& step : steps) command += " " + step;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {"popen failed"};
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    // Only text that ends in a newline is kept as a line.
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    lines.push_back(std::move(line));
    // A moved-from string has an unspecified value, so it is emptied before the next line is
    // built.
    line.clear();
  }
  const int status = pclose(out);
  // The number added is the raw wait status, not the exit code: a probe that exits with 1 shows up
  // as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    lines.push_back("probe exit status " + std::to_string(status));
  return lines;
}

const std::string kRefused = "already running: another velto agent is already running";

struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> want;
  // GoogleTest finds this by argument-dependent lookup and prints the case name when a case fails.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class AcrossProcesses : public testing::TestWithParam<Case> {};

TEST_P(AcrossProcesses, Steps) { EXPECT_EQ(RunProbe(GetParam().steps), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Lock, AcrossProcesses,
    testing::Values(
        Case{"FreeLockIsTakenAndGivenBack", {"try", "try"}, {"acquired", "acquired"}},
        Case{"SecondHolderInTheSessionIsRefused",
             {"hold", "hold", "try"},
             {"acquired", kRefused, kRefused}},
        Case{"KilledHolderFreesTheLockAtOnce",
             {"hold", "try", "kill", "try"},
             {"acquired", kRefused, "killed", "acquired"}},
        Case{"ReleasedLockCanBeTakenAgain",
             {"hold", "release", "hold"},
             {"acquired", "released", "acquired"}},
        Case{"OtherSessionDoesNotSeeTheLock",
             {"hold", "other-session", "try"},
             {"acquired", "acquired", kRefused}},
        // Asking never takes the lock, and a killed holder's lock is gone for the asker at once.
        Case{"AskingLeavesAFreeLockFree", {"ask", "try", "ask"}, {"free", "acquired", "free"}},
        Case{"AskingSeesTheHolderUntilItIsKilled",
             {"hold", "ask", "ask", "try", "kill", "ask", "hold", "ask", "release", "ask"},
             {"acquired", "held", "held", kRefused, "killed", "free", "acquired", "held",
              "released", "free"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ErrAlreadyRunning, KeepsItsIdentityWhenWrapped) {
  const base::Error wrapped = base::Error::Wrap("start agent: ", ErrAlreadyRunning);
  EXPECT_TRUE(wrapped.Is(base::ErrorKind::AlreadyRunning));
  EXPECT_EQ(wrapped.text(), "start agent: another velto agent is already running");
}

}  // namespace
}  // namespace velto::singleton
