/*
 * Turns bytes, durations and times into the text forms the program logs, sends or stores.
 * DecodeRune is the one strict UTF-8 reader underneath: quoting and the UTF-16 conversion both
 * walk their input with it, and both advance a single byte when it returns 0, so damaged input
 * never stalls or ends the loop. Durations go through Fraction, which works on integers only and
 * therefore prints exact digits.
 */
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace velto::base {

// The caller must pass i below s.size(), as the first byte is read unchecked. On a 0 return rune
// may hold a partial value.
std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t n;
  std::uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
  // three, 0x07 for four.
  rune = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Writes v with the given number of fractional digits, dropping trailing zeros and a bare point.
std::string Fraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int k = 0; k < digits; ++k) scale *= 10;
  std::string whole = std::to_string(v / scale);
  // Zero padding keeps the place value: 1050 with 3 digits gives "1" and "050", so the result is
  // "1.05".
  std::string frac = fmt::format("{:0{}}", v % scale, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t rune = 0;
    const std::size_t n = DecodeRune(s, i, rune);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short escape, the line and paragraph separators and U+FEFF
        // become escapes; other valid runes keep their original bytes.
        if (rune < 0x20 || rune == 0x7F)
          out += fmt::format("\\x{:02x}", rune);
        else if (rune >= 0x80 && rune < 0xA0)
          out += fmt::format("\\u{:04x}", rune);
        else if (rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF)
          out += fmt::format("\\u{:04x}", rune);
        else
          out += s.substr(i, n);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Magnitude as unsigned so the most negative value does not overflow.
  const std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000)
    out = std::to_string(u) + "ns";
  else if (u < 1'000'000)
    out = Fraction(u, 3) + "µs";
  else if (u < 1'000'000'000)
    out = Fraction(u, 6) + "ms";
  else {
    const std::uint64_t total_seconds = u / 1'000'000'000;
    const std::uint64_t hours = total_seconds / 3600;
    const std::uint64_t minutes = total_seconds / 60 % 60;
    // The part below a minute stays in nanoseconds: 90.5 s leaves 30'500'000'000, which gives
    // "1m30.5s".
    const std::string seconds = Fraction(u % 60'000'000'000, 9) + "s";
    // Once hours are shown, minutes are too, even when they are 0.
    if (hours > 0)
      out = fmt::format("{}h{}m{}", hours, minutes, seconds);
    else if (minutes > 0)
      out = fmt::format("{}m{}", minutes, seconds);
    else
      out = seconds;
  }
  return negative ? "-" + out : out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts matter: tolower is undefined for a negative char other than EOF.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm t{};
#ifdef _WIN32
  localtime_s(&t, &seconds);
#else
  localtime_r(&seconds, &t);
#endif
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

namespace {

void AppendUtf16Unit(std::uint32_t unit, std::string& out) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8);
}

}  // namespace

std::string Utf16LEFile(std::string_view text) {
  std::string out = "\xFF\xFE";
  // No input byte yields more than one two-byte unit, so this reservation is enough.
  out.reserve(2 + 2 * text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t rune = 0;
    const std::size_t length = base::DecodeRune(text, i, rune);
    i += length == 0 ? 1 : length;
    if (length == 0) rune = 0xFFFD;
    if (rune < 0x10000) {
      AppendUtf16Unit(rune, out);
    } else {
      // U+1F600 becomes 0xF600 here; its top bits 0x3D give D83D and its low ten bits 0x200 give
      // DE00.
      rune -= 0x10000;
      AppendUtf16Unit(0xD800 + (rune >> 10), out);
      AppendUtf16Unit(0xDC00 + (rune & 0x3FF), out);
    }
  }
  return out;
}

}  // namespace velto::base
