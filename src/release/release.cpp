#include "release/release.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo/settings.h"
#include "env/variables.h"
#include "release/release_internal.h"

namespace velto::release {
namespace {

using namespace std::chrono_literals;

constexpr auto kLatestTimeLimit = 10s;
constexpr std::size_t kLatestReadLimit = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the version at the start of text, or 0 when there is none.
std::size_t VersionLength(std::string_view text) {
  std::size_t i = 0;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      if (i == text.size() || text[i] != '.') return 0;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == start) return 0;
  }
  return i;
}

bool IsSuffixChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
}

std::int64_t PieceNumber(std::string_view piece) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
  return error == std::errc() && end == piece.data() + piece.size() ? number : 0;
}

}  // namespace

bool StartsWithVersion(std::string_view text) { return VersionLength(text) > 0; }

bool IsPlainVersion(std::string_view text) {
  const std::size_t length = VersionLength(text);
  if (length == 0) return false;
  const std::string_view suffix = text.substr(length);
  if (suffix.empty()) return true;
  return (suffix[0] == '-' || suffix[0] == '+') && std::ranges::all_of(suffix, IsSuffixChar);
}

std::array<std::int64_t, 3> parts(std::string_view version) {
  std::string_view core;
  for (std::size_t start = 0; start <= version.size() && core.empty();) {
    const std::size_t end = std::min(version.find_first_of("-+", start), version.size());
    core = version.substr(start, end - start);
    start = end + 1;
  }
  std::array<std::int64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size() && !core.empty(); ++i) {
    const std::size_t dot = i + 1 < numbers.size() ? core.find('.') : std::string_view::npos;
    numbers[i] = PieceNumber(core.substr(0, dot));
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return numbers;
}

std::string ParseLatest(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  if (text.starts_with('v')) text.remove_prefix(1);
  return IsPlainVersion(text) ? std::string(text) : std::string();
}

std::string BaseURL() {
  std::string url = env::ReleaseUrl();
  while (url.ends_with('/')) url.pop_back();
  return url.empty() ? buildinfo::kReleaseBaseURL : url;
}

httpclient::DownloadRequest Request(std::string url) {
  return {.url = std::move(url), .ca_file = env::ReleaseCA()};
}

base::Result<std::string> Latest(std::stop_token stop) {
  const std::string base = BaseURL();
  httpclient::DownloadRequest request = Request(base + "/latest.txt");
  request.timeout = kLatestTimeLimit;
  request.stop = std::move(stop);
  httpclient::PrefixSink sink(kLatestReadLimit);
  if (auto got = httpclient::Download(request, sink); !got) {
    switch (got.error().stage) {
      case httpclient::DownloadError::Stage::Request:
        return base::Wrap(fmt::format("reach {}: ", base), got.error().error);
      case httpclient::DownloadError::Stage::Sink:
        return base::Failf("{}/latest.txt returned HTTP {}", base, sink.status());
      case httpclient::DownloadError::Stage::Body:
        return std::unexpected(got.error().error);
    }
  }
  std::string version = ParseLatest(sink.text());
  if (version.empty()) return base::Failf("{}/latest.txt did not contain a version", base);
  return version;
}

// The archive's name says Windows on every build: the release server publishes one archive per
// release, and the Linux builds (development and tests) are served theirs under the same name.
std::string ArchiveURL(const std::string& version) {
  return fmt::format("{}/v{}/velto_{}_{}_{}.{}", BaseURL(), version, version, "windows", "amd64", "zip");
}

std::string ChecksumsURL(const std::string& version) { return fmt::format("{}/v{}/checksums.txt", BaseURL(), version); }

bool IsOlder(const std::string& a, const std::string& b) {
  if (!StartsWithVersion(a) || !StartsWithVersion(b)) return false;
  return parts(a) < parts(b);
}

}  // namespace velto::release
