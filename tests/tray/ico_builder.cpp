/*
 * Builds PNG, bitmap and ICO bytes in memory from known pixels. For a PNG, the pixels are filtered
 * row by row, deflated, wrapped in a chunk with its CRC and placed between a header and an end
 * chunk; a bitmap entry is written uncompressed. The ICO step takes finished images of either kind
 * and puts a directory in front of them. Everything is appended to growing byte vectors, so the
 * order of the statements is the layout of the file.
 */
#include "ico_builder.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace velto::tray::test {
namespace {

// PNG stores its numbers high byte first, while ICO and bitmap headers are little-endian, hence
// the two families of helpers.
void Big32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<unsigned char>(v >> shift));
}
void Little32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}
void Little16(Bytes& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

// Ties go to a, then b, then c, and a decoder must break them the same way. With a=10, b=20, c=10,
// p is 20 and the distances are 10, 0 and 10, so b is chosen.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::vector<Rgba> Pattern(int width, int height) {
  std::vector<Rgba> pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The casts wrap modulo 256. Pixel x=3, y=2 becomes 134, 143, 192, 193.
      pixels.push_back({static_cast<unsigned char>(40 * x + 7 * y),
                        static_cast<unsigned char>(200 - 30 * y + x),
                        static_cast<unsigned char>(17 * x * y + 90),
                        static_cast<unsigned char>(255 - 20 * x - y)});
    }
  }
  return pixels;
}

Bytes FilteredRows(int width, const std::vector<Rgba>& pixels, const std::vector<int>& filters,
                   bool alpha) {
  const int bpp = alpha ? 4 : 3;
  const std::size_t stride = std::size_t(width) * bpp;
  Bytes raw;
  for (const Rgba& p : pixels) {
    raw.insert(raw.end(), {p.r, p.g, p.b});
    if (alpha) raw.push_back(p.a);
  }
  Bytes rows;
  for (std::size_t y = 0; y * stride < raw.size(); ++y) {
    // The list repeats when there are more rows than filters, and it must not be empty because its
    // size is the divisor.
    const int filter = filters[y % filters.size()];
    rows.push_back(static_cast<unsigned char>(filter));
    for (std::size_t x = 0; x < stride; ++x) {
      // Neighbours come from the unfiltered bytes, bpp back so that the same channel is compared,
      // and count as 0 beyond the left or top edge.
      const int a = x >= std::size_t(bpp) ? raw[y * stride + x - bpp] : 0;
      const int b = y > 0 ? raw[(y - 1) * stride + x] : 0;
      const int c = y > 0 && x >= std::size_t(bpp) ? raw[(y - 1) * stride + x - bpp] : 0;
      // The sum is taken as int, so 200 and 100 average to 150 without overflow. A filter number
      // outside 1 to 4 leaves the row's bytes unchanged, though its filter byte is still written.
      const int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? Paeth(a, b, c)
                                          : 0;
      // The difference wraps: 5 predicted as 10 is stored as 251, and adding 10 modulo 256
      // restores 5.
      rows.push_back(static_cast<unsigned char>(raw[y * stride + x] - predicted));
    }
  }
  return rows;
}

Bytes Deflate(const Bytes& data) {
  // compress2 reads size as the room available and overwrites it with the length written, which
  // the final resize depends on.
  uLongf size = compressBound(data.size());
  Bytes out(size);
  if (compress2(out.data(), &size, data.data(), data.size(), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

Bytes Chunk(std::string_view type, const Bytes& data) {
  Bytes chunk;
  Big32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, so the first four bytes are skipped.
  Big32(chunk, static_cast<std::uint32_t>(
                   crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  return chunk;
}

Bytes Ihdr(int width, int height, int depth, int colour, int interlace) {
  Bytes data;
  Big32(data, static_cast<std::uint32_t>(width));
  Big32(data, static_cast<std::uint32_t>(height));
  // The two zeros are the compression and filter methods. Depth, colour and interlace are not
  // checked against the image data.
  data.insert(data.end(), {static_cast<unsigned char>(depth), static_cast<unsigned char>(colour), 0,
                           0, static_cast<unsigned char>(interlace)});
  return Chunk("IHDR", data);
}

Bytes PngFile(const std::vector<Bytes>& chunks) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk : chunks) png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

Bytes Png(int width, int height, const std::vector<Rgba>& pixels, const std::vector<int>& filters,
          bool alpha) {
  // Colour type 6 is RGBA and 2 is RGB, so it has to follow the same alpha flag as the rows.
  return PngFile({Ihdr(width, height, 8, alpha ? 6 : 2),
                  Chunk("IDAT", Deflate(FilteredRows(width, pixels, filters, alpha))),
                  Chunk("IEND", {})});
}

Bytes Bitmap(int width, int height, const std::vector<Rgba>& pixels) {
  Bytes bmp;
  Little32(bmp, 40);
  Little32(bmp, static_cast<std::uint32_t>(width));
  // The height counts the colour rows and the mask rows together, so a 16-pixel image says 32.
  Little32(bmp, static_cast<std::uint32_t>(height * 2));
  Little16(bmp, 1);
  Little16(bmp, 32);
  for (int i = 0; i < 6; ++i) Little32(bmp, 0);
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      const Rgba& p = pixels[std::size_t(y) * width + x];
      bmp.insert(bmp.end(), {p.b, p.g, p.r, p.a});
    }
  }
  // The mask has one bit per pixel with rows padded to four bytes: width 16 takes 4 bytes, width
  // 33 takes 8.
  const std::size_t mask_stride = (std::size_t(width) + 31) / 32 * 4;
  bmp.insert(bmp.end(), mask_stride * height, 0);
  return bmp;
}

Bytes Ico(const std::vector<Bytes>& images) {
  Bytes ico;
  Little16(ico, 0);
  Little16(ico, 1);
  Little16(ico, static_cast<unsigned>(images.size()));
  // Image data starts after the 6-byte header and 16 bytes per entry. With two images the first is
  // at 38, and if it is 100 bytes long the second is at 138.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (const Bytes& image : images) {
    ico.insert(ico.end(), {0, 0, 0, 0});  // sizes and colours: the image itself says
    Little16(ico, 1);
    Little16(ico, 32);
    Little32(ico, static_cast<std::uint32_t>(image.size()));
    Little32(ico, offset);
    offset += static_cast<std::uint32_t>(image.size());
  }
  for (const Bytes& image : images) ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

Bytes Argb(const std::vector<Rgba>& pixels, bool alpha) {
  Bytes argb;
  for (const Rgba& p : pixels)
    argb.insert(argb.end(), {alpha ? p.a : static_cast<unsigned char>(0xFF), p.r, p.g, p.b});
  return argb;
}

}  // namespace velto::tray::test
