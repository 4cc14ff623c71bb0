/*
 * Compares velto's agent with the Go one when the link between agent and relay is slow or loses
 * datagrams. Each case builds its own relay, proxy and agent, runs bulk transfers through the
 * relay's gateway and tears everything down again, so no connection state carries over. The
 * results land in one ImpairedColumn per agent and transport. The table, the goals and the list of
 * problems then all walk the same Figures() list over those columns.
 */
#include "bench/e2e/impaired.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "bench/e2e/agents.h"
#include "bench/e2e/local_service.h"
#include "support/devrelay.h"
#include "support/impairment_proxy.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;
using test_support::DevRelay;
using test_support::Impairment;
using test_support::ImpairmentProxy;

constexpr auto kTransfer = 8s;  // each time-bounded transfer
// One way of a path with this round trip, dropping this share of datagrams.
Impairment OneWay(std::chrono::milliseconds rtt, double loss = 0) {
  // The proxy applies this to each direction, so the round trip gets the delay twice: 50 ms
  // becomes 25 ms each way. The division is in whole milliseconds, so an odd value loses one: 25
  // ms gives 12 each way. Loss is not halved; 0.01 applies to either direction.
  Impairment impairment;
  impairment.delay = rtt / 2;
  impairment.loss = loss;
  return impairment;
}
const Impairment kNear = OneWay(10ms);
const Impairment kFar = OneWay(50ms);
const Impairment kFarLossy = OneWay(50ms, 0.01);
// At the near RTT before it changes: what a user does first, and enough for the RTT estimates.
constexpr int kRequestsBeforeTheChange = 20;
// What was in flight when the RTT rose is acknowledged before the download starts.
constexpr auto kAfterTheChange = 1s;

// Goes to stderr, which keeps the progress lines out of the results printed on stdout.
void Progress(const std::string& column, const std::string& step) {
  fmt::print(stderr, "  {}: {}\n", column, step);
}

// A relay, a proxy in front of it impairing both ways alike, and one agent connected through it.
class ImpairedAgent {
 public:
  ImpairedAgent(const LocalService& service, const std::string& transport, bool go,
                const Impairment& each_way)
      : relay_(transport == "wss" ? std::vector<std::string>{"-quic-blocked"}
                                  : std::vector<std::string>{}),
        proxy_(relay_.address("quic"), relay_.address("wss")) {
    // Set before the agent exists, so that its login and connection already meet the impaired
    // path. This is why agent_ is an optional filled in the body rather than in the initializer
    // list.
    proxy_.Set(each_way, each_way);
    agent_.emplace(
        relay_, service, transport, go,
        RelayPath{proxy_.udp_address(), fmt::format("wss://{}/ws/agent", proxy_.tcp_address())});
    // Clients use the gateway's own address, which is not behind the proxy, so only the stretch
    // between agent and relay is impaired.
    base_ = fmt::format("http://{}/d/{}/{}", relay_.address("gateway"), agent_->device_id(),
                        service.name());
  }

  ImpairmentProxy& proxy() { return proxy_; }
  const std::string& base() const { return base_; }

 private:
  // The order of these members matters: proxy_ is built from relay_'s addresses, and destruction
  // runs backwards, agent first, then proxy, then relay.
  DevRelay relay_;
  ImpairmentProxy proxy_;
  std::optional<RunningAgent> agent_;
  std::string base_;
};

// Bytes that reached the service over a time-bounded upload.
BulkFigures DeliveredUpload(const LocalService& service, const std::string& base) {
  // UploadFor leaves bytes at 0, so the service's running total supplies them: 100 MB before and
  // 180 MB after means 80 MB delivered. The total covers all uploads to this service, so no other
  // may run at the same time.
  const std::uint64_t before = service.sunk();
  BulkFigures figures = UploadFor(base, kTransfer);
  figures.bytes = service.sunk() - before;
  return figures;
}

BulkFigures DownloadAfterTheRttRose(const LocalService& service, const std::string& transport,
                                    bool go) {
  ImpairedAgent agent(service, transport, go, kNear);
  Client client(agent.base() + "/small", 10s);
  for (int i = 0; i < kRequestsBeforeTheChange; ++i) {
    if (const Answer answer = client.Get(); answer.status != 200) {
      // Bytes and seconds stay 0 here; the failure text is what keeps Mbps from dividing them.
      BulkFigures failed;
      failed.failure = fmt::format(
          "a small request before the change failed: {}",
          answer.error.empty() ? fmt::format("status {}", answer.status) : answer.error);
      return failed;
    }
  }
  // Changes the path under the connection the agent already has; a new ImpairedAgent here would
  // measure a connection that never knew the short round trip.
  agent.proxy().Set(kFar, kFar);
  std::this_thread::sleep_for(kAfterTheChange);
  return DownloadFor(agent.base(), kTransfer);
}

// Runs the cases one after the other. The inner block ends the first agent with its relay and
// proxy before the second case starts its own, so the two never compete for the machine.
ImpairedColumn Measure(const LocalService& service, const std::string& transport, bool go) {
  ImpairedColumn column;
  column.name = fmt::format("{}{}", go ? "Go " : "", transport == "quic" ? "QUIC" : "WSS");
  column.transport = transport;
  column.go_agent = go;
  {
    Progress(column.name, "50 ms RTT, 1% loss: download, upload");
    ImpairedAgent agent(service, transport, go, kFarLossy);
    column.lossy_download = DownloadFor(agent.base(), kTransfer);
    column.lossy_upload = DeliveredUpload(service, agent.base());
  }
  Progress(column.name, "RTT 10 → 50 ms: download");
  column.rtt_change_download = DownloadAfterTheRttRose(service, transport, go);
  return column;
}

// Megabytes (1e6 bytes) a second: 40,000,000 bytes in 8 s give 5. A failed run counts as 0,
// whatever part of it arrived.
double Mbps(const BulkFigures& bulk) {
  return bulk.failure.empty() ? bulk.megabytes_per_second() : 0;
}

// The result points into columns, so it holds only while that vector is left unchanged. It is null
// when the Go agent was not measured.
const ImpairedColumn* GoAgentFor(const std::vector<ImpairedColumn>& columns,
                                 const ImpairedColumn& ours) {
  for (const ImpairedColumn& c : columns) {
    if (c.go_agent && c.transport == ours.transport) return &c;
  }
  return nullptr;
}

// One row of results: label names it in the table and in problems, goal in the goal lines, and
// field selects the member of ImpairedColumn that holds its figures.
struct Figure {
  std::string label;
  std::string goal;
  BulkFigures ImpairedColumn::*field;
};

// A row added here appears in the table, the goals and the problems alike. The longest label fills
// the table's 48 character label field exactly; a longer one would push its figures out of line.
const std::vector<Figure>& Figures() {
  static const std::vector<Figure> figures{
      {"50 ms RTT, 1% loss: download", "5 down at 50 ms RTT, 1% loss ≥ Go agent's (ratio)",
       &ImpairedColumn::lossy_download},
      {"50 ms RTT, 1% loss: upload, reaching the service",
       "5 up at 50 ms RTT, 1% loss ≥ Go agent's (ratio)", &ImpairedColumn::lossy_upload},
      {"RTT 10 → 50 ms on a live connection: download",
       "6 down after the RTT rose 10 → 50 ms ≥ Go agent's (ratio)",
       &ImpairedColumn::rtt_change_download},
  };
  return figures;
}

}  // namespace

// Column order is velto over QUIC and WSS, then Go over the same two: four columns with the Go
// agent, two without.
std::vector<ImpairedColumn> MeasureImpaired(const LocalService& service, bool with_go) {
  std::vector<ImpairedColumn> columns;
  for (bool go : {false, true}) {
    if (go && !with_go) continue;
    for (const char* transport : {"quic", "wss"})
      columns.push_back(Measure(service, transport, go));
  }
  return columns;
}

void PrintImpairedTable(const std::vector<ImpairedColumn>& columns) {
  fmt::print(
      "\nbad network: each agent through a user-space impairment proxy in front of the relay, both "
      "ways alike,\n"
      "a fresh connection per case, {} s transfers; MB/s\n{:<50}",
      kTransfer.count(), "");
  // The headings start after 50 characters, which matches the two spaces and 48 character label of
  // the rows below.
  for (const auto& c : columns) fmt::print("{:>10}", c.name);
  fmt::print("\n");
  for (const Figure& figure : Figures()) {
    fmt::print("  {:<48}", figure.label);
    for (const auto& c : columns) fmt::print("{:>10.2f}", Mbps(c.*figure.field));
    fmt::print("\n");
  }
  fmt::print(
      "  (loss applies to QUIC's datagrams only: the proxy carries WSS as a byte stream, which "
      "keeps its bytes)\n");
}

void ImpairedGoals(Goals& goals, const std::vector<ImpairedColumn>& columns) {
  for (const ImpairedColumn& c : columns) {
    if (c.go_agent) continue;
    const ImpairedColumn* go = GoAgentFor(columns, c);
    for (const Figure& figure : Figures()) {
      if (go == nullptr) {
        goals.Unmeasured(c.name, figure.goal, "no Go agent column");
        continue;
      }
      const double ours = Mbps(c.*figure.field), theirs = Mbps(go->*figure.field);
      // The value shown is a ratio: 6 MB/s against 5 prints 1.20 and is met, 4.5 against 5 prints
      // 0.90 and is missed.
      goals.Met(c.name, figure.goal, theirs > 0 ? ours / theirs : 0, ours >= theirs);
    }
  }
}

// Covers the Go columns as well as velto's, since the table shows a failed run only as 0.00.
std::vector<std::string> ImpairedProblems(const std::vector<ImpairedColumn>& columns) {
  std::vector<std::string> problems;
  for (const ImpairedColumn& c : columns) {
    for (const Figure& figure : Figures()) {
      if (const auto& failure = (c.*figure.field).failure; !failure.empty()) {
        problems.push_back(fmt::format("{}: {}: {}", c.name, figure.label, failure));
      }
    }
  }
  return problems;
}

}  // namespace velto::bench
