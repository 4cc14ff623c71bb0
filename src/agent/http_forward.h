#pragma once
// Forwarding of "http_request" streams: one HTTP request read from the relay, replayed against a
// known local service on localhost, and its answer streamed back on the same stream.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "agent/service_shares.h"
#include "base/stream.h"

namespace velto::agent {

// A body of declared length up to this size is held in memory before the request is sent, as it
// came; a larger one is streamed to the service as it arrives, with its length declared, so that
// memory stays bounded whatever the length. Holding small bodies keeps the simple path for the
// common case and lets a 307 or 308 redirect send them again.
inline constexpr std::int64_t kMaxHeldRequestBody = std::int64_t{1} << 20;

// A body of unknown length can only be held whole, so its size is capped; a larger one is
// answered with an error record.
inline constexpr std::int64_t kMaxRequestBody = std::int64_t{64} << 20;

// Service name to port; 0 for a name it does not know.
using PortLookup = std::function<int(std::string_view service)>;

// Serves one "http_request" stream whose envelope carried payload: reads the request body that
// follows the envelope, sends the request to the service's port from the known-services table and
// writes a framed response head and the raw body, or a framed error record. Closes the stream. A
// body that ends before its declared length is never sent: the error record answers it. A stop
// request ends the local request at once, as a failure of it; so does the relay giving the stream
// up (its client went away), and the stream is then reset.
void handleHTTPRequest(base::Stream& stream, std::string_view payload, std::stop_token stop = {});

// The same with another port table (tests point the known names at their own servers) and, when
// shares is given, at most its share of streams for each service: a request beyond it is answered
// at once with the error record.
void handleHTTPRequest(base::Stream& stream, std::string_view payload, const PortLookup& port_for,
                       std::stop_token stop = {}, ServiceShares* shares = nullptr);

// Writes the framed error record {"error": message}, closes the stream and logs the message, in
// which values from outside must be quoted already; what follows a "?" or "#" in a quoted value
// (a URL's query or fragment) is left out of the log.
void writeHTTPError(base::Stream& stream, std::string_view message);

}  // namespace velto::agent
