#include "release/release.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/version.h"
#include "buildinfo/settings.h"
#include "env/variables.h"

namespace velto::release {
namespace {

using namespace std::chrono_literals;

constexpr auto kLatestTimeLimit = 10s;
constexpr std::size_t kLatestReadLimit = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSuffixChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
         c == '-';
}

// Whether text is a version and at most a suffix: "-" or "+" then letters, digits, ".", "+", "-".
bool IsPlainVersion(std::string_view text) {
  const base::version::Prefix version = base::version::Read(text);
  if (!version.complete) return false;
  const std::string_view suffix = text.substr(version.length);
  if (suffix.empty()) return true;
  return (suffix[0] == '-' || suffix[0] == '+') && std::ranges::all_of(suffix, IsSuffixChar);
}

// latest.txt's text as a version: white space around it and one leading "v" dropped; empty when
// what is left is not a plain version.
std::string ParseLatest(std::string_view body) {
  std::string_view text = base::TrimSpace(body);
  if (text.starts_with('v')) text.remove_prefix(1);
  return IsPlainVersion(text) ? std::string(text) : std::string();
}

}  // namespace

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
  return fmt::format("{}/v{}/velto_{}_{}_{}.{}", BaseURL(), version, version, "windows", "amd64",
                     "zip");
}

std::string ChecksumsURL(const std::string& version) {
  return fmt::format("{}/v{}/checksums.txt", BaseURL(), version);
}

bool IsOlder(const std::string& a, const std::string& b) {
  using base::version::StartsWithVersion;
  return StartsWithVersion(a) && StartsWithVersion(b) && base::version::Less(a, b);
}

}  // namespace velto::release
