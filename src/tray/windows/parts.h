#pragma once
// The pieces of the Windows notification-area backend that need no Windows: which image of an ICO
// file to show, and how titles and tooltips are put into the shell's fixed forms.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::tray::windows {

// The image of an ICO file to draw at size × size pixels: the one of that width, else the smallest
// wider one (shrunk looks better than blown up), else the widest. None when the file is malformed
// or holds no image; every entry must lie inside the file.
std::optional<std::span<const unsigned char>> IcoImageFor(std::span<const unsigned char> ico,
                                                          int size);

// A menu title shown as it is: a single '&' would otherwise underline the next letter and vanish.
std::string MenuTitle(std::string_view title);

// How many of a UTF-16 text's first code units fit in limit units without keeping half of a
// surrogate pair.
template <typename Unit>
std::size_t Utf16Fit(std::basic_string_view<Unit> text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // A high surrogate (D800 to DBFF) starts a pair.
  return limit > 0 && (static_cast<unsigned>(text[limit - 1]) & 0xFC00u) == 0xD800u ? limit - 1
                                                                                    : limit;
}

}  // namespace velto::tray::windows
