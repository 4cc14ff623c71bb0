#pragma once
// The agents on a bad network: each with a fresh connection through the impairment proxy between
// it and the relay (a user-space stand-in for netem), per case. Goodput of a time-bounded download
// and upload at 50 ms RTT with 1% loss, and of a download after the path's RTT rose from 10 to
// 50 ms on a live connection (a busy Wi-Fi, a roam).
#include <string>
#include <vector>

#include "bench/e2e/goals.h"
#include "bench/e2e/load.h"

namespace velto::bench {

class LocalService;

struct ImpairedColumn {
  std::string name;
  std::string transport;  // "quic" or "wss"
  bool go_agent = false;
  BulkFigures lossy_download;  // 50 ms RTT, 1% loss
  BulkFigures lossy_upload;
  BulkFigures rtt_change_download;  // connected at 10 ms, then 50 ms
};

// velto's agent and, when it is there, the Go reference agent, over QUIC and WSS.
std::vector<ImpairedColumn> MeasureImpaired(const LocalService& service, bool with_go);

void PrintImpairedTable(const std::vector<ImpairedColumn>& columns);
void ImpairedGoals(Goals& goals, const std::vector<ImpairedColumn>& columns);
// What went wrong in the runs themselves.
std::vector<std::string> ImpairedProblems(const std::vector<ImpairedColumn>& columns);

}  // namespace velto::bench
