#pragma once
// The bytes of every bulk transfer: byte i is i mod 251, so a shifted, dropped or repeated piece
// shows up wherever it happens.
#include <cstdint>
#include <span>
#include <string_view>

namespace velto::bench {

// Fills out with the pattern bytes from offset on.
void FillPattern(std::uint64_t offset, std::span<char> out);

// Follows a transfer piece by piece and remembers whether every byte was the pattern's.
class PatternCheck {
 public:
  void Feed(std::string_view piece);
  std::uint64_t bytes() const { return bytes_; }
  bool intact() const { return intact_; }

 private:
  std::uint64_t bytes_ = 0;
  bool intact_ = true;
};

}  // namespace velto::bench
