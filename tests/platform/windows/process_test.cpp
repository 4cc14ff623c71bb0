#include "platform/process.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  for (const char* name : {"velto-planted.bat", "velto-planted.cmd"}) temp.Write(name, "@echo off\r\n");
  fs::copy_file(PRINT_ARGUMENTS, dir / "velto-relative.exe", fs::copy_options::overwrite_existing);
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  {
    test_support::ScopedEnv search_path("PATH", dir.string());
    EXPECT_FALSE(FindProgram("velto-planted"));
    EXPECT_FALSE(FindProgram((dir / "velto-planted").string()));
    EXPECT_TRUE(FindProgram("velto-relative"));
  }
  for (const std::string& relative : {std::string("."), std::string(".\\"), dir.filename().string()}) {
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
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", R"(C:\Program Files\ssh\)", R"(say "hi")", R"(a\"b)", R"(a\\b c)",
      "\"", "Jürgen — ✓", "UserKnownHostsFile=\"C:\\Users\\Ann Lee\\known_hosts\""};
  std::string output;
  auto status = RunProgram(PRINT_ARGUMENTS, args, [&](std::string_view chunk) { output += chunk; });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(SplitAtNul(output), args);
  EXPECT_EQ(status->code, static_cast<int>(args.size()));
  EXPECT_EQ(status->Text(), "exit status " + std::to_string(args.size()));
  EXPECT_FALSE(status->success());
}

TEST(RunProgram, ReportsAProgramThatCannotStart) {
  auto status = RunProgram(R"(C:\nonexistent\ssh.exe)", {});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with(R"(start C:\nonexistent\ssh.exe: )")) << status.error().text();
}

}  // namespace
}  // namespace velto::platform
