/*
 * Checks that SplitArguments divides a command line by the Windows quoting rules. One test
 * compares fixed lines with their expected arguments, and the other joins arguments with
 * QuoteArgument and expects the same list back.
 */
#include "standins/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/command_line.h"

namespace velto::standins {
namespace {

TEST(StandinCommandLine, SplitsAsCommandLineToArgvW) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // Before a quote, two backslashes make one and an odd one left over makes the quote literal.
  // Inside quotes, a doubled quote gives a literal quote and ends the quoted part, so in "a""b c"
  // the space after b separates two arguments.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      {"up --log-file x", {"up", "--log-file", "x"}},
      {"  a\t\tb  ", {"a", "b"}},
      {R"("two words" plain)", {"two words", "plain"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(C:\dir\file)", {R"(C:\dir\file)"}},
      {R"("C:\Program Files\x\\")", {R"(C:\Program Files\x\)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\\"b")", {R"(a\\b)"}},
      {R"(\"quoted\")", {R"("quoted")"}},
      {R"("a""b" c)", {R"(a"b c)"}},
      {R"("a""b c")", {R"(a"b)", "c"}},
      {R"(""")", {R"(")"}},
      {R"("""" x)", {R"(" x)"}},
      {R"("unterminated arg)", {"unterminated arg"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArguments(c.line), c.args) << c.line;
}

// What the Windows build joins into a command line comes back whole.
TEST(StandinCommandLine, TakesBackWhatTheWindowsBuildJoins) {
  const std::vector<std::string> args = {
      "plain",           "",   "two words", R"(C:\Program Files\ssh\)", R"(say "hi")", R"(a\"b)",
      R"(two\\ ends\\)", "\"", "tab\there"};
  std::string line;
  // The separator after the last argument must not produce an extra empty one.
  for (const std::string& arg : args) line += platform::windows::QuoteArgument(arg) + " ";
  EXPECT_EQ(SplitArguments(line), args);
}

}  // namespace
}  // namespace velto::standins
