#include "platform/path_syntax.h"

#include <algorithm>

namespace velto::platform::path_syntax {
namespace {

bool IsSeparator(char c, Style style) { return c == '/' || (style == Style::Windows && c == '\\'); }

char Separator(Style style) { return style == Style::Windows ? '\\' : '/'; }

// The volume path starts with: on Windows a drive ("C:") or a UNC server and share
// ("\\server\share", a missing share included); nothing on POSIX systems.
std::size_t VolumeLength(std::string_view path, Style style) {
  if (style == Style::Posix) return 0;
  if (path.size() >= 2 && path[1] == ':') return 2;
  const bool unc = path.size() >= 3 && IsSeparator(path[0], style) && IsSeparator(path[1], style) &&
                   !IsSeparator(path[2], style);
  if (!unc) return 0;
  const auto share =
      std::find_if(path.begin() + 2, path.end(), [&](char c) { return IsSeparator(c, style); });
  if (share == path.end()) return path.size();
  const auto end =
      std::find_if(share + 1, path.end(), [&](char c) { return IsSeparator(c, style); });
  return static_cast<std::size_t>(end - path.begin());
}

std::string WithOwnSeparators(std::string_view path, Style style) {
  std::string out(path);
  if (style == Style::Windows) std::ranges::replace(out, '/', '\\');
  return out;
}

// Cleans what follows the volume; rooted paths keep their leading separator.
std::string CleanElements(std::string_view path, Style style) {
  const char separator = Separator(style);
  const bool rooted = !path.empty() && IsSeparator(path[0], style);
  std::string out = rooted ? std::string(1, separator) : std::string();
  // out up to here holds the root or leading ".." elements, which a ".." never removes.
  std::size_t fixed = out.size();
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !IsSeparator(path[end], style)) ++end;
    const std::string_view element = path.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > fixed) {
        std::size_t keep = out.size() - 1;
        while (keep > fixed && !IsSeparator(out[keep], style)) --keep;
        out.resize(keep);
      } else if (!rooted) {
        // Above the start of a relative path: nothing to remove, the ".." stays.
        out += out.empty() ? ".." : std::string{separator, '.', '.'};
        fixed = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += separator;
    out += element;
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string Clean(std::string_view path, Style style) {
  const std::size_t volume_length = VolumeLength(path, style);
  const std::string volume = WithOwnSeparators(path.substr(0, volume_length), style);
  const std::string_view rest = path.substr(volume_length);
  if (rest.empty()) {
    // A UNC volume names its share's root; a drive alone ("C:") is the current directory there.
    return volume_length > 2 ? volume : volume + '.';
  }
  std::string out = CleanElements(rest, style);
  // "a\..\C:x" must not turn into a path on drive C.
  if (volume_length == 0 && VolumeLength(out, style) != 0)
    out = std::string{'.', Separator(style)} + out;
  return volume + out;
}

std::string Dir(std::string_view path, Style style) {
  const std::size_t volume_length = VolumeLength(path, style);
  std::size_t end = path.size();
  while (end > volume_length && !IsSeparator(path[end - 1], style)) --end;
  const std::string volume = WithOwnSeparators(path.substr(0, volume_length), style);
  const std::string dir = Clean(path.substr(volume_length, end - volume_length), style);
  // "\\server\share" alone is its own directory.
  if (dir == "." && volume_length > 2) return volume;
  return volume + dir;
}

std::string Base(std::string_view path, Style style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeLength(path, style));
  std::size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1], style)) --start;
  path.remove_prefix(start);
  // Nothing but separators (and a volume): the root.
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

}  // namespace velto::platform::path_syntax
