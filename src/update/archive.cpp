/*
 * Unpacks a zip or a gzip-compressed tar into one folder, with libarchive doing the decoding.
 * extract chooses the format by the path's ending; Unpack opens the file, gives libarchive the
 * callbacks that read and seek in it, and walks the entries. Each regular file goes to writeEntry,
 * which pulls the bytes through a function bound to the reader's current entry, so that function
 * is good only until the next header is read. One Unpacking record serves the whole run and
 * carries the totals the limits are checked against.
 */
#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace velto::update {
namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;

// The archive file as libarchive reads it: through our file layer, which takes UTF-8 paths on
// every system.
struct Source {
  explicit Source(platform::File opened) : file(std::move(opened)) {}
  platform::File file;
  std::array<char, kReadBuffer> buffer{};
};

// libarchive gets a pointer into the source's buffer, not a copy, so the bytes must stay put until
// its next read. A count of 0 tells it that the file has ended.
la_ssize_t ReadSource(archive* reader, void* data, const void** block) {
  auto* source = static_cast<Source*>(data);
  auto n = source->file.Read(source->buffer);
  if (!n) {
    archive_set_error(reader, EIO, "%s", n.error().text().c_str());
    return ARCHIVE_FATAL;
  }
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

la_int64_t SeekSource(archive* reader, void* data, la_int64_t offset, int whence) {
  using Whence = platform::File::Whence;
  const Whence from = whence == SEEK_SET   ? Whence::Begin
                      : whence == SEEK_CUR ? Whence::Current
                                           : Whence::End;
  auto position = static_cast<Source*>(data)->file.Seek(offset, from);
  if (!position) {
    archive_set_error(reader, EIO, "%s", position.error().text().c_str());
    return ARCHIVE_FATAL;
  }
  return *position;
}

// Skipping by seeking; 0 makes libarchive read through instead.
la_int64_t SkipSource(archive*, void* data, la_int64_t request) {
  return static_cast<Source*>(data)->file.Seek(request, platform::File::Whence::Current) ? request
                                                                                         : 0;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

enum class Format { Zip, TarGz };

const char* Label(Format format) { return format == Format::Zip ? "zip" : "tar.gz"; }

// The text belongs to the reader, so this must run before the reader is freed; it is null when
// libarchive has recorded no error.
std::unexpected<base::Error> ReaderError(Format format, archive* reader) {
  const char* text = archive_error_string(reader);
  return base::Failf("{}: {}", Label(format),
                     text != nullptr ? text : "the archive cannot be read");
}

// The reader keeps the address of source, which must therefore outlive it. Null when libarchive
// cannot allocate one.
Reader NewReader(Format format, Source& source) {
  Reader reader(archive_read_new(), archive_read_free);
  if (!reader) return reader;
  archive* r = reader.get();
  if (format == Format::Zip) {
    // The seekable reader follows the central directory, the zip's own list of what it holds.
    archive_read_support_format_zip_seekable(r);
  } else {
    archive_read_support_filter_gzip(r);
    archive_read_support_format_tar(r);
  }
  archive_read_set_read_callback(r, ReadSource);
  archive_read_set_seek_callback(r, SeekSource);
  archive_read_set_skip_callback(r, SkipSource);
  archive_read_set_callback_data(r, &source);
  return reader;
}

// Regular files only: no folders, links (hard or symbolic), devices or pipes.
bool IsRegularFile(archive_entry* entry) {
  // A tar's hard link can carry the regular file type, so its link target is checked too.
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr;
}

std::string_view EntryName(archive_entry* entry) {
  // Null when the name cannot be converted to UTF-8; the raw bytes then serve, and a name missing
  // in both forms becomes empty, which writeEntry skips.
  const char* name = archive_entry_pathname_utf8(entry);
  if (name == nullptr) name = archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

base::Status Unpack(const std::string& path, Format format, Unpacking& unpacking) {
  auto file = platform::File::Open(path);
  if (!file) return std::unexpected(file.error());
  // Declared before the reader and so destroyed after it, since the reader holds its address. On
  // the heap because it carries a 64 KiB buffer.
  const auto source = std::make_unique<Source>(std::move(*file));
  const Reader reader = NewReader(format, *source);
  if (!reader) return base::Failf("{}: out of memory", Label(format));
  archive* r = reader.get();
  if (archive_read_open1(r) != ARCHIVE_OK) return ReaderError(format, r);
  const EntryReader read = [&](std::span<char> buffer) -> base::Result<std::size_t> {
    const la_ssize_t n = archive_read_data(r, buffer.data(), buffer.size());
    if (n < 0) return ReaderError(format, r);
    return static_cast<std::size_t>(n);
  };
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(r, &entry);
    if (rc == ARCHIVE_EOF) return base::Ok();
    // libarchive's worse codes are lower numbers: an entry with a mere warning is still unpacked,
    // a failed or fatal header ends the run.
    if (rc < ARCHIVE_WARN) return ReaderError(format, r);
    if (!IsRegularFile(entry)) continue;
    if (auto written = writeEntry(unpacking, EntryName(entry), read); !written) return written;
  }
}

base::Status extractZip(const std::string& archive, Unpacking& unpacking) {
  return Unpack(archive, Format::Zip, unpacking);
}

base::Status extractTarGz(const std::string& archive, Unpacking& unpacking) {
  return Unpack(archive, Format::TarGz, unpacking);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// What follows the last separator, trailing separators left out.
std::string_view LastElement(std::string_view name) {
  while (!name.empty() && IsSeparator(name.back())) name.remove_suffix(1);
  // "bin\tool/" loses its last slash above and gives "tool"; a name of separators only is empty by
  // now and stays so.
  const std::size_t separator = name.find_last_of("/\\");
  return separator == std::string_view::npos ? name : name.substr(separator + 1);
}

// Windows opens a device for these names, whatever the folder and the extension.
bool IsDeviceName(std::string_view element) {
  // Cut at the first dot, so "nul.tar.gz" gives "nul"; the spaces before the dot go too, so "con
  // .txt" gives "con".
  std::string_view stem = element.substr(0, element.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
    if (base::EqualFold(stem, device)) return true;
  }
  // Only a digit from 1 to 9 after three letters counts: "COM1" is a device, "COM0" and "COM10"
  // are not.
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
  return base::EqualFold(stem.substr(0, 3), "COM") || base::EqualFold(stem.substr(0, 3), "LPT");
}

// The colon is looked for in the whole name, so "C:/x/tool" is skipped although its last element
// is plain. The archive's own name is compared without case, because some file systems would open
// the same file for either spelling.
bool Skipped(const Unpacking& unpacking, std::string_view name, std::string_view element) {
  return element.empty() || element == "." || element == ".." ||
         name.find(':') != std::string_view::npos || IsDeviceName(element) ||
         base::EqualFold(element, unpacking.archive_name);
}

std::unexpected<base::Error> Refuse(const Unpacking& unpacking, std::string_view what) {
  return base::Failf("{}: unpacks to more than {} — refusing to install", unpacking.archive_name,
                     what);
}

}  // namespace

// Nothing here removes what was already written when a later entry fails, so a failed call can
// leave the folder partly filled.
base::Status extract(const std::string& archive, const std::string& folder, UnpackLimits limits) {
  Unpacking unpacking{folder, platform::BaseName(archive), limits};
  if (archive.ends_with(".zip")) return extractZip(archive, unpacking);
  return extractTarGz(archive, unpacking);
}

base::Status writeEntry(Unpacking& unpacking, std::string_view name, const EntryReader& read) {
  const std::string_view element = LastElement(name);
  if (Skipped(unpacking, name, element)) return base::Ok();
  // Checked before the file is created: with a limit of 1000 the 1001st file fails. An entry that
  // replaces an earlier one counts again.
  if (unpacking.files == unpacking.limits.max_files) {
    return Refuse(unpacking, fmt::format("{} files", unpacking.limits.max_files));
  }
  ++unpacking.files;
  auto file = platform::File::Create(platform::JoinPath(unpacking.folder, element), 0755);
  if (!file) return std::unexpected(file.error());
  std::vector<char> buffer(kReadBuffer);
  while (true) {
    auto n = read(buffer);
    if (!n) return std::unexpected(n.error());
    // Closing can still report a failed write, so its status is the entry's result. An entry
    // without data leaves an empty file.
    if (*n == 0) return file->Close();
    // The total never passes the limit, so the subtraction cannot wrap, as adding to the total
    // might. With a limit of 100 and 90 written, a piece of 10 passes and one of 11 is refused
    // before any of it is written.
    if (*n > unpacking.limits.max_bytes - unpacking.bytes) {
      return Refuse(unpacking, fmt::format("{} MiB", unpacking.limits.max_bytes >> 20));
    }
    unpacking.bytes += *n;
    if (auto written = file->Write(std::string_view(buffer.data(), *n)); !written) return written;
  }
}

}  // namespace velto::update
