/*
 * Turns the words of a command line into a chosen command, its flag values and its positional
 * words. Find goes down the tree, taking out the words that name subcommands. ParseWords gives the
 * rest to WordReader, which checks them and rewrites them for CLI11, and CLI11 then stores the
 * values in the variables bound by AddFlag. Both steps look flags up in the command's own parser,
 * so flags have to be registered before either runs. A parent owns its subcommands, and output
 * streams are looked up at the root.
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "base/text.h"

namespace velto::cli {
namespace {

// A lone "-" is an ordinary word. "--" does pass this test, so callers compare against it first.
bool IsFlagWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// True for number flags as well: it separates options that take a value from switches, which
// expect no items.
bool IsTextFlag(const CLI::Option& option) { return option.get_items_expected_max() != 0; }

// "INT" is the type name CLI11 gives an option bound to an int.
bool IsNumberFlag(const CLI::Option& option) { return option.get_type_name() == "INT"; }

// The whole text has to be consumed and fit an int: "12x" stops early, while "", "+5" and an
// overflowing number return an error code.
bool IsWholeNumber(std::string_view text) {
  int number = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  return code == std::errc() && end == text.data() + text.size();
}

// CLI11 takes both forms in one string: name "user" with shorthand 'l' becomes "-l,--user".
std::string CliName(const FlagInfo& flag) {
  std::string name = "--" + flag.name;
  if (flag.shorthand != 0) name = std::string{'-', flag.shorthand, ','} + name;
  return name;
}

void Configure(CLI::Option& option, const FlagInfo& flag) {
  option.multi_option_policy(
      CLI::MultiOptionPolicy::TakeLast);  // a repeated flag: the last one counts
  // The empty group is the mark VisibleFlags tests for; lookups by name still find the option.
  if (flag.hidden) option.group("");
}

// The switch values the usual flag syntax accepts after "=".
std::optional<bool> ParseSwitchValue(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  // Other spellings, such as "yes" or the empty text of "--name=", give no value, and Add turns
  // that into an error.
  return std::nullopt;
}

// Reads a command's words with the usual flag syntax ("--name value", "--name=value", "-n value",
// "-nvalue", "-n=value", bundled one-letter switches, flags anywhere, "--" ending the flags) and
// writes them out in the form CLI11 reads without surprises: "--name=true|false" for a switch,
// "--name" and the value for a text flag (so empty values and values that begin with a dash pass
// unchanged), then "--" and the positional words.
class WordReader {
 public:
  // Keeps references only, so the parser and the words must outlive the reader.
  WordReader(const CLI::App& parser, const Args& words) : parser_(parser), words_(words) {}

  // Flags go to canonical_ at once while positional words wait, so "a --all b" with a switch
  // becomes "--all -- a b". Call it once per reader, since the result is moved out.
  base::Result<Args> Read() {
    while (next_ < words_.size()) {
      const std::string& word = words_[next_++];
      // Must come before the flag test, which would send "--" to ReadLong as a flag with no name.
      if (word == "--") {
        positional_.insert(positional_.end(), words_.begin() + static_cast<std::ptrdiff_t>(next_),
                           words_.end());
        break;
      }
      if (!IsFlagWord(word)) {
        positional_.push_back(word);
        continue;
      }
      if (auto read = word.starts_with("--") ? ReadLong(word) : ReadShorts(word); !read) {
        return std::unexpected(read.error());
      }
    }
    // Added even when the user typed none, so that CLI11 takes a positional word such as "-x" as a
    // word and not as a flag.
    canonical_.push_back("--");
    canonical_.insert(canonical_.end(), positional_.begin(), positional_.end());
    return std::move(canonical_);
  }

 private:
  // Takes the next word whatever it looks like: in "--name --all", "--all" is the value. Moving
  // the shared next_ keeps Read from seeing that word again.
  std::optional<std::string> NextWord() {
    if (next_ < words_.size()) return words_[next_++];
    return std::nullopt;
  }

  base::Status ReadLong(const std::string& word) {
    // Only the first "=" splits: "--name=a=b" has the value "a=b". Without one, substr up to npos
    // keeps the whole word.
    const std::size_t equals = word.find('=');
    const std::string typed = word.substr(0, equals);
    const CLI::Option* option = parser_.get_option_no_throw(typed);
    if (option == nullptr) return base::Failf("unknown flag: {}", typed);
    std::optional<std::string> value;
    if (equals != std::string::npos) {
      // "--name=" yields an empty value, which is different from no value and does not pull in the
      // next word.
      value = word.substr(equals + 1);
    } else if (IsTextFlag(*option)) {
      value = NextWord();
      if (!value) return base::Failf("flag needs an argument: {}", word);
    }
    return Add(*option, typed, std::move(value));
  }

  // "-h", "-lroot", "-l=root", "-l root", "-hl root".
  base::Status ReadShorts(const std::string& word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      const CLI::Option* option = parser_.get_option_no_throw(std::string{'-', word[i]});
      if (option == nullptr)
        return base::Failf("unknown shorthand flag: '{}' in {}", word[i], word);
      const std::string rest = word.substr(i + 1);
      std::optional<std::string> value;
      // Tested before the kind of flag, so a switch can be given a value here too; Add checks
      // whether it is a valid one.
      if (rest.starts_with('=')) {
        value = rest.substr(1);
      } else if (IsTextFlag(*option)) {
        value = rest.empty() ? NextWord() : std::optional(rest);
        if (!value) return base::Failf("flag needs an argument: '{}' in {}", word[i], word);
      }
      const bool took_rest = value.has_value();  // the value ends the word's letters
      if (auto added = Add(*option, std::string{'-', word[i]}, std::move(value)); !added)
        return added;
      // In "-lroot" the letters after l are its value and must not be looked up as flags. A switch
      // without "=" leaves value empty, so the loop goes on to the next letter.
      if (took_rest) break;
    }
    return base::Ok();
  }

  // typed names the flag as the user did, for messages.
  base::Status Add(const CLI::Option& option, std::string_view typed,
                   std::optional<std::string> value) {
    // Both spellings are written out under the long name. CliName gives every registered flag one,
    // which front() relies on.
    const std::string name = "--" + option.get_lnames().front();
    if (IsTextFlag(option)) {
      // value can be dereferenced because both callers fail earlier when a text flag has none.
      if (IsNumberFlag(option) && !IsWholeNumber(*value)) {
        return base::Failf("invalid argument {} for {} flag: use a whole number",
                           base::Quote(*value), base::Quote(typed));
      }
      canonical_.push_back(name);
      canonical_.push_back(std::move(*value));
      return base::Ok();
    }
    if (!value) {
      canonical_.push_back(name);
      return base::Ok();
    }
    const std::optional<bool> on = ParseSwitchValue(*value);
    if (!on)
      return base::Failf("invalid argument {} for {} flag: use true or false", base::Quote(*value),
                         base::Quote(typed));
    canonical_.push_back(name + (*on ? "=true" : "=false"));
    return base::Ok();
  }

  const CLI::App& parser_;
  const Args& words_;
  std::size_t next_ = 0;
  Args canonical_;
  Args positional_;
};

}  // namespace

// name_ is cut from info_.use, not from the parameter, which has been moved from by then. "help
// [command]" gives "help"; without a space the whole text is the name. parser_ is built from both
// members, so they must stay declared before it.
Command::Command(CommandInfo info)
    : info_(std::move(info)),
      name_(info_.use.substr(0, info_.use.find(' '))),
      parser_(std::make_unique<CLI::App>(info_.short_help, name_)),
      out_(&std::cout),
      err_(&std::cerr) {
  parser_->allow_windows_style_options(false);  // "/x" is a word, as on every other system
  parser_->set_help_flag("-h,--help", "help for " + name_);
  // A name without dashes makes this a positional option, and the vector lets it collect any
  // number of words. CLI11 keeps a reference to positional_, so the command must stay at its
  // address.
  parser_->add_option("args", positional_);
}

// Defined here because CLI::App is only forward-declared in the header, and unique_ptr needs the
// full type to delete it.
Command::~Command() = default;

// Each command has its own heap allocation, so returned references and parent_ pointers stay valid
// while commands_ grows.
Command& Command::AddCommand(CommandInfo info) {
  auto command = std::make_unique<Command>(std::move(info));
  command->parent_ = this;
  commands_.push_back(std::move(command));
  return *commands_.back();
}

// The parser writes through the reference later, so value must outlive the command's parsing. The
// default text is a snapshot for help only.
void Command::AddFlag(const FlagInfo& flag, std::string& value) {
  CLI::Option* option = parser_->add_option(CliName(flag), value, flag.help);
  option->default_str(value);
  Configure(*option, flag);
}

void Command::AddFlag(const FlagInfo& flag, int& value) {
  CLI::Option* option = parser_->add_option(CliName(flag), value, flag.help);
  option->default_str(std::to_string(value));
  Configure(*option, flag);
}

void Command::AddFlag(const FlagInfo& flag, bool& value) {
  Configure(*parser_->add_flag(CliName(flag), value, flag.help), flag);
}

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + name_ : name_; }

const Command& Command::Root() const { return parent_ ? parent_->Root() : *this; }

std::vector<const Command*> Command::VisibleCommands() const {
  std::vector<const Command*> visible;
  for (const auto& command : commands_) {
    if (!command->info_.hidden) visible.push_back(command.get());
  }
  return visible;
}

// The match is exact, and if two subcommands share a name or alias, the one attached first wins.
Command* Command::FindCommand(std::string_view word) const {
  for (const auto& command : commands_) {
    if (command->name_ == word ||
        std::ranges::find(command->info_.aliases, word) != command->info_.aliases.end()) {
      return command.get();
    }
  }
  return nullptr;
}

std::vector<FlagView> Command::VisibleFlags() const {
  std::vector<FlagView> flags;
  for (const CLI::Option* option : parser_->get_options()) {
    // The positional "args" option has no long name, so it must be skipped before front() is
    // called below.
    if (option->get_positional() || option->get_group().empty()) continue;
    FlagView view;
    view.name = option->get_lnames().front();
    if (!option->get_snames().empty()) view.shorthand = option->get_snames().front().front();
    view.help = option->get_description();
    if (IsTextFlag(*option)) {
      view.value_type = IsNumberFlag(*option) ? "int" : "string";
      view.default_value = option->get_default_str();
    }
    flags.push_back(std::move(view));
  }
  std::ranges::sort(flags, {}, &FlagView::name);
  return flags;
}

bool Command::ConsumesNextWord(std::string_view flag_word) const {
  // The value is already attached, as in "--name=x" or "-n=x". Unknown flags also return false
  // further down, so the word after one counts as a plain word.
  if (flag_word.find('=') != std::string_view::npos) return false;
  if (flag_word.starts_with("--")) {
    const CLI::Option* option = parser_->get_option_no_throw(std::string(flag_word));
    return option != nullptr && IsTextFlag(*option);
  }
  // "-abc": the letters are switches until one takes a value; that one takes the next word only
  // if it is the last letter.
  for (std::size_t i = 1; i < flag_word.size(); ++i) {
    const CLI::Option* option = parser_->get_option_no_throw(std::string{'-', flag_word[i]});
    if (option == nullptr) return false;
    if (IsTextFlag(*option)) return i + 1 == flag_word.size();
  }
  return false;
}

// Returns indexes, not words, so that Find can erase the exact element. With a text flag -l,
// {"-l", "root", "start"} gives {2}.
std::vector<std::size_t> Command::NonFlagPositions(const Args& words) const {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < words.size() && words[i] != "--"; ++i) {
    if (!IsFlagWord(words[i])) {
      positions.push_back(i);
    } else if (ConsumesNextWord(words[i])) {
      ++i;
    }
  }
  return positions;
}

Args Command::NonFlagWords(const Args& words) const {
  Args found;
  for (std::size_t i : NonFlagPositions(words)) found.push_back(words[i]);
  return found;
}

// A flag's value is passed over only if the command reached so far registers that flag, since each
// round asks that command's parser. Every further round has removed one word, so the loop ends.
std::pair<Command*, Args> Command::Find(Args words) {
  Command* command = this;
  for (;;) {
    const std::vector<std::size_t> positions = command->NonFlagPositions(words);
    Command* next = positions.empty() ? nullptr : command->FindCommand(words[positions.front()]);
    if (next == nullptr) break;
    // Only the name goes; flags before it stay for the command finally reached. {"service", "-h",
    // "start"} ends at start with {"-h"}.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(positions.front()));
    command = next;
  }
  return {command, std::move(words)};
}

base::Result<ParsedWords> Command::ParseWords(const Args& words) {
  auto canonical = WordReader(*parser_, words).Read();
  if (!canonical) return std::unexpected(canonical.error());
  // CLI11 leaves the vector untouched when no positional word is given, so words from an earlier
  // call would remain.
  positional_.clear();
  Args reversed(canonical->rbegin(), canonical->rend());  // CLI11 reads from the back
  // CallForHelp derives from ParseError, so its handler must stay first, or a request for help
  // would be returned as an error.
  try {
    parser_->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParsedWords{.help_requested = true, .args = {}};
  } catch (const CLI::ParseError& e) {
    return base::Fail(e.what());
  }
  return ParsedWords{.args = positional_};
}

// Stores addresses, so both streams must outlive the tree's use of them.
void Command::SetOutput(std::ostream& out, std::ostream& err) {
  out_ = &out;
  err_ = &err;
}

std::ostream& Command::out() const { return *Root().out_; }
std::ostream& Command::err() const { return *Root().err_; }

}  // namespace velto::cli
