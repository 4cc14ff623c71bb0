#pragma once
// Unpacking a release: every entry lands directly in the update's own folder, whatever its name
// says, and only as much as a release can hold.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::update {

// What everything unpacked from one archive may hold: far more than a release, far less than a
// full disk.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{512} << 20;
inline constexpr int kMaxFiles = 1000;

// What one archive may unpack.
struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedBytes;
  int max_files = kMaxFiles;
};

// Where an archive unpacks, and what it has written there so far.
struct Unpacking {
  std::string folder;
  std::string archive_name;  // an entry of this name would overwrite the archive being read
  UnpackLimits limits = {};
  std::uint64_t bytes = 0;
  int files = 0;
};

// Unpacks a zip (a path ending in ".zip") or else a gzip-compressed tar archive into folder: every
// regular file goes through writeEntry, anything else is skipped. Damaged archives fail with the
// reader's error ("zip: ...", "tar.gz: ..."); going past a limit fails with "<archive name>:
// unpacks to more than <n> MiB — refusing to install" or "... more than <n> files ...".
base::Status extract(const std::string& archive, const std::string& folder,
                     UnpackLimits limits = {});

// Fills buffer with the entry's next bytes; 0 at its end.
using EntryReader = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// Writes one archive entry directly into the folder, under the last element of its name (split at
// "/" and "\" on every system), whatever folders its name holds. Skipped without reading: names
// without a last element, ".." and ".", names with ":", the devices of Windows (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, with or without an extension) and the archive's own name. A later entry of the
// same name replaces an earlier one.
base::Status writeEntry(Unpacking& unpacking, std::string_view name, const EntryReader& read);

}  // namespace velto::update
