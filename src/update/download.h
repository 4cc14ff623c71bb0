#pragma once
// Fetching a release: its archive saved to disk as it arrives, and its checksum list.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/download.h"

namespace velto::update {

// What a downloaded archive may hold: far more than a release (two programs), far less than a full
// disk.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{512} << 20;

// Saves the answer to request (a GET of an archive) in folder, in a new file named after the last
// element of the URL's path; returns its path. Names with a separator, ":" or ".." are refused.
// Errors: "download <url>: <cause>" when the request fails, "download <url>: HTTP <status>" for
// any answer but 200, "download <url>: larger than <n> MiB — refusing to install" past max_bytes,
// and file errors as they are.
base::Result<std::string> download(const httpclient::DownloadRequest& request,
                                   const std::string& folder,
                                   std::uint64_t max_bytes = kMaxArchiveBytes);

// Accepts the archive only when the checksum list that request fetches (its first 64 KiB) names
// it with its SHA-256 digest; see ListedDigestMatches. "could not fetch checksums for this release
// — not installing" when the list cannot be had.
base::Status verify(const std::string& archive, const httpclient::DownloadRequest& request);

// The decision of verify on a checksum list: the first line of exactly two white-space separated
// fields whose second is name (exactly) decides, by whether its first is digest (exactly, so 64
// lowercase hexadecimal digits). Errors: "checksum mismatch for <name> — refusing to install",
// "<name> is not listed in the release checksums — refusing to install".
base::Status ListedDigestMatches(std::string_view list, std::string_view name,
                                 std::string_view digest);

// SHA-256 of the whole file, as 64 lowercase hexadecimal digits.
base::Result<std::string> FileDigest(const std::string& path);

}  // namespace velto::update
