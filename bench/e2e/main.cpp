// e2e_bench: a local HTTP service reached directly and through the development relay's gateway,
// the relay and an agent in between, on loopback, in one run: `velto up` over QUIC, then over WSS
// with QUIC blocked, then the Go reference agent the same two ways. Small-request rate and
// latency, bulk transfer rates, the agents' memory and CPU time; then each agent on a bad network
// (bench/e2e/impaired.h). Prints the tables, with ratios to the direct figures, and the goals.
// Needs VELTO_DEVRELAY and VELTO_GOAGENT (scripts/bench.sh sets them).
//   e2e_bench                  that run
//   e2e_bench bad-network      only the agents on a bad network
//   e2e_bench soak [minutes]   the soak run instead (bench/e2e/soak.h), 5 minutes unless given
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/e2e/agents.h"
#include "bench/e2e/column.h"
#include "bench/e2e/impaired.h"
#include "bench/e2e/load.h"
#include "bench/e2e/local_service.h"
#include "bench/e2e/proc.h"
#include "bench/e2e/report.h"
#include "bench/e2e/soak.h"
#include "support/devrelay.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;
using test_support::DevRelay;

constexpr auto kLatencyRun = 4s;  // one client, so the time of a request is not its wait in a queue
constexpr auto kRateRun = 6s;
constexpr std::uint64_t kBulk = std::uint64_t{1} << 30;
constexpr int kSlowParts = 30;  // 100 ms apart
// The agent has connected and sent its service report; this long later it counts as idle.
constexpr auto kSettle = 2s;

// How one process spent CPU time during a run.
class CpuMeter {
 public:
  explicit CpuMeter(int pid)
      : pid_(pid), cpu_(ReadUsage(pid).cpu_seconds), start_(std::chrono::steady_clock::now()) {}
  double seconds() const { return ReadUsage(pid_).cpu_seconds - cpu_; }
  // Of one core, in percent.
  double percent() const {
    return 100 * seconds() /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  int pid_;
  double cpu_;
  std::chrono::steady_clock::time_point start_;
};

// What runs now, on standard error, so that standard output holds only the results.
void Progress(const std::string& column, const std::string& step) {
  fmt::print(stderr, "  {}: {}\n", column, step);
}

void MeasureRequests(const std::string& base, Column& column, int agent_pid, int relay_pid) {
  Progress(column.name, "small requests, 1 client");
  column.latency = SmallRequests(base + "/small", 1, kLatencyRun);
  Progress(column.name, fmt::format("small requests, {} clients", kClients));
  const CpuMeter bench(::getpid());
  std::optional<CpuMeter> agent, relay;
  if (agent_pid > 0) {
    agent.emplace(agent_pid);
    relay.emplace(relay_pid);
  }
  column.rate = SmallRequests(base + "/small", kClients, kRateRun);
  column.bench_cpu_percent = bench.percent();
  if (!agent) return;
  // The meters also count the warm-up's requests, which are not in the figures: a little high.
  const double requests = static_cast<double>(column.rate.requests);
  column.agent_cpu_percent = agent->percent();
  column.relay_cpu_percent = relay->percent();
  column.agent_cpu_us_per_request = agent->seconds() * 1e6 / requests;
  column.relay_cpu_us_per_request = relay->seconds() * 1e6 / requests;
}

// The agent's CPU seconds per GiB that arrived over run.
template <typename Run>
BulkFigures MeterBulk(int agent_pid, double& cpu_s_per_gib, Run run) {
  std::optional<CpuMeter> agent;
  if (agent_pid > 0) agent.emplace(agent_pid);
  BulkFigures figures = run();
  if (agent && figures.bytes > 0)
    cpu_s_per_gib = agent->seconds() / (static_cast<double>(figures.bytes) / (1 << 30));
  return figures;
}

void MeasureBulk(const std::string& base, Column& column, int agent_pid) {
  Progress(column.name, "1 GiB download");
  column.download = MeterBulk(agent_pid, column.agent_cpu_s_per_gib_download,
                              [&] { return Download(base, kBulk); });
  Progress(column.name, "1 GiB upload, one request");
  column.upload =
      MeterBulk(agent_pid, column.agent_cpu_s_per_gib_upload, [&] { return Upload(base, kBulk); });
}

void MeasureSlowStreams(const std::string& base, int agent_pid, Column& column) {
  Progress(column.name, fmt::format("{} slow streams", kSlowStreams));
  std::atomic<int> in_flight = 0;
  auto run = std::async(std::launch::async, SlowStreams,
                        base + fmt::format("/slow?parts={}&delayMs=100", kSlowParts), kSlowStreams,
                        kSlowParts, std::ref(in_flight));
  while (run.wait_for(20ms) != std::future_status::ready) {
    const int now = in_flight;
    if (now < column.slow_most_in_flight) continue;
    const double rss = ReadUsage(agent_pid).rss_mb;
    column.slow_rss_mb = now > column.slow_most_in_flight ? rss : std::max(column.slow_rss_mb, rss);
    column.slow_most_in_flight = now;
  }
  column.slow = run.get();
}

Column MeasureAgent(const LocalService& service, const std::string& transport, bool go) {
  Column column;
  column.transport = transport;
  column.go_agent = go;
  column.name = fmt::format("{}{}", go ? "Go " : "", transport == "quic" ? "QUIC" : "WSS");
  std::vector<std::string> flags;
  if (transport == "wss") flags.push_back("-quic-blocked");
  DevRelay relay(flags);
  const RunningAgent agent(relay, service, transport, go);
  std::this_thread::sleep_for(kSettle);
  const ProcessUsage idle = ReadUsage(agent.pid());
  column.idle_rss_mb = idle.rss_mb;
  column.idle_anon_mb = idle.anon_mb;
  const int relay_pid = relay.Get("/admin/info").at("pid").get<int>();

  const std::string base =
      fmt::format("http://{}/d/{}/{}", relay.address("gateway"), agent.device_id(), service.name());
  MeasureRequests(base, column, agent.pid(), relay_pid);
  MeasureSlowStreams(base, agent.pid(), column);
  MeasureBulk(base, column, agent.pid());
  column.peak_rss_mb = ReadUsage(agent.pid()).peak_mb;
  return column;
}

std::vector<Column> MeasureOnLoopback(const LocalService& service, bool with_go) {
  fmt::print(
      "velto agent end to end, loopback: local service on {} ({}'s port), gateway → relay → agent "
      "→ service\n"
      "against the same client going straight to the service; {} clients for {} s for the rate, 1 "
      "client for\n"
      "{} s for latency; the Go reference agent (bench/e2e/goagent) through the same relay with "
      "the same load\n",
      service.url(), service.name(), kClients, kRateRun.count(), kLatencyRun.count());
  std::vector<Column> columns(1);
  columns[0].name = "direct";
  MeasureRequests(service.url(), columns[0], 0, 0);
  MeasureBulk(service.url(), columns[0], 0);
  for (bool go : {false, true}) {
    if (go && !with_go) continue;
    for (const char* transport : {"quic", "wss"})
      columns.push_back(MeasureAgent(service, transport, go));
  }
  return columns;
}

// Everything, or (bad_network_only) the agents on a bad network alone.
int Run(bool bad_network_only) {
  if (DevRelay::Binary().empty()) {
    fmt::print(stderr,
               "e2e_bench: set VELTO_DEVRELAY to the dev relay's binary (scripts/bench.sh does)\n");
    return 2;
  }
  const LocalService service;
  const bool with_go = !GoAgentBinary().empty();
  if (!with_go)
    fmt::print(stderr, "e2e_bench: VELTO_GOAGENT is not set: no Go reference agent columns\n");
  std::vector<Column> columns;
  if (!bad_network_only) columns = MeasureOnLoopback(service, with_go);
  const auto impaired = MeasureImpaired(service, with_go);

  if (!columns.empty()) PrintTable(columns);
  PrintImpairedTable(impaired);
  Goals goals;
  fmt::print("\ngoals (velto's agent; the Go agent's columns are the reference)\n");
  if (!columns.empty()) PrintGoals(goals, columns, ReadTransportFigures());
  ImpairedGoals(goals, impaired);
  if (!columns.empty()) PrintNotes(columns);
  auto problems = Problems(columns);
  for (auto& problem : ImpairedProblems(impaired)) problems.push_back(std::move(problem));
  if (!problems.empty()) {
    fmt::print("\nfailures\n");
    for (const auto& problem : problems) fmt::print("  {}\n", problem);
    return 1;
  }
  fmt::print("\n{}\n", goals.all_met() ? "all goals met" : "some goals missed");
  return 0;
}

}  // namespace
}  // namespace velto::bench

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return velto::bench::Run(false);
    if (args.size() == 1 && args[0] == "bad-network") return velto::bench::Run(true);
    const double minutes = args.size() > 1 ? std::stod(args[1]) : 5;
    if (args[0] != "soak" || args.size() > 2 || !(minutes > 0)) {
      fmt::print(stderr, "usage: e2e_bench [bad-network | soak [minutes]]\n");
      return 2;
    }
    return velto::bench::RunSoak(std::chrono::seconds(std::lround(minutes * 60)));
  } catch (const std::exception& error) {
    fmt::print(stderr, "e2e_bench: {}\n", error.what());
    return 1;
  }
}
