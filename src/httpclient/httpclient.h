#pragma once
// Small whole-body HTTP requests to the control plane and the release server (libcurl): system
// trust roots for https, redirects followed, an optional overall time limit, a cap on the body.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/error.h"

namespace velto::httpclient {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A fresh easy handle; libcurl is initialised once per process on first use.
CurlHandle NewHandle();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                                   // sent when method is not GET
  std::chrono::milliseconds timeout{0};               // 0: no limit of its own
  std::size_t max_body = std::size_t{4} << 20;        // a longer answer fails the request
};

struct Response {
  long status = 0;
  std::string body;
};

// Errors read like "<METHOD> \"<url>\": <cause>" (e.g. a time-out or a refused connection).
base::Result<Response> Send(const Request& request);

}  // namespace velto::httpclient
