#pragma once
// Forwarding of "ssh_request" streams to the machine's own SSH server.
#include "base/stream.h"

namespace velto::agent {

// Joins the stream to a TCP connection to VELTO_SSH_ADDR ("localhost:22" when unset or empty) and
// copies bytes both ways until either side ends; the end of one direction ends the session. When
// the server cannot be reached within 5 seconds nothing is written to the stream, nor when the
// session's second thread cannot start (logged; the server connection is dropped). Returns with
// the stream's sending direction closed once the session is over.
void handleSSHRequest(base::Stream& stream);

}  // namespace velto::agent
