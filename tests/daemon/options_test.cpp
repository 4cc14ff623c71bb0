/*
 * Table tests for veltod's command line: ParseOptions yields either options to run with or an exit
 * status and a message to end with. The first table holds lines that let the program go on, the
 * second those that end it.
 */
#include <gtest/gtest.h>

#include "daemon/options.h"

namespace velto::daemon {
namespace {

TEST(DaemonOptions, ParsesTheLogFileAndStopsAtTheFirstWord) {
  struct Row {
    std::vector<std::string> args;
    std::string log_file;
  };
  // One dash or two are equal, the last repeat wins, and a value starts after the first '=', so
  // "C:\\x=y.log" stays whole. A plain word, "-" or "--" ends parsing, which is why --bogus after
  // "up" is no error.
  const std::vector<Row> rows = {
      {{}, ""},
      {{"--log-file", "a.log"}, "a.log"},
      {{"-log-file", "a.log"}, "a.log"},
      {{"--log-file=a.log"}, "a.log"},
      {{"-log-file=C:\\x=y.log"}, "C:\\x=y.log"},
      {{"--log-file="}, ""},
      {{"--log-file", "a.log", "--log-file", "b.log"}, "b.log"},
      {{"up", "--log-file", "a.log"}, ""},
      {{"--log-file", "a.log", "up", "--bogus"}, "a.log"},
      {{"--", "--log-file", "a.log"}, ""},
      {{"-", "--log-file", "a.log"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    const ParsedOptions parsed = ParseOptions(row.args);
    EXPECT_FALSE(parsed.exit_status) << parsed.message;
    EXPECT_EQ(parsed.options.log_file, row.log_file);
  }
}

TEST(DaemonOptions, HelpAndBadCommandLinesEndWithUsage) {
  struct Row {
    std::vector<std::string> args;
    int exit_status;
    std::string first_line;
  };
  // Errors name a flag with one dash and without its value: "-x=1" is reported as -x. A valid flag
  // before it does not help.
  const std::vector<Row> rows = {
      {{"-h"}, 0, "Usage of veltod:"},
      {{"--help"}, 0, "Usage of veltod:"},
      {{"--log-file"}, 2, "flag needs an argument: -log-file"},
      {{"--verbose", "--log-file", "a.log"}, 2, "flag provided but not defined: -verbose"},
      {{"--log-file", "a.log", "-x=1"}, 2, "flag provided but not defined: -x"},
      {{"---log-file", "a.log"}, 2, "bad flag syntax: ---log-file"},
      {{"-=a"}, 2, "bad flag syntax: -=a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    const ParsedOptions parsed = ParseOptions(row.args);
    // Guards the dereference below.
    ASSERT_TRUE(parsed.exit_status);
    EXPECT_EQ(*parsed.exit_status, row.exit_status);
    // The added newline makes the whole first line count, not just its beginning.
    EXPECT_TRUE(parsed.message.starts_with(row.first_line + "\n")) << parsed.message;
    EXPECT_TRUE(parsed.message.ends_with("  -log-file string\n    \twrite output to this file\n"))
        << parsed.message;
  }
}

}  // namespace
}  // namespace velto::daemon
