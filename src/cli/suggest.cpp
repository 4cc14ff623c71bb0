#include "cli/suggest.h"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace velto::cli {
namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, {}, Lower, Lower);
}

}  // namespace

std::size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b) {
  // One row of the classic table at a time: row[j] is the distance between the first i letters
  // of a and the first j letters of b.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      diagonal = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, substitution});
    }
  }
  return row[b.size()];
}

std::vector<std::string> Suggestions(const Command& parent, std::string_view typed) {
  std::vector<std::string> names;
  for (const Command* command : parent.VisibleCommands()) {
    if (EditDistanceIgnoringCase(typed, command->name()) <= kMaxSuggestionDistance ||
        StartsWithIgnoringCase(command->name(), typed)) {
      names.push_back(command->name());
    }
  }
  return names;
}

}  // namespace velto::cli
