/*
 * Checks the tray icons at three levels. The embedded files are compared with a fresh run of the
 * generator, their ICO directory is parsed to find a PNG for each size, and the hexagon drawing is
 * called directly and its pixels examined. Only the first test runs another program and touches
 * the disk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hexagon.h"
#include "tray/icons.h"

namespace velto::tray {
namespace {

// A file that cannot be opened yields an empty vector, which then shows up as a failed comparison.
std::vector<unsigned char> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Goes from the highest byte down, so 0x20, 0x01 gives 288. The caller must know that the bytes
// exist.
std::uint32_t Little(std::span<const unsigned char> bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// The program embeds exactly what the generator draws from the artwork's geometry today.
TEST(TrayIcons, EmbeddedFilesAreTheGeneratorsOutput) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("tray-icons-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out);
  const std::string command = std::string(MAKE_ICONS) + " " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Both files must be in memory before the directory is removed.
  const auto connected = ReadBytes(out / "connected.ico"), idle = ReadBytes(out / "idle.ico");
  std::filesystem::remove_all(out);
  EXPECT_TRUE(std::ranges::equal(ConnectedIcon(), connected));
  EXPECT_TRUE(std::ranges::equal(IdleIcon(), idle));
}

TEST(TrayIcons, EachHoldsOnePngPerSizeIn32Bits) {
  for (const auto icon : {ConnectedIcon(), IdleIcon()}) {
    ASSERT_GE(icon.size(), 6u);
    EXPECT_EQ(Little(icon, 0, 2), 0u);
    EXPECT_EQ(Little(icon, 2, 2), 1u);
    // Stops here on a wrong count, since the loop reads one directory entry per size.
    ASSERT_EQ(Little(icon, 4, 2), std::size(icons::kSizes));
    for (std::size_t i = 0; i < std::size(icons::kSizes); ++i) {
      const std::size_t entry = 6 + 16 * i;
      EXPECT_EQ(icon[entry], icons::kSizes[i]);
      EXPECT_EQ(icon[entry + 1], icons::kSizes[i]);
      EXPECT_EQ(Little(icon, entry + 6, 2), 32u);
      const std::uint32_t size = Little(icon, entry + 8, 4), offset = Little(icon, entry + 12, 4);
      // Widening offset first keeps a 64-bit sum from wrapping, and the subspan below needs this
      // bound.
      ASSERT_LE(std::size_t{offset} + size, icon.size());
      EXPECT_TRUE(std::ranges::equal(
          icon.subspan(offset, 8),
          std::vector<unsigned char>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    }
  }
}

TEST(TrayIcons, HexagonIsFilledWithPointsUpAndDownAndSoftEdges) {
  const int size = 32;
  const auto pixels = icons::DrawHexagon(size, icons::kConnected);
  // Four bytes per pixel with alpha last: (16, 16) is read at index 2115.
  const auto alpha = [&](int x, int y) {
    return pixels[(static_cast<std::size_t>(y) * size + x) * 4 + 3];
  };
  const auto at = [&](int x, int y) {
    return &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
  };
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(at(16, 16)[0], 14);
  EXPECT_EQ(at(16, 16)[1], 165);
  EXPECT_EQ(at(16, 16)[2], 233);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  // Points at top and bottom: the middle column reaches further than the sides' corners.
  EXPECT_GT(alpha(16, 3), 0);
  EXPECT_EQ(alpha(5, 3), 0);
  // Straight sides: the left column is the same from just below the upper corner to just above the
  // lower one.
  for (int y = 12; y <= 19; ++y) EXPECT_EQ(alpha(3, y), alpha(3, 16)) << y;
  int partial = 0;
  // Both 0 and 255 leave no remainder, so only partly transparent pixels are counted.
  for (int i = 0; i < size * size; ++i)
    partial += pixels[static_cast<std::size_t>(i) * 4 + 3] % 255 != 0;
  EXPECT_GT(partial, 20) << "edges are anti-aliased";
  // A half turn must map the alpha onto itself; (5, 3) is paired with (26, 28).
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      EXPECT_EQ(alpha(x, y), alpha(size - 1 - x, size - 1 - y)) << x << "," << y;
}

}  // namespace
}  // namespace velto::tray
