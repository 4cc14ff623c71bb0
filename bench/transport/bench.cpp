#include "bench/transport/bench.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "platform/process.h"
#include "transport/peers/pattern.h"
#include "transport/peers/stream_commands.h"

namespace velto::bench {
namespace {

using Clock = std::chrono::steady_clock;
using base::Result;
using base::Status;

enum class Direction { Upload, Download };

// One stream's worth: n pattern bytes up to "sink" or down from "source", checked by digest.
Status Transfer(const StreamOpener& open, Direction direction, std::uint64_t seed, std::size_t n) {
  auto stream = open();
  if (!stream) return std::unexpected(stream.error());
  auto digest = direction == Direction::Upload ? peers::Upload(**stream, seed, n) : peers::Download(**stream, seed, n);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != peers::PatternDigest(seed, n)) return base::Failf("stream {} arrived as {}", seed, *digest);
  return base::Ok();
}

Result<double> Throughput(const StreamOpener& open, int streams, std::size_t bytes, Direction direction) {
  const std::size_t each = bytes / static_cast<std::size_t>(streams);
  const auto start = Clock::now();
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < streams; ++i) {
    runs.push_back(std::async(std::launch::async, Transfer, std::cref(open), direction, i, each));
  }
  Status failed;
  for (auto& run : runs) {
    if (auto done = run.get(); !done && failed) failed = done;
  }
  if (!failed) return std::unexpected(failed.error());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(each) * streams / seconds / 1e6;
}

Result<double> MedianRoundTripMicros(const StreamOpener& open, int rounds) {
  auto stream = open();
  if (!stream) return std::unexpected(stream.error());
  if (auto sent = (*stream)->Write("echo\n"); !sent) return std::unexpected(sent.error());
  const std::string message(64, 'm');
  std::string back(message.size(), '\0');
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (auto sent = (*stream)->Write(message); !sent) return std::unexpected(sent.error());
    if (auto got = base::ReadFull(**stream, back); !got) return std::unexpected(got.error());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(micros.begin(), micros.begin() + rounds / 2, micros.end());
  return micros[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

Result<std::vector<Figure>> Measure(const StreamOpener& open, const Workload& w) {
  std::vector<Figure> figures;
  for (int streams : {1, w.streams}) {
    for (Direction direction : {Direction::Upload, Direction::Download}) {
      const std::string name =
          fmt::format("{}-{}", direction == Direction::Upload ? "upload" : "download", streams);
      auto mbps = Throughput(open, streams, w.bytes, direction);
      if (!mbps) return base::Wrap(name + ": ", mbps.error());
      figures.push_back({name, *mbps, 0});
    }
  }
  auto rtt = MedianRoundTripMicros(open, w.rounds);
  if (!rtt) return base::Wrap("rtt: ", rtt.error());
  figures.push_back({"rtt-us", *rtt, 0});
  return figures;
}

Status MeasureReference(const std::vector<std::string>& reference_args, const Workload& w,
                        std::vector<Figure>& figures) {
  std::vector<std::string> args{"bench", "-bytes", std::to_string(w.bytes), "-streams", std::to_string(w.streams),
                                "-rounds", std::to_string(w.rounds)};
  args.insert(args.end(), reference_args.begin(), reference_args.end());
  std::string output;
  auto status = platform::RunProgram(VELTO_TRANSPORT_PEER, args, [&](std::string_view chunk) { output += chunk; });
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return base::Fail("the Go reference client failed: " + status->Text());
  std::map<std::string, double> results;
  std::istringstream lines(output);
  for (std::string word, name; lines >> word;) {
    double value = 0;
    if (word == "result" && lines >> name >> value) results[name] = value;
  }
  for (Figure& figure : figures) {
    const auto found = results.find(figure.name);
    if (found == results.end()) return base::Fail("the Go reference client reported no " + figure.name);
    figure.reference = found->second;
  }
  return base::Ok();
}

std::vector<std::pair<std::string, Suite>>& Suites() {
  static std::vector<std::pair<std::string, Suite>> suites;
  return suites;
}

bool RegisterSuite(std::string name, Suite suite) {
  Suites().emplace_back(std::move(name), std::move(suite));
  return true;
}

}  // namespace velto::bench
