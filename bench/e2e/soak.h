#pragma once
// The soak run of e2e_bench: velto's agent over QUIC behind the relay under steady mixed traffic
// for a given time (small requests, downloads, uploads, requests to a local service that hangs,
// whose clients give up after 2 s, and reconnects the relay forces), with the agent's memory,
// threads and open files after a warm-up and at the end, and every request that failed although
// it should have worked. Needs VELTO_DEVRELAY.
#include <chrono>

namespace velto::bench {

// Prints the figures and the goals; returns the exit code (non-zero when the run could not be
// made).
int RunSoak(std::chrono::seconds length);

}  // namespace velto::bench
