#pragma once
// The transport benchmark's frame: every transport measures the same workloads through its own
// streams and through the Go reference implementation's, and the program prints both with ratios.
// A transport takes part by registering a suite from a file of its own in this folder:
//
//   const bool registered = bench::RegisterSuite("quic", "QUIC: ...", [](const bench::Workload& w)
//   { ... });
//
// Both clients upload to the peer's "discard" and download from its "emit": a sink that only
// counts and a source that only copies one block, so that neither end's work on the bytes caps
// the figures. The clients count what arrived; integrity is the transport tests' concern.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stream.h"

namespace velto::bench {

struct Workload {
  std::size_t bytes = 64 << 20;  // per throughput run, split over its streams
  int streams = 16;              // of the multi-stream runs
  int rounds = 2000;             // 64-byte round trips of the latency run
};

struct Figure {
  std::string name;  // as the Go reference client reports it: "upload-1", "download-16", "rtt-us"
  double ours = 0;
  double reference = 0;
  double in_process = 0;  // the Go stack against itself in one process: its ceiling on this machine
  // Throughput runs: CPU seconds the client's process used per GiB moved (0 for the round trip).
  double ours_cpu = 0;
  double reference_cpu = 0;
};

// Opens a stream on which the peer serves the transport peer's stream commands.
using StreamOpener = std::function<base::Result<std::unique_ptr<base::Stream>>()>;

// Runs the workloads through open: uploads ("discard") and downloads ("emit") on one stream and on
// w.streams streams at once (MB/s, and this process's CPU time per GiB), and the median round trip
// of a 64-byte message on an echo stream (µs).
base::Result<std::vector<Figure>> Measure(const StreamOpener& open, const Workload& w);

// Runs "transportpeer bench" with reference_args and the workload, and fills in the reference
// value and CPU time of every figure it reports.
base::Status MeasureReference(const std::vector<std::string>& reference_args, const Workload& w,
                              std::vector<Figure>& figures);

// Runs "transportpeer selfbench -transport <transport>" ("wss", "quic") with the workload and
// fills in the in-process value of every figure.
base::Status MeasureInProcess(const std::string& transport, const Workload& w,
                              std::vector<Figure>& figures);

using Suite = std::function<base::Result<std::vector<Figure>>(const Workload& w)>;
// key names the suite in what the program hands on to the end-to-end benchmark ("quic", "wss").
bool RegisterSuite(std::string key, std::string title, Suite suite);

struct RegisteredSuite {
  std::string key;
  std::string title;
  Suite run;
};
std::vector<RegisteredSuite>& Suites();

}  // namespace velto::bench
