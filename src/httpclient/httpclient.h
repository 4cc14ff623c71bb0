#pragma once
// Small whole-body HTTP requests (libcurl): to the control plane with system trust roots for https,
// and the probes of local services. Redirects followed, an optional overall time limit, a cap on
// the body. The release server's files come through download.h.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velto::httpclient {

struct Request {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};                         // sent when method is not GET
  std::chrono::milliseconds timeout{0};          // 0: no limit of its own
  std::chrono::milliseconds connect_timeout{0};  // for the connection alone; 0: libcurl's own
  std::size_t max_body = std::size_t{4} << 20;   // a longer answer fails the request...
  bool keep_prefix = false;   // ...or, when set, is cut to its first max_body bytes
  bool direct = false;        // never through a proxy (loopback services)
  bool decode_gzip = false;   // gzip offered, the body handed on decoded
  std::stop_token stop = {};  // ends the request at once when stop is requested
};

struct Response {
  long status = 0;
  std::string body;
};

// Errors read like "<METHOD> \"<url>\": <cause>" (e.g. a time-out, a refused connection, or
// "stopped"); one of the time limits running out is ErrorKind::Timeout.
base::Result<Response> Send(const Request& request);

// Refuses what cannot be a request target at all: "parse \"<url>\": <cause>".
base::Status CheckUrl(const std::string& url);

}  // namespace velto::httpclient
