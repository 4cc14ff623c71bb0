#include "bench/e2e/pattern.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace velto::bench {
namespace {

constexpr std::size_t kPeriod = 251;

// The pattern from offset 0, long enough that a piece of up to kSpan bytes starting at any
// phase of the period is one contiguous run of it.
constexpr std::size_t kSpan = 256 * 1024;
const std::string& Reference() {
  static const std::string bytes = [] {
    std::string out(kSpan + kPeriod, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i % kPeriod);
    return out;
  }();
  return bytes;
}

}  // namespace

void FillPattern(std::uint64_t offset, std::span<char> out) {
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kSpan);
    std::memcpy(out.data(), Reference().data() + offset % kPeriod, n);
    offset += n;
    out = out.subspan(n);
  }
}

void PatternCheck::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t n = std::min(piece.size(), kSpan);
    if (std::memcmp(piece.data(), Reference().data() + bytes_ % kPeriod, n) != 0) intact_ = false;
    bytes_ += n;
    piece.remove_prefix(n);
  }
}

}  // namespace velto::bench
