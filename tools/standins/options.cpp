/*
 * Checks a program's arguments against a table of option specs and keeps the values for lookup by
 * name. ParseOptions finds the spec for each argument and files the value under the spec's own
 * name, so lookups do not depend on the spelling typed. Parsing and the check for mandatory
 * options only return their error texts; Failure and UsageError print them and supply the exit
 * code.
 */
#include "standins/options.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "standins/system.h"

namespace velto::standins {
namespace {

// Points into specs, so the result lives only as long as that table; the first match wins.
const OptionSpec* FindSpec(std::string_view arg, std::span<const OptionSpec> specs) {
  const auto named = [&](const OptionSpec& spec) { return IsOption(arg, spec.name); };
  const auto it = std::ranges::find_if(specs, named);
  return it == specs.end() ? nullptr : &*it;
}

// Changes ASCII letters only, whatever the locale.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

}  // namespace

bool IsOption(std::string_view arg, std::string_view name) {
  // The length check keeps a lone "/" or "-" from being an option and makes arg[0] valid to read.
  return arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') &&
         base::EqualFold(arg.substr(1), name);
}

std::string Options::Value(std::string_view name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::vector<std::string> Options::Values(std::string_view name) const {
  std::vector<std::string> values;
  // A multimap keeps equal keys in insertion order, which here is the order of the command line.
  for (auto [it, end] = values_.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

std::expected<Options, std::string> ParseOptions(std::span<const std::string> args,
                                                 std::span<const OptionSpec> specs) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const OptionSpec* spec = FindSpec(args[i], specs);
    if (spec == nullptr) return std::unexpected(InvalidArgument(args[i]));
    // Since keys are spec names, "/tn" followed by "-TN" counts as a repeat.
    if (options.Has(spec->name) && !spec->repeatable) {
      return std::unexpected(fmt::format(
          "Invalid syntax. '{}' option is not allowed more than '1' time(s).", args[i]));
    }
    std::string value;
    if (spec->takes_value) {
      if (i + 1 == args.size())
        return std::unexpected(fmt::format("Invalid syntax. Value expected for '{}'.", args[i]));
      // The next argument is the value whatever it looks like: "/TN /F" gives TN the value "/F".
      // The increment also keeps the loop from reading it as an option.
      value = args[++i];
    }
    options.values_.emplace(spec->name, std::move(value));
  }
  return options;
}

std::string MissingOption(const Options& options, std::span<const std::string_view> mandatory) {
  // The order of mandatory decides which option is reported when several are missing.
  for (const std::string_view name : mandatory) {
    if (!options.Has(name))
      return fmt::format("Invalid syntax. Mandatory option '{}' is missing.", Lower(name));
  }
  return {};
}

std::string InvalidArgument(std::string_view arg) {
  return fmt::format("Invalid argument/option - '{}'.", arg);
}

int Failure(std::string_view text) {
  WriteLine(Stream::Err, fmt::format("ERROR: {}", text));
  return 1;
}

int UsageError(std::string_view program, std::string_view message) {
  Failure(message);
  WriteLine(Stream::Err, fmt::format("Type \"{} /?\" for usage.", program));
  return 1;
}

}  // namespace velto::standins
