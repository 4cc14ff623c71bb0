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

// What completion offers after the words of one command path: its visible subcommands (sorted)
// and its visible flags.
struct CompletionEntry {
  std::string path;  // "velto service"
  std::vector<std::string> commands;
  std::vector<std::string> flags;
};

// The entries of command and every visible command below it.
void CollectCompletions(const Command& command, std::vector<CompletionEntry>& entries) {
  CompletionEntry entry{.path = command.Path(), .commands = {}, .flags = {}};
  for (const Command* child : command.VisibleCommands()) entry.commands.push_back(child->name());
  std::ranges::sort(entry.commands);
  for (const FlagView& flag : command.VisibleFlags()) {
    entry.flags.push_back("--" + flag.name);
    if (flag.shorthand) entry.flags.push_back(std::string{'-', flag.shorthand});
  }
  entries.push_back(std::move(entry));
  for (const Command* child : command.VisibleCommands()) CollectCompletions(*child, entries);
}

std::vector<CompletionEntry> Completions(const Command& root) {
  std::vector<CompletionEntry> entries;
  CollectCompletions(root, entries);
  return entries;
}

// Shell functions that print the words of a path, one case per path: for the POSIX-like shells
// "'<path>') echo '<words>' ;;" and for fish "case '<path>'\n echo <words>". Names and flags are
// plain words: they need no quoting inside single quotes.
std::string Cases(const std::vector<CompletionEntry>& entries,
                  std::vector<std::string> CompletionEntry::*words, std::string_view format) {
  std::string cases;
  for (const CompletionEntry& entry : entries) {
    if (!(entry.*words).empty())
      cases += fmt::format(fmt::runtime(format), entry.path, Join(entry.*words));
  }
  return cases;
}

// The lookups bash and zsh share: _<name>_commands and _<name>_flags print the words of a path.
std::string PosixWordFunctions(const std::string& name,
                               const std::vector<CompletionEntry>& entries) {
  constexpr std::string_view kCase = "    '{}') echo '{}' ;;\n";
  return fmt::format(R"script(_{0}_commands() {{
  case "$1" in
{1}  esac
}}
_{0}_flags() {{
  case "$1" in
{2}  esac
}}
)script",
                     name, Cases(entries, &CompletionEntry::commands, kCase),
                     Cases(entries, &CompletionEntry::flags, kCase));
}

// The words typed so far pick the command (words that are not a subcommand of the current one are
// skipped); the word under the cursor is completed from that command's subcommands and flags.
std::string BashCompletion(const Command& root) {
  const auto entries = Completions(root);
  return fmt::format(R"script(# bash completion for {0}
{1}_{0}() {{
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
                     root.name(), PosixWordFunctions(root.name(), entries));
}

// As for bash; zsh's own array of the words typed, and compadd filters by the current word.
std::string ZshCompletion(const Command& root) {
  const auto entries = Completions(root);
  return fmt::format(R"script(#compdef {0}
# zsh completion for {0}
{1}_{0}() {{
  local cmdpath={0} word i
  for ((i = 2; i < CURRENT; i++)); do
    word=${{words[i]}}
    if [[ " $(_{0}_commands "$cmdpath") " == *" $word "* ]]; then cmdpath="$cmdpath $word"; fi
  done
  compadd -- ${{=$(_{0}_commands "$cmdpath")}} ${{=$(_{0}_flags "$cmdpath")}}
}}
compdef _{0} {0}
)script",
                     root.name(), PosixWordFunctions(root.name(), entries));
}

// As for bash; fish filters the words it is given by the current token itself.
std::string FishCompletion(const Command& root) {
  const auto entries = Completions(root);
  return fmt::format(R"script(# fish completion for {0}
function __{0}_commands
    switch $argv[1]
{1}    end
end
function __{0}_flags
    switch $argv[1]
{2}    end
end
function __{0}_complete
    set -l cmdpath {0}
    for word in (commandline -opc)[2..-1]
        if contains -- $word (__{0}_commands $cmdpath)
            set cmdpath "$cmdpath $word"
        end
    end
    __{0}_commands $cmdpath
    __{0}_flags $cmdpath
end
complete -c {0} -f -a '(__{0}_complete)'
)script",
                     root.name(),
                     Cases(entries, &CompletionEntry::commands,
                           "        case '{}'\n            printf '%s\\n' {}\n"),
                     Cases(entries, &CompletionEntry::flags,
                           "        case '{}'\n            printf '%s\\n' {}\n"));
}

// Hash tables of the words per path; the elements before the cursor pick the command.
std::string PowerShellCompletion(const Command& root) {
  const auto entries = Completions(root);
  const auto table = [&](std::vector<std::string> CompletionEntry::*words) {
    std::string rows;
    for (const CompletionEntry& entry : entries) {
      std::string list;
      for (const std::string& word : entry.*words)
        list += (list.empty() ? "'" : ", '") + word + "'";
      rows += fmt::format("    '{}' = @({})\n", entry.path, list);
    }
    return rows;
  };
  return fmt::format(R"script(# PowerShell completion for {0}
Register-ArgumentCompleter -Native -CommandName '{0}', '{0}.exe' -ScriptBlock {{
  param($wordToComplete, $commandAst, $cursorPosition)
  $commands = @{{
{1}  }}
  $flags = @{{
{2}  }}
  $path = '{0}'
  foreach ($element in $commandAst.CommandElements | Select-Object -Skip 1) {{
    if ($element.Extent.EndOffset -ge $cursorPosition) {{ break }}
    if ($commands[$path] -contains $element.ToString()) {{ $path = "$path $($element.ToString())" }}
  }}
  @($commands[$path]) + @($flags[$path]) | Where-Object {{ $_ -like "$wordToComplete*" }} | ForEach-Object {{
    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
  }}
}}
)script",
                     root.name(), table(&CompletionEntry::commands),
                     table(&CompletionEntry::flags));
}

// One completion subcommand per shell: its name, how its help says to load the script, the script.
struct Shell {
  const char* name;
  const char* title;
  const char* load;  // {0}: the program's name
  std::string (*script)(const Command& root);
};

constexpr Shell kShells[] = {
    {"bash", "bash", "\tsource <({0} completion bash)", BashCompletion},
    {"zsh", "zsh", "\tsource <({0} completion zsh)", ZshCompletion},
    {"fish", "fish", "\t{0} completion fish | source", FishCompletion},
    {"powershell", "PowerShell", "\t{0} completion powershell | Out-String | Invoke-Expression",
     PowerShellCompletion},
};

}  // namespace

void AddHelpCommand(Command& root) {
  root.AddCommand({
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = fmt::format("Help provides help for any command in the application.\nSimply "
                               "type {} help [path to command] for full details.",
                               root.name()),
      .action =
          [&root](const Args& args) {
            auto [command, rest] = root.Find(args);
            if (command == &root && !root.NonFlagWords(rest).empty()) {
              root.err() << "Unknown help topic " << base::Quote(Join(args)) << "\n"
                         << UsageText(root);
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
      .long_help = fmt::format("Generate the autocompletion script for {} for the specified "
                               "shell.\nSee each sub-command's help for details "
                               "on how to use the generated script.",
                               root.name()),
  });
  for (const Shell& shell : kShells) {
    completion.AddCommand({
        .use = shell.name,
        .short_help = fmt::format("Generate the autocompletion script for {}", shell.name),
        .long_help = fmt::format("Generate the autocompletion script for the {} shell.\n\nTo load "
                                 "completions in your current shell "
                                 "session:\n\n{}",
                                 shell.title, fmt::format(fmt::runtime(shell.load), root.name())),
        .action =
            [&root, &shell](const Args&) {
              root.out() << shell.script(root);
              return base::Ok();
            },
    });
  }
}

}  // namespace velto::cli
