/*
 * Pins down how versions are compared, how release addresses are built and how the latest version
 * is fetched. The code under test takes its server and CA file from environment variables, so the
 * tests steer it with ScopedEnv objects that must be alive during the call. For the fetch tests,
 * LatestServer answers on loopback with whatever status and body were set last, and Latest() is
 * pointed at it through VELTO_RELEASE_URL.
 */
#include "release/release.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "buildinfo/settings.h"
#include "support/http_service.h"
#include "support/scoped_env.h"

namespace velto::release {
namespace {

using test_support::HttpService;
using test_support::ScopedEnv;

// The first case separates numeric from textual order: 3 is less than 10, though the character 3
// sorts after 1. If either side is not a version of three numbers, the answer is false, so
// unreadable input never makes anything look older.
TEST(IsOlder, ComparesTheNumbersOfTwoVersionsOnly) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"0.3.2", "0.10.0", true},  // numeric, not textual
      {"0.3.2", "0.3.2", false},
      {"1.0.0", "0.9.9", false},
      {"0.9.9", "1.0.0", true},
      {"1.2.3", "1.2.4", true},
      {"1.2.3-rc1", "1.2.3", false},  // suffixes never count
      {"1.2.3", "1.2.3-rc1", false},
      {"1.2.3.4", "1.2.4", true},  // what follows the third number never counts
      {"1.2.3.4", "1.2.3", false},
      {"v1.0.0", "2.0.0", false},  // not a version
      {"1.0.0", "v2.0.0", false},
      {"dev", "1.0.0", false},
      {"1.0", "2.0.0", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // the huge number counts as the largest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOlder(c.a, c.b), c.want) << c.a << " < " << c.b;
  }
}

TEST(ReleaseAddresses, TheBuiltInBaseOrTheOverrideWithoutTrailingSlashes) {
  const struct {
    // No value means the variable is unset, which must give the same base as an empty one.
    std::optional<std::string> override;
    std::string base;
  } cases[] = {
      {std::nullopt, buildinfo::kReleaseBaseURL},
      {"", buildinfo::kReleaseBaseURL},
      {"https://127.0.0.1:8443/releases//", "https://127.0.0.1:8443/releases"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override.value_or("(unset)"));
    // Declared outside the if so that the override lasts until the end of this turn of the loop,
    // past the checks below.
    std::optional<ScopedEnv> env;
    if (c.override)
      env.emplace("VELTO_RELEASE_URL", *c.override);
    else
      unsetenv("VELTO_RELEASE_URL");
    EXPECT_EQ(BaseURL(), c.base);
    // The version is passed without a v; the directory gets one, the archive name does not.
    EXPECT_EQ(ArchiveURL("0.4.0"), c.base + "/v0.4.0/velto_0.4.0_windows_amd64.zip");
    EXPECT_EQ(ChecksumsURL("0.4.0"), c.base + "/v0.4.0/checksums.txt");
  }
}

// An empty variable must leave ca_file empty. The request is only built and inspected here, not
// sent.
TEST(ReleaseRequest, TrustsTheReleaseCaFileWhenOneIsNamed) {
  for (const std::string ca : {"", "/etc/velto/dev-ca.pem"}) {
    ScopedEnv env("VELTO_RELEASE_CA", ca);
    const httpclient::DownloadRequest request = Request("https://releases.example/latest.txt");
    EXPECT_EQ(request.url, "https://releases.example/latest.txt");
    EXPECT_EQ(request.ca_file, ca);
  }
}

// A release server whose latest.txt answers with the status and body given.
class LatestServer {
 public:
  // The handler captures this and reads the fields when a request arrives, so one running server
  // can serve a whole table of answers. The object must stay where it is while the server runs.
  LatestServer() {
    service_.server().Get(
        "/releases/latest.txt", [this](const httplib::Request&, httplib::Response& res) {
          res.status = status_;
          if (broken_) {
            // Announces more than it sends, then hangs up.
            const auto send_part = [this](std::size_t, std::size_t, httplib::DataSink& sink) {
              sink.write(body_.data(), body_.size());
              return false;
            };
            // For the body 1.4 the header announces 13 bytes but only 3 are sent; returning false
            // from the provider makes httplib give up the response.
            res.set_content_provider(body_.size() + 10, "text/plain", send_part);
          } else {
            res.set_content(body_, "text/plain");
          }
        });
    service_.Start();
  }
  // Sets the reply for the requests that follow. The fields have no lock, so call it between
  // requests, as the tests do. Leaving out broken switches back to complete answers.
  void Answer(int status, std::string body, bool broken = false) {
    status_ = status;
    body_ = std::move(body);
    broken_ = broken;
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(service_.port()) + "/releases";
  }

 private:
  HttpService service_;
  int status_ = 200;
  std::string body_;
  bool broken_ = false;
};

// Surrounding blanks and a single leading v are removed, then the whole remainder must be a
// version: v1.4.0 passes, vv1.4.0 and 1.4 do not.
TEST(LatestRelease, TakesAPlainVersionFromTheFirst64BytesAndSaysWhyOtherwise) {
  LatestServer server;
  ScopedEnv env("VELTO_RELEASE_URL", server.base());
  const std::string base = server.base();
  const std::string no_version = base + "/latest.txt did not contain a version";
  const std::string long_suffix = "1.2.3-" + std::string(58, 'a');  // exactly 64 bytes
  const struct {
    int status;
    // The case with 60 leading spaces keeps only four characters of its version after the cut,
    // 1.2. with the final dot, which is no version.
    std::string body;
    std::string want;  // the version, or the error text
  } cases[] = {
      {200, "v1.4.0\n", "1.4.0"},
      {200, "  \t1.4.0-beta\r\n", "1.4.0-beta"},
      {200, "0.3.2+build.7", "0.3.2+build.7"},
      {200, "latest", no_version},
      {200, "", no_version},
      {200, "vv1.4.0", no_version},
      {200, "1.4", no_version},
      {200, long_suffix + "bcd", long_suffix},            // cut to 64 bytes before trimming
      {200, std::string(60, ' ') + "1.2.3", no_version},  // the version begins in byte 61
      {200, "9.9.9\\..\\..\\x", no_version},              // would become a path
      {200, "9.9.9/../../x", no_version},
      {200, "1.2.3 and more", no_version},
      {200, "1.2.3:evil", no_version},
      {200, "1.2.3-\xc3\xa9", no_version},
      {404, "1.4.0", base + "/latest.txt returned HTTP 404"},
      {500, "", base + "/latest.txt returned HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << base::Quote(c.body));
    server.Answer(c.status, c.body);
    const auto latest = Latest();
    // Success and failure are folded into one string, so a mismatch shows the version or the error
    // actually returned.
    EXPECT_EQ(latest ? *latest : latest.error().text(), c.want);
  }
}

TEST(LatestRelease, AnUnreachableServerAndABodyThatBreaksOffAreToldApart) {
  LatestServer server;
  server.Answer(200, "1.4", /*broken=*/true);
  {
    // The inner block ends this override before the second one is set.
    ScopedEnv env("VELTO_RELEASE_URL", server.base());
    const auto latest = Latest();
    ASSERT_FALSE(latest);
    // The read failure itself, not wrapped as an unreachable server.
    EXPECT_FALSE(latest.error().text().starts_with("reach ")) << latest.error().text();
    EXPECT_FALSE(latest.error().text().empty());
  }
  // Nothing listens on this port, so the connection itself fails. The error must name the base
  // exactly as configured and keep the underlying failure as its cause.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort());
  ScopedEnv env("VELTO_RELEASE_URL", nowhere);
  const auto latest = Latest();
  ASSERT_FALSE(latest);
  EXPECT_TRUE(latest.error().text().starts_with("reach " + nowhere + ": "))
      << latest.error().text();
  EXPECT_TRUE(latest.error().cause() != nullptr);
}

}  // namespace
}  // namespace velto::release
