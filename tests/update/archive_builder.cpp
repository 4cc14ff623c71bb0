/*
 * Builds an archive in memory by driving libarchive's writer. Format and compression are chosen
 * first, then the writer is opened on a callback that appends to a string, then each entry is
 * written as a header with an optional body, and closing adds the end of the archive. Failures on
 * the way become exceptions.
 */
#include "update/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace velto::update::fixtures {
namespace {

// Returning the full size tells libarchive that the whole block was taken.
la_ssize_t Append(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// Error codes are negative and grow worse downwards, so a result of ARCHIVE_WARN passes and
// anything below it throws.
void Check(archive* writer, int rc, const std::string& what) {
  if (rc < ARCHIVE_WARN) {
    const char* text = archive_error_string(writer);
    throw std::runtime_error(what + ": " + (text != nullptr ? text : "failed"));
  }
}

void SetUp(archive_entry* entry, const ArchiveEntry& spec) {
  archive_entry_set_pathname(entry, spec.name.c_str());
  // Fixed, so an entry's time does not depend on when the archive is built.
  archive_entry_set_mtime(entry, 1700000000, 0);
  switch (spec.type) {
    case ArchiveEntry::Type::File:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // The size goes into the header, so it has to be set before the body is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(spec.data.size()));
      break;
    case ArchiveEntry::Type::Folder:
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      break;
    case ArchiveEntry::Type::Symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, spec.data.c_str());
      break;
    case ArchiveEntry::Type::Hardlink:
      // A hard link is a regular file entry that names its target and carries no body.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_hardlink(entry, spec.data.c_str());
      break;
  }
}

}  // namespace

std::string BuildArchive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  std::string bytes;
  // Declared after the string, so on an exception the writer is freed while its output still
  // exists.
  const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                       archive_write_free);
  archive* w = writer.get();
  if (format == ArchiveFormat::Zip) {
    Check(w, archive_write_set_format_zip(w), "zip format");
    Check(w, archive_write_zip_set_compression_deflate(w), "deflate");
  } else {
    Check(w, archive_write_set_format_pax_restricted(w), "tar format");
    Check(w, archive_write_add_filter_gzip(w), "gzip filter");
  }
  archive_write_set_bytes_in_last_block(w, 1);  // no padding after the end
  Check(w, archive_write_open2(w, &bytes, nullptr, Append, nullptr, nullptr), "open");
  for (const ArchiveEntry& spec : entries) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              archive_entry_free);
    SetUp(entry.get(), spec);
    Check(w, archive_write_header(w, entry.get()), "header of " + spec.name);
    if (spec.type == ArchiveEntry::Type::File && !spec.data.empty()) {
      const la_ssize_t n = archive_write_data(w, spec.data.data(), spec.data.size());
      // A short count gives no error code of its own, so it is reported as fatal.
      if (n != static_cast<la_ssize_t>(spec.data.size()))
        Check(w, ARCHIVE_FATAL, "data of " + spec.name);
    }
  }
  // Needed before returning: this writes the zip's directory or the tar's end into the string.
  Check(w, archive_write_close(w), "close");
  return bytes;
}

}  // namespace velto::update::fixtures
