#pragma once
// Command lines in the style of the Windows system programs: options /NAME or -NAME in any letter
// case, some followed by a value that keeps its case; a wrong one ends the program with the
// system programs' own texts.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::standins {

struct OptionSpec {
  std::string_view name;  // upper case, without the slash: "TN"
  bool takes_value = false;
  bool repeatable = false;  // as /FI, which may be given once per filter
};

class Options {
 public:
  bool Has(std::string_view name) const { return values_.contains(name); }
  // The option's value (its first, for a repeatable one); empty for an option without one or one
  // not given.
  std::string Value(std::string_view name) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> Values(std::string_view name) const;

 private:
  friend std::expected<Options, std::string> ParseOptions(std::span<const std::string>,
                                                          std::span<const OptionSpec>);
  std::multimap<std::string, std::string, std::less<>> values_;
};

// Whether arg is the option name (upper case, without the slash) in any of its spellings.
bool IsOption(std::string_view arg, std::string_view name);

// args read against specs. Fails with the message for the first argument that is no option of
// specs, repeats one that is not repeatable, or lacks its value.
std::expected<Options, std::string> ParseOptions(std::span<const std::string> args,
                                                 std::span<const OptionSpec> specs);

// The message for a mandatory option that options lack (names as in specs); empty when none is
// missing.
std::string MissingOption(const Options& options, std::span<const std::string_view> mandatory);

// The message for an argument that is no option we know.
std::string InvalidArgument(std::string_view arg);

// Writes "ERROR: <text>" to standard error; returns the exit code for a failure.
int Failure(std::string_view text);

// Writes "ERROR: <message>" and the usage hint of program ("SCHTASKS") to standard error; returns
// the exit code for a wrong command line.
int UsageError(std::string_view program, std::string_view message);

}  // namespace velto::standins
