#pragma once
// The transport benchmark's frame: every transport measures the same workloads through its own
// streams and through the Go reference implementation's, and the program prints both with ratios.
// A transport takes part by registering a suite from a file of its own in this folder:
//
//   const bool registered = bench::RegisterSuite("QUIC", [](const bench::Workload& w) { ... });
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
};

// Opens a stream on which the peer serves the transport peer's stream commands.
using StreamOpener = std::function<base::Result<std::unique_ptr<base::Stream>>()>;

// Runs the workloads through open: uploads ("sink") and downloads ("source") on one stream and on
// w.streams streams at once (MB/s, checked byte for byte), and the median round trip of a 64-byte
// message on an echo stream (µs).
base::Result<std::vector<Figure>> Measure(const StreamOpener& open, const Workload& w);

// Runs "transportpeer bench" with reference_args and the workload, and fills in the reference
// value of every figure it reports.
base::Status MeasureReference(const std::vector<std::string>& reference_args, const Workload& w,
                              std::vector<Figure>& figures);

using Suite = std::function<base::Result<std::vector<Figure>>(const Workload& w)>;
bool RegisterSuite(std::string name, Suite suite);

}  // namespace velto::bench
