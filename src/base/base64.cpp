/*
 * Converts between bytes and base64 text by packing three bytes into a 24-bit number and cutting
 * it into four 6-bit digits, or the reverse. Decoding first drops line breaks, then works on whole
 * groups of four and reports the first offending character by its place in the original input.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>
#include <vector>

namespace velto::base {

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left. The single byte "A" gives n = 0x410000, digits 16 and 16, and so
  // "QQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Line breaks are skipped, as the peers' decoder does.
  std::string clean;
  // Maps an index in clean back to text, so errors count the skipped line breaks too.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean += text[i];
    positions.push_back(i);
  }
  auto illegal = [&](std::size_t at) {
    return Failf("illegal base64 data at input byte {}",
                 at < positions.size() ? positions[at] : text.size());
  };
  // Points at the start of the incomplete group: for "QUJD\nRA" that is index 4 in clean, byte 5
  // of the input.
  if (clean.size() % 4 != 0) return illegal(clean.size() - clean.size() % 4);
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // Padding counts only as the third or fourth character of the last group, and a padded third
      // needs a padded fourth.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        if (k == 2 && clean[i + 3] != '=') return illegal(i + 2);
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0 || (v[k] = value_of(c)) < 0) return illegal(i + k);
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace velto::base
