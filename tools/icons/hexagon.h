#pragma once
// The tray icon's artwork: a filled hexagon with points at top and bottom and straight left and
// right sides, anti-aliased on a transparent background.
#include <cstdint>
#include <vector>

namespace velto::icons {

struct Colour {
  std::uint8_t red, green, blue;
};

inline constexpr Colour kConnected{14, 165, 233};  // sky blue
inline constexpr Colour kIdle{110, 118, 129};      // grey

// The sizes the icon files hold, in pixels: the taskbar's small icon from 100 % to 200 % display
// scale, and 32 for the classic size.
inline constexpr int kSizes[] = {16, 20, 24, 32, 40, 48, 64};

// size × size pixels, rows top down, 4 bytes each (red, green, blue, alpha; not premultiplied).
std::vector<std::uint8_t> DrawHexagon(int size, Colour colour);

}  // namespace velto::icons
