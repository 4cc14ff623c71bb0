/*
 * Times bulk uploads, downloads and small echo round trips over streams a caller-supplied opener
 * provides, and sets the results beside those of a Go peer program. Measure runs first and creates
 * the named figures. MeasureReference and MeasureInProcess then run the Go program, parse its
 * printed lines and fill further columns of those same figures, matched by name. The suite
 * registry is the state shared across the program: suites are added through RegisterSuite and read
 * back through Suites.
 */
#include "bench/transport/bench.h"

#include <sys/resource.h>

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

constexpr std::size_t kBlock = 64 * 1024;

// What the upload sends, over and over: made once, so that sending costs a copy and no generator.
std::string_view BulkBlock() {
  // The static keeps the block alive for the whole run, so the returned view never dangles, and
  // its initialization is thread-safe when several uploads ask for it at once.
  static const std::string block = peers::PatternBytes(0, kBlock);
  return block;
}

// "discard": sends n bytes and ends; the peer answers how many it read.
Status Upload(base::Stream& stream, std::size_t n) {
  if (auto sent = stream.Write("discard\n"); !sent) return sent;
  for (std::size_t left = n; left > 0;) {
    // The last chunk may be short: 100 KiB goes out as 64 KiB and then 36 KiB.
    const std::string_view chunk = BulkBlock().substr(0, std::min(left, kBlock));
    if (auto sent = stream.Write(chunk); !sent) return sent;
    left -= chunk.size();
  }
  // Closing tells the peer that the data has ended, which it needs before it can answer with its
  // count. The answer is read afterwards, so Close must leave the reading side usable.
  if (auto closed = stream.Close(); !closed) return closed;
  auto answer = peers::ReadLine(stream);
  if (!answer) return std::unexpected(answer.error());
  if (*answer != std::to_string(n)) return base::Failf("the peer read {} of {} bytes", *answer, n);
  return base::Ok();
}

// "emit": the peer sends n bytes and ends; they are counted, not looked at.
Status Download(base::Stream& stream, std::size_t n) {
  if (auto sent = stream.Write(fmt::format("emit {}\n", n)); !sent) return sent;
  std::vector<char> buffer(kBlock);
  std::size_t total = 0;
  while (true) {
    auto got = stream.Read(buffer);
    // End of stream is the expected way out of the loop; whether it came too early shows only in
    // the comparison of total with n below.
    if (!got && got.error().Is(base::ErrorKind::EndOfStream)) break;
    if (!got) return std::unexpected(got.error());
    total += *got;
  }
  (void)stream.Close();
  if (total != n) return base::Failf("{} of {} bytes arrived", total, n);
  return base::Ok();
}

Status Transfer(const StreamOpener& open, Direction direction, std::size_t n) {
  auto stream = open();
  if (!stream) return std::unexpected(stream.error());
  return direction == Direction::Upload ? Upload(**stream, n) : Download(**stream, n);
}

// User and system time of this whole process: the client under test and nothing else.
double CpuSeconds() {
  ::rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const ::timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Rate {
  double mbps = 0;
  double cpu_per_gib = 0;
};

Result<Rate> Throughput(const StreamOpener& open, int streams, std::size_t bytes,
                        Direction direction) {
  // Integer division drops a remainder, so the rates below are computed from each times streams,
  // not from bytes. streams must not be zero. With 64 MiB and 16 streams, each moves 4 MiB.
  const std::size_t each = bytes / static_cast<std::size_t>(streams);
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < streams; ++i) {
    // Every transfer gets its own thread and opens its own stream, so open must bear concurrent
    // calls and opening counts towards the time. It is passed by reference, which holds because
    // all runs are waited for before this function returns.
    runs.push_back(std::async(std::launch::async, Transfer, std::cref(open), direction, each));
  }
  Status failed;
  for (auto& run : runs) {
    // Keeps the first error but still collects the remaining runs.
    if (auto done = run.get(); !done && failed) failed = done;
  }
  if (!failed) return std::unexpected(failed.error());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double moved = static_cast<double>(each) * streams;
  // MB here is 10^6 bytes while GiB is 2^30. Moving 64 MiB in 0.5 s gives about 134.2 MB/s, and
  // 0.05 CPU seconds spent on it give 0.8 per GiB.
  return Rate{moved / seconds / 1e6, (CpuSeconds() - cpu) / (moved / (1 << 30))};
}

Result<double> MedianRoundTripMicros(const StreamOpener& open, int rounds) {
  auto stream = open();
  if (!stream) return std::unexpected(stream.error());
  if (auto sent = (*stream)->Write("echo\n"); !sent) return std::unexpected(sent.error());
  const std::string message(64, 'm');
  // The size of this buffer tells ReadFull how much makes up one whole echo.
  std::string back(message.size(), '\0');
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (auto sent = (*stream)->Write(message); !sent) return std::unexpected(sent.error());
    if (auto got = base::ReadFull(**stream, back); !got) return std::unexpected(got.error());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Puts only the middle element in its sorted place, which is cheaper than a full sort. For 2000
  // rounds that is index 1000, the upper of the two middle values. rounds must be at least 1.
  std::nth_element(micros.begin(), micros.begin() + rounds / 2, micros.end());
  return micros[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

Result<std::vector<Figure>> Measure(const StreamOpener& open, const Workload& w) {
  std::vector<Figure> figures;
  for (int streams : {1, w.streams}) {
    for (Direction direction : {Direction::Upload, Direction::Download}) {
      // These names are the keys looked up in the Go program's output, so both sides must spell
      // them alike.
      const std::string name =
          fmt::format("{}-{}", direction == Direction::Upload ? "upload" : "download", streams);
      auto rate = Throughput(open, streams, w.bytes, direction);
      if (!rate) return base::Wrap(name + ": ", rate.error());
      figures.push_back({.name = name, .ours = rate->mbps, .ours_cpu = rate->cpu_per_gib});
    }
  }
  auto rtt = MedianRoundTripMicros(open, w.rounds);
  if (!rtt) return base::Wrap("rtt: ", rtt.error());
  figures.push_back({.name = "rtt-us", .ours = *rtt});
  return figures;
}

namespace {

// The "result <name> <value>" and "cpu <name> <value>" lines of a transportpeer bench run.
struct Reported {
  std::map<std::string, double> results;
  std::map<std::string, double> cpu;
};

Result<Reported> RunGoBench(std::vector<std::string> args, const Workload& w,
                            const std::string& who) {
  for (auto flag : {std::pair{"-bytes", std::to_string(w.bytes)},
                    {"-streams", std::to_string(w.streams)},
                    {"-rounds", std::to_string(w.rounds)}}) {
    args.push_back(flag.first);
    args.push_back(flag.second);
  }
  std::string output;
  // Chunks need not end at line breaks, so the output is gathered whole and parsed after the
  // program has succeeded.
  auto status = platform::RunProgram(VELTO_TRANSPORT_PEER, args,
                                     [&](std::string_view chunk) { output += chunk; });
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return base::Fail(who + " failed: " + status->Text());
  Reported reported;
  std::istringstream lines(output);
  // Reads word by word: "result upload-1 512.3" stores 512.3 under upload-1, and unknown words are
  // skipped. A value that is not a number puts the stream in a failed state and ends the loop.
  for (std::string word, name; lines >> word;) {
    double value = 0;
    if (word == "result" && lines >> name >> value) reported.results[name] = value;
    if (word == "cpu" && lines >> name >> value) reported.cpu[name] = value;
  }
  return reported;
}

}  // namespace

Status MeasureReference(const std::vector<std::string>& reference_args, const Workload& w,
                        std::vector<Figure>& figures) {
  std::vector<std::string> args{"bench"};
  args.insert(args.end(), reference_args.begin(), reference_args.end());
  auto reported = RunGoBench(std::move(args), w, "the Go reference client");
  if (!reported) return std::unexpected(reported.error());
  for (Figure& figure : figures) {
    // A missing result is an error, while a missing CPU value leaves the figure's field as it was.
    // On an error, figures earlier in the list have already been filled in.
    const auto found = reported->results.find(figure.name);
    if (found == reported->results.end())
      return base::Fail("the Go reference client reported no " + figure.name);
    figure.reference = found->second;
    if (const auto cpu = reported->cpu.find(figure.name); cpu != reported->cpu.end())
      figure.reference_cpu = cpu->second;
  }
  return base::Ok();
}

Status MeasureInProcess(const std::string& transport, const Workload& w,
                        std::vector<Figure>& figures) {
  auto reported = RunGoBench({"selfbench", "-transport", transport}, w, "the Go in-process run");
  if (!reported) return std::unexpected(reported.error());
  for (Figure& figure : figures) {
    const auto found = reported->results.find(figure.name);
    if (found == reported->results.end())
      return base::Fail("the Go in-process run reported no " + figure.name);
    figure.in_process = found->second;
  }
  return base::Ok();
}

// A function-local static is built on first use, so suites can register during static
// initialization, whatever order the source files are initialized in.
std::vector<RegisteredSuite>& Suites() {
  static std::vector<RegisteredSuite> suites;
  return suites;
}

bool RegisterSuite(std::string key, std::string title, Suite suite) {
  Suites().push_back({std::move(key), std::move(title), std::move(suite)});
  // The constant result exists so that a namespace-scope variable can be initialized with the
  // call, which makes registration run before main.
  return true;
}

}  // namespace velto::bench
