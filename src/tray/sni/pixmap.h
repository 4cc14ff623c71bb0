#pragma once
// The icon's pictures as a StatusNotifierItem hands them to the desktop: one pixmap per size of the
// ICO file, rows top to bottom, each pixel the four bytes A, R, G, B.
#include <span>
#include <vector>

namespace velto::tray::sni {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb = {};
};

// Each entry of the ICO file that decodes, in the file's order: PNG (8 bits a sample, RGB or RGBA,
// not interlaced) and 32-bit bitmaps, at most 256 pixels a side. An entry that does not decode is
// left out; bytes that are no ICO file give none.
std::vector<Pixmap> DecodeIco(std::span<const unsigned char> ico);

}  // namespace velto::tray::sni
