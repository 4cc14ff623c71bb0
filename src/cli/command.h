#pragma once
// Command trees in the shape users know from programs with subcommands: the leading words choose
// the command, flags belong to the command they are registered on, a command without an action
// shows its help, and errors come back as values. CLI11 holds each command's flags and assigns
// their values; this layer adds what CLI11 does not have: the walk down the tree, hidden commands,
// aliases, argument rules, the usual flag syntax and its error texts, suggestions and help screens.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
}

namespace velto::cli {

using Args = std::vector<std::string>;
// Receives the command's positional words (flags removed; everything after "--" included).
using Action = std::function<base::Status(const Args& args)>;

struct CommandInfo {
  std::string use = {};  // usage line; its first word is the command's name
  std::vector<std::string> aliases = {};
  std::string short_help = {};  // one line, for command lists
  std::string long_help = {};   // top of the help screen; short_help stands in when empty
  std::size_t min_args = 0;
  Action action = {};   // a command without one shows its help
  bool hidden = false;  // left out of command lists, suggestions and completion; still runs
};

struct FlagInfo {
  std::string name;    // long name, without the dashes
  char shorthand = 0;  // one-letter form, 0 for none
  std::string help;
  bool hidden = false;  // left out of help and completion; still parsed
};

// A flag as help screens and completion scripts show it.
struct FlagView {
  std::string name;
  char shorthand = 0;
  std::string help;
  std::string default_value;
  std::string value_type;  // "string" or "int"; empty for a switch
};

// What parsing a command's words yields.
struct ParsedWords {
  bool help_requested = false;
  Args args;  // positional words
};

class Command {
 public:
  explicit Command(CommandInfo info);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Attaches a subcommand and returns it.
  Command& AddCommand(CommandInfo info);
  // Registers a flag bound to value. The value it holds now is the default that help shows.
  void AddFlag(const FlagInfo& flag, std::string& value);
  void AddFlag(const FlagInfo& flag, bool& value);
  // A whole number; words that are not one fail the parse.
  void AddFlag(const FlagInfo& flag, int& value);

  const CommandInfo& info() const { return info_; }
  const std::string& name() const { return name_; }
  std::string Path() const;  // "velto service start"
  const Command* parent() const { return parent_; }
  const Command& Root() const;
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  // Subcommands that are not hidden, in the order they were attached.
  std::vector<const Command*> VisibleCommands() const;
  // The subcommand called word, by name or alias; hidden ones included.
  Command* FindCommand(std::string_view word) const;
  // Flags that are not hidden, sorted by name; the help flag included.
  std::vector<FlagView> VisibleFlags() const;

  // Walks down from this command along the leading words that name subcommands (flags and their
  // values may stand between them). Returns the command reached and the words left for it.
  std::pair<Command*, Args> Find(Args words);
  // The words of words that are not flags or flag values, up to "--".
  Args NonFlagWords(const Args& words) const;
  // Applies words to this command's flags and collects its positional words. Errors use the
  // usual wording: "unknown flag: --x", "flag needs an argument: --url", ...
  base::Result<ParsedWords> ParseWords(const Args& words);

  // Where help and errors go. Set on the root; every command of the tree uses the root's.
  void SetOutput(std::ostream& out, std::ostream& err);
  std::ostream& out() const;
  std::ostream& err() const;

 private:
  std::vector<std::size_t> NonFlagPositions(const Args& words) const;
  bool ConsumesNextWord(std::string_view flag_word) const;

  CommandInfo info_;
  std::string name_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::unique_ptr<CLI::App> parser_;
  Args positional_;
  std::ostream* out_;
  std::ostream* err_;
};

// Runs the command that args name: finds it, parses its flags, checks its argument rule and runs
// its action, or shows its help when asked or when it has no action. Help goes to the root's
// output. On any error the root's error stream receives "Error: <text>" (for an unknown command
// also a line pointing to --help) and the error is returned; an action's error of the kind
// Reported is returned without a word.
base::Status Run(Command& root, const Args& args);

}  // namespace velto::cli
