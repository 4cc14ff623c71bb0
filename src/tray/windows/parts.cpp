/*
 * Picks one image from an ICO file's bytes and doubles the ampersands in menu titles; the image
 * comes back as a view into the caller's bytes, which must outlive it.
 */
#include "tray/windows/parts.h"

#include <cstdint>

namespace velto::tray::windows {
namespace {

constexpr std::size_t kHeaderSize = 6, kEntrySize = 16;

// Little-endian: the last byte is taken first, so the bytes 10 01 (hex) give 0x0110. The caller
// checks the bounds.
std::uint32_t Little(std::span<const unsigned char> bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace

std::optional<std::span<const unsigned char>> IcoImageFor(std::span<const unsigned char> ico,
                                                          int size) {
  if (ico.size() < kHeaderSize || Little(ico, 0, 2) != 0 || Little(ico, 2, 2) != 1)
    return std::nullopt;
  const std::size_t count = Little(ico, 4, 2);
  if (ico.size() < kHeaderSize + count * kEntrySize) return std::nullopt;
  std::optional<std::span<const unsigned char>> best;
  int best_width = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + i * kEntrySize;
    const int width = ico[entry] == 0 ? 256 : ico[entry];  // a width byte of 0 means 256
    // Held in 64 bits, so the sum of two 32-bit fields cannot wrap past the check.
    const std::uint64_t length = Little(ico, entry + 8, 4), offset = Little(ico, entry + 12, 4);
    if (length == 0 || offset + length > ico.size()) return std::nullopt;
    // For size 20 and widths 16, 32, 24: 16 is taken first, 32 replaces it as 16 is too small,
    // then 24 as it is narrower than 32. Of equal widths the first stays.
    const bool better =
        !best || (width >= size ? best_width < size || width < best_width : width > best_width);
    if (better) {
      best = ico.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
      best_width = width;
    }
  }
  return best;
}

std::string MenuTitle(std::string_view title) {
  std::string shown;
  for (const char c : title) shown += c == '&' ? std::string_view("&&") : std::string_view(&c, 1);
  return shown;
}

}  // namespace velto::tray::windows
