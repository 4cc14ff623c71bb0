/*
 * Turns the bytes of an ICO file into pixmaps. DecodeIco walks the file's directory and passes
 * each entry's slice to DecodeEntry, which takes the PNG or the bitmap path. The PNG path checks
 * the chunks, joins the compressed data, inflates it and undoes the row filters; the bitmap path
 * flips the rows and reorders the bytes. The integer readers check no bounds, so their callers
 * prove the length first. A failure travels up as an empty optional and costs only the entry it
 * happened in.
 */
#include "tray/sni/pixmap.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace velto::tray::sni {
namespace {

using Bytes = std::span<const unsigned char>;

// ICO sizes end at 256; a file naming more entries than any icon has is not ours to decode in full.
constexpr int kMaxSide = 256;
constexpr std::size_t kMaxEntries = 32;
constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};

// PNG stores its numbers high byte first. The bytes are widened before the shift, since a promoted
// int shifted by 24 could reach its sign bit.
std::uint32_t Big32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// ICO directories and bitmap headers store the low byte first.
std::uint32_t Little32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 1]} << 8 | b[at];
}
std::uint16_t Little16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at + 1] << 8 | b[at]);
}

// With both sides checked here, a pixmap takes at most 256 * 256 * 4 = 262144 bytes, and the later
// casts to int lose nothing.
bool SideFits(std::uint32_t side) { return side >= 1 && side <= kMaxSide; }

Pixmap Blank(int width, int height) {
  return {.width = width,
          .height = height,
          .argb = std::vector<unsigned char>(std::size_t(width) * height * 4)};
}

struct PngHeader {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 for RGB, 4 for RGBA
};

// Takes the 13 data bytes of IHDR: two four-byte sides, then five single bytes. Colour type 2 is
// RGB and 6 is RGBA; palette and grey images are refused because PngPixels copies three colour
// samples from each pixel.
std::optional<PngHeader> ReadPngHeader(Bytes data) {
  if (data.size() != 13) return std::nullopt;
  const std::uint32_t width = Big32(data, 0), height = Big32(data, 4);
  const int depth = data[8], colour = data[9], compression = data[10], filter = data[11],
            interlace = data[12];
  if (!SideFits(width) || !SideFits(height) || depth != 8 || compression != 0 || filter != 0 ||
      interlace != 0)
    return std::nullopt;
  if (colour != 2 && colour != 6) return std::nullopt;
  return PngHeader{static_cast<int>(width), static_cast<int>(height), colour == 6 ? 4 : 3};
}

// PNG's predictor from the bytes to the left (a), above (b) and above left (c): whichever is
// nearest to a + b - c. For a = 10, b = 20, c = 15 the estimate is 15, so c wins. Ties go to a,
// then b; another order would decode wrong colours.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the filter of each row in place: rows are filter byte plus stride bytes; bpp bytes a
// pixel.
bool Unfilter(std::vector<unsigned char>& rows, std::size_t stride, int bpp) {
  const std::size_t height = rows.size() / (stride + 1);
  for (std::size_t y = 0; y < height; ++y) {
    // Points past the filter byte, which is therefore row[-1]. The row above has already been
    // restored, as the filters require.
    unsigned char* row = rows.data() + y * (stride + 1) + 1;
    const unsigned char* up = y == 0 ? nullptr : row - (stride + 1);
    const int filter = row[-1];
    if (filter > 4) return false;
    for (std::size_t x = 0; x < stride; ++x) {
      // Neighbours outside the image count as 0.
      const int a = x >= std::size_t(bpp) ? row[x - bpp] : 0;
      const int b = up ? up[x] : 0;
      const int c = up && x >= std::size_t(bpp) ? up[x - bpp] : 0;
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? Paeth(a, b, c)
                                          : 0;
      // The cast wraps modulo 256, as the filters expect: 200 + 100 is stored as 44. Going left to
      // right lets the next pixel predict from restored bytes.
      row[x] = static_cast<unsigned char>(row[x] + predicted);
    }
  }
  return true;
}

std::optional<Pixmap> PngPixels(const PngHeader& header, Bytes compressed) {
  const std::size_t stride = std::size_t(header.width) * header.channels;
  std::vector<unsigned char> rows(header.height * (stride + 1));
  // Goes in as the buffer's capacity and comes back as the inflated size, so a stream that is too
  // short is refused as well.
  uLongf length = rows.size();
  // A stream that inflates to more than the header's size fails here instead of growing the buffer.
  if (uncompress(rows.data(), &length, compressed.data(), compressed.size()) != Z_OK ||
      length != rows.size())
    return std::nullopt;
  if (!Unfilter(rows, stride, header.channels)) return std::nullopt;
  Pixmap pixmap = Blank(header.width, header.height);
  for (int y = 0; y < header.height; ++y) {
    for (int x = 0; x < header.width; ++x) {
      const unsigned char* in =
          rows.data() + y * (stride + 1) + 1 + std::size_t(x) * header.channels;
      unsigned char* out = pixmap.argb.data() + (std::size_t(y) * header.width + x) * 4;
      // RGB has no alpha, so its pixels become opaque.
      out[0] = header.channels == 4 ? in[3] : 0xFF;
      std::copy_n(in, 3, out + 1);
    }
  }
  return pixmap;
}

std::optional<Pixmap> DecodePng(Bytes png) {
  std::optional<PngHeader> header;
  std::vector<unsigned char> compressed;
  std::size_t at = kPngSignature.size();
  // A chunk is its data plus 12 bytes: length, type and CRC, four each.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = Big32(png, at);
    // Subtracting from what is left, which the loop keeps at 12 or more, means a huge length
    // cannot overflow a sum.
    if (length > png.size() - at - 12) return std::nullopt;
    const Bytes typed =
        png.subspan(at + 4, 4 + length);  // the type and the data, which the CRC covers
    if (crc32(0, typed.data(), static_cast<uInt>(typed.size())) != Big32(png, at + 8 + length))
      return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(typed.data()), 4);
    const Bytes data = typed.subspan(4);
    at += 12 + length;
    // IHDR has to come first and only once, which is why header can be dereferenced at IEND.
    if (!header && type != "IHDR") return std::nullopt;
    if (type == "IHDR") {
      if (header || !(header = ReadPngHeader(data))) return std::nullopt;
    } else if (type == "IDAT") {
      // The chunks are pieces of one zlib stream and inflate only when joined in order.
      compressed.insert(compressed.end(), data.begin(), data.end());
    } else if (type == "IEND") {
      return PngPixels(*header, compressed);
    }
  }
  return std::nullopt;
}

// A bitmap entry: the header, then bottom-up rows of B, G, R, A (and a mask 32-bit pixels need
// not).
std::optional<Pixmap> DecodeBitmap(Bytes bmp) {
  if (bmp.size() < 40) return std::nullopt;
  // The height in an icon's bitmap counts the colour rows and the mask rows: 64 for an icon 32
  // pixels high.
  const std::uint32_t header_size = Little32(bmp, 0), width = Little32(bmp, 4),
                      doubled = Little32(bmp, 8);
  const int bits = Little16(bmp, 14);
  const std::uint32_t compression = Little32(bmp, 16);
  if (header_size < 40 || header_size > bmp.size() || bits != 32 || compression != 0)
    return std::nullopt;
  // A negative height, read as unsigned, is far above the limit and is refused here.
  if (!SideFits(width) || doubled % 2 != 0 || !SideFits(doubled / 2)) return std::nullopt;
  const int w = static_cast<int>(width), h = static_cast<int>(doubled / 2);
  if (bmp.size() - header_size < std::size_t(w) * h * 4) return std::nullopt;
  Pixmap pixmap = Blank(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The file's last row is the top one, so y = 0 reads row h - 1.
      const unsigned char* in = bmp.data() + header_size + (std::size_t(h - 1 - y) * w + x) * 4;
      unsigned char* out = pixmap.argb.data() + (std::size_t(y) * w + x) * 4;
      out[0] = in[3], out[1] = in[2], out[2] = in[1], out[3] = in[0];
    }
  }
  return pixmap;
}

std::optional<Pixmap> DecodeEntry(Bytes image) {
  if (image.size() >= kPngSignature.size() &&
      std::equal(kPngSignature.begin(), kPngSignature.end(), image.begin()))
    return DecodePng(image);
  return DecodeBitmap(image);
}

}  // namespace

std::vector<Pixmap> DecodeIco(std::span<const unsigned char> ico) {
  std::vector<Pixmap> pixmaps;
  if (ico.size() < 6 || Little16(ico, 0) != 0 || Little16(ico, 2) != 1) return pixmaps;
  const std::size_t count = std::min<std::size_t>(Little16(ico, 4), kMaxEntries);
  for (std::size_t i = 0; i < count && 6 + (i + 1) * 16 <= ico.size(); ++i) {
    const std::size_t entry = 6 + i * 16;
    // The directory's own width and height are not read; the sides come from the image.
    const std::uint32_t size = Little32(ico, entry + 8), offset = Little32(ico, entry + 12);
    // The offset is checked first so that the subtraction cannot wrap.
    if (offset > ico.size() || size > ico.size() - offset) continue;
    if (auto pixmap = DecodeEntry(ico.subspan(offset, size))) pixmaps.push_back(std::move(*pixmap));
  }
  return pixmaps;
}

}  // namespace velto::tray::sni
