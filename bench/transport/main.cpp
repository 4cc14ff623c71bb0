// transport_bench: throughput and latency of our transports next to the Go reference
// implementations, on loopback, in one run. See bench.h.
#include <algorithm>

#include <fmt/format.h>

#include "bench/transport/bench.h"

namespace velto::bench {

std::vector<std::pair<std::string, Suite>>& Suites();

namespace {

void PrintFigures(const std::vector<Figure>& figures) {
  fmt::print("  {:<14} {:>12} {:>12} {:>7}\n", "figure", "ours", "Go", "ratio");
  for (const Figure& f : figures) {
    // Throughput: more is better. Round trip: less is better. The ratio is above 1 where ours wins.
    const bool latency = f.name.ends_with("-us");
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
             "{} round trips of 64 bytes\n",
             workload.bytes >> 20, workload.streams, workload.rounds);
  auto& suites = Suites();
  std::sort(suites.begin(), suites.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  int status = 0;
  for (const auto& [name, suite] : suites) {
    fmt::print("\n{}\n", name);
    auto figures = suite(workload);
    if (!figures) {
      fmt::print("  failed: {}\n", figures.error().text());
      status = 1;
      continue;
    }
    PrintFigures(*figures);
  }
  return status;
}
