#pragma once
// Text forms our peers and users expect: %q-style quoting and durations such as "1m30s".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::base {

// Decodes one UTF-8 sequence at s[i] into rune; returns its length, or 0 when the bytes there are
// not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& rune);

// Double-quoted, with escapes for quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view s);

// "0s", "300ms", "1.5s", "1m30s", "2h0m0s", "1µs", "-5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "2026/01/02 15:04:05" in local time: the form of the log's lines and of times shown to people.
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// Equal but for the letter case of ASCII letters (header names, JSON keys).
bool EqualFold(std::string_view a, std::string_view b);

// text as a Windows Unicode text file: UTF-16 little-endian code units behind the byte-order mark
// FF FE; characters beyond U+FFFF as surrogate pairs, bytes that are not UTF-8 as U+FFFD.
std::string Utf16LEFile(std::string_view text);

}  // namespace velto::base
