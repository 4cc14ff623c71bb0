#pragma once
// The figures of one way to the local service: straight to it, or through the relay and one agent.
#include <string>

#include "bench/e2e/load.h"

namespace velto::bench {

constexpr int kClients = 16;
constexpr int kSlowStreams = 200;

struct Column {
  std::string name;
  std::string transport;         // "quic" or "wss"; empty for the direct column
  bool go_agent = false;         // the Go reference agent rather than ours
  RequestFigures latency;        // one client
  RequestFigures rate;           // kClients clients
  double bench_cpu_percent = 0;  // this process (client and service) during the rate run
  BulkFigures download;
  BulkFigures upload;
  // Through an agent only.
  double agent_cpu_percent = 0;
  double relay_cpu_percent = 0;
  double agent_cpu_us_per_request = 0;
  double relay_cpu_us_per_request = 0;
  double agent_cpu_s_per_gib_download = 0;
  double agent_cpu_s_per_gib_upload = 0;
  double idle_rss_mb = 0;
  double idle_anon_mb = 0;
  int slow_most_in_flight = 0;
  double slow_rss_mb = 0;  // the most seen while slow_most_in_flight streams were in flight
  SlowFigures slow;
  double peak_rss_mb = 0;

  bool direct() const { return transport.empty(); }
};

}  // namespace velto::bench
