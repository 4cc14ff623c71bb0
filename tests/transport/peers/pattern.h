#pragma once
// Test data both ends can compute from a seed (the Go peer has the same generator), and SHA-256
// to compare what arrived with what was sent without keeping either.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tls/sha256.h"

namespace velto::peers {

// The little-endian words of a splitmix64 sequence.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : state_(seed) {}
  void Fill(std::span<char> out);

 private:
  std::uint64_t Next();
  std::uint64_t state_;
  unsigned char word_[8] = {};
  int used_ = 8;
};

std::string PatternBytes(std::uint64_t seed, std::size_t n);

using tls::Sha256;

std::string Sha256Hex(std::string_view data);
// "<n> <sha256 of the pattern>", as the Go peer's sink and source answer.
std::string PatternDigest(std::uint64_t seed, std::size_t n);

}  // namespace velto::peers
