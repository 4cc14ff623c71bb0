#pragma once
// Unicode simple case folding (the C and S mappings of CaseFolding.txt), for names that the system
// compares without regard to letter case.
#include <cstdint>
#include <string_view>

namespace velto::platform {

// The code point rune folds to; itself when it has no folding.
std::uint32_t SimpleFold(std::uint32_t rune);

// Whether a and b are equal once every code point is folded. Bytes that are not valid UTF-8 match
// only the same bytes.
bool EqualSimpleFold(std::string_view a, std::string_view b);

}  // namespace velto::platform
