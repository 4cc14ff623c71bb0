/*
 * Runs the HTTP clients against servers on the loopback interface and compares the exact body or
 * error text each call yields. The body-limit and gzip tests register a route on an HttpService,
 * start it, and build the request URL from its port. The stop test instead points three clients at
 * a SilentService and requests the stop from a second thread, so that it can measure how fast a
 * blocked call returns. The last test needs no server, because CheckUrl looks at the URL text
 * alone.
 */
#include "httpclient/httpclient.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "httpclient/download.h"
#include "httpclient/local.h"
#include "httpclient/silent_service.h"
#include "platform/net.h"
#include "support/http_service.h"

namespace velto::httpclient {
namespace {

using fixtures::SilentService;
using test_support::HttpService;

// Both outcomes are compared with the same want string, so a case that ends the wrong way also
// fails: an error text can never equal the expected run of b's, nor a body the expected error.
TEST(Send, ALongerAnswerFailsOrIsCutToItsPrefixAsAsked) {
  HttpService service;
  const std::string body(64 * 1024, 'b');
  service.server().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  service.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/long";
  // The limit is inclusive: with max_body at 65536, exactly the body's size, the answer passes
  // whole whether or not a prefix was asked for. At 100 bytes keep_prefix decides between the
  // first 100 bytes as a success and an error that names the limit.
  const struct {
    std::size_t max_body;
    bool keep_prefix;
    std::string want;  // the body, or the error text
  } cases[] = {
      {body.size(), false, body},
      {body.size(), true, body},
      {100, true, body.substr(0, 100)},
      {100, false, "GET \"" + url + "\": response body larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_body << " " << c.keep_prefix);
    Request request;
    request.url = url;
    request.max_body = c.max_body;
    request.keep_prefix = c.keep_prefix;
    request.direct = true;
    const auto response = Send(request);
    if (response) {
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, c.want);
    } else {
      EXPECT_EQ(response.error().text(), c.want);
    }
  }
}

TEST(Send, OffersGzipAndDecodesTheAnswerOnlyWhenAsked) {
  HttpService service;
  // The handler echoes the Accept-Encoding header it received, so the response body shows what the
  // client offered. Without the header the value is empty, which is what the run with decode_gzip
  // off expects.
  service.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Accept-Encoding"), "text/plain");
  });
  service.Start();
  for (const bool gzip : {false, true}) {
    Request request;
    request.url = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
    request.decode_gzip = gzip;
    const auto response = Send(request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body, gzip ? "gzip" : "");
  }
}

// SendLocal needs a sink to write to, but a service that stays silent gives it nothing to deliver.
// The same holds for DiscardingDownload below.
class DiscardingSink : public LocalResponseSink {
 public:
  void OnHead(const LocalResponseHead&) override {}
  bool OnBody(std::string_view) override { return true; }
};

class DiscardingDownload : public DownloadSink {
 public:
  base::Status OnHead(long, std::optional<std::uint64_t>) override { return base::Ok(); }
  base::Result<Next> OnBody(std::string_view) override { return Next::More; }
};

// Every client, against a service that never answers: a stop requested before the request or while
// it waits ends it with "stopped", long before the request's own limit of 30 s.
TEST(Stop, EndsARequestThatWaitsForAnAnswer) {
  const SilentService service;
  using Sender = std::function<std::string(std::stop_token)>;  // the error text, empty on success
  // The expected texts differ by client: Send reports the method as "GET", SendLocal as "Get", and
  // Download gives the bare reason without method or URL.
  const struct {
    const char* client;
    Sender send;
    std::string want;
  } clients[] = {
      {"Send",
       [&](std::stop_token stop) {
         Request request{.url = service.url(),
                         .timeout = std::chrono::seconds(30),
                         .direct = true,
                         .stop = stop};
         const auto sent = Send(request);
         return sent ? std::string() : sent.error().text();
       },
       "GET \"" + service.url() + "\": stopped"},
      {"SendLocal",
       [&](std::stop_token stop) {
         DiscardingSink sink;
         const auto sent = SendLocal({.method = "GET", .url = service.url(), .stop = stop}, sink);
         return sent ? std::string() : sent.error().text();
       },
       "Get \"" + service.url() + "\": stopped"},
      {"Download",
       [&](std::stop_token stop) {
         DiscardingDownload sink;
         const auto got = Download({.url = service.url(), .stop = stop}, sink);
         // Download wraps its error in a larger struct, hence the second .error before the text.
         return got ? std::string() : got.error().error.text();
       },
       "stopped"},
  };
  for (const auto& c : clients) {
    // With 0 ms the stop races the start of the request and may come before it; with 300 ms it
    // should find the client already waiting for the answer.
    for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
      SCOPED_TRACE(testing::Message() << c.client << " stopped after " << delay.count() << " ms");
      std::stop_source stop;
      const auto started = std::chrono::steady_clock::now();
      // Declared after stop, the jthread is joined before the stop source it refers to is
      // destroyed, at the end of each round.
      const std::jthread stopper([&] {
        std::this_thread::sleep_for(delay);
        stop.request_stop();
      });
      EXPECT_EQ(c.send(stop.get_token()), c.want);
      // Five seconds leave ample room for the 300 ms delay, yet stay well below the 30 s timeout,
      // so a client that only ends by timing out fails here.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
  }
}

TEST(CheckUrl, RefusesWhatCannotBeARequestTarget) {
  EXPECT_TRUE(CheckUrl("http://127.0.0.1:1/v1/devices/enroll"));
  // The bracket of the IPv6 literal is never closed. Only the start of the message is fixed, up to
  // the quoted URL; the parser's own reason follows it.
  const auto refused = CheckUrl("http://[::1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("parse \"http://[::1/x\": "))
      << refused.error().text();
}

}  // namespace
}  // namespace velto::httpclient
