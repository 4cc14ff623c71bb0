#pragma once
// The once-per-connection report of the local services the agent shares.
#include <stop_token>

#include "transport/device_conn.h"

namespace velto::agent {

// Scans the local services, publishes their names in the status record and reports them to the
// relay on a stream of its own, waiting for the relay's acknowledgement as long as the
// connection lives. Runs in a task of its own beside the heartbeat and the inbound streams;
// every outcome is logged, none is returned and none affects the connection. A stop request ends
// the scan at once, and then nothing is published, reported or logged.
void reportServices(transport::DeviceConn& conn, std::stop_token stop = {});

}  // namespace velto::agent
