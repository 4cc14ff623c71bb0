/*
 * Fetches a release archive into a folder and checks it against the release's list of checksums.
 * download streams the body to disk through ArchiveSink, under a size limit, and returns the
 * file's path. verify takes such a path, fetches the list, hashes the archive with FileDigest and
 * looks up its base name with ListedDigestMatches. download itself checks no digest, so verify
 * must succeed before the archive is used.
 */
#include "update/download.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "tls/sha256.h"

namespace velto::update {
namespace {

using httpclient::DownloadError;
using httpclient::DownloadSink;

constexpr std::size_t kChecksumsReadLimit = 64 * 1024;

// The last element of the URL's path, the query and fragment left out.
std::string_view LastPathElement(std::string_view url) {
  // Cut first, since a query may hold slashes of its own. With no slash left, rfind gives npos,
  // npos + 1 wraps to 0, and the whole text is the name.
  url = url.substr(0, url.find_first_of("?#"));
  return url.substr(url.rfind('/') + 1);
}

// The name comes from a URL and is joined to a folder, so whatever could lead out of that folder
// is refused.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// Writes a 200 answer's body into a new file, created when the head arrives.
class ArchiveSink : public DownloadSink {
 public:
  ArchiveSink(const std::string& url, std::string path, std::uint64_t max_bytes)
      : url_(url), path_(std::move(path)), max_bytes_(max_bytes) {}

  base::Status OnHead(long status, std::optional<std::uint64_t> length) override {
    if (status != 200) return base::Failf("download {}: HTTP {}", url_, status);
    // Refuses early when a length is announced; OnBody still counts, since the length may be
    // absent.
    if (length && *length > max_bytes_) return TooLarge();
    auto file = platform::File::CreateNew(path_, 0666);
    if (!file) return std::unexpected(file.error());
    file_.emplace(std::move(*file));
    return base::Ok();
  }
  base::Result<Next> OnBody(std::string_view piece) override {
    // Counted before writing, so the piece that crosses the limit is not stored; exactly max_bytes
    // passes.
    written_ += piece.size();
    if (written_ > max_bytes_) return TooLarge();
    if (auto written = file_->Write(piece); !written) return std::unexpected(written.error());
    return Next::More;
  }
  // Closes the file; the one answer that says whether everything written is stored.
  base::Status Finish() { return file_ ? file_->Close() : base::Ok(); }

 private:
  std::unexpected<base::Error> TooLarge() const {
    return base::Failf("download {}: larger than {} MiB — refusing to install", url_,
                       max_bytes_ >> 20);
  }

  // Only a reference: the request's URL must outlive the sink.
  const std::string& url_;
  std::string path_;
  std::uint64_t max_bytes_;
  std::optional<platform::File> file_;
  std::uint64_t written_ = 0;
};

// '\r' is here so that a CRLF line ending does not stick to the file name; '\n' is not, as lines
// are already split at it.
bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

base::Result<std::string> download(const httpclient::DownloadRequest& request,
                                   const std::string& folder, std::uint64_t max_bytes) {
  const std::string_view name = LastPathElement(request.url);
  if (!IsPlainFileName(name)) {
    return base::Failf("download {}: {} is not a plain file name — refusing to install",
                       request.url, base::Quote(name));
  }
  const std::string path = platform::JoinPath(folder, name);
  ArchiveSink sink(request.url, path, max_bytes);
  const auto got = httpclient::Download(request, sink);
  // Closed whether or not the download succeeded; the download's own error is reported first, and
  // a failed close counts only after a complete one.
  const base::Status closed = sink.Finish();
  if (!got) {
    // The sink's own refusals already name the URL, so its errors pass unchanged.
    if (got.error().stage == DownloadError::Stage::Sink) return std::unexpected(got.error().error);
    return base::Wrap(fmt::format("download {}: ", request.url), got.error().error);
  }
  if (!closed) return std::unexpected(closed.error());
  return path;
}

// Hashes piece by piece, so memory use does not grow with the archive.
base::Result<std::string> FileDigest(const std::string& path) {
  auto file = platform::File::Open(path);
  if (!file) return std::unexpected(file.error());
  tls::Sha256 sha;
  if (!sha.ok()) return base::Failf("digest {}: SHA-256 is not available", path);
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto n = file->Read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return sha.HexDigest();
    sha.Add(std::string_view(buffer.data(), *n));
  }
}

base::Status ListedDigestMatches(std::string_view list, std::string_view name,
                                 std::string_view digest) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find('\n'), list.size());
    const std::vector<std::string_view> fields = Fields(list.substr(0, end));
    // On a last line without a line feed, end is the list's size; the clamp keeps end + 1 from
    // reaching past it, and the loop ends.
    list.remove_prefix(std::min(end + 1, list.size()));
    // A line counts only as exactly a digest and this name. The first such line decides: a
    // different digest fails at once, even if a later line would match.
    if (fields.size() != 2 || fields[1] != name) continue;
    if (fields[0] == digest) return base::Ok();
    return base::Failf("checksum mismatch for {} — refusing to install", name);
  }
  return base::Failf("{} is not listed in the release checksums — refusing to install", name);
}

// Succeeds only when the list was fetched and gives the archive's name with its digest; a list
// that cannot be fetched is a failure too.
base::Status verify(const std::string& archive, const httpclient::DownloadRequest& request) {
  httpclient::PrefixSink sink(kChecksumsReadLimit);
  if (const auto got = httpclient::Download(request, sink); !got) {
    if (got.error().stage == DownloadError::Stage::Body) return std::unexpected(got.error().error);
    return base::Fail("could not fetch checksums for this release — not installing");
  }
  auto digest = FileDigest(archive);
  if (!digest) return std::unexpected(digest.error());
  return ListedDigestMatches(sink.text(), platform::BaseName(archive), *digest);
}

}  // namespace velto::update
