/*
 * Turns the measured columns into what a person reads: a table, a verdict on each goal, the
 * failures of the runs and closing notes. Nothing is measured here. The functions take finished
 * columns, so they can run in any order relative to each other, but their output goes straight to
 * standard output in the order they are called. The first column must be the direct one, since
 * ratios, added latency and the notes take it as their base; only the failure list copes with no
 * columns at all. Each velto column is judged against the direct column, the Go column of the same
 * transport and, for QUIC, figures read from a file.
 */
#include "bench/e2e/report.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace velto::bench {
namespace {

// The goals, each measured in this one run.
constexpr double kMaxAgentCpuPerRequestMicros = 60;
// The limits called a share or "over" are bounds on a quotient whose divisor is the reference's
// figure. For CPU a smaller quotient is better (at most 0.5), for rates a larger one (at least
// 1.5), so the comparisons further down point in opposite directions.
constexpr double kMaxCpuShareOfGoAgent = 0.5;
constexpr double kMaxAddedP50Micros = 300;
constexpr double kMinRateOverGoAgent = 1.5;
constexpr double kMaxCpuShareOfQuicGoClient = 0.5;
constexpr double kMinShareOfTransportDownload = 0.9;
constexpr double kMaxPeakMB = 32;
constexpr double kMaxIdleAnonMB = 2;

// Table cells: a figure, or "-" where it does not apply.
std::string Cell(std::optional<double> value, int decimals = 1) {
  // The inner braces take the precision from the second argument, so 12.345 with decimals 1
  // becomes "12.3". Padding is left to the caller, which keeps "-" aligned with the numbers.
  return value ? fmt::format("{:.{}f}", *value, decimals) : "-";
}

// Printing starts with construction: the constructor writes the header, and every call after it
// appends a line, so the order of calls is the layout of the table.
class Table {
 public:
  explicit Table(const std::vector<Column>& columns) : columns_(columns) {
    // 50 is the two spaces of indent plus the 48 characters of label that Row prints; change them
    // together or the headings drift off their figures.
    fmt::print("\n{:<50}", "");
    for (const auto& c : columns_) fmt::print("{:>10}", c.name);
    fmt::print("\n");
  }

  void Section(const std::string& title) const { fmt::print("{}\n", title); }

  // One row: value(column, direct) for every column; the direct column is the first.
  void Row(const std::string& label,
           const std::function<std::optional<double>(const Column&, const Column&)>& value,
           int decimals = 1) const {
    fmt::print("  {:<48}", label);
    // front() needs at least one column. It is passed for the direct column too, so a callback
    // that compares the two must handle being given the same column twice.
    for (const auto& c : columns_) fmt::print("{:>10}", Cell(value(c, columns_.front()), decimals));
    fmt::print("\n");
  }

  // Takes a pointer to a double member of Column, for figures that exist for agent columns only.
  // The direct column has no agent process to meter, so it gets "-" instead of its default value.
  void AgentRow(const std::string& label, double Column::*field, int decimals = 1) const {
    Row(
        label,
        [&](const Column& c, const Column&) -> std::optional<double> {
          if (c.direct()) return std::nullopt;
          return c.*field;
        },
        decimals);
  }

  // The ratio of an agent column's figure to the direct one, where both were measured.
  void RatioRow(const std::string& label,
                const std::function<double(const Column&)>& figure) const {
    Row(
        label,
        [&](const Column& c, const Column& direct) -> std::optional<double> {
          // Zero stands for "no usable figure", as with a failed transfer, and this also keeps the
          // division from having a zero divisor. With 400 against a direct 1000 the cell reads
          // 0.40.
          if (c.direct() || figure(c) <= 0 || figure(direct) <= 0) return std::nullopt;
          return figure(c) / figure(direct);
        },
        2);
  }

 private:
  // A reference, not a copy: the vector has to outlive the table.
  const std::vector<Column>& columns_;
};

// A transfer that failed counts as speed 0, even if part of it arrived. Its row then shows 0.0,
// its ratio "-", and a download goal measured with it is missed.
double Mbps(const BulkFigures& bulk) {
  return bulk.failure.empty() ? bulk.megabytes_per_second() : 0;
}

void PrintRequestRows(const Table& table) {
  table.Section("small GET (300 bytes), 1 client");
  table.Row(
      "requests/s", [](const Column& c, const Column&) { return c.latency.per_second(); }, 0);
  table.Row("p50 latency, µs", [](const Column& c, const Column&) { return c.latency.p50_us; });
  table.Row("p99 latency, µs", [](const Column& c, const Column&) { return c.latency.p99_us; });
  // A difference of two medians, not the median of differences: 310 µs through the agent and 80 µs
  // direct give 230. Noise can make it negative.
  table.Row("added p50 latency, µs", [](const Column& c, const Column& d) -> std::optional<double> {
    if (c.direct()) return std::nullopt;
    return c.latency.p50_us - d.latency.p50_us;
  });
  table.Row("added p99 latency, µs", [](const Column& c, const Column& d) -> std::optional<double> {
    if (c.direct()) return std::nullopt;
    return c.latency.p99_us - d.latency.p99_us;
  });
  table.Section(fmt::format("small GET (300 bytes), {} clients", kClients));
  table.Row(
      "requests/s", [](const Column& c, const Column&) { return c.rate.per_second(); }, 0);
  table.RatioRow("throughput vs direct", [](const Column& c) { return c.rate.per_second(); });
  table.Row("p50 latency, µs", [](const Column& c, const Column&) { return c.rate.p50_us; });
  table.Row("p99 latency, µs", [](const Column& c, const Column&) { return c.rate.p99_us; });
  // Adds up the failures of both runs, the single-client one as well, although the row stands in
  // the section of the many clients.
  table.Row(
      "failed requests",
      [](const Column& c, const Column&) {
        return static_cast<double>(c.rate.failures + c.latency.failures);
      },
      0);
  table.Row(
      "CPU, % of one core: bench (client+service)",
      [](const Column& c, const Column&) { return c.bench_cpu_percent; }, 0);
  table.AgentRow("CPU, % of one core: agent", &Column::agent_cpu_percent, 0);
  table.AgentRow("CPU, % of one core: relay", &Column::relay_cpu_percent, 0);
  table.AgentRow("agent CPU time per request, µs", &Column::agent_cpu_us_per_request);
  table.AgentRow("relay CPU time per request, µs", &Column::relay_cpu_us_per_request);
}

void PrintBulkRows(const Table& table) {
  table.Section("bulk, checked byte for byte");
  table.Row("download 1 GiB, MB/s",
            [](const Column& c, const Column&) { return Mbps(c.download); });
  table.RatioRow("download vs direct", [](const Column& c) { return Mbps(c.download); });
  table.AgentRow("  agent CPU per GiB, s", &Column::agent_cpu_s_per_gib_download, 2);
  table.Row("upload 1 GiB, one request, MB/s",
            [](const Column& c, const Column&) { return Mbps(c.upload); });
  table.RatioRow("upload vs direct", [](const Column& c) { return Mbps(c.upload); });
  table.AgentRow("  agent CPU per GiB, s", &Column::agent_cpu_s_per_gib_upload, 2);
}

void PrintMemoryRows(const Table& table) {
  table.Section("agent memory (VmRSS), MB");
  table.AgentRow("idle, connected", &Column::idle_rss_mb);
  table.AgentRow("  of which its own (RssAnon), not library files", &Column::idle_anon_mb);
  table.Row(
      fmt::format("{} slow streams: most in flight at once", kSlowStreams),
      [](const Column& c, const Column&) -> std::optional<double> {
        if (c.direct()) return std::nullopt;
        return c.slow_most_in_flight;
      },
      0);
  // The largest RSS sampled while the number of streams in flight was at its highest, so it
  // belongs to the count in the row above, not to the full number of streams.
  table.AgentRow("  RSS with that many in flight", &Column::slow_rss_mb);
  // The count sits inside c.slow, which a pointer to a member of Column cannot reach, so this row
  // leaves out the direct column by hand.
  table.Row(
      "  streams completed",
      [](const Column& c, const Column&) -> std::optional<double> {
        if (c.direct()) return std::nullopt;
        return c.slow.completed;
      },
      0);
  table.AgentRow("peak over the run (VmHWM)", &Column::peak_rss_mb);
}

// Matches on transport so that QUIC is compared with QUIC and WSS with WSS. The result points into
// columns, and is null when the Go agent was not run.
const Column* GoAgentFor(const std::vector<Column>& columns, const Column& ours) {
  for (const Column& c : columns) {
    if (c.go_agent && c.transport == ours.transport) return &c;
  }
  return nullptr;
}

// Goal 1 and 2: the cost and speed of a small request, alone and against the Go reference agent.
void RequestGoals(Goals& goals, const Column& c, const Column& direct, const Column* go) {
  goals.Met(c.name,
            fmt::format("1 agent CPU per small request ≤ {:.0f} µs", kMaxAgentCpuPerRequestMicros),
            c.agent_cpu_us_per_request, c.agent_cpu_us_per_request <= kMaxAgentCpuPerRequestMicros);
  // Both texts are built before the branches so that a goal carries the same wording whether it
  // was measured or not.
  const std::string vs_go =
      fmt::format("1 agent CPU per small request ≤ {}× Go agent's (ratio)", kMaxCpuShareOfGoAgent);
  const std::string rate =
      fmt::format("2 {}-client req/s ≥ {}× Go agent's (ratio)", kClients, kMinRateOverGoAgent);
  if (go != nullptr) {
    // For example, 40 µs against the Go agent's 100 µs is 0.4, which meets the limit of 0.5.
    const double cpu = c.agent_cpu_us_per_request / go->agent_cpu_us_per_request;
    goals.Met(c.name, vs_go, cpu, cpu <= kMaxCpuShareOfGoAgent);
  } else {
    goals.Unmeasured(c.name, vs_go, "no Go agent column");
  }
  const double added = c.latency.p50_us - direct.latency.p50_us;
  goals.Met(c.name, fmt::format("2 added p50 (1 client) ≤ {:.0f} µs", kMaxAddedP50Micros), added,
            added <= kMaxAddedP50Micros);
  if (go != nullptr) {
    const double ratio = c.rate.per_second() / go->rate.per_second();
    goals.Met(c.name, rate, ratio, ratio >= kMinRateOverGoAgent);
  } else {
    goals.Unmeasured(c.name, rate, "no Go agent column");
  }
}

// Goal 3: QUIC bulk, held to the transport benchmark's figures of the same run.
void QuicBulkGoals(Goals& goals, const Column& c, const TransportFigures& transport) {
  // Divides value by the reference stored under key and lets met judge the quotient, since some
  // goals want it low and others high. The two must share a unit: CPU seconds per GiB, or MB/s. A
  // missing key makes the goal unmeasured, not missed.
  const auto against = [&](const std::string& text, const char* key, double value, auto met) {
    const auto found = transport.find(key);
    if (found == transport.end()) return goals.Unmeasured(c.name, text, "run all");
    goals.Met(c.name, text, value / found->second, met(value / found->second));
  };
  const auto at_most_half = [](double ratio) { return ratio <= kMaxCpuShareOfQuicGoClient; };
  against(fmt::format("3 agent CPU per GiB down ≤ {}× quic-go client's (ratio)",
                      kMaxCpuShareOfQuicGoClient),
          "quic-go-cpu-download-1", c.agent_cpu_s_per_gib_download, at_most_half);
  against(fmt::format("3 agent CPU per GiB up ≤ {}× quic-go client's (ratio)",
                      kMaxCpuShareOfQuicGoClient),
          "quic-go-cpu-upload-1", c.agent_cpu_s_per_gib_upload, at_most_half);
  against(fmt::format("3 download ≥ {:.0f}% of the transport benchmark's QUIC (ratio)",
                      100 * kMinShareOfTransportDownload),
          "quic-download-1", Mbps(c.download),
          [](double ratio) { return ratio >= kMinShareOfTransportDownload; });
}

// Goal 4: memory.
void MemoryGoals(Goals& goals, const Column& c) {
  // VmHWM is the kernel's high-water mark for the process, and it was read after the bulk
  // transfers, so it covers the small requests and slow streams as well.
  goals.Met(c.name, fmt::format("4 VmHWM over the run ≤ {:.0f} MB", kMaxPeakMB), c.peak_rss_mb,
            c.peak_rss_mb <= kMaxPeakMB);
  goals.Met(c.name, fmt::format("4 idle RssAnon ≤ {:.0f} MB", kMaxIdleAnonMB), c.idle_anon_mb,
            c.idle_anon_mb <= kMaxIdleAnonMB);
}

}  // namespace

TransportFigures ReadTransportFigures() {
  TransportFigures figures;
  const char* path = std::getenv("VELTO_BENCH_FIGURES");
  // An empty variable is treated like an unset one; the goals that need these figures are then
  // reported as unmeasured.
  if (path == nullptr || *path == '\0') return figures;
  std::ifstream in(path);
  std::string name;
  // Reads pairs separated by any white space and stops at the first that does not parse, dropping
  // what follows it. A file that cannot be opened fails the first read and leaves the map empty. A
  // repeated name keeps its last value.
  for (double value = 0; in >> name >> value;) figures[name] = value;
  return figures;
}

void PrintTable(const std::vector<Column>& columns) {
  const Table table(columns);
  PrintRequestRows(table);
  PrintBulkRows(table);
  PrintMemoryRows(table);
}

void PrintGoals(Goals& goals, const std::vector<Column>& columns,
                const TransportFigures& transport) {
  for (const Column& c : columns) {
    if (c.direct() || c.go_agent) continue;
    RequestGoals(goals, c, columns.front(), GoAgentFor(columns, c));
    // The reference figures are for QUIC transfers, so a WSS column has nothing comparable to be
    // held to.
    if (c.transport == "quic") QuicBulkGoals(goals, c, transport);
    MemoryGoals(goals, c);
  }
}

// Unlike the printing functions this one accepts an empty vector, which is what the run limited to
// the bad network passes. A non-empty result makes that program exit with 1, while a missed goal
// does not.
std::vector<std::string> Problems(const std::vector<Column>& columns) {
  std::vector<std::string> problems;
  for (const Column& c : columns) {
    if (const auto failed = c.latency.failures + c.rate.failures; failed > 0) {
      problems.push_back(fmt::format("{}: {} small requests failed", c.name, failed));
    }
    if (!c.download.failure.empty())
      problems.push_back(c.name + ": download: " + c.download.failure);
    if (!c.upload.failure.empty()) problems.push_back(c.name + ": upload: " + c.upload.failure);
    // The direct column is checked for requests and transfers like the others, but slow streams
    // are only run through an agent, so its count would look like a failure.
    if (c.direct()) continue;
    if (c.slow.completed != kSlowStreams) {
      problems.push_back(fmt::format("{}: {} of {} slow streams completed; the first to fail: {}",
                                     c.name, c.slow.completed, kSlowStreams, c.slow.first_failure));
    }
  }
  return problems;
}

void PrintNotes(const std::vector<Column>& columns) {
  fmt::print("\nnotes\n");
  fmt::print(
      "  Everything runs on this machine's {} cores: client, service, relay and agent compete for "
      "them.\n",
      std::thread::hardware_concurrency());
  // Ends without a line break on purpose: the branches below finish the sentence, with a colon and
  // an explanation or with a full stop.
  fmt::print(
      "  In the direct {}-client run the bench process (client and service) used {:.0f}% of one "
      "core",
      kClients, columns.front().bench_cpu_percent);
  // CPU use is in percent of one core, so the whole machine is 100 per core: with 8 cores the
  // budget is 800 and the explanation appears above 640.
  const double budget = 100.0 * std::thread::hardware_concurrency();
  if (columns.front().bench_cpu_percent > 0.8 * budget) {
    fmt::print(
        ":\n  the direct rate is bound by the cores, not by the service; the ratio is the agent "
        "path's cost\n"
        "  relative to a saturated machine.\n");
  } else {
    fmt::print(".\n");
  }
  for (const Column& c : columns) {
    if (c.direct() || c.slow_most_in_flight >= kSlowStreams) continue;
    // The Go agent takes as many streams as the relay opens: fewer at once means they did not
    // overlap.
    const std::string why =
        c.go_agent ? ""
                   : fmt::format("; the others waited in the relay for\n  a stream{}",
                                 c.transport == "quic"
                                     ? " (the agent lets the relay open 100 QUIC streams at a time)"
                                     : "");
    fmt::print("  {} column: at most {} of the {} slow streams were in flight at once{}.\n", c.name,
               c.slow_most_in_flight, kSlowStreams, why);
  }
  fmt::print(
      "  Agent CPU per GiB counts the agent's whole process over the transfer; CPU per small "
      "request counts\n"
      "  it over the {}-client run, warm-up included.\n",
      kClients);
}

}  // namespace velto::bench
