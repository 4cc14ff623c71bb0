#include "bench/e2e/soak.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/e2e/agents.h"
#include "bench/e2e/goals.h"
#include "bench/e2e/hung_service.h"
#include "bench/e2e/load.h"
#include "bench/e2e/local_service.h"
#include "bench/e2e/proc.h"
#include "support/devrelay.h"

namespace velto::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::DevRelay;

// The warm-up is a fifth of the run, and no less than this.
constexpr auto kMinWarmUp = 30s;
// Between pausing the load and reading the agent's figures: time to let go of what the requests
// held (a request given up on frees its slot within a second).
constexpr auto kSettle = 2s;
constexpr auto kReconnectEvery = 75s;
// The agent waits 5 s before it dials again; far more than that means it did not come back.
constexpr auto kReturnLimit = 60s;
constexpr int kSmallClients = 2;
constexpr auto kSmallGap = 20ms;
constexpr std::uint64_t kBulkBytes = std::uint64_t{32} << 20;
constexpr auto kBulkGap = 1s;
constexpr int kHungClients = 2;
constexpr auto kHungPatience = 2s;
constexpr auto kHungGap = 500ms;
constexpr std::size_t kFailuresShown = 3;  // of each kind
constexpr double kMaxGrowth = 1.1;

// Lets the load's workers run, holds them between requests while the figures are read, and ends
// them.
class Gate {
 public:
  // Waits until requests may be sent and counts the caller in; false once the load is to end.
  bool Enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || !paused_; });
    if (ended_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    const std::lock_guard lock(mutex_);
    --inside_;
    changed_.notify_all();
  }
  // Keeps workers out and waits until every request under way has ended.
  void Pause() {
    std::unique_lock lock(mutex_);
    paused_ = true;
    changed_.wait(lock, [&] { return inside_ == 0; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }
  void End() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // The pause between one worker's requests; false once the load is to end.
  bool Rest(Clock::duration gap) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, gap, [&] { return ended_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool ended_ = false;
  int inside_ = 0;
};

// The times the agent was away because the relay dropped it: from the drop until it registered
// again.
class Absences {
 public:
  void Begin() {
    const std::lock_guard lock(mutex_);
    spans_.push_back({Clock::now(), std::nullopt});
  }
  void End() {
    const std::lock_guard lock(mutex_);
    spans_.back().second = Clock::now();
  }
  // Whether a request that began at start and ends now overlapped one.
  bool Overlaps(Clock::time_point start) const {
    const std::lock_guard lock(mutex_);
    return std::ranges::any_of(
        spans_, [&](const auto& span) { return !span.second || *span.second > start; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::optional<Clock::time_point>>> spans_;
};

// What became of the requests of one kind.
struct Tally {
  std::string kind;
  bool should_work = true;  // false for the hung service, whose requests are meant to time out
  int as_expected = 0;
  int failed = 0;          // not as expected, while the agent was connected
  int during_absence = 0;  // not as expected, overlapping a time the relay had dropped the agent
  std::vector<std::string> first_failures;
};

class Tallies {
 public:
  Tallies(Clock::time_point start, const Absences& absences) : start_(start), absences_(absences) {}

  Tally& Add(std::string kind, bool should_work) {
    Tally& tally = tallies_.emplace_back();
    tally.kind = std::move(kind);
    tally.should_work = should_work;
    return tally;
  }
  // failure is "" for a request that went as expected.
  void Record(Tally& tally, Clock::time_point began, const std::string& failure) {
    const bool absent = !failure.empty() && absences_.Overlaps(began);
    const std::lock_guard lock(mutex_);
    if (failure.empty()) {
      ++tally.as_expected;
    } else if (absent) {
      ++tally.during_absence;
    } else {
      ++tally.failed;
      if (tally.first_failures.size() < kFailuresShown) {
        tally.first_failures.push_back(fmt::format(
            "at {:.1f} s: {}", std::chrono::duration<double>(began - start_).count(), failure));
      }
    }
  }
  const std::deque<Tally>& all() const { return tallies_; }

 private:
  Clock::time_point start_;
  const Absences& absences_;
  std::mutex mutex_;
  std::deque<Tally> tallies_;  // keeps its elements in place as it grows: the load holds references
};

std::string SmallFailure(const Answer& answer) {
  if (!answer.error.empty()) return answer.error;
  if (answer.status != 200) return fmt::format("status {}", answer.status);
  if (answer.bytes != kSmallBody) return fmt::format("{} of {} bytes", answer.bytes, kSmallBody);
  return "";
}

// A request to the hung service goes as expected when its client gives up on it.
std::string HungFailure(const Answer& answer) {
  if (answer.timed_out) return "";
  return answer.error.empty() ? fmt::format("answered with status {}", answer.status)
                              : answer.error;
}

// The workers that send the load, each one request after the other with a rest between.
class Load {
 public:
  Load(Tallies& tallies, const std::string& base, const std::string& hung_url) : tallies_(tallies) {
    Tally& small = tallies.Add("small GET (300 bytes)", true);
    Tally& download = tallies.Add("download 32 MiB", true);
    Tally& upload = tallies.Add("upload 32 MiB, one request", true);
    Tally& hung = tallies.Add(
        fmt::format("hung service (given up after {} s)", kHungPatience.count()), false);
    for (int i = 0; i < kSmallClients; ++i) {
      Start(small, kSmallGap, [client = std::make_shared<Client>(base + "/small", 10s)] {
        return SmallFailure(client->Get());
      });
    }
    Start(download, kBulkGap, [base] { return Download(base, kBulkBytes).failure; });
    Start(upload, kBulkGap, [base] { return Upload(base, kBulkBytes).failure; });
    for (int i = 0; i < kHungClients; ++i) {
      Start(hung, kHungGap, [client = std::make_shared<Client>(hung_url, kHungPatience)] {
        return HungFailure(client->Get());
      });
    }
  }
  ~Load() { gate_.End(); }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  Gate& gate() { return gate_; }

 private:
  void Start(Tally& tally, Clock::duration gap, std::function<std::string()> request) {
    workers_.emplace_back([this, &tally, gap, request = std::move(request)] {
      while (gate_.Enter()) {
        const auto began = Clock::now();
        const std::string failure = request();
        gate_.Leave();
        tallies_.Record(tally, began, failure);
        if (!gate_.Rest(gap)) return;
      }
    });
  }

  Tallies& tallies_;
  Gate gate_;
  std::vector<std::jthread> workers_;  // declared last: joined before the gate goes
};

struct Sample {
  ProcessUsage usage;
  int hung_held = 0;  // connections to the hung service the agent has not closed
};

// The agent's figures with the load paused: every request under way has ended, and the agent had
// time to let go of what they held. The load stays paused.
Sample Quiet(Load& load, int pid, const HungService& hung) {
  load.gate().Pause();
  std::this_thread::sleep_for(kSettle);
  return {ReadUsage(pid), hung.held()};
}

std::string ConnectionId(const DevRelay& relay, const std::string& device) {
  const auto connections = relay.AgentConnections(10, "&deviceId=" + device);
  return connections.empty() ? "" : connections.at(0).at("id").get<std::string>();
}

// Has the relay drop the agent's connection; returns how long until the agent registered again,
// or nothing when it did not within the limit (from then on its requests count again).
std::optional<double> DropAndWaitForReturn(const DevRelay& relay, const std::string& device,
                                           Absences& absences) {
  const std::string old = ConnectionId(relay, device);
  const auto dropped = Clock::now();
  absences.Begin();
  relay.Post("/admin/kick", {{"deviceId", device}});
  std::optional<double> back;
  while (!back && Clock::now() - dropped < kReturnLimit) {
    if (const std::string now = ConnectionId(relay, device); !now.empty() && now != old) {
      back = std::chrono::duration<double>(Clock::now() - dropped).count();
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  absences.End();
  return back;
}

// The last non-empty lines of text, each on a line of its own and indented.
std::string IndentedTail(const std::string& text, std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string tail;
  for (std::size_t i = lines.size() - std::min(count, lines.size()); i < lines.size(); ++i)
    tail += "\n    " + lines[i];
  return tail;
}

void Progress(const std::string& step) { fmt::print(stderr, "  soak: {}\n", step); }

void PrintSamples(const Sample& warm, const Sample& end) {
  fmt::print("\n{:<58}{:>14}{:>10}\n", "the agent", "after warm-up", "at end");
  const auto row = [](const std::string& label, double a, double b, int decimals) {
    fmt::print("  {:<56}{:>14.{}f}{:>10.{}f}\n", label, a, decimals, b, decimals);
  };
  row("memory, VmRSS, MB", warm.usage.rss_mb, end.usage.rss_mb, 1);
  row("memory, peak so far (VmHWM), MB", warm.usage.peak_mb, end.usage.peak_mb, 1);
  row("threads", warm.usage.threads, end.usage.threads, 0);
  row("open files (all descriptors)", warm.usage.open_files, end.usage.open_files, 0);
  row("connections to the hung service it still holds", warm.hung_held, end.hung_held, 0);
}

void PrintTallies(const std::deque<Tally>& tallies) {
  fmt::print("\n{:<46}{:>12}{:>12}{:>18}\n", "requests", "as expected", "failed", "while dropped");
  for (const Tally& t : tallies) {
    fmt::print("  {:<44}{:>12}{:>12}{:>18}\n", t.kind, t.as_expected, t.failed, t.during_absence);
  }
  for (const Tally& t : tallies) {
    if (t.first_failures.empty()) continue;
    fmt::print("  {} {}:\n",
               t.should_work ? "failed although it should have worked," : "not timed out,", t.kind);
    for (const auto& failure : t.first_failures) fmt::print("    {}\n", failure);
  }
}

bool PrintGoals(const Sample& warm, const Sample& end, const std::deque<Tally>& tallies,
                int not_back) {
  Goals goals;
  fmt::print("\ngoals\n");
  const auto ratio = [&](const std::string& text, double a, double b) {
    goals.Met("soak", fmt::format("{} at end ≤ {}× after warm-up (ratio)", text, kMaxGrowth), b / a,
              b <= kMaxGrowth * a);
  };
  ratio("VmRSS", warm.usage.rss_mb, end.usage.rss_mb);
  ratio("VmHWM", warm.usage.peak_mb, end.usage.peak_mb);
  const auto growth = [&](const std::string& text, int a, int b) {
    goals.Met("soak", fmt::format("{}: no growth (at end − after warm-up)", text), b - a, b <= a);
  };
  growth("threads", warm.usage.threads, end.usage.threads);
  growth("open files", warm.usage.open_files, end.usage.open_files);
  int failed = 0;
  for (const Tally& t : tallies) failed += t.should_work ? t.failed : 0;
  goals.Met("soak", "failed requests that should have worked: none", failed, failed == 0);
  goals.Met(
      "soak",
      fmt::format("drops the agent did not come back from in {} s: none", kReturnLimit.count()),
      not_back, not_back == 0);
  return goals.all_met();
}

}  // namespace

int RunSoak(std::chrono::seconds length) {
  if (DevRelay::Binary().empty()) {
    fmt::print(stderr,
               "e2e_bench: set VELTO_DEVRELAY to the dev relay's binary (scripts/bench.sh does)\n");
    return 2;
  }
  DevRelay relay;
  const LocalService service;
  const HungService hung(service.port());
  const RunningAgent agent(relay, service, "quic", false);
  const std::string device = agent.device_id();
  const std::string gateway = fmt::format("http://{}/d/{}/", relay.address("gateway"), device);
  const auto warm_up = std::max<Clock::duration>(kMinWarmUp, length / 5);
  const auto steady = length - warm_up;
  const int drops = std::max(1, static_cast<int>(steady / kReconnectEvery));
  fmt::print(
      "velto agent soak, loopback, QUIC: {:.1f} min of mixed traffic through the relay's gateway "
      "after a warm-up of\n"
      "{:.0f} s: {} clients of small GETs {} ms apart, 32 MiB downloads and uploads back to back "
      "({} s apart), {}\n"
      "clients of a local service that accepts and never answers ({}, {} s patience), {} drop(s) "
      "by the relay\n",
      std::chrono::duration<double>(length).count() / 60,
      std::chrono::duration<double>(warm_up).count(), kSmallClients, kSmallGap.count(),
      kBulkGap.count(), kHungClients, hung.name(), kHungPatience.count(), drops);

  const auto start = Clock::now();
  Absences absences;
  Tallies tallies(start, absences);
  std::optional<Load> load(std::in_place, tallies, gateway + service.name(),
                           gateway + hung.name() + "/hang");
  Progress(fmt::format("warm-up, {:.0f} s", std::chrono::duration<double>(warm_up).count()));
  std::this_thread::sleep_until(start + warm_up);
  const Sample warm = Quiet(*load, agent.pid(), hung);
  load->gate().Open();
  std::vector<std::string> returns;
  int not_back = 0;
  for (int i = 0; i < drops; ++i) {
    std::this_thread::sleep_until(start + warm_up + steady * (2 * i + 1) / (2 * drops));
    Progress(fmt::format("the relay drops the agent ({} of {})", i + 1, drops));
    const auto back = DropAndWaitForReturn(relay, device, absences);
    returns.push_back(back ? fmt::format("{:.1f} s", *back) : "never");
    not_back += back ? 0 : 1;
  }
  std::this_thread::sleep_until(start + length);
  Progress("end");
  const Sample end = Quiet(*load, agent.pid(), hung);
  load.reset();

  PrintSamples(warm, end);
  PrintTallies(tallies.all());
  fmt::print("\n  the relay dropped the agent {} time(s); it was registered again after {}\n",
             drops, fmt::join(returns, ", "));
  fmt::print("  the hung service accepted {} connections\n", hung.accepted());
  if (not_back > 0)
    fmt::print("  the agent's last log lines:{}\n", IndentedTail(agent.Output(), 8));
  const bool met = PrintGoals(warm, end, tallies.all(), not_back);
  fmt::print("\n{}\n", met ? "all goals met" : "some goals missed");
  return 0;
}

}  // namespace velto::bench
