#pragma once
// The steps of velto update, for their tests: fetching the release (update_download.cpp) with its
// progress shown (update_progress.cpp), unpacking it (update_archive.cpp) and handing over to its
// installer (update.cpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/download.h"

namespace velto::cmd::update {

// What a downloaded archive, and everything unpacked from it, may hold: far more than a release
// (two programs), far less than a full disk.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{512} << 20;
inline constexpr int kMaxFiles = 1000;

// Saves the answer to request (a GET of an archive) in folder, in a new file named after the last
// element of the URL's path; returns its path. Names with a separator, ":" or ".." are refused.
// Errors: "download <url>: <cause>" when the request fails, "download <url>: HTTP <status>" for
// any answer but 200, "download <url>: larger than <n> MiB — refusing to install" past max_bytes,
// and file errors as they are.
base::Result<std::string> download(const httpclient::DownloadRequest& request, const std::string& folder,
                                   std::uint64_t max_bytes = kMaxArchiveBytes);

// Accepts the archive only when the checksum list that request fetches (its first 64 KiB) names
// it with its SHA-256 digest; see ListedDigestMatches. "could not fetch checksums for this release
// — not installing" when the list cannot be had.
base::Status verify(const std::string& archive, const httpclient::DownloadRequest& request);

// The decision of verify on a checksum list: the first line of exactly two white-space separated
// fields whose second is name (exactly) decides, by whether its first is digest (exactly, so 64
// lowercase hexadecimal digits). Errors: "checksum mismatch for <name> — refusing to install",
// "<name> is not listed in the release checksums — refusing to install".
base::Status ListedDigestMatches(std::string_view list, std::string_view name, std::string_view digest);

// SHA-256 of the whole file, as 64 lowercase hexadecimal digits.
base::Result<std::string> FileDigest(const std::string& path);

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
base::Status extract(const std::string& archive, const std::string& folder, UnpackLimits limits = {});

// Fills buffer with the entry's next bytes; 0 at its end.
using EntryReader = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// Writes one archive entry directly into the folder, under the last element of its name (split at
// "/" and "\" on every system), whatever folders its name holds. Skipped without reading: names
// without a last element, ".." and ".", names with ":", the devices of Windows (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, with or without an extension) and the archive's own name. A later entry of the
// same name replaces an earlier one.
base::Status writeEntry(Unpacking& unpacking, std::string_view name, const EntryReader& read);

// One line about a download under way: "  12.5 MiB of 40.0 MiB (31%)  2.1 MiB/s"; without the total
// and the percentage when the size was not announced.
std::string ProgressText(std::uint64_t received, std::optional<std::uint64_t> total,
                         std::chrono::duration<double> elapsed);

// Shows a download's progress when our output is a terminal: one line, redrawn in place a few times
// a second. Prints nothing otherwise.
class ProgressLine {
 public:
  ProgressLine();
  // What to hand to the download; empty when nothing is shown.
  httpclient::DownloadProgress Callback();
  // Ends the line once anything was drawn, so that what follows starts on a line of its own.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(std::uint64_t received, std::optional<std::uint64_t> total);

  bool shown_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_at_{};
  std::size_t drawn_width_ = 0;  // of the line on screen, so that a shorter one covers it whole
};

// Runs the unpacked program with the single argument "install" on our console, and waits for it.
// A non-zero exit is the error ("exit status 1").
base::Status runInstaller(const std::string& program);

}  // namespace velto::cmd::update
