#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "support/http_service.h"

namespace velto::httpclient {
namespace {

using test_support::HttpService;

TEST(Send, ALongerAnswerFailsOrIsCutToItsPrefixAsAsked) {
  HttpService service;
  const std::string body(64 * 1024, 'b');
  service.server().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  service.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port()) + "/long";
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

TEST(CheckUrl, RefusesWhatCannotBeARequestTarget) {
  EXPECT_TRUE(CheckUrl("http://127.0.0.1:1/v1/devices/enroll"));
  const auto refused = CheckUrl("http://[::1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("parse \"http://[::1/x\": ")) << refused.error().text();
}

}  // namespace
}  // namespace velto::httpclient
