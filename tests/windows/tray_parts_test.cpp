// Which image of an ICO the Windows icon shows, and the shell's fixed forms for titles and
// tooltips.
#include "tray/windows/parts.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tray/icons.h"

namespace velto::tray::windows {
namespace {

// The width a PNG declares in its header (big-endian, after the signature and the IHDR tag).
std::uint32_t PngWidth(std::span<const unsigned char> png) {
  // 8 bytes of signature, 4 of length, 4 of tag, then width and height make 24. The 0 for anything
  // shorter equals no width the tests expect.
  if (png.size() < 24) return 0;
  // Each byte is widened before its shift, since a byte of 128 or more moved up by 24 would
  // overflow an int.
  return std::uint32_t{png[16]} << 24 | std::uint32_t{png[17]} << 16 | std::uint32_t{png[18]} << 8 |
         png[19];
}

TEST(IcoImageFor, PicksTheSizeElseTheSmallestWiderElseTheWidest) {
  const struct {
    int wanted;
    std::uint32_t shown;
  } cases[] = {{16, 16}, {20, 20}, {24, 24}, {32, 32}, {40, 40}, {48, 48}, {64, 64},
               {1, 16},  {18, 20}, {28, 32}, {36, 40}, {56, 64}, {65, 64}, {256, 64}};
  // Rows such as 18 to 20 and 28 to 32 fall between two sizes and go up; 65 and 256 exceed the
  // widest image and get 64.
  for (const auto icon : {ConnectedIcon(), IdleIcon()}) {
    for (const auto& c : cases) {
      const auto image = IcoImageFor(icon, c.wanted);
      ASSERT_TRUE(image) << c.wanted;
      EXPECT_EQ(PngWidth(*image), c.shown) << c.wanted;
    }
  }
}

// A header, then one 16-byte entry per (width, length, offset), then filler up to size.
std::vector<unsigned char> Ico(std::vector<std::array<std::uint32_t, 3>> entries, std::size_t size,
                               std::uint16_t type = 1) {
  // Zero-filled, so the reserved fields and the filler need no writing.
  std::vector<unsigned char> ico(size);
  // Writes little-endian and drops bytes past the end, so a header can claim more entries than the
  // file has room for.
  auto put = [&](std::size_t at, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width && at + i < ico.size(); ++i)
      ico[at + i] = static_cast<unsigned char>(value >> 8 * i);
  };
  put(2, type, 2);
  put(4, static_cast<std::uint32_t>(entries.size()), 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put(6 + 16 * i, entries[i][0], 1);
    put(6 + 16 * i + 8, entries[i][1], 4);
    put(6 + 16 * i + 12, entries[i][2], 4);
  }
  return ico;
}

// One entry ends at 6 + 16 = 22, so an image of 10 bytes there fills a 32-byte file exactly and 11
// is one too many. Length 0xFFFFFFFF at 22 would add up to 21 in 32 bits and seem to fit. In the
// last row the 16-pixel image is sound, yet the other entry's 38 + 100 > 48 refuses the whole
// file.
TEST(IcoImageFor, RefusesFilesWhoseEntriesLeaveThem) {
  const struct {
    const char* what;
    std::vector<unsigned char> ico;
  } cases[] = {
      {"empty", {}},
      {"header cut short", {0, 0, 1, 0}},
      {"no entries", Ico({}, 6)},
      {"a cursor, not an icon", Ico({{16, 10, 22}}, 32, 2)},
      {"entries beyond the end", Ico({{16, 10, 22}, {32, 10, 22}}, 30)},
      {"image beyond the end", Ico({{16, 11, 22}}, 32)},
      {"offset beyond the end", Ico({{16, 1, 0xFFFFFFFF}}, 32)},
      {"length wrapping past the end", Ico({{16, 0xFFFFFFFF, 22}}, 32)},
      {"empty image", Ico({{16, 0, 22}}, 32)},
      {"one bad entry among good ones", Ico({{16, 10, 38}, {32, 100, 38}}, 48)},
  };
  for (const auto& c : cases) EXPECT_FALSE(IcoImageFor(c.ico, 16)) << c.what;
  const auto last_byte = Ico({{0, 1, 31}}, 32);
  const auto image = IcoImageFor(last_byte, 16);
  ASSERT_TRUE(image) << "an entry ending at the file's end, width 0 meaning 256";
  // The result points into the caller's bytes instead of a copy, so the ICO must outlive it.
  EXPECT_EQ(image->data(), last_byte.data() + 31);
  EXPECT_EQ(image->size(), 1u);
}

// In a Windows menu a single ampersand underlines the next letter and a pair draws one. Each is
// doubled on its own, so "&&" becomes four.
TEST(MenuTitle, ShowsAmpersandsAsThemselves) {
  const struct {
    std::string title, shown;
  } cases[] = {{"Open dashboard", "Open dashboard"},
               {"Sharing: R&D, web", "Sharing: R&&D, web"},
               {"&&", "&&&&"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(MenuTitle(c.title), c.shown) << c.title;
}

// Limit and result count UTF-16 units. After 126 letters a limit of 127 would split the smile, so
// 126 are kept; after 125 the pair just fits and the "b" goes.
TEST(Utf16Fit, CutsAtTheLimitButNeverInsideASurrogatePair) {
  const std::u16string smile = u"\U0001F600";  // two units: D83D DE00
  const struct {
    std::u16string text;
    std::size_t limit, kept;
  } cases[] = {
      {u"", 127, 0},
      {std::u16string(127, u'a'), 127, 127},
      {std::u16string(200, u'a'), 127, 127},
      {std::u16string(126, u'a') + smile, 127, 126},
      {std::u16string(125, u'a') + smile + u"b", 127, 127},
      {std::u16string(127, u'a') + smile, 127, 127},
      {smile, 1, 0},
      {u"ab", 0, 0},
      {u"é—x", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Fit<char16_t>(c.text, c.limit), c.kept)
        << c.text.size() << " units, limit " << c.limit;
  }
}

}  // namespace
}  // namespace velto::tray::windows
