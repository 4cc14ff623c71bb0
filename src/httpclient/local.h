#pragma once
// The agent's HTTP client for the local services: one process-wide pool of idle connections shared
// by every stream, redirects followed only within the request's own origin, and the final answer
// handed over piece by piece as it arrives, so a slow reader slows the local read instead of
// filling memory.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace velto::httpclient {

// A body too large to hold, read from a stream while it is sent: exactly length bytes, declared
// as the Content-Length. A stream that ends or fails before length bytes aborts the request, so the
// service never takes a short body for a complete one. Such a body cannot be sent twice: a 307 or
// 308 answer to it is the final response, as for a client that follows no redirects.
struct StreamedBody {
  base::Stream* from = nullptr;  // outlives the request
  std::int64_t length = 0;
};

struct LocalRequest {
  std::string method;    // a valid method token
  std::string url = {};  // absolute http URL
  // One value per name. Host, Content-Length, Transfer-Encoding and Trailer are the client's
  // business and never sent from here.
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};  // sent with its length declared; empty sends no body
  std::optional<StreamedBody> streamed_body = {};  // when set, sent instead of body
  std::stop_token stop =
      {};  // ends the request at once when stop is requested, before or after the head
};

struct LocalResponseHead {
  long status = 0;
  std::string content_type;  // the first Content-Type value; empty when there is none
  std::string location;      // a 3xx's first Location value, as sent; empty for any other status
};

// Receives the final response of a request: its head once, then its body in pieces.
class LocalResponseSink {
 public:
  virtual ~LocalResponseSink() = default;
  virtual void OnHead(const LocalResponseHead& head) = 0;
  // Returning false stops the transfer.
  virtual bool OnBody(std::string_view piece) = 0;
  // The transfer is about to wait for the service: anything held back goes on now.
  virtual void OnWait() {}
};

// True for a non-empty HTTP token: the form of method names and header field names.
bool IsHttpToken(std::string_view text);

// Sends the request and feeds the final response to sink while it arrives. Fails when no response
// head could be had, and when the response ends short after its head (the sink then has the head
// and part of the body); the error text names the method, the quoted URL and the cause
// ("stopped" after a stop request; "request body ended after <n> of <length> bytes: <why>" for a
// streamed body cut short).
//
// A redirect is followed (at most 10 times) only to the request's own scheme, host and port: a
// local service must not make the agent fetch from anywhere else. A redirect elsewhere is the
// final response, Location and body included, as for a client that follows none.
//
// When the request names neither Accept-Encoding nor Range, gzip is negotiated and the body handed
// on decoded; otherwise it is handed on as the service sent it.
base::Status SendLocal(const LocalRequest& request, LocalResponseSink& sink);

}  // namespace velto::httpclient
