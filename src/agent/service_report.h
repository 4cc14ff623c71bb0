#pragma once
// The once-per-connection report of the local services the agent shares.
#include "transport/device_conn.h"

namespace velto::agent {

// Scans the local services, publishes their names in the status record and reports them to the
// relay on a stream of its own, waiting for the relay's acknowledgement as long as the
// connection lives. Runs in a task of its own beside the heartbeat and the inbound streams;
// every outcome is logged, none is returned and none affects the connection.
void reportServices(transport::DeviceConn& conn);

}  // namespace velto::agent
