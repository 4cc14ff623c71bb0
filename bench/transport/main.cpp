// transport_bench: throughput and latency of our transports next to the Go reference
// implementations, on loopback, in one run. See bench.h.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "bench/transport/bench.h"

namespace velto::bench {
namespace {

// The machine is shared and noisy: each suite runs this often, ours and the reference taking
// turns, and each side keeps its best.
constexpr int kPasses = 3;

// Our QUIC client's CPU time per GiB, as a share of the quic-go client's.
constexpr double kMaxQuicCpuRatio = 0.5;

// Where scripts/bench.sh asks for the figures the end-to-end benchmark compares with.
constexpr const char* kFiguresVariable = "VELTO_BENCH_FIGURES";

bool IsLatency(const Figure& f) { return f.name.ends_with("-us"); }

double Better(const Figure& f, double a, double b) {
  return IsLatency(f) ? std::min(a, b) : std::max(a, b);
}

void KeepBest(std::vector<Figure>& best, const std::vector<Figure>& pass) {
  if (best.empty()) {
    best = pass;
    return;
  }
  for (std::size_t i = 0; i < best.size() && i < pass.size(); ++i) {
    best[i].ours = Better(best[i], best[i].ours, pass[i].ours);
    best[i].reference = Better(best[i], best[i].reference, pass[i].reference);
    best[i].in_process = Better(best[i], best[i].in_process, pass[i].in_process);
    best[i].ours_cpu = std::min(best[i].ours_cpu, pass[i].ours_cpu);
    best[i].reference_cpu = std::min(best[i].reference_cpu, pass[i].reference_cpu);
  }
}

void PrintFigures(const std::vector<Figure>& figures) {
  fmt::print("  {:<14} {:>12} {:>12} {:>7} {:>15}\n", "figure", "ours", "Go", "ratio",
             "Go in-process");
  for (const Figure& f : figures) {
    // Throughput: more is better. Round trip: less is better. The ratio is above 1 where ours wins.
    const bool latency = IsLatency(f);
    const char* unit = latency ? "µs" : "MB/s";
    const double ratio = latency ? f.reference / f.ours : f.ours / f.reference;
    fmt::print("  {:<14} {:>7.1f} {:<4} {:>7.1f} {:<4} {:>7.2f} {:>10.1f} {:<4}\n", f.name, f.ours,
               unit, f.reference, unit, ratio, f.in_process, unit);
  }
  fmt::print(
      "  CPU seconds per GiB moved, each client's own process (ratio: ours / Go, below 1 where "
      "ours is cheaper)\n");
  for (const Figure& f : figures) {
    if (IsLatency(f)) continue;
    fmt::print("  {:<14} {:>7.2f} {:<4} {:>7.2f} {:<4} {:>7.2f}\n", f.name, f.ours_cpu, "s",
               f.reference_cpu, "s", f.ours_cpu / f.reference_cpu);
  }
}

const Figure* Find(const std::vector<Figure>& figures, std::string_view name) {
  for (const Figure& f : figures) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The QUIC figures the goals name; nothing when the QUIC suite failed.
void PrintGoals(const std::vector<Figure>& quic) {
  fmt::print("\ngoals\n");
  for (const char* name : {"upload-1", "download-1"}) {
    const Figure* f = Find(quic, name);
    if (f == nullptr) {
      fmt::print(
          "  QUIC {:<10} client CPU per GiB ≤ {}× quic-go client's: not measured (the suite "
          "failed)\n",
          name, kMaxQuicCpuRatio);
      continue;
    }
    const double ratio = f->ours_cpu / f->reference_cpu;
    fmt::print(
        "  QUIC {:<10} client CPU per GiB ≤ {}× quic-go client's ({:.2f} s vs {:.2f} s) {:>6.2f}  "
        "{}\n",
        name, kMaxQuicCpuRatio, f->ours_cpu, f->reference_cpu, ratio,
        ratio <= kMaxQuicCpuRatio ? "met" : "MISSED");
  }
  if (const Figure* down = Find(quic, "download-1")) {
    fmt::print(
        "  QUIC download, 1 stream, ours: {:.1f} MB/s (what the end-to-end QUIC download is held "
        "to)\n",
        down->ours);
  }
}

// Hands on our QUIC download rate and the quic-go client's CPU per GiB to the end-to-end
// benchmark, which holds the agent to them, when scripts/bench.sh asks for them.
void SaveFigures(const std::vector<Figure>& quic) {
  const char* path = std::getenv(kFiguresVariable);
  const Figure* down = Find(quic, "download-1");
  const Figure* up = Find(quic, "upload-1");
  if (path == nullptr || *path == '\0' || down == nullptr || up == nullptr) return;
  std::ofstream out(path);
  out << fmt::format(
      "quic-download-1 {:.1f}\nquic-go-cpu-download-1 {:.3f}\nquic-go-cpu-upload-1 {:.3f}\n",
      down->ours, down->reference_cpu, up->reference_cpu);
  if (!out) fmt::print(stderr, "transport_bench: cannot write {} (${})\n", path, kFiguresVariable);
}

}  // namespace
}  // namespace velto::bench

int main() {
  using namespace velto::bench;
  const Workload workload;
  fmt::print(
      "transport benchmark, loopback: {} MiB per throughput run, {} streams in the multi-stream "
      "runs, "
      "{} round trips of 64 bytes; best of {} passes\n",
      workload.bytes >> 20, workload.streams, workload.rounds, kPasses);
  fmt::print(
      "Go in-process: the Go stack talking to itself in one process, its ceiling on this "
      "machine\n");
  auto& suites = Suites();
  std::sort(suites.begin(), suites.end(),
            [](const auto& a, const auto& b) { return a.title < b.title; });
  int status = 0;
  std::vector<Figure> quic;
  for (const auto& suite : suites) {
    fmt::print("\n{}\n", suite.title);
    std::vector<Figure> best;
    for (int pass = 0; pass < kPasses; ++pass) {
      auto figures = suite.run(workload);
      if (!figures) {
        fmt::print("  failed: {}\n", figures.error().text());
        status = 1;
        best.clear();
        break;
      }
      KeepBest(best, *figures);
    }
    if (!best.empty()) PrintFigures(best);
    if (suite.key == "quic") quic = best;
  }
  PrintGoals(quic);
  SaveFigures(quic);
  return status;
}
