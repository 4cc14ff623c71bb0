#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/environment.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velto::platform {
namespace {

TEST(FindProgram, FindsASystemProgramWithItsExtension) {
  auto cmd = FindProgram("cmd");
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_TRUE(cmd->ends_with(".exe") || cmd->ends_with(".EXE")) << *cmd;
  EXPECT_EQ(FindProgram(*cmd).value(), *cmd);
}

TEST(FindProgram, ReportsAMissingProgram) {
  auto missing = FindProgram("velto-no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
  EXPECT_EQ(missing.error().text(), "velto-no-such-program: executable file not found in %PATH%");
}

// Only .exe files in absolute folders count: a .bat or .cmd would be run through cmd.exe's
// parsing, and a relative entry finds whatever lies in the current folder.
TEST(FindProgram, TakesOnlyExeFilesFromAbsoluteFolders) {
  namespace fs = std::filesystem;
  const test_support::TempDir temp("velto-path-test-");
  const fs::path& dir = temp.path();
  for (const char* name : {"velto-planted.bat", "velto-planted.cmd"})
    temp.Write(name, "@echo off\r\n");
  fs::copy_file(PRINT_ARGUMENTS, dir / "velto-relative.exe", fs::copy_options::overwrite_existing);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  {
    test_support::ScopedEnv search_path("PATH", dir.string());
    EXPECT_FALSE(FindProgram("velto-planted"));
    EXPECT_FALSE(FindProgram((dir / "velto-planted").string()));
    EXPECT_TRUE(FindProgram("velto-relative"));
  }
  for (const std::string& relative :
       {std::string("."), std::string(".\\"), dir.filename().string()}) {
    test_support::ScopedEnv search_path("PATH", relative);
    EXPECT_FALSE(FindProgram("velto-relative")) << relative;
  }
  fs::current_path(previous);
}

std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

// The arguments go through CreateProcessW and the child's own command-line splitting unchanged,
// in UTF-8 on both sides.
TEST(RunProgram, ArgumentsArriveExactlyAsGiven) {
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "two words",
                                         "tab\there",
                                         R"(C:\Program Files\ssh\)",
                                         R"(say "hi")",
                                         R"(a\"b)",
                                         R"(a\\b c)",
                                         "\"",
                                         "Jürgen — ✓",
                                         "UserKnownHostsFile=\"C:\\Users\\Ann Lee\\known_hosts\""};
  std::string output;
  auto status = RunProgram(PRINT_ARGUMENTS, args, [&](std::string_view chunk) { output += chunk; });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(SplitAtNul(output), args);
  EXPECT_EQ(status->code, static_cast<int>(args.size()));
  EXPECT_EQ(status->Text(), "exit status " + std::to_string(args.size()));
  EXPECT_FALSE(status->success());
}

// Every way of starting a program reports one that cannot start in the same words.
TEST(RunProgram, ReportsAProgramThatCannotStart) {
  const std::string missing = R"(C:\nonexistent\ssh.exe)";
  const std::string want = "start " + missing + ": ";
  EXPECT_TRUE(RunProgram(missing, {}).error().text().starts_with(want));
  EXPECT_TRUE(RunProgramCaptured(missing, {}).error().text().starts_with(want));
  EXPECT_TRUE(RunProgramQuiet(missing, {}).error().text().starts_with(want));
  EXPECT_TRUE(StartDetached(missing, {}).error().text().starts_with(want))
      << StartDetached(missing, {}).error().text();
}

// The output runs to several times a pipe's buffer; past the limit it is read and dropped, so the
// program ends as usual.
TEST(RunProgramCaptured, KeepsTheFirstBytesAndTheExitCode) {
  const std::string long_arg(12000, 'x');
  const std::vector<std::string> args = {"first", long_arg, long_arg};
  const std::string all = "first" + std::string(1, '\0') + long_arg + '\0' + long_arg + '\0';
  for (const std::size_t max_output :
       {std::size_t{0}, std::size_t{6}, all.size() - 1, all.size(), 2 * all.size()}) {
    SCOPED_TRACE(max_output);
    auto run = RunProgramCaptured(PRINT_ARGUMENTS, args, max_output);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->output, all.substr(0, max_output));
    EXPECT_EQ(run->status.code, 3);
  }
}

TEST(RunProgramCaptured, StandardOutputAndErrorInOrder) {
  auto run =
      RunProgramCaptured(FindProgram("cmd").value(), {"/c", "echo one&echo two>&2&echo three"});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->output, "one\r\ntwo\r\nthree\r\n");
  EXPECT_TRUE(run->status.success()) << run->status.Text();
}

// The helper exits 255 when it cannot write its standard output: the null device takes it.
TEST(RunProgramQuiet, TheProgramWritesToTheNullDevice) {
  auto status = RunProgramQuiet(PRINT_ARGUMENTS, {"a", "b"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->code, 2);
}

int ProcessId(std::string_view text) {
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() ? pid : 0;
}

// Ends the process it opened, on every way out of the test.
class ProcessOwner {
 public:
  explicit ProcessOwner(int pid)
      : process_(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {}
  ~ProcessOwner() { Terminate(); }
  ProcessOwner(const ProcessOwner&) = delete;
  ProcessOwner& operator=(const ProcessOwner&) = delete;

  bool opened() const { return process_ != nullptr; }
  // Ends the process; true once it has ended.
  bool Terminate() {
    if (process_ == nullptr) return false;
    TerminateProcess(process_, 1);
    const bool ended = WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0;
    CloseHandle(std::exchange(process_, nullptr));
    return ended;
  }

 private:
  HANDLE process_;
};

// The helper, run with its output captured, starts a long sleeper detached, after making an
// inheritable copy of its output handle, and ends: the run ends with it, so the sleeper holds
// nothing of the pipe. The sleeper ends at once if its standard output takes no write.
TEST(StartDetached, TheProgramOutlivesTheRunThatStartedItWithNothingOfOurs) {
  auto run = RunProgramCaptured(PROCESS_HELPER, {"detach", PROCESS_HELPER, "sleep", "60"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->status.success()) << run->status.Text() << ": " << run->output;
  const int pid = ProcessId(run->output);
  ASSERT_GT(pid, 0) << run->output;
  ProcessOwner sleeper(pid);
  ASSERT_TRUE(sleeper.opened());
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_TRUE(sleeper.Terminate());
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
  EXPECT_TRUE(path->ends_with("\\platform_test.exe")) << *path;
}

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(CurrentAccountName, IsTheDomainAndTheUserName) {
  auto name = CurrentAccountName();
  ASSERT_TRUE(name) << name.error().text();
  const std::size_t slash = name->find('\\');
  ASSERT_NE(slash, std::string::npos) << *name;
  EXPECT_GT(slash, 0u) << *name;
  EXPECT_EQ(name->find('\\', slash + 1), std::string::npos) << *name;
  EXPECT_EQ(Lower(name->substr(slash + 1)), Lower(GetEnvironment("USERNAME").value_or("?")))
      << *name;
}

}  // namespace
}  // namespace velto::platform
