/*
 * Checks DecodeIco on icon files put together in memory with the ico_builder helpers and on the
 * program's own icons. Good PNG and bitmap entries must come out as pixmaps of the right size,
 * order and ARGB bytes. Damaged input comes in two kinds: a broken entry must vanish while its
 * good neighbour survives, and a file that is no proper icon must give nothing. The two
 * parameterized suites each run one test body over a table of named cases.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ico_builder.h"
#include "tray/icons.h"
#include "tray/sni/pixmap.h"

namespace velto::tray::sni {
namespace {

using test::Bytes;

// The filters are PNG's row filter types, 0 to 4 for None, Sub, Up, Average and Paeth; alpha
// chooses RGBA over RGB.
struct FilterCase {
  std::string name;
  std::vector<int> filters;
  bool alpha;
};
// gtest finds this by its name and signature and prints the case's name instead of its raw bytes.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class PngFilters : public testing::TestWithParam<FilterCase> {};

TEST_P(PngFilters, DecodeToTheImagesPixels) {
  // Not square, so swapped sides would show, and four rows high to match the four filters of the
  // mixed cases.
  const auto pixels = test::Pattern(5, 4);
  const auto pixmaps =
      DecodeIco(test::Ico({test::Png(5, 4, pixels, GetParam().filters, GetParam().alpha)}));
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 5);
  EXPECT_EQ(pixmaps[0].height, 4);
  EXPECT_EQ(pixmaps[0].argb, test::Argb(pixels, GetParam().alpha));
}

INSTANTIATE_TEST_SUITE_P(Sni, PngFilters,
                         testing::Values(FilterCase{"None", {0}, true},
                                         FilterCase{"Sub", {1}, true}, FilterCase{"Up", {2}, true},
                                         FilterCase{"Average", {3}, true},
                                         FilterCase{"Paeth", {4}, true},
                                         FilterCase{"Mixed", {4, 3, 2, 1}, true},
                                         FilterCase{"RgbPaeth", {4}, false},
                                         FilterCase{"RgbMixed", {1, 2, 3, 4}, false}),
                         [](const auto& info) { return info.param.name; });

// A bitmap in an icon stores its bottom row first, so with two rows a missed flip would swap them.
TEST(SniPixmap, BitmapEntriesAreTurnedTopSideUp) {
  const auto pixels = test::Pattern(3, 2);
  const auto pixmaps = DecodeIco(test::Ico({test::Bitmap(3, 2, pixels)}));
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 3);
  EXPECT_EQ(pixmaps[0].height, 2);
  EXPECT_EQ(pixmaps[0].argb, test::Argb(pixels));
}

// The widths differ to tell the entries apart, and the bitmap between two PNGs shows that the
// format does not affect the order.
TEST(SniPixmap, EveryEntryInTheFilesOrder) {
  const auto pixmaps = DecodeIco(
      test::Ico({test::Png(4, 4, test::Pattern(4, 4)), test::Bitmap(2, 2, test::Pattern(2, 2)),
                 test::Png(1, 1, test::Pattern(1, 1))}));
  ASSERT_EQ(pixmaps.size(), 3u);
  EXPECT_EQ(pixmaps[0].width, 4);
  EXPECT_EQ(pixmaps[1].width, 2);
  EXPECT_EQ(pixmaps[2].width, 1);
}

TEST(SniPixmap, TheProgramsIconsDecodeInEverySize) {
  for (const auto& icon : {ConnectedIcon(), IdleIcon()}) {
    std::vector<int> sides;
    for (const Pixmap& pixmap : DecodeIco(icon)) {
      EXPECT_EQ(pixmap.width, pixmap.height);
      // Four bytes a pixel: a side of 16 gives 16 * 16 * 4 = 1024.
      EXPECT_EQ(pixmap.argb.size(), std::size_t(pixmap.width) * pixmap.height * 4);
      sides.push_back(pixmap.width);
    }
    // Comparing the whole list also catches a size that is missing, doubled or out of place.
    EXPECT_EQ(sides, (std::vector<int>{16, 20, 24, 32, 40, 48, 64}));
  }
}

// A 2x2 RGBA image's data, for the broken files.
Bytes GoodData() {
  // Unpacked, this is two rows of one filter byte and 2 * 4 pixel bytes, 18 bytes in all, which
  // the cases below set against headers of other sizes.
  return test::Chunk("IDAT", test::Deflate(test::FilteredRows(2, test::Pattern(2, 2), {0}, true)));
}
Bytes End() { return test::Chunk("IEND", {}); }

// from_end runs from 1, the last byte, up to the size. In BadCrc it is 1 and hits the CRC of the
// final chunk; the XOR makes sure that the byte changes.
Bytes Corrupted(Bytes png, std::size_t from_end) {
  png[png.size() - from_end] ^= 0x55;
  return png;
}

// size must be below the present size, or resize would add zeros instead of cutting.
Bytes Truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

struct BrokenCase {
  std::string name;
  Bytes entry;
};
void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class BrokenEntries : public testing::TestWithParam<BrokenCase> {};

// A broken entry is left out and the good one beside it still shows.
TEST_P(BrokenEntries, AreLeftOut) {
  const Bytes good = test::Png(2, 2, test::Pattern(2, 2));
  // The broken entry comes first, so the decoder has to get past it to reach the good one.
  const auto pixmaps = DecodeIco(test::Ico({GetParam().entry, good}));
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].argb, test::Argb(test::Pattern(2, 2)));
}

// A PNG's signature takes 8 bytes and its IHDR chunk 25, so the cut at 45 falls inside the IDAT
// chunk that starts at 33. Bytes(18, 7) has the right length for 2x2 RGBA, but 7 is no filter
// type. The further Ihdr arguments are bit depth, colour type and interlacing.
INSTANTIATE_TEST_SUITE_P(
    Sni, BrokenEntries,
    testing::Values(
        BrokenCase{"Empty", {}},
        BrokenCase{"SignatureOnly", test::PngFile({})},
        BrokenCase{"NoEnd", test::PngFile({test::Ihdr(2, 2), GoodData()})},
        BrokenCase{"NoHeader", test::PngFile({GoodData(), End()})},
        BrokenCase{"TwoHeaders", test::PngFile({test::Ihdr(2, 2), test::Ihdr(2, 2), GoodData(), End()})},
        BrokenCase{"BadCrc", Corrupted(test::Png(2, 2, test::Pattern(2, 2)), 1)},
        BrokenCase{"Truncated", Truncated(test::Png(2, 2, test::Pattern(2, 2)), 40)},
        BrokenCase{"ChunkLongerThanFile", Truncated(test::PngFile({test::Ihdr(2, 2), GoodData(), End()}), 45)},
        BrokenCase{"MoreDataThanHeaderSays", test::PngFile({test::Ihdr(2, 1), GoodData(), End()})},
        BrokenCase{"LessDataThanHeaderSays", test::PngFile({test::Ihdr(2, 3), GoodData(), End()})},
        BrokenCase{"NotDeflate", test::PngFile({test::Ihdr(2, 2), test::Chunk("IDAT", {1, 2, 3, 4}), End()})},
        BrokenCase{"UnknownFilter", test::PngFile({test::Ihdr(2, 2), test::Chunk("IDAT", test::Deflate(Bytes(18, 7))), End()})},
        BrokenCase{"ZeroWidth", test::PngFile({test::Ihdr(0, 2), GoodData(), End()})},
        BrokenCase{"TooWide", test::PngFile({test::Ihdr(257, 1), GoodData(), End()})},
        BrokenCase{"SixteenBits", test::PngFile({test::Ihdr(2, 2, 16), GoodData(), End()})},
        BrokenCase{"Palette", test::PngFile({test::Ihdr(2, 2, 8, 3), GoodData(), End()})},
        BrokenCase{"Interlaced", test::PngFile({test::Ihdr(2, 2, 8, 6, 1), GoodData(), End()})},
        BrokenCase{"BitmapTooShort", Truncated(test::Bitmap(2, 2, test::Pattern(2, 2)), 50)},
        BrokenCase{"BitmapOddHeight", [] {
                     Bytes bmp = test::Bitmap(2, 2, test::Pattern(2, 2));
                     // Low byte of the header's height, which in an icon counts picture and mask
                     // together: 4 for two rows. An odd 3 cannot be halved.
                     bmp[8] = 3;
                     return bmp;
                   }()},
        BrokenCase{"BitmapEightBits", [] {
                     Bytes bmp = test::Bitmap(2, 2, test::Pattern(2, 2));
                     // Low byte of the bits per pixel.
                     bmp[14] = 8;
                     return bmp;
                   }()}),
    [](const auto& info) { return info.param.name; });

TEST(SniPixmap, FilesThatAreNoIconGiveNothing) {
  const Bytes good = test::Png(2, 2, test::Pattern(2, 2));
  Bytes cursor = test::Ico({good});
  // Byte 2 holds the file's type: 1 for an icon, 2 for a cursor.
  cursor[2] = 2;
  Bytes past_end = test::Ico({good});
  // The directory starts at byte 6 and the offset lies 12 bytes into an entry: 6 + 12 = 18.
  past_end[18] = 0xFF;  // the entry's offset
  Bytes overcounted = test::Ico({});
  // Byte 4 holds the number of entries, so the file now promises 255 and has none.
  overcounted[4] = 0xFF;
  // The three-byte file stops in the middle of the six-byte header.
  for (const Bytes& file : {Bytes{}, Bytes{0, 0, 1}, cursor, past_end, overcounted})
    EXPECT_TRUE(DecodeIco(file).empty());
}

}  // namespace
}  // namespace velto::tray::sni
