#pragma once
// Versions as this build, the release server and the control plane write them: "major.minor.patch"
// at the start of a text that may go on ("0.3.2-rc1", "0.3.2+build.5"). The one reading and the
// one order of versions, for every comparison the programs make.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velto::base::version {

// What the start of a text says as a version.
struct Prefix {
  std::array<std::int64_t, 3> numbers{};  // major, minor, patch; those not read count as 0
  std::size_t length = 0;                 // of the text read, up to the end of its last number
  bool complete = false;                  // all three numbers were read
};

// Reads up to three runs of ASCII digits joined by dots from the start of text, stopping at the
// first character that does not fit: "1.2.3-rc1" reads as 1.2.3 (complete), "1.2" as 1.2.0,
// "v1.2.3" as 0.0.0. A number too large for its field counts as the largest one.
Prefix Read(std::string_view text);

// Whether text starts with a complete version.
bool StartsWithVersion(std::string_view text);

// Whether a is lower than b by the numbers Read finds, major first; what follows them never counts.
bool Less(std::string_view a, std::string_view b);

}  // namespace velto::base::version
