#include "platform/process.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
