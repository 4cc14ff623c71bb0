#pragma once
// Streams the relay opens towards the agent: each begins with an envelope whose type picks the
// handler that serves the rest of the stream.
#include <memory>

#include "base/error.h"
#include "base/stream.h"
#include "transport/device_conn.h"

namespace velto::agent {

// Accepts streams for as long as the connection lives, each served by a task of its own with no
// limit on how many run at once. Returns only when accepting fails: "accept inbound: <cause>".
base::Error acceptInbound(const std::shared_ptr<transport::DeviceConn>& conn);

// Reads the envelope of one stream, runs its handler and closes the stream. conn is the
// connection it came on ("agent-restart" drops it so the run loop reconnects).
void handleInboundStream(std::unique_ptr<base::Stream> stream, const std::shared_ptr<transport::DeviceConn>& conn);

}  // namespace velto::agent
