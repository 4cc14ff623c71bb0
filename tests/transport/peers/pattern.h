#pragma once
// Test data both ends can compute from a seed (the Go peer has the same generator), and SHA-256
// to compare what arrived with what was sent without keeping either.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gnutls/crypto.h>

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

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // once

 private:
  gnutls_hash_hd_t hash_ = nullptr;
};

std::string Sha256Hex(std::string_view data);
// "<n> <sha256 of the pattern>", as the Go peer's sink and source answer.
std::string PatternDigest(std::uint64_t seed, std::size_t n);

}  // namespace velto::peers
