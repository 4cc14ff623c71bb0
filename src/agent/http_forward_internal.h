#pragma once
// The payload of an "http_request" envelope as read from the relay, for tests and fuzzing.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::agent::internal {

struct RequestHead {
  std::string method;
  std::string service;
  std::string path;
  std::map<std::string, std::string> headers;  // canonical names
  std::int64_t body_length = 0;
};

// Header names equal after canonicalisation collapse into one field; an empty method is GET.
base::Result<RequestHead> ParseRequestHead(std::string_view payload);

}  // namespace velto::agent::internal
