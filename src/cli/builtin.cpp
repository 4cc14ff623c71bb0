#include "cli/builtin.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/help.h"

namespace velto::cli {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Case branches "'<path>') echo '<words>' ;;" for every visible command below and including command:
// its visible subcommands and its visible flags.
void AddCompletionCases(const Command& command, std::string& command_cases, std::string& flag_cases) {
  std::vector<std::string> names;
  for (const Command* child : command.VisibleCommands()) names.push_back(child->name());
  std::ranges::sort(names);
  std::vector<std::string> flags;
  for (const FlagView& flag : command.VisibleFlags()) {
    flags.push_back("--" + flag.name);
    if (flag.shorthand) flags.push_back(std::string{'-', flag.shorthand});
  }
  if (!names.empty()) command_cases += fmt::format("    '{}') echo '{}' ;;\n", command.Path(), Join(names));
  flag_cases += fmt::format("    '{}') echo '{}' ;;\n", command.Path(), Join(flags));
  for (const Command* child : command.VisibleCommands()) AddCompletionCases(*child, command_cases, flag_cases);
}

// The words typed so far pick the command (words that are not a subcommand of the current one are
// skipped); the word under the cursor is completed from that command's subcommands and flags.
std::string BashCompletion(const Command& root) {
  std::string command_cases;
  std::string flag_cases;
  AddCompletionCases(root, command_cases, flag_cases);
  return fmt::format(R"script(# bash completion for {0}
_{0}_commands() {{
  case "$1" in
{1}  esac
}}
_{0}_flags() {{
  case "$1" in
{2}  esac
}}
_{0}() {{
  local path={0} word i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${{COMP_WORDS[i]}}
    case " $(_{0}_commands "$path") " in
      *" $word "*) path="$path $word" ;;
    esac
  done
  COMPREPLY=($(compgen -W "$(_{0}_commands "$path") $(_{0}_flags "$path")" -- "${{COMP_WORDS[COMP_CWORD]}}"))
}}
complete -F _{0} {0}
)script",
                     root.name(), command_cases, flag_cases);
}

}  // namespace

void AddHelpCommand(Command& root) {
  root.AddCommand({
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = fmt::format(
          "Help provides help for any command in the application.\nSimply type {} help [path to command] for full details.",
          root.name()),
      .action =
          [&root](const Args& args) {
            auto [command, rest] = root.Find(args);
            if (command == &root && !root.NonFlagWords(rest).empty()) {
              root.err() << "Unknown help topic " << base::Quote(Join(args)) << "\n" << UsageText(root);
            } else {
              root.out() << HelpText(*command);
            }
            return base::Ok();
          },
  });
}

void AddCompletionCommand(Command& root) {
  Command& completion = root.AddCommand({
      .use = "completion",
      .short_help = "Generate the autocompletion script for the specified shell",
      .long_help = fmt::format(
          "Generate the autocompletion script for {} for the specified shell.\nSee each sub-command's help for details "
          "on how to use the generated script.",
          root.name()),
  });
  completion.AddCommand({
      .use = "bash",
      .short_help = "Generate the autocompletion script for bash",
      .long_help = fmt::format(
          "Generate the autocompletion script for the bash shell.\n\nTo load completions in your current shell "
          "session:\n\n\tsource <({} completion bash)",
          root.name()),
      .action =
          [&root](const Args&) {
            root.out() << BashCompletion(root);
            return base::Ok();
          },
  });
}

}  // namespace velto::cli
