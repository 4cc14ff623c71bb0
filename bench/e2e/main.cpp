// e2e_bench: a local HTTP service reached directly and through the development relay's gateway,
// the relay and `velto up` in between (QUIC, then WSS with QUIC blocked), on loopback, in one run:
// small-request rate and latency, bulk transfer rates, the agent's memory and CPU time. Prints one
// table with ratios to the direct figures and the goals. Needs VELTO_DEVRELAY (scripts/bench.sh
// sets it).
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/http_forward.h"
#include "bench/e2e/load.h"
#include "bench/e2e/local_service.h"
#include "bench/e2e/proc.h"
#include "support/velto_home.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;
using test_support::DevRelay;
using test_support::VeltoAgent;
using test_support::VeltoHome;

constexpr auto kLatencyRun = 4s;  // one client, so the time of a request is not its wait in a queue
constexpr int kClients = 16;
constexpr auto kRateRun = 6s;
constexpr std::uint64_t kBulk = std::uint64_t{1} << 30;
// The agent holds a request body in memory before it sends it on, up to this size; larger ones it
// refuses. The upload is made of bodies of this size, directly as well.
constexpr std::uint64_t kUploadPiece = agent::kMaxRequestBody;
constexpr int kSlowStreams = 200;
constexpr int kSlowParts = 30;  // 100 ms apart
// The agent has connected and sent its service report; this long later it counts as idle.
constexpr auto kSettle = 2s;

constexpr double kMaxAddedP50Micros = 1000;
constexpr double kMinThroughputRatio = 0.5;
constexpr double kMaxIdleRssMB = 10;

// How one process spent CPU time during a run.
class CpuMeter {
 public:
  explicit CpuMeter(int pid) : pid_(pid), cpu_(ReadUsage(pid).cpu_seconds), start_(std::chrono::steady_clock::now()) {}
  double seconds() const { return ReadUsage(pid_).cpu_seconds - cpu_; }
  // Of one core, in percent.
  double percent() const {
    return 100 * seconds() / std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  int pid_;
  double cpu_;
  std::chrono::steady_clock::time_point start_;
};

// The figures of one way to the service.
struct Column {
  std::string name;
  RequestFigures latency;  // one client
  RequestFigures rate;     // kClients clients
  double bench_cpu_percent = 0;  // this process (client and service) during the rate run
  BulkFigures download;
  BulkFigures upload;
  // Through the agent only.
  double agent_cpu_percent = 0;
  double relay_cpu_percent = 0;
  double agent_cpu_us_per_request = 0;
  double relay_cpu_us_per_request = 0;
  double idle_rss_mb = 0;
  double idle_anon_mb = 0;
  int slow_most_in_flight = 0;
  double slow_rss_mb = 0;  // the most seen while slow_most_in_flight streams were in flight
  SlowFigures slow;
  double peak_rss_mb = 0;
};

// What runs now, on standard error, so that standard output holds only the results.
void Progress(const std::string& column, const std::string& step) { fmt::print(stderr, "  {}: {}\n", column, step); }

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

void MeasureBulk(const std::string& base, Column& column) {
  Progress(column.name, "1 GiB download");
  column.download = Download(base, kBulk);
  Progress(column.name, "1 GiB upload");
  column.upload = Upload(base, kBulk, kUploadPiece);
}

void MeasureSlowStreams(const std::string& base, int agent_pid, Column& column) {
  Progress(column.name, fmt::format("{} slow streams", kSlowStreams));
  std::atomic<int> in_flight = 0;
  auto run = std::async(std::launch::async, SlowStreams, base + fmt::format("/slow?parts={}&delayMs=100", kSlowParts),
                        kSlowStreams, kSlowParts, std::ref(in_flight));
  while (run.wait_for(20ms) != std::future_status::ready) {
    const int now = in_flight;
    if (now < column.slow_most_in_flight) continue;
    const double rss = ReadUsage(agent_pid).rss_mb;
    column.slow_rss_mb = now > column.slow_most_in_flight ? rss : std::max(column.slow_rss_mb, rss);
    column.slow_most_in_flight = now;
  }
  column.slow = run.get();
}

Column MeasureAgent(const LocalService& service, const std::string& transport) {
  Column column;
  column.name = transport == "quic" ? "QUIC" : "WSS";
  std::vector<std::string> flags;
  if (transport == "wss") flags.push_back("-quic-blocked");
  DevRelay relay(flags);
  VeltoHome home;
  home.Login(relay, "bench-box");
  VeltoAgent agent(home, {}, {{"VELTO_RELAY_WSS_URL", relay.wss_url()}});
  const auto connections = relay.AgentConnections(60, "&transport=" + transport);
  if (connections.empty()) throw std::runtime_error("the agent did not connect over " + transport + ": " + agent.err());
  (void)relay.Get("/admin/frames?type=service_report&direction=in&wait=10");
  std::this_thread::sleep_for(kSettle);
  const ProcessUsage idle = ReadUsage(agent.pid());
  column.idle_rss_mb = idle.rss_mb;
  column.idle_anon_mb = idle.anon_mb;
  const int relay_pid = relay.Get("/admin/info").at("pid").get<int>();

  const std::string base = fmt::format("http://{}/d/{}/{}", relay.address("gateway"), home.device_id(), service.name());
  MeasureRequests(base, column, agent.pid(), relay_pid);
  MeasureSlowStreams(base, agent.pid(), column);
  MeasureBulk(base, column);
  column.peak_rss_mb = ReadUsage(agent.pid()).peak_mb;
  return column;
}

// Table cells: a figure, or "-" where it does not apply.
std::string Cell(std::optional<double> value, int decimals = 1) {
  return value ? fmt::format("{:.{}f}", *value, decimals) : "-";
}

class Table {
 public:
  explicit Table(const std::vector<Column>& columns) : columns_(columns) {
    fmt::print("\n{:<44}", "");
    for (const auto& c : columns_) fmt::print("{:>12}", c.name);
    fmt::print("\n");
  }

  void Section(const std::string& title) const { fmt::print("{}\n", title); }

  // One row: value(column, direct) for every column; the direct column is the first.
  void Row(const std::string& label, const std::function<std::optional<double>(const Column&, const Column&)>& value,
           int decimals = 1) const {
    fmt::print("  {:<42}", label);
    for (const auto& c : columns_) fmt::print("{:>12}", Cell(value(c, columns_.front()), decimals));
    fmt::print("\n");
  }

  void AgentRow(const std::string& label, double Column::*field, int decimals = 1) const {
    Row(label, [&](const Column& c, const Column& direct) -> std::optional<double> {
      if (&c == &direct) return std::nullopt;
      return c.*field;
    }, decimals);
  }

  // The ratio of an agent column's figure to the direct one.
  void RatioRow(const std::string& label, const std::function<double(const Column&)>& figure) const {
    Row(label, [&](const Column& c, const Column& direct) -> std::optional<double> {
      if (&c == &direct) return std::nullopt;
      return figure(c) / figure(direct);
    }, 2);
  }

 private:
  const std::vector<Column>& columns_;
};

double Mbps(const BulkFigures& bulk) { return bulk.failure.empty() ? bulk.megabytes_per_second() : 0; }

void PrintTable(const std::vector<Column>& columns) {
  const Table table(columns);
  table.Section("small GET (300 bytes), 1 client");
  table.Row("requests/s", [](const Column& c, const Column&) { return c.latency.per_second(); }, 0);
  table.Row("p50 latency, µs", [](const Column& c, const Column&) { return c.latency.p50_us; });
  table.Row("p99 latency, µs", [](const Column& c, const Column&) { return c.latency.p99_us; });
  table.Row("added p50 latency, µs", [](const Column& c, const Column& d) -> std::optional<double> {
    if (&c == &d) return std::nullopt;
    return c.latency.p50_us - d.latency.p50_us;
  });
  table.Row("added p99 latency, µs", [](const Column& c, const Column& d) -> std::optional<double> {
    if (&c == &d) return std::nullopt;
    return c.latency.p99_us - d.latency.p99_us;
  });
  table.Section(fmt::format("small GET (300 bytes), {} clients", kClients));
  table.Row("requests/s", [](const Column& c, const Column&) { return c.rate.per_second(); }, 0);
  table.RatioRow("throughput vs direct", [](const Column& c) { return c.rate.per_second(); });
  table.Row("p50 latency, µs", [](const Column& c, const Column&) { return c.rate.p50_us; });
  table.Row("p99 latency, µs", [](const Column& c, const Column&) { return c.rate.p99_us; });
  table.Row("failed requests", [](const Column& c, const Column&) {
    return static_cast<double>(c.rate.failures + c.latency.failures);
  }, 0);
  table.Row("CPU, % of one core: bench (client+service)", [](const Column& c, const Column&) {
    return c.bench_cpu_percent;
  }, 0);
  table.AgentRow("CPU, % of one core: agent", &Column::agent_cpu_percent, 0);
  table.AgentRow("CPU, % of one core: relay", &Column::relay_cpu_percent, 0);
  table.AgentRow("agent CPU time per request, µs", &Column::agent_cpu_us_per_request);
  table.AgentRow("relay CPU time per request, µs", &Column::relay_cpu_us_per_request);
  table.Section("bulk, checked byte for byte");
  table.Row("download 1 GiB, MB/s", [](const Column& c, const Column&) { return Mbps(c.download); });
  table.RatioRow("download vs direct", [](const Column& c) { return Mbps(c.download); });
  table.Row(fmt::format("upload 1 GiB ({} × {} MiB), MB/s", kBulk / kUploadPiece, kUploadPiece >> 20),
            [](const Column& c, const Column&) { return Mbps(c.upload); });
  table.RatioRow("upload vs direct", [](const Column& c) { return Mbps(c.upload); });
  table.Section("agent memory (VmRSS), MB");
  table.AgentRow("idle, connected", &Column::idle_rss_mb);
  table.AgentRow("  of which its own (RssAnon), not library files", &Column::idle_anon_mb);
  table.Row(fmt::format("{} slow streams: most in flight at once", kSlowStreams),
            [](const Column& c, const Column& d) -> std::optional<double> {
              if (&c == &d) return std::nullopt;
              return c.slow_most_in_flight;
            }, 0);
  table.AgentRow("  RSS with that many in flight", &Column::slow_rss_mb);
  table.Row("  streams completed", [](const Column& c, const Column& d) -> std::optional<double> {
    if (&c == &d) return std::nullopt;
    return c.slow.completed;
  }, 0);
  table.AgentRow("peak over the run (VmHWM)", &Column::peak_rss_mb);
}

// Prints the goals for every agent column; false when one was missed.
bool PrintGoals(const std::vector<Column>& columns) {
  const Column& direct = columns.front();
  bool all_met = true;
  const auto goal = [&](const Column& c, const std::string& text, double value, bool met) {
    fmt::print("  {:<5} {:<52} {:>10.2f}  {}\n", c.name, text, value, met ? "met" : "MISSED");
    all_met = all_met && met;
  };
  fmt::print("\ngoals\n");
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const Column& c = columns[i];
    const double added = c.latency.p50_us - direct.latency.p50_us;
    goal(c, "agent adds < 1 ms at p50 (1 client), µs", added, added < kMaxAddedP50Micros);
    const double rate = c.rate.per_second() / direct.rate.per_second();
    goal(c, "≥ 50% of direct throughput: small requests", rate, rate >= kMinThroughputRatio);
    const double down = Mbps(c.download) / Mbps(direct.download);
    goal(c, "≥ 50% of direct throughput: download", down, down >= kMinThroughputRatio);
    const double up = Mbps(c.upload) / Mbps(direct.upload);
    goal(c, "≥ 50% of direct throughput: upload", up, up >= kMinThroughputRatio);
    goal(c, "idle RSS < 10 MB, MB", c.idle_rss_mb, c.idle_rss_mb < kMaxIdleRssMB);
  }
  return all_met;
}

// Everything that went wrong in the runs themselves, as opposed to a missed goal.
std::vector<std::string> Problems(const std::vector<Column>& columns) {
  std::vector<std::string> problems;
  for (const Column& c : columns) {
    if (const auto failed = c.latency.failures + c.rate.failures; failed > 0) {
      problems.push_back(fmt::format("{}: {} small requests failed", c.name, failed));
    }
    if (!c.download.failure.empty()) problems.push_back(c.name + ": download: " + c.download.failure);
    if (!c.upload.failure.empty()) problems.push_back(c.name + ": upload: " + c.upload.failure);
    if (&c == &columns.front()) continue;
    if (c.slow.completed != kSlowStreams) {
      problems.push_back(fmt::format("{}: {} of {} slow streams completed", c.name, c.slow.completed, kSlowStreams));
    }
  }
  return problems;
}

void PrintNotes(const std::vector<Column>& columns) {
  fmt::print("\nnotes\n");
  fmt::print("  Everything runs on this machine's {} cores: client, service, relay and agent compete for them.\n",
             std::thread::hardware_concurrency());
  fmt::print("  In the direct {}-client run the bench process (client and service) used {:.0f}% of one core", kClients,
             columns.front().bench_cpu_percent);
  const double budget = 100.0 * std::thread::hardware_concurrency();
  if (columns.front().bench_cpu_percent > 0.8 * budget) {
    fmt::print(":\n  the direct rate is bound by the cores, not by the service; the ratio is the agent path's cost\n"
               "  relative to a saturated machine.\n");
  } else {
    fmt::print(".\n");
  }
  for (std::size_t i = 1; i < columns.size(); ++i) {
    const Column& c = columns[i];
    if (c.slow_most_in_flight >= kSlowStreams) continue;
    fmt::print("  {} column: at most {} of the {} slow streams were in flight at once; the others waited in the relay for\n"
               "  a stream{}.\n",
               c.name, c.slow_most_in_flight, kSlowStreams,
               c.name == "QUIC" ? " (the agent lets the relay open 100 QUIC streams at a time)" : "");
  }
  fmt::print("  The agent holds a request body in memory before sending it on (at most {} MiB), so the upload\n"
             "  is {} requests of that size, directly too; it includes the wait for each whole body.\n",
             kUploadPiece >> 20, kBulk / kUploadPiece);
}

int Run() {
  if (DevRelay::Binary().empty()) {
    fmt::print(stderr, "e2e_bench: set VELTO_DEVRELAY to the dev relay's binary (scripts/bench.sh does)\n");
    return 2;
  }
  const LocalService service;
  fmt::print("velto agent end to end, loopback: local service on {} ({}'s port), gateway → relay → agent → service\n"
             "against the same client going straight to the service; {} clients for {} s for the rate, 1 client for\n"
             "{} s for latency\n",
             service.url(), service.name(), kClients, kRateRun.count(), kLatencyRun.count());
  std::vector<Column> columns(1);
  columns[0].name = "direct";
  MeasureRequests(service.url(), columns[0], 0, 0);
  MeasureBulk(service.url(), columns[0]);
  columns.push_back(MeasureAgent(service, "quic"));
  columns.push_back(MeasureAgent(service, "wss"));

  PrintTable(columns);
  const bool goals_met = PrintGoals(columns);
  PrintNotes(columns);
  const auto problems = Problems(columns);
  if (!problems.empty()) {
    fmt::print("\nfailures\n");
    for (const auto& problem : problems) fmt::print("  {}\n", problem);
    return 1;
  }
  fmt::print("\n{}\n", goals_met ? "all goals met" : "some goals missed");
  return 0;
}

}  // namespace
}  // namespace velto::bench

int main() {
  try {
    return velto::bench::Run();
  } catch (const std::exception& error) {
    fmt::print(stderr, "e2e_bench: {}\n", error.what());
    return 1;
  }
}
