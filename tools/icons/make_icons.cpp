// Writes the tray's two icon files, connected.ico and idle.ico, into the folder given: each holds
// the hexagon at every size of kSizes as a 32-bit PNG. The files are committed under src/tray/icons
// and embedded from there; run this after changing the artwork.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "hexagon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, the order PNG uses for its numbers: 16 becomes 00 00 00 10.
void PutBig32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Least significant byte first, as the ICO format wants: 32 in two bytes becomes 20 00. bytes must
// not exceed 4, the width of value.
void PutLittle(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length field counts data alone, while the checksum covers the type and the data; body joins
// those two so that one crc32 call sees both. type must hold at least four characters.
void PutChunk(Bytes& png, const char* type, const Bytes& data) {
  PutBig32(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  PutBig32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// The rows with PNG filter `filter` (0 none, 1 sub, 2 up) before each.
Bytes FilterRows(const Bytes& rgba, int size, std::uint8_t filter) {
  const std::size_t stride = static_cast<std::size_t>(size) * 4;
  Bytes rows;
  for (std::size_t y = 0; y < static_cast<std::size_t>(size); ++y) {
    rows.push_back(filter);
    for (std::size_t i = 0; i < stride; ++i) {
      const std::uint8_t value = rgba[y * stride + i];
      // Four bytes back is the same channel of the pixel to the left. Both neighbours come from
      // the unfiltered picture, and one outside it counts as 0.
      const std::uint8_t left = i >= 4 ? rgba[y * stride + i - 4] : 0;
      const std::uint8_t up = y > 0 ? rgba[(y - 1) * stride + i] : 0;
      // The difference wraps modulo 256, which a decoder undoes by adding: 10 after 250 is stored
      // as 16, and 250 + 16 gives 10 again.
      rows.push_back(static_cast<std::uint8_t>(value - (filter == 1   ? left
                                                        : filter == 2 ? up
                                                                      : 0)));
    }
  }
  return rows;
}

Bytes Compress(const Bytes& data) {
  // length goes in as the room available, the worst case for this input, and comes back as the
  // bytes used, so out is cut to it afterwards.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  Bytes out(length);
  if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    return {};
  out.resize(length);
  return out;
}

// The smallest PNG of the three filters.
Bytes EncodePng(const Bytes& rgba, int size) {
  Bytes best;
  for (std::uint8_t filter = 0; filter <= 2; ++filter) {
    const Bytes compressed = Compress(FilterRows(rgba, size, filter));
    // On equal sizes the earlier filter stays.
    if (best.empty() || compressed.size() < best.size()) best = compressed;
  }
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  PutBig32(header, static_cast<std::uint32_t>(size));
  PutBig32(header, static_cast<std::uint32_t>(size));
  header.insert(header.end(),
                {8, 6, 0, 0, 0});  // 8 bits per channel, RGBA, deflate, adaptive, no interlace
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", best);
  PutChunk(png, "IEND", {});
  return png;
}

Bytes EncodeIco(velto::icons::Colour colour) {
  std::vector<Bytes> images;
  for (const int size : velto::icons::kSizes)
    images.push_back(EncodePng(velto::icons::DrawHexagon(size, colour), size));
  Bytes ico;
  PutLittle(ico, 0, 2);
  PutLittle(ico, 1, 2);  // an icon, not a cursor
  PutLittle(ico, static_cast<std::uint32_t>(images.size()), 2);
  // Picture data starts after the 6-byte header and one 16-byte entry per picture: with seven
  // sizes, at 6 + 112 = 118.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = velto::icons::kSizes[i];
    // Width and height have one byte each, which holds sizes up to 255; the two zeros are the
    // palette size and a reserved byte.
    ico.insert(ico.end(), {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size), 0, 0});
    PutLittle(ico, 1, 2);   // planes
    PutLittle(ico, 32, 2);  // bits per pixel
    PutLittle(ico, static_cast<std::uint32_t>(images[i].size()), 4);
    PutLittle(ico, offset, 4);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // The pictures must follow in the order of their entries, since each offset was summed from the
  // sizes before it.
  for (const Bytes& image : images) ico.insert(ico.end(), image.begin(), image.end());
  return ico;
}

bool Write(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings out errors that buffering would hide until the destructor, where nobody
  // could see them. A file that failed to open also ends here as false.
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  // The folder must exist already, as opening a file creates none. A failure on the second file
  // leaves the first one written.
  for (const auto& [name, colour] :
       {std::pair{"connected.ico", velto::icons::kConnected}, {"idle.ico", velto::icons::kIdle}}) {
    const Bytes ico = EncodeIco(colour);
    if (ico.empty() || !Write(folder + "/" + name, ico)) {
      std::fprintf(stderr, "make_icons: cannot write %s/%s\n", folder.c_str(), name);
      return 1;
    }
  }
  return 0;
}
