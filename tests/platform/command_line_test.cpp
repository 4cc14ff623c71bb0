/*
 * Checks the quoting of Windows command lines from both ends. Each case's argument is quoted alone
 * and compared with the exact text expected. Then the arguments of the whole table are joined into
 * one line and split again by a small parser written here, which must give the same list back.
 */
#include "platform/windows/command_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

// The C runtime's rules for splitting a command line into arguments (as CommandLineToArgvW).
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      // Backslashes are special just before a double quote: each pair stands for one, and an odd
      // one left over makes the quote literal. In a\\\"b there are three, so 3 / 2 = 1 backslash
      // and a literal quote are added, giving a\"b.
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1)
          arg += '"';
        else
          quoted = !quoted;
      } else {
        arg.append(backslashes, '\\');
        // The backslashes may have moved i to the end or to a blank that ends the argument.
        // Leaving before the loop's ++i keeps i within line.size(), which the check for the end
        // above compares with ==.
        if (i == line.size() || (!quoted && (line[i] == ' ' || line[i] == '\t'))) break;
        arg += line[i];
      }
    }
    args.push_back(std::move(arg));
  }
}

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

// Each argument must come back unchanged from the C runtime's splitting of the command line.
TEST(WindowsCommandLine, QuotesOnlyWhatTheRuntimeWouldSplitOrUnescape) {
  const std::vector<QuoteCase> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {R"(C:\Program Files\ssh\)", R"("C:\Program Files\ssh\\")"},
      {R"(C:\path\no-space\)", R"(C:\path\no-space\)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(")", R"(\")"},
      {R"(two\\ ends\\)", R"("two\\ ends\\\\")"},
      {"UserKnownHostsFile=\"C:\\Users\\Ann Lee\\known_hosts\"",
       R"("UserKnownHostsFile=\"C:\Users\Ann Lee\known_hosts\"")"},
  };
  std::vector<std::string> all;
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(windows::QuoteArgument(c.arg), c.quoted);
    all.push_back(c.arg);
  }
  // One line for all the arguments, so that a wrong quote in one also shows in how its neighbours
  // are split.
  const std::string line = windows::JoinCommandLine("ssh", all);
  all.insert(all.begin(), "ssh");
  EXPECT_EQ(SplitCommandLine(line), all) << line;
  EXPECT_EQ(windows::JoinCommandLine(R"(C:\Windows\System32\OpenSSH\ssh.exe)",
                                     {"-p", "5022", "", "echo ok"}),
            R"(C:\Windows\System32\OpenSSH\ssh.exe -p 5022 "" "echo ok")");
}

}  // namespace
}  // namespace velto::platform
