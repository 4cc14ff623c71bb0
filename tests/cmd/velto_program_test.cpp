// The velto program run as a real process: texts, streams and exit statuses of its command tree.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buildinfo/settings.h"
#include "platform/process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using test_support::ProcessResult;
using Env = std::map<std::string, std::optional<std::string>>;

// An empty home for every run, and none of the variables that would change the login defaults,
// so actions find no enrollment and the tests see the built-in defaults.
class VeltoProgramTest : public ::testing::Test {
 protected:
  // Runs the built program with the given words. The env entries are laid over the defaults, so a
  // test can set a variable that is otherwise removed.
  ProcessResult Velto(const std::vector<std::string>& args, const Env& env = {}) {
    // The home goes under the names used on Unix and on Windows; std::nullopt stands for a
    // variable that is not to be set at all.
    Env full = {{"HOME", home_.string()},
                {"USERPROFILE", home_.string()},
                {"LOCALAPPDATA", home_.string()},
                {"APPDATA", home_.string()},
                {"VELTO_CONTROL_URL", std::nullopt},
                {"VELTO_RELAY_URL", std::nullopt},
                {"VELTO_ORG_ID", std::nullopt},
                {"VELTO_AUTH_TOKEN", std::nullopt}};
    for (const auto& [name, value] : env) full[name] = value;
    std::vector<std::string> argv = {test_support::BuiltProgram("velto")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = test_support::RunProcess(argv, {.env = full});
    EXPECT_FALSE(result.timed_out) << testing::PrintToString(args);
    return result;
  }

  test_support::TempDir temp_{"velto-program-test-"};
  // Refers into temp_, so it must be declared after it.
  const std::filesystem::path& home_ = temp_.path();
};

// Expected error output for a one-line message: Twice("x") is "Error: x\nx\n".
std::string Twice(const std::string& text) { return "Error: " + text + "\n" + text + "\n"; }

// Compared as a whole, so adding a visible command or changing a short help text means changing
// this too. Commands are listed by name, and hidden ones do not appear.
const std::string kRootHelp =
    "velto connects your machine to the veltora network.\n"
    "\n"
    "  velto login --token <key>    enroll this machine\n"
    "  velto install                install it, and keep it connected after a reboot\n"
    "  velto uninstall              remove it\n"
    "\n"
    "'velto up' runs the agent in the foreground instead, and stops when you close\n"
    "the window.\n"
    "\n"
    "Usage:\n"
    "  velto [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  devices     List your organization's devices\n"
    "  help        Help about any command\n"
    "  install     Install veltora on this machine and keep it running\n"
    "  login       Authenticate this machine with veltora\n"
    "  logs        Show the agent's log\n"
    "  service     Start, stop and inspect the background agent\n"
    "  ssh         SSH into a device via veltora tunnel\n"
    "  status      Show what the agent on this machine is doing\n"
    "  uninstall   Remove veltora from this machine\n"
    "  up          Bring this machine online in the veltora network\n"
    "  update      Check for a newer veltora and install it\n"
    "  version     Print the agent version\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for velto\n"
    "\n"
    "Use \"velto [command] --help\" for more information about a command.\n";

TEST_F(VeltoProgramTest, RootHelpWithoutWordsOrWhenAsked) {
  // The first element spells out its type, because the bare braces after it give the loop nothing
  // to deduce one from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    const ProcessResult result = Velto(args);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(args);
    EXPECT_EQ(result.out, kRootHelp) << testing::PrintToString(args);
    EXPECT_EQ(result.err, "") << testing::PrintToString(args);
  }
}

TEST_F(VeltoProgramTest, VersionIgnoresExtraWords) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"version", "extra", "words"}}) {
    const ProcessResult result = Velto(args);
    EXPECT_EQ(result.exit_status, 0);
    // The version comes from the build settings, so the test holds for whichever one is built.
    EXPECT_EQ(result.out, fmt::format("velto agent {}\n", buildinfo::kVersion));
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(VeltoProgramTest, ParserErrorsArePrintedTwiceWithoutUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "logn" is one edit from both "login" and "logs". This text and the next end in a line break,
  // so each copy in the output is followed by a blank line.
  const std::string logn =
      "unknown command \"logn\" for \"velto\"\n\nDid you mean this?\n\tlogin\n\tlogs\n";
  const std::string up =
      "unknown command \"UP\" for \"velto\"\n\nDid you mean this?\n\tup\n\tupdate\n";
  const std::string unknown = "unknown command \"frobnicate\" for \"velto\"";
  // Unknown commands get this hint between the two copies of the message, which is why their rows
  // cannot use Twice.
  const std::string run_help = "Run 'velto --help' for usage.\n";
  for (const Case& c : {
           Case{{"ssh"}, Twice("requires at least 1 arg(s), only received 0")},
           Case{{"ssh", "-l", "root"}, Twice("requires at least 1 arg(s), only received 0")},
           Case{{"logn"}, "Error: " + logn + "\n" + run_help + logn + "\n"},
           Case{{"UP"}, "Error: " + up + "\n" + run_help + up + "\n"},
           Case{{"frobnicate", "login"}, "Error: " + unknown + "\n" + run_help + unknown + "\n"},
           Case{{"--version"}, Twice("unknown flag: --version")},
           Case{{"-v"}, Twice("unknown shorthand flag: 'v' in -v")},
           Case{{"service", "remove", "--yes"}, Twice("unknown flag: --yes")},
           Case{{"service", "install", "--autostart-only"},
                Twice("unknown flag: --autostart-only")},
           Case{{"login", "--url"}, Twice("flag needs an argument: --url")},
           Case{{"ssh", "gx10", "-l"}, Twice("flag needs an argument: 'l' in -l")},
           Case{{"ssh", "gx10", "--l", "root"}, Twice("unknown flag: --l")},
           Case{{"up", "-u", "x"}, Twice("unknown shorthand flag: 'u' in -u")},
           Case{{"uninstall", "--yes=maybe"},
                Twice("invalid argument \"maybe\" for \"--yes\" flag: use true or false")},
       }) {
    const ProcessResult result = Velto(c.args);
    EXPECT_EQ(result.exit_status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(result.out, "") << testing::PrintToString(c.args);
    EXPECT_EQ(result.err, c.err) << testing::PrintToString(c.args);
  }
}

// The action's own wording is not fixed here. The test takes the message from the first line and
// checks that the whole stream is that message printed twice.
TEST_F(VeltoProgramTest, ActionErrorsArePrintedTwice) {
  const ProcessResult result = Velto({"ssh", "no-such-device", "--", "echo", "ok"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  const std::size_t first_line = result.err.find('\n');
  ASSERT_NE(first_line, std::string::npos) << result.err;
  // Also guards the subtraction below: with this prefix the first line break cannot come before
  // position 7, so first_line - 7 does not wrap around.
  ASSERT_TRUE(result.err.starts_with("Error: ")) << result.err;
  // Skips the 7 characters of "Error: " and stops before the line break.
  const std::string text = result.err.substr(7, first_line - 7);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(result.err, Twice(text));
}

TEST_F(VeltoProgramTest, ServiceShowsItsHelpForMissingOrUnknownSubcommands) {
  // The help is checked once by content and then serves as the reference for the other ways to
  // reach it.
  const ProcessResult reference = Velto({"service", "--help"});
  EXPECT_EQ(reference.exit_status, 0);
  EXPECT_TRUE(reference.out.starts_with(
      "The agent runs in the background, registered with your operating system"));
  // The pattern runs from the heading to the blank line after the list, so one more visible
  // subcommand would break it.
  EXPECT_NE(
      reference.out.find("Available Commands:\n"
                         "  start       Start the registered background agent\n"
                         "  status      Show whether the agent is set to run in the background\n"
                         "  stop        Stop the background agent without unregistering it\n"
                         "\n"),
      std::string::npos)
      << reference.out;  // the hidden aliases are not listed
  // An unknown subcommand is no error: it gives the group's help on the normal output and exit
  // status 0, with or without --help.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"service"},
                                               {"service", "bogus"},
                                               {"service", "bogus", "--help"},
                                               {"help", "service"}}) {
    const ProcessResult result = Velto(args);
    EXPECT_EQ(result.exit_status, 0) << testing::PrintToString(args);
    EXPECT_EQ(result.out, reference.out) << testing::PrintToString(args);
    EXPECT_EQ(result.err, "") << testing::PrintToString(args);
  }
}

// Alias and command are run one after the other in the same home and compared with each other, not
// with fixed texts, so the test holds whatever they print. The extra word after "remove" must make
// no difference.
TEST_F(VeltoProgramTest, ServiceAliasesRunTheTopLevelActionsWithDefaultFlags) {
  struct Case {
    std::vector<std::string> alias;
    std::vector<std::string> command;
  };
  for (const Case& c :
       {Case{{"service", "install"}, {"install"}}, Case{{"service", "uninstall"}, {"uninstall"}},
        Case{{"service", "remove", "extra"}, {"uninstall"}}}) {
    const ProcessResult alias = Velto(c.alias);
    const ProcessResult command = Velto(c.command);
    EXPECT_EQ(alias.exit_status, command.exit_status) << testing::PrintToString(c.alias);
    EXPECT_EQ(alias.out, command.out) << testing::PrintToString(c.alias);
    EXPECT_EQ(alias.err, command.err) << testing::PrintToString(c.alias);
  }
  // Asked for through its alias, the help still uses the command's main name in the usage line and
  // lists both names. It offers no flag but --help.
  const ProcessResult help = Velto({"service", "remove", "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Alias for 'velto uninstall'\n\nUsage:\n  velto service uninstall [flags]\n\n"
      "Aliases:\n  uninstall, remove\n\nFlags:\n  -h, --help   help for uninstall\n"))
      << help.out;
}

TEST_F(VeltoProgramTest, HelpShowsVisibleFlagsOnly) {
  struct Case {
    std::vector<std::string> args;
    // Whole lines with their leading spaces and line break, so they also fix the alignment. A flag
    // without a shorthand is indented by six spaces to line up with the others.
    std::vector<std::string> shown;
    // Bare names, which must not turn up anywhere in the help.
    std::vector<std::string> hidden;
  };
  for (const Case& c : {
           Case{{"install", "--help"}, {"  -h, --help   help for install\n"}, {"autostart-only"}},
           Case{{"uninstall", "-h"},
                {"      --purge   Also delete this machine's enrollment key\n",
                 "      --yes     Do not ask for confirmation\n"},
                {"autostart-only", "program-dir"}},
           Case{{"ssh", "--help"},
                {"Usage:\n  velto ssh <device-name-or-id> [-- remote-command...] [flags]\n",
                 "  -l, --user string    SSH login name\n",
                 "      --proxy string   HTTP proxy for the WSS fallback, "
                 "http://[user:password@]host:port (or set "
                 "VELTO_PROXY)\n"},
                {}},
           Case{{"up", "--help"},
                {"      --log-file string   Also write output to this file (used when running in "
                 "the background)\n",
                 "      --proxy string      HTTP proxy for the WSS fallback, "
                 "http://[user:password@]host:port (or set "
                 "VELTO_PROXY)\n"},
                {}},
           Case{{"update", "--help"},
                {"      --check   Only report whether an update is available\n"},
                {}},
           Case{{"logs", "--help"},
                {"  -f, --follow      Keep printing what the agent writes\n",
                 "  -n, --lines int   How many of the last lines to print (default 50)\n"},
                {}},
       }) {
    const ProcessResult result = Velto(c.args);
    EXPECT_EQ(result.exit_status, 0);
    for (const std::string& text : c.shown)
      EXPECT_NE(result.out.find(text), std::string::npos) << text << result.out;
    for (const std::string& text : c.hidden)
      EXPECT_EQ(result.out.find(text), std::string::npos) << text << result.out;
  }
}

// The help text shows which defaults are in force, so they can be checked without logging in.
TEST_F(VeltoProgramTest, LoginDefaultsComeFromTheEnvironment) {
  struct Case {
    Env env;
    std::vector<std::string> lines;
  };
  const std::string default_url =
      fmt::format("Control-plane base URL (default \"{}\")\n", buildinfo::kDefaultControlURL);
  const std::string default_relay =
      fmt::format("Relay address (QUIC) (default \"{}:7443\")\n", buildinfo::kDefaultRelayHost);
  // Has no line break yet, because a default may follow. A row that expects none adds "\n"
  // directly, and the last row puts its default in between.
  const std::string org = "Organization ID (optional; an enrollment token already names it)";
  for (const Case& c : {
           Case{{}, {default_url, default_relay, org + "\n"}},
           Case{{{"VELTO_CONTROL_URL", ""}, {"VELTO_RELAY_URL", ""}, {"VELTO_ORG_ID", ""}},
                {default_url, default_relay, org + "\n"}},
           Case{{{"VELTO_CONTROL_URL", "https://cp.example.test"},
                 {"VELTO_RELAY_URL", "relay.example.test:9443"},
                 {"VELTO_ORG_ID", "org-7"}},
                {"Control-plane base URL (default \"https://cp.example.test\")\n",
                 "Relay address (QUIC) (default \"relay.example.test:9443\")\n",
                 org + " (default \"org-7\")\n"}},
       }) {
    const ProcessResult result = Velto({"login", "--help"}, c.env);
    EXPECT_EQ(result.exit_status, 0);
    for (const std::string& line : c.lines)
      EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    // The line ends right after the variable's name, so no default is shown for the token.
    EXPECT_NE(result.out.find("      --token string   Enrollment token from the dashboard (or set "
                              "VELTO_AUTH_TOKEN)\n"),
              std::string::npos);
  }
}

// An uninstall finishes from a copy of velto in the temporary folder, which cannot delete its own
// file while it runs (on Windows): the next run of velto removes it.
TEST_F(VeltoProgramTest, TheNextRunRemovesTheUninstallersCopy) {
  // Lies inside the test's home, so it goes away with it even if the check fails.
  const std::filesystem::path temp = home_ / "temp";
  std::filesystem::create_directories(temp);
  const std::filesystem::path copy = temp / "velto-uninstall";
  std::filesystem::copy_file(test_support::BuiltProgram("velto"), copy);
  // An ordinary command is enough to trigger the cleanup. TMPDIR leads it to the folder prepared
  // above, not the machine's real one.
  const ProcessResult result = Velto({"version"}, {{"TMPDIR", temp.string()}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

// Unlike an unknown command, this exits with 0 and gets the usage at once, without an "Error: "
// line.
TEST_F(VeltoProgramTest, UnknownHelpTopic) {
  const ProcessResult result = Velto({"help", "frobnicate"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      result.err.starts_with("Unknown help topic \"frobnicate\"\nUsage:\n  velto [command]\n"))
      << result.err;
}

// Loads the generated script into a real bash, sets the variables bash would set for a completion,
// calls the function and prints the words it offers.
TEST_F(VeltoProgramTest, BashCompletionOffersVisibleCommandsAndFlags) {
  struct Case {
    std::string words;  // what has been typed, the last word being completed
    std::string offered;
  };
  for (const Case& c : {
           Case{"velto serv", "service"},
           Case{"velto service s", "start status stop"},
           Case{"velto service ''", "start status stop --help -h"},
           Case{"velto login --", "--help --name --org --relay --token --url"},
           Case{"velto uninstall --", "--help --purge --yes"},
           Case{"velto ssh gx10 -", "--help -h --proxy --user -l"},
           Case{"velto status --", "--help --json"},
           Case{"velto d", "devices"},
           Case{"velto logs -", "--follow -f --help -h --lines -n"},
       }) {
    // The program's path arrives as $0, so it needs no quoting inside the script. Doubled braces
    // are fmt's way to write single ones. COMP_CWORD counts from 0, so three words give 2, the
    // last. The steps are joined by && so that a failing one shows in the exit status.
    const std::string script = fmt::format(
        "source <(\"$0\" completion bash) && COMP_WORDS=({}) && COMP_CWORD=$((${{#COMP_WORDS[@]}} "
        "- 1)) && _velto && "
        "echo \"${{COMPREPLY[*]}}\"",
        c.words);
    const ProcessResult result =
        test_support::RunProcess({"bash", "-c", script, test_support::BuiltProgram("velto")});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.offered + "\n") << c.words;
  }
}

// The other shells' scripts come from the same command tree. Each runs in its shell where that is
// installed: fish completes a command line on its own; zsh's completion builtins only work inside
// its completion system, so compadd prints what it is given and compdef does nothing.
TEST_F(VeltoProgramTest, ZshAndFishCompletionOfferTheSameWords) {
  struct Case {
    const char* shell;
    std::string script;
    std::string offered;
  };
  const std::string zsh_prelude =
      "compdef() { :; }; compadd() { shift; print -r -- \"$@\"; }; source <(\"$0\" completion "
      "zsh); ";
  // fish passes the words after the script in argv, so the program is $argv[1] here where zsh has
  // it in $0.
  const std::string fish_prelude = "$argv[1] completion fish | source; ";
  const Case cases[] = {
      {"zsh", zsh_prelude + "words=(velto service ''); CURRENT=3; _velto",
       "start status stop --help -h\n"},
      {"zsh", zsh_prelude + "words=(velto ssh gx10 -); CURRENT=4; _velto",
       "--help -h --proxy --user -l\n"},
      {"fish", fish_prelude + "complete -C 'velto service s'", "start\nstatus\nstop\n"},
      {"fish", fish_prelude + "complete -C 'velto status --'", "--help\n--json\n"},
  };
  // Tells a test in which nothing could run from one that passed.
  int ran = 0;
  for (const Case& c : cases) {
    if (!platform::FindProgram(c.shell)) continue;
    ++ran;
    const std::vector<std::string> argv =
        c.shell == std::string("zsh")
            ? std::vector<std::string>{"zsh", "-c", c.script, test_support::BuiltProgram("velto")}
            : std::vector<std::string>{"fish", "-c", c.script, test_support::BuiltProgram("velto")};
    const ProcessResult result = test_support::RunProcess(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.offered) << c.shell << ": " << c.script;
  }
  // One installed shell is enough for the test to count as run.
  if (ran == 0) GTEST_SKIP() << "neither zsh nor fish is installed";
}

// No PowerShell here: its script is checked for the tables it completes from.
TEST_F(VeltoProgramTest, PowerShellCompletionHoldsEveryPathsWords) {
  const ProcessResult result = Velto({"completion", "powershell"});
  EXPECT_EQ(result.exit_status, 0);
  // The tables are keyed by the full command path, and the words for ssh and logs are the same, in
  // the same order, as those bash offers after a single dash.
  for (const char* row :
       {"Register-ArgumentCompleter -Native -CommandName 'velto', 'velto.exe' -ScriptBlock {\n",
        "    'velto service' = @('start', 'status', 'stop')\n",
        "    'velto ssh' = @('--help', '-h', '--proxy', '--user', '-l')\n",
        "    'velto devices' = @('--help', '-h', '--json')\n",
        "    'velto logs' = @('--follow', '-f', '--help', '-h', '--lines', '-n')\n"}) {
    EXPECT_NE(result.out.find(row), std::string::npos) << row << result.out;
  }
}

}  // namespace
}  // namespace velto
