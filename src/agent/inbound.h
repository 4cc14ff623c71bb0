#pragma once
// Streams the relay opens towards the agent: each begins with an envelope whose type picks the
// handler that serves the rest of the stream.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "transport/device_conn.h"

namespace velto::agent {

// How long a new stream may take to deliver its envelope. The relay writes it as soon as it opens
// the stream, so anything near this is a stalled or hostile peer; until then the stream holds one
// of the connection's few task threads, which is what the limit bounds. Generous enough for a
// congested link, whose own liveness checks end a dead connection well before.
inline constexpr std::chrono::milliseconds kEnvelopeReadLimit = std::chrono::seconds(30);

struct InboundLimits {
  // Streams served at once: the stream limit the transports grant the relay, so that a relay
  // keeping within it never waits for a thread.
  std::size_t max_streams = transport::kMaxIncomingStreams;
  // Of those, the most that requests to one local service may hold, so that a service that never
  // answers leaves room for SSH, batch commands and the other services.
  std::size_t service_share = transport::kMaxIncomingStreams * 3 / 4;
  std::chrono::milliseconds envelope_read = kEnvelopeReadLimit;
};

// Accepts streams for as long as the connection lives, each served by a task of its own. A stream
// beyond limits.max_streams waits until a task is free (in the transport, not accepted yet, when
// it comes after others); a stream no thread can be started for is refused (reset); a stream whose
// envelope does not arrive within limits.envelope_read is aborted; an HTTP request beyond its
// service's share is answered with the error record. Returns only when
// accepting fails, or the connection's timer thread cannot start ("accept inbound: <cause>"), and
// then once every task has ended. A stop request ends the requests the tasks have in flight to
// local services, so that none of them holds up the end.
base::Error acceptInbound(const std::shared_ptr<transport::DeviceConn>& conn,
                          const InboundLimits& limits = {}, std::stop_token stop = {});

}  // namespace velto::agent
