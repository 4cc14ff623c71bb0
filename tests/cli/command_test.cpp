/*
 * Parses argument lists against a small command tree and checks which action ran, with which words
 * and flag values, and what was written to the two streams. The fixture binds the flags to its own
 * members and gives the commands actions that note their name and arguments there, so a test runs
 * a command line and then reads the members. Members and streams keep their contents from one run
 * to the next within a test, so the loops reset those that a row checks by itself. The expected
 * help is either built with HelpText or, in the layout test, spelled out.
 */
#include "cli/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/builtin.h"
#include "cli/help.h"

namespace velto::cli {
namespace {

// A small tree with every kind of command and flag, and a record of what the actions saw.
class CommandTreeTest : public ::testing::Test {
 protected:
  CommandTreeTest() {
    root_.SetOutput(out_, err_);
    Command& run = root_.AddCommand({.use = "run <thing>",
                                     .short_help = "Run a thing",
                                     .long_help = "Runs the thing.",
                                     .min_args = 1,
                                     .action = Record("run")});
    run.AddFlag({.name = "name", .shorthand = 'n', .help = "Name to use"}, name_);
    run.AddFlag({.name = "force", .shorthand = 'f', .help = "Do it anyway"}, force_);
    run.AddFlag({.name = "secret", .help = "Not for users", .hidden = true}, secret_);
    // Has no action, so naming it alone shows its help.
    Command& group = root_.AddCommand({.use = "group", .short_help = "Commands in a group"});
    group.AddCommand({.use = "leaf", .short_help = "A leaf", .action = Record("leaf")});
    // Hidden from listings, but it still runs by its name or its alias.
    group.AddCommand({.use = "hidden",
                      .aliases = {"alias"},
                      .short_help = "Same as run",
                      .action = Record("hidden"),
                      .hidden = true});
    // The lambda returns a base::Status explicitly, because its return type would otherwise be
    // whatever base::Fail gives.
    root_.AddCommand({.use = "fail", .short_help = "Always fails", .action = [](const Args&) {
                        return base::Status(base::Fail("it broke — try again"));
                      }});
    AddHelpCommand(root_);
  }

  // The name is captured by copy, since the parameter is gone when the action runs; this is
  // captured too, so the actions must not outlive the fixture.
  Action Record(std::string command) {
    return [this, command](const Args& args) {
      ran_ = command;
      args_ = args;
      return base::Ok();
    };
  }

  // This member hides the free function of the same name, hence the qualified call.
  base::Status Run(const Args& args) { return cli::Run(root_, args); }

  Command root_{{.use = "tool", .short_help = "A tool"}};
  std::ostringstream out_;
  std::ostringstream err_;
  // The value held when the flag is added is the default that the help shows.
  std::string name_ = "anon";
  bool force_ = false;
  std::string secret_;
  // Stays empty until a recording action runs, which is how tests see that none did.
  std::string ran_;
  Args args_;
};

TEST_F(CommandTreeTest, WordsPickTheCommandAndFlagsGoAnywhere) {
  struct Case {
    Args argv;
    std::string ran;
    Args args;
    std::string name;
    bool force;
  };
  for (const Case& c : {
           Case{{"run", "a"}, "run", {"a"}, "anon", false},
           Case{{"run", "a", "--name", "x", "b"}, "run", {"a", "b"}, "x", false},
           Case{{"--force", "run", "a"}, "run", {"a"}, "anon", true},
           Case{{"run", "--name=x", "a"}, "run", {"a"}, "x", false},
           Case{{"run", "--name=", "a"}, "run", {"a"}, "", false},
           Case{{"run", "-nx", "a"}, "run", {"a"}, "x", false},
           Case{{"run", "-n=x", "a"}, "run", {"a"}, "x", false},
           Case{{"run", "-n", "x", "a"}, "run", {"a"}, "x", false},
           Case{{"run", "-n", "-", "a"}, "run", {"a"}, "-", false},
           Case{{"run", "-fn", "x", "a"}, "run", {"a"}, "x", true},
           Case{{"run", "-fnx", "a"}, "run", {"a"}, "x", true},
           Case{{"run", "-f=0", "a"}, "run", {"a"}, "anon", false},
           Case{{"run", "--name", "--force", "a"}, "run", {"a"}, "--force", false},
           Case{{"run", "--name", "x", "--name", "y", "a"}, "run", {"a"}, "y", false},
           Case{{"run", "--force=false", "--force", "a"}, "run", {"a"}, "anon", true},
           Case{{"run", "--force", "--force=F", "a"}, "run", {"a"}, "anon", false},
           Case{{"run", "a", "--", "--name", "-z", "--"},
                "run",
                {"a", "--name", "-z", "--"},
                "anon",
                false},
           Case{{"run", "--", "group"}, "run", {"group"}, "anon", false},
           Case{{"run", "group", "leaf"}, "run", {"group", "leaf"}, "anon", false},
           Case{{"run", "/x", "-"}, "run", {"/x", "-"}, "anon", false},
           Case{{"group", "leaf", "extra", "words"}, "leaf", {"extra", "words"}, "anon", false},
           Case{{"group", "alias"}, "hidden", {}, "anon", false},
       }) {
    // Parsing writes into these members, so a value left by one row would spoil the next. args_
    // needs no reset: an action runs in each row and overwrites it.
    name_ = "anon";
    force_ = false;
    ran_.clear();
    ASSERT_TRUE(Run(c.argv).has_value()) << testing::PrintToString(c.argv) << ": " << err_.str();
    EXPECT_EQ(ran_, c.ran) << testing::PrintToString(c.argv);
    EXPECT_EQ(args_, c.args) << testing::PrintToString(c.argv);
    EXPECT_EQ(name_, c.name) << testing::PrintToString(c.argv);
    EXPECT_EQ(force_, c.force) << testing::PrintToString(c.argv);
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandTreeTest, ErrorsAreReportedOnceWithTheUsualWording) {
  struct Case {
    Args argv;
    std::string text;
  };
  for (const Case& c : {
           Case{{"run"}, "requires at least 1 arg(s), only received 0"},
           Case{{"run", "--name", "x"}, "requires at least 1 arg(s), only received 0"},
           Case{{"run", "a", "--nope"}, "unknown flag: --nope"},
           Case{{"run", "a", "--nope=1"}, "unknown flag: --nope"},
           Case{{"run", "a", "-z"}, "unknown shorthand flag: 'z' in -z"},
           Case{{"run", "a", "-hz"}, "unknown shorthand flag: 'z' in -hz"},
           Case{{"run", "a", "--name"}, "flag needs an argument: --name"},
           Case{{"run", "a", "-n"}, "flag needs an argument: 'n' in -n"},
           Case{{"run", "a", "--force=maybe"},
                "invalid argument \"maybe\" for \"--force\" flag: use true or false"},
           Case{{"run", "a", "-f=yes"},
                "invalid argument \"yes\" for \"-f\" flag: use true or false"},
           Case{{"run", "a", "-fn"}, "flag needs an argument: 'n' in -fn"},
           Case{{"run", "a", "-h", "--nope"}, "unknown flag: --nope"},
           Case{{"group", "alias", "--name", "x"},
                "unknown flag: --name"},  // flags are local to their command
           Case{{"fail"}, "it broke — try again"},
       }) {
    err_.str("");
    ran_.clear();
    const base::Status status = Run(c.argv);
    ASSERT_FALSE(status.has_value()) << testing::PrintToString(c.argv);
    EXPECT_EQ(status.error().text(), c.text);
    // Cleared for each row, so this proves that the error is printed once. out_ is left to collect
    // over all rows and is checked after the loop.
    EXPECT_EQ(err_.str(), "Error: " + c.text + "\n");
    EXPECT_EQ(ran_, "") << testing::PrintToString(c.argv);
  }
  EXPECT_EQ(out_.str(), "") << "no usage after errors";
}

TEST_F(CommandTreeTest, UnknownWordsAreAnErrorOnlyAtTheRoot) {
  const base::Status status = Run({"rnu", "a"});
  ASSERT_FALSE(status.has_value());
  // "rnu" is two substitutions away from "run", near enough to be suggested. The text ends in a
  // line break of its own, which is why a blank line follows it in the output.
  const std::string text = "unknown command \"rnu\" for \"tool\"\n\nDid you mean this?\n\trun\n";
  EXPECT_EQ(status.error().text(), text);
  EXPECT_EQ(err_.str(), "Error: " + text + "\nRun 'tool --help' for usage.\n");

  err_.str("");
  // --force belongs to run and not to the root, yet the unknown command is what gets reported.
  EXPECT_FALSE(Run({"--force", "frobnicate"}).has_value());
  EXPECT_EQ(err_.str(),
            "Error: unknown command \"frobnicate\" for \"tool\"\nRun 'tool --help' for usage.\n");

  err_.str("");
  // Below the root an unknown word is no error: the group's help goes to the normal output and the
  // run succeeds.
  ASSERT_TRUE(Run({"group", "frobnicate"}).has_value());
  EXPECT_EQ(out_.str(), HelpText(*root_.FindCommand("group")));
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandTreeTest, HelpWhenAskedOrWhenThereIsNoAction) {
  const Command& run = *root_.FindCommand("run");
  const Command& group = *root_.FindCommand("group");
  const Command& hidden = *group.FindCommand("alias");
  struct Case {
    Args argv;
    // Whose help is expected; nullptr means that run's action runs instead.
    const Command* command;
  };
  for (const Case& c : {
           Case{{}, &root_},
           Case{{"-h"}, &root_},
           Case{{"help"}, &root_},
           Case{{"--help", "run"}, &run},
           Case{{"run", "-h"}, &run},
           Case{{"run", "a", "--help", "b"}, &run},
           Case{{"run", "--force", "-h"}, &run},
           Case{{"run", "--", "-h"}, nullptr},  // after "--" it is a word
           Case{{"help", "run", "more"}, &run},
           Case{{"group"}, &group},
           Case{{"help", "group", "alias"}, &hidden},
           Case{{"group", "remove", "--help"}, &group},
       }) {
    out_.str("");
    ran_.clear();
    ASSERT_TRUE(Run(c.argv).has_value()) << testing::PrintToString(c.argv) << err_.str();
    EXPECT_EQ(out_.str(), c.command ? HelpText(*c.command) : "") << testing::PrintToString(c.argv);
    EXPECT_EQ(ran_, c.command ? "" : "run") << testing::PrintToString(c.argv);
  }
  EXPECT_EQ(err_.str(), "");
}

// Counts as success although the message goes to the error stream, and it is followed by the usage
// alone, not the full help.
TEST_F(CommandTreeTest, UnknownHelpTopicShowsTheRootUsage) {
  ASSERT_TRUE(Run({"help", "nope"}).has_value());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Unknown help topic \"nope\"\n" + UsageText(root_));
}

TEST_F(CommandTreeTest, HelpLayout) {
  name_ = "anon";
  // Flags are sorted by long name, not by the order they were added, and --help joins them by
  // itself. The hidden --secret is left out, and a switch that is off shows no default.
  EXPECT_EQ(HelpText(*root_.FindCommand("run")),
            "Runs the thing.\n"
            "\n"
            "Usage:\n"
            "  tool run <thing> [flags]\n"
            "\n"
            "Flags:\n"
            "  -f, --force         Do it anyway\n"
            "  -h, --help          help for run\n"
            "  -n, --name string   Name to use (default \"anon\")\n");
  EXPECT_EQ(HelpText(root_),
            "A tool\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  fail        Always fails\n"
            "  group       Commands in a group\n"
            "  help        Help about any command\n"
            "  run         Run a thing\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  // Without a long help the short one stands in. A hidden command still has help of its own, and
  // its aliases are listed after its name.
  EXPECT_EQ(HelpText(*root_.FindCommand("group")->FindCommand("hidden")),
            "Same as run\n"
            "\n"
            "Usage:\n"
            "  tool group hidden [flags]\n"
            "\n"
            "Aliases:\n"
            "  hidden, alias\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for hidden\n");
}

}  // namespace
}  // namespace velto::cli
