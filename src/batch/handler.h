#pragma once
// Small commands the relay sends on a stream of their own: a health check, a restart request and
// a fresh scan of local services. Each is answered with exactly one message on the same stream.
#include <functional>
#include <string_view>

#include "base/stream.h"

namespace velto::batch {

// Runs the command in payload (the envelope's raw JSON), answers it on stream and closes the
// stream on every path; failures are logged, never returned. Runs in the stream's own task and
// keeps no state, so any number of commands may run at once.
//
// "agent-restart" is answered like every other command; after the answer has been written (or
// its write has failed), the result line logged and the stream closed, on_restart is called in
// this same task, unless empty. The agent passes a callback that drops the relay connection: the
// run loop then reconnects after its usual pause, with a fresh registration, scan and report.
void HandleBatchCommand(base::Stream& stream, std::string_view payload,
                        const std::function<void()>& on_restart);

}  // namespace velto::batch
