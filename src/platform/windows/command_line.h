#pragma once
// The one command line that Windows hands a new process, built so that the program's C runtime
// (CommandLineToArgvW rules) splits it back into exactly the arguments we meant. Plain C++ with no
// Windows header, so the rules are tested on every build host.
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform::windows {

// One argument as it must appear on a command line.
inline std::string QuoteArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string_view::npos) return std::string(arg);
  const bool needs_quotes = arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (needs_quotes) out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Backslashes only escape when a quote follows: double them, then escape the quote.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  // The closing quote would turn trailing backslashes into escapes: double them.
  if (needs_quotes) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

// program followed by args, each quoted as needed, separated by single spaces.
inline std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteArgument(arg);
  }
  return line;
}

}  // namespace velto::platform::windows
