/*
 * Generates a seeded byte stream and hashes it. Fill keeps the unused bytes of a word for the next
 * call, so pieces of any size join up to the same stream as one large fill. PatternDigest relies
 * on this to hash any length through one fixed buffer.
 */
#include "transport/peers/pattern.h"

#include <fmt/format.h>

namespace velto::peers {

std::uint64_t Pattern::Next() {
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Whole words go straight out; only the edges pass through word_.
void Pattern::Fill(std::span<char> out) {
  std::size_t i = 0;
  while (i < out.size() && used_ < 8) out[i++] = static_cast<char>(word_[used_++]);
  for (; out.size() - i >= 8; i += 8) {
    const std::uint64_t z = Next();
    for (int k = 0; k < 8; ++k)
      out[i + static_cast<std::size_t>(k)] = static_cast<char>(z >> (8 * k));
  }
  if (i == out.size()) return;
  // If a fresh Pattern fills 11 bytes, 8 go straight out, 3 come from this word, and used_ stays
  // at 3 with 5 bytes waiting.
  const std::uint64_t z = Next();
  for (int k = 0; k < 8; ++k) word_[k] = static_cast<unsigned char>(z >> (8 * k));
  used_ = 0;
  while (i < out.size()) out[i++] = static_cast<char>(word_[used_++]);
}

std::string PatternBytes(std::uint64_t seed, std::size_t n) {
  std::string out(n, '\0');
  Pattern(seed).Fill(out);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.HexDigest();
}

std::string PatternDigest(std::uint64_t seed, std::size_t n) {
  Pattern pattern(seed);
  Sha256 h;
  char buffer[64 * 1024];
  for (std::size_t left = n; left > 0;) {
    const std::size_t chunk = std::min(left, sizeof buffer);
    pattern.Fill(std::span<char>(buffer, chunk));
    h.Add(std::string_view(buffer, chunk));
    left -= chunk;
  }
  return fmt::format("{} {}", n, h.HexDigest());
}

}  // namespace velto::peers
