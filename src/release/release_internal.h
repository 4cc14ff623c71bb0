#pragma once
// The version arithmetic behind release.h, for its tests.
#include <array>
#include <cstdint>
#include <string_view>

namespace velto::release {

// Whether text starts with a version (three runs of ASCII digits joined by dots).
bool StartsWithVersion(std::string_view text);

// Whether text is a version and at most a suffix: "-" or "+" then letters, digits, ".", "+", "-".
bool IsPlainVersion(std::string_view text);

// major, minor and patch: the text before the first "-" or "+" (the first non-empty piece), split
// at "." into at most three pieces, the third keeping any further dots. A piece that is not wholly
// a decimal number that fits, or that is missing, counts as 0.
std::array<std::int64_t, 3> parts(std::string_view version);

// latest.txt's text as a version: white space around it and one leading "v" dropped; empty when
// what is left is not a plain version.
std::string ParseLatest(std::string_view body);

}  // namespace velto::release
