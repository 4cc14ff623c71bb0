/*
 * Reads up to three dot-joined digit runs into an array that starts at zero; the completeness test
 * and the ordering both rest on that one Read.
 */
#include "base/version.h"

#include <limits>

namespace velto::base::version {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at text[i], saturating; i ends past it.
std::int64_t ReadNumber(std::string_view text, std::size_t& i) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // The bound is tested before multiplying because signed overflow is undefined; once saturated,
    // further digits keep the value there.
    value = value > (kLargest - digit) / 10 ? kLargest : value * 10 + digit;
  }
  return value;
}

}  // namespace

Prefix Read(std::string_view text) {
  Prefix prefix;
  std::size_t i = 0;
  for (std::size_t part = 0; part < prefix.numbers.size(); ++part) {
    if (part > 0 && (i == text.size() || text[i] != '.')) return prefix;
    const std::size_t start = part > 0 ? i + 1 : i;
    std::size_t end = start;
    const std::int64_t number = ReadNumber(text, end);
    // A dot with no digit after it is not counted: "1.2." keeps length 3.
    if (end == start) return prefix;
    prefix.numbers[part] = number;
    prefix.length = i = end;
  }
  prefix.complete = true;
  return prefix;
}

bool StartsWithVersion(std::string_view text) { return Read(text).complete; }

bool Less(std::string_view a, std::string_view b) { return Read(a).numbers < Read(b).numbers; }

}  // namespace velto::base::version
