#include "standins/command_line.h"

namespace velto::standins {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument from line at i, leaving i after it.
std::string NextArgument(std::string_view line, std::size_t& i) {
  std::string arg;
  // Quotes seen in the current run of quotes, counting an open quoting as one: the third of a
  // run is a literal quote and starts the count again; a run that ends on two closes the quoting.
  int quotes = 0;
  std::size_t backslashes = 0;
  for (; i < line.size() && (quotes != 0 || !IsBlank(line[i])); ++i) {
    const char c = line[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c != '"') {
      arg.append(backslashes, '\\');
      backslashes = 0;
      arg += c;
      continue;
    }
    arg.append(backslashes / 2, '\\');
    if (backslashes % 2 == 1) {
      arg += '"';
    } else if (++quotes == 3) {
      arg += '"';
      quotes = 0;
    }
    backslashes = 0;
    if (quotes == 2 && (i + 1 == line.size() || line[i + 1] != '"')) quotes = 0;
  }
  arg.append(backslashes, '\\');
  return arg;
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return args;
    args.push_back(NextArgument(line, i));
  }
}

}  // namespace velto::standins
