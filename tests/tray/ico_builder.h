#pragma once
// ICO files made in the test, with PNG and bitmap entries whose every pixel is known, so that what
// the StatusNotifierItem hands out can be compared byte for byte.
#include <string_view>
#include <vector>

namespace velto::tray::test {

using Bytes = std::vector<unsigned char>;

struct Rgba {
  unsigned char r, g, b, a;
};

// A pattern of distinct colours and alphas, so that every PNG filter predicts something.
std::vector<Rgba> Pattern(int width, int height);

// Rows of width pixels, each led by its filter byte (filters[row % size]) and filtered with it, as
// a PNG's image data holds them before compression; RGBA, or RGB without alpha.
Bytes FilteredRows(int width, const std::vector<Rgba>& pixels, const std::vector<int>& filters,
                   bool alpha);
Bytes Deflate(const Bytes& data);

// A PNG chunk with its length and CRC; a PNG file is the signature followed by chunks.
Bytes Chunk(std::string_view type, const Bytes& data);
Bytes Ihdr(int width, int height, int depth = 8, int colour = 6, int interlace = 0);
Bytes PngFile(const std::vector<Bytes>& chunks);
// A whole valid PNG of the pixels.
Bytes Png(int width, int height, const std::vector<Rgba>& pixels,
          const std::vector<int>& filters = {0}, bool alpha = true);

// A 32-bit bitmap entry as ICO files hold it: the header, bottom-up B, G, R, A rows, and the mask.
Bytes Bitmap(int width, int height, const std::vector<Rgba>& pixels);

// An ICO file of the images, in order.
Bytes Ico(const std::vector<Bytes>& images);

// The pixels as a StatusNotifierItem's pixmap holds them: A, R, G, B; without alpha, opaque.
Bytes Argb(const std::vector<Rgba>& pixels, bool alpha = true);

}  // namespace velto::tray::test
