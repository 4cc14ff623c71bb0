/*
 * Builds the text of help screens and leaves the printing to the caller. HelpText places the
 * description above UsageText, which appends a section only when there is something to show in it.
 * Commands and flags are listed through the Visible functions of Command, which is what keeps
 * hidden ones out of the lists.
 */
#include "cli/help.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::cli {
namespace {

// Command names in lists are padded to at least this width, so short lists still line up.
constexpr std::size_t kMinNamePadding = 11;

// The cast matters because isspace is undefined for negative char values, which non-ASCII bytes
// can be.
std::string TrimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// "help [command]" under "velto" becomes "velto help [command] [flags]"; a use text that already
// places "[flags]" keeps its own position.
std::string UseLine(const Command& command) {
  std::string line =
      command.parent() ? command.parent()->Path() + " " + command.info().use : command.info().use;
  if (!command.VisibleFlags().empty() && line.find("[flags]") == std::string::npos)
    line += " [flags]";
  return line;
}

std::string CommandList(const Command& command) {
  std::size_t padding = kMinNamePadding;
  // Hidden children count towards the width too, although they are not listed.
  for (const auto& child : command.commands()) padding = std::max(padding, child->name().size());
  std::vector<const Command*> visible = command.VisibleCommands();
  std::ranges::sort(visible, {}, &Command::name);
  std::string list;
  for (const Command* child : visible)
    list += fmt::format("\n  {:<{}} {}", child->name(), padding, child->info().short_help);
  return list;
}

// "  -l, --user string   SSH login name", the help texts aligned in one column.
std::string FlagList(const std::vector<FlagView>& flags) {
  // Two passes: the help column can only be placed once the widest name is known.
  std::vector<std::string> names;
  std::size_t width = 0;
  for (const FlagView& flag : flags) {
    // The six spaces match the width of "  -l, ", so long names line up with or without a
    // shorthand.
    std::string name = flag.shorthand ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                      : "      --" + flag.name;
    if (!flag.value_type.empty()) name += " " + flag.value_type;
    width = std::max(width, name.size());
    names.push_back(std::move(name));
  }
  std::string list;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const FlagView& flag = flags[i];
    std::string help = flag.help;
    // An empty string default is not shown, but a number's 0 is, since its text is "0".
    if (!flag.default_value.empty()) {
      help +=
          fmt::format(" (default {})", flag.value_type == "string" ? base::Quote(flag.default_value)
                                                                   : flag.default_value);
    }
    list += fmt::format("{:<{}}   {}\n", names[i], width, help);
  }
  // Removes the last newline, so UsageText alone decides the spacing after the list.
  return TrimTrailingSpace(std::move(list));
}

}  // namespace

std::string UsageText(const Command& command) {
  const bool has_subcommands = !command.VisibleCommands().empty();
  std::string usage = "Usage:";
  // A command with both an action and visible subcommands gets two usage lines.
  if (command.info().action) usage += "\n  " + UseLine(command);
  if (has_subcommands) usage += "\n  " + command.Path() + " [command]";
  // Each optional section brings its own leading blank line, so a skipped one leaves no gap.
  if (!command.info().aliases.empty()) {
    usage += "\n\nAliases:\n  " + command.name();
    for (const std::string& alias : command.info().aliases) usage += ", " + alias;
  }
  if (has_subcommands) usage += "\n\nAvailable Commands:" + CommandList(command);
  if (const std::vector<FlagView> flags = command.VisibleFlags(); !flags.empty()) {
    usage += "\n\nFlags:\n" + FlagList(flags);
  }
  if (has_subcommands) {
    usage += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                         command.Path());
  }
  return usage + "\n";
}

std::string HelpText(const Command& command) {
  const CommandInfo& info = command.info();
  // Trimmed so that exactly one blank line follows; with no description the screen starts at
  // "Usage:".
  std::string text = TrimTrailingSpace(info.long_help.empty() ? info.short_help : info.long_help);
  if (!text.empty()) text += "\n\n";
  return text + UsageText(command);
}

}  // namespace velto::cli
