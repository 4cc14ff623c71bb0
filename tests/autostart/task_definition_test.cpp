/*
 * Pins the text of the logon task's definition, from the joined arguments down to the bytes of the
 * task file. joinArgs makes one command line of the argument list, TaskDocument escapes it into
 * the XML, and base::Utf16LEFile encodes the result. The steps stack: a quote that joinArgs adds
 * reaches the document as &#34;. The tests work on strings alone and share no state.
 */
#include "autostart/task_definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace velto::autostart::internal {
namespace {

TEST(JoinArgs, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A space or a double quote in an argument puts quotes round it, while a tab or a backslash
  // alone does not. An empty argument adds nothing but its separator, so {"", "x"} gives " x".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"up", "--log-file", R"(C:\Users\me\.velto\agent.log)"},
       R"(up --log-file C:\Users\me\.velto\agent.log)"},
      {{"--log-file", R"(C:\Users\Jo Ann\.velto\agent.log)"},
       R"(--log-file "C:\Users\Jo Ann\.velto\agent.log")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(a"b)"}, R"("a\"b")"},
      {{"", "x"}, " x"},
      {{R"(C:\dir with space\)"}, R"("C:\dir with space\")"},  // backslashes are never doubled
      {{"tab\there"}, "tab\there"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinArgs(c.args), c.want);
}

// An account and paths with the characters Windows allows in user names and XML must escape.
TEST(TaskDocument, MatchesTheGoldenDefinition) {
  // The spaces matter as much as the apostrophe and ampersand: they make joinArgs quote the log
  // path, while the Command element takes the program path without quotes.
  const std::string account = R"(DESKTOP-7\O'Brien & Co)";
  const std::string program = R"(C:\Users\O'Brien & Co\AppData\Local\veltora\veltod.exe)";
  const std::vector<std::string> args = {"--log-file", R"(C:\Users\O'Brien & Co\.velto\agent.log)"};
  // The whole text is compared, so element order and indentation count. The account must appear in
  // both the trigger and the principal, and the Context of Actions must equal the principal's id.
  // PT0S sets no limit on the run time, and IgnoreNew drops a start while the task is already
  // running.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\" version=\"1.2\">\n"
      "  <RegistrationInfo>\n"
      "    <Description>Keeps this machine reachable through veltora.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>DESKTOP-7\\O&#39;Brien &amp; Co</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>DESKTOP-7\\O&#39;Brien &amp; Co</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>LeastPrivilege</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>7</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>C:\\Users\\O&#39;Brien &amp; "
      "Co\\AppData\\Local\\veltora\\veltod.exe</Command>\n"
      "      <Arguments>--log-file &#34;C:\\Users\\O&#39;Brien &amp; "
      "Co\\.velto\\agent.log&#34;</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n";
  EXPECT_EQ(TaskDocument(account, program, args), want);
}

TEST(TaskDocument, EscapesMarkupAndControlCharacters) {
  struct Case {
    std::string program;
    std::string want;  // the Command element's content
  };
  // Tab, line feed and carriage return become character references, since an XML parser would turn
  // a raw carriage return into a line feed. Other control characters and bytes that are not UTF-8
  // become U+FFFD. The length 9 keeps the zero byte in the string, and the split literal stops the
  // b of "bell" from being read as part of the hex escape.
  const std::vector<Case> cases = {
      {"a<b>c", "a&lt;b&gt;c"},
      {"tab\tnl\ncr\r", "tab&#x9;nl&#xA;cr&#xD;"},
      {std::string("nul\0bell\a", 9),
       "nul\xEF\xBF\xBD"
       "bell\xEF\xBF\xBD"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"\xE2\x9C\x93 \xF0\x9F\x98\x80", "\xE2\x9C\x93 \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    const std::string document = TaskDocument("H\\u", c.program, {"up"});
    EXPECT_NE(document.find("<Command>" + c.want + "</Command>"), std::string::npos) << document;
  }
}

TEST(TaskDocument, LeavesOutEmptyOptionalElements) {
  const std::string document = TaskDocument("", "prog", {});
  EXPECT_EQ(document.find("<Arguments>"), std::string::npos);
  // Matching the closing tag straight after Enabled proves that no UserId was written in between.
  EXPECT_NE(document.find("<LogonTrigger>\n      <Enabled>true</Enabled>\n    </LogonTrigger>"),
            std::string::npos);
  EXPECT_NE(document.find("<UserId></UserId>"),
            std::string::npos);  // the principal's is always written
}

TEST(TaskFile, IsTheDocumentInUtf16WithLineFeedsOnly) {
  const std::string file = base::Utf16LEFile(TaskDocument("H\\u", "p", {"up"}));
  // The explicit lengths are needed because the expected bytes contain zeros, at which a plain C
  // string would end.
  EXPECT_EQ(file.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(file.substr(file.size() - 4), std::string(">\0\n\0", 4));
  EXPECT_EQ(file.find(std::string("\r\0", 2)), std::string::npos);
}

}  // namespace
}  // namespace velto::autostart::internal
