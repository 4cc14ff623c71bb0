// transport_bench: throughput and latency of our transports next to the Go reference
// implementations, on loopback, in one run. See bench.h.
#include <algorithm>

#include <fmt/format.h>

#include "bench/transport/bench.h"

namespace velto::bench {

std::vector<std::pair<std::string, Suite>>& Suites();

namespace {

// The machine is shared and noisy: each suite runs this often, ours and the reference taking
// turns, and each side keeps its best.
constexpr int kPasses = 3;

bool IsLatency(const Figure& f) { return f.name.ends_with("-us"); }

double Better(const Figure& f, double a, double b) { return IsLatency(f) ? std::min(a, b) : std::max(a, b); }

void KeepBest(std::vector<Figure>& best, const std::vector<Figure>& pass) {
  if (best.empty()) {
    best = pass;
    return;
  }
  for (std::size_t i = 0; i < best.size() && i < pass.size(); ++i) {
    best[i].ours = Better(best[i], best[i].ours, pass[i].ours);
    best[i].reference = Better(best[i], best[i].reference, pass[i].reference);
  }
}

void PrintFigures(const std::vector<Figure>& figures) {
  fmt::print("  {:<14} {:>12} {:>12} {:>7}\n", "figure", "ours", "Go", "ratio");
  for (const Figure& f : figures) {
    // Throughput: more is better. Round trip: less is better. The ratio is above 1 where ours wins.
    const bool latency = IsLatency(f);
    const char* unit = latency ? "µs" : "MB/s";
    const double ratio = latency ? f.reference / f.ours : f.ours / f.reference;
    fmt::print("  {:<14} {:>7.1f} {:<4} {:>7.1f} {:<4} {:>7.2f}\n", f.name, f.ours, unit, f.reference, unit, ratio);
  }
}

}  // namespace
}  // namespace velto::bench

int main() {
  using namespace velto::bench;
  const Workload workload;
  fmt::print("transport benchmark, loopback: {} MiB per throughput run, {} streams in the multi-stream runs, "
             "{} round trips of 64 bytes; best of {} passes\n",
             workload.bytes >> 20, workload.streams, workload.rounds, kPasses);
  auto& suites = Suites();
  std::sort(suites.begin(), suites.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  int status = 0;
  for (const auto& [name, suite] : suites) {
    fmt::print("\n{}\n", name);
    std::vector<Figure> best;
    for (int pass = 0; pass < kPasses; ++pass) {
      auto figures = suite(workload);
      if (!figures) {
        fmt::print("  failed: {}\n", figures.error().text());
        status = 1;
        break;
      }
      KeepBest(best, *figures);
    }
    if (!best.empty()) PrintFigures(best);
  }
  return status;
}
