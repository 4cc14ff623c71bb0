#include "hexagon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace velto::icons {
namespace {

// Samples per pixel along each axis: 16 × 16 gives 256 steps of coverage, one per alpha value.
constexpr int kSamples = 16;

struct Point {
  double x, y;
};

// The corners, clockwise from the top point, of a hexagon whose points span 7/8 of the square.
std::array<Point, 6> Corners(int size) {
  const double centre = size / 2.0;
  const double radius = size * 7.0 / 16.0;
  std::array<Point, 6> corners{};
  for (int i = 0; i < 6; ++i) {
    const double angle = std::numbers::pi / 3 * i;
    corners[static_cast<std::size_t>(i)] = {centre + radius * std::sin(angle),
                                            centre - radius * std::cos(angle)};
  }
  return corners;
}

// Inside when on the inner side of every edge of the clockwise (in screen terms) outline.
bool Inside(const std::array<Point, 6>& corners, Point p) {
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const Point a = corners[i], b = corners[(i + 1) % corners.size()];
    if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> DrawHexagon(int size, Colour colour) {
  const std::array<Point, 6> corners = Corners(size);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          covered += Inside(corners, {x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples});
      if (covered == 0) continue;
      std::uint8_t* pixel = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      pixel[0] = colour.red;
      pixel[1] = colour.green;
      pixel[2] = colour.blue;
      pixel[3] =
          static_cast<std::uint8_t>(std::min(255, covered * 255 / (kSamples * kSamples - 1)));
    }
  }
  return pixels;
}

}  // namespace velto::icons
