#include "base/json_syntax.h"

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::base::json {
namespace {

// The index just past a scanned token, or the index of the first byte that does not fit.
using Scan = std::expected<std::size_t, std::size_t>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return Error("unexpected end of JSON input");
  const auto c = static_cast<unsigned char>(text[i]);
  const std::string shown =
      c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return Error(fmt::format("invalid character '{}' at offset {} of JSON input", shown, i + 1));
}

class Checker {
 public:
  explicit Checker(std::string_view text) : text_(text) {}

  Status Run() {
    std::size_t i = SkipSpace(0);
    while (true) {
      auto next = Value(i);
      if (!next) return std::unexpected(Failure(next.error()));
      if (std::exchange(member_follows_, false)) {
        i = *next;
        continue;
      }
      auto after = AfterValue(*next);
      if (!after) return std::unexpected(Failure(after.error()));
      if (open_.empty()) return Ok();
      i = *after;
    }
  }

 private:
  Error Failure(std::size_t at) const {
    if (too_deep_) return Error(fmt::format("JSON input nested deeper than {} levels", kMaxDepth));
    return InvalidAt(text_, at);
  }

  std::size_t SkipSpace(std::size_t i) const {
    while (i < text_.size() && IsSpace(text_[i])) ++i;
    return i;
  }

  bool At(std::size_t i, char c) const { return i < text_.size() && text_[i] == c; }

  // One value at i; a container only opens (its members follow through AfterValue).
  Scan Value(std::size_t i) {
    if (i >= text_.size()) return std::unexpected(i);
    switch (text_[i]) {
      case '{':
        return Open(i, '{');
      case '[':
        return Open(i, '[');
      case '"':
        return String(i);
      case 't':
        return Literal(i, "true");
      case 'f':
        return Literal(i, "false");
      case 'n':
        return Literal(i, "null");
      default:
        return Number(i);
    }
  }

  // After an opening bracket: an empty container closes at once, else the first member follows.
  Scan Open(std::size_t i, char bracket) {
    if (open_.size() == kMaxDepth) {
      too_deep_ = true;
      return std::unexpected(i);
    }
    open_.push_back(bracket);
    i = SkipSpace(i + 1);
    if (At(i, bracket == '{' ? '}' : ']')) return i;  // AfterValue closes it
    member_follows_ = true;
    return bracket == '{' ? Key(i) : Scan(i);
  }

  // Whatever may follow a value: the end of the text, a comma, or closing brackets. Returns where
  // the next value starts; with nothing open, the text must end.
  Scan AfterValue(std::size_t i) {
    while (true) {
      i = SkipSpace(i);
      if (open_.empty()) {
        if (i != text_.size()) return std::unexpected(i);
        return i;
      }
      if (i >= text_.size()) return std::unexpected(i);
      const char closing = open_.back() == '{' ? '}' : ']';
      if (text_[i] == closing) {
        open_.pop_back();
        ++i;
        continue;
      }
      if (text_[i] != ',') return std::unexpected(i);
      i = SkipSpace(i + 1);
      return open_.back() == '{' ? Key(i) : Scan(i);
    }
  }

  // A member's key and its colon; returns where the member's value starts.
  Scan Key(std::size_t i) {
    if (!At(i, '"')) return std::unexpected(i);
    auto end = String(i);
    if (!end) return end;
    i = SkipSpace(*end);
    if (!At(i, ':')) return std::unexpected(i);
    return SkipSpace(i + 1);
  }

  Scan Literal(std::size_t i, std::string_view word) const {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (!At(i + k, word[k])) return std::unexpected(i + k);
    }
    return i + word.size();
  }

  Scan Digits(std::size_t i) const {
    if (i >= text_.size() || !IsDigit(text_[i])) return std::unexpected(i);
    while (i < text_.size() && IsDigit(text_[i])) ++i;
    return i;
  }

  Scan Number(std::size_t i) const {
    if (At(i, '-')) ++i;
    if (At(i, '0')) {
      ++i;
    } else {
      auto end = Digits(i);
      if (!end) return end;
      i = *end;
    }
    if (At(i, '.')) {
      auto end = Digits(i + 1);
      if (!end) return end;
      i = *end;
    }
    if (At(i, 'e') || At(i, 'E')) {
      ++i;
      if (At(i, '+') || At(i, '-')) ++i;
      return Digits(i);
    }
    return i;
  }

  // Four hex digits at i as a code unit, or the index of the first that is none.
  std::expected<std::uint32_t, std::size_t> Hex4(std::size_t i) const {
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = i + k < text_.size() ? HexValue(text_[i + k]) : -1;
      if (v < 0) return std::unexpected(i + k);
      unit = (unit << 4) | static_cast<std::uint32_t>(v);
    }
    return unit;
  }

  // A \u escape at i (the backslash); a high surrogate must be followed by an escaped low one, as
  // the library that builds our values demands.
  Scan UnicodeEscape(std::size_t i) const {
    auto unit = Hex4(i + 2);
    if (!unit) return std::unexpected(unit.error());
    i += 6;
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::unexpected(i - 1);
    if (*unit < 0xD800 || *unit > 0xDBFF) return i;
    if (!At(i, '\\') || !At(i + 1, 'u')) return std::unexpected(i);
    auto low = Hex4(i + 2);
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(i + 5);
    return i + 6;
  }

  Scan Escape(std::size_t i) const {
    if (i + 1 >= text_.size()) return std::unexpected(i + 1);
    switch (text_[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return i + 2;
      case 'u':
        return UnicodeEscape(i);
      default:
        return std::unexpected(i + 1);
    }
  }

  Scan String(std::size_t i) const {
    ++i;
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c == '"') return i + 1;
      if (c < 0x20) return std::unexpected(i);
      if (c == '\\') {
        auto next = Escape(i);
        if (!next) return next;
        i = *next;
      } else if (c < 0x80) {
        ++i;
      } else {
        std::uint32_t rune = 0;
        const std::size_t n = DecodeRune(text_, i, rune);
        if (n == 0) return std::unexpected(i);
        i += n;
      }
    }
    return std::unexpected(i);
  }

  std::string_view text_;
  std::vector<char> open_;       // the brackets of the containers we are inside
  bool member_follows_ = false;  // a container just opened and its first value starts next
  bool too_deep_ = false;
};

}  // namespace

Status CheckSyntax(std::string_view text) { return Checker(text).Run(); }

}  // namespace velto::base::json
