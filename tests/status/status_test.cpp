/*
 * Checks the process-wide status record through its setters and Get, without any file involved.
 * The tests cover what each setter changes and what it leaves alone, when Since moves, that
 * service lists are not shared with callers, and that a reader racing a writer gets whole values.
 * The fixture resets the record before each test, and within a test the calls build on one
 * another, so their order matters.
 */
#include "status/status.h"

#include "status/status_internal.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velto::status {
namespace {

using Clock = std::chrono::system_clock;

// Everything but Since, in one line, so a mismatch shows the whole record.
std::string Fields(const Snapshot& s) {
  std::string services;
  // The comma goes before every name but the first: ollama and jupyter give "ollama,jupyter", and
  // an empty list gives nothing.
  for (const auto& name : s.Services) services += (services.empty() ? "" : ",") + name;
  return "state=" + s.State + " device=" + s.DeviceID + " relay=" + s.Relay +
         " transport=" + s.Transport + " services=" + services + " error=" + s.LastError;
}

// Waits until the clock has moved past t, so a time taken afterwards is certainly later.
void PassTime(Clock::time_point t) {
  while (Clock::now() <= t) std::this_thread::yield();
}

// The record is process-wide: each test starts from the record the process started with.
class Status : public ::testing::Test {
 protected:
  void SetUp() override { internal::Reset(); }
};

TEST_F(Status, StartsAsStartingSinceTheProcessStarted) {
  SetConnected("dev-0");  // and a reset forgets what came since
  const auto test_start = Clock::now();
  internal::Reset();
  const Snapshot s = Get();
  EXPECT_EQ(Fields(s), "state=starting device= relay= transport= services= error=");
  EXPECT_NE(s.Since, Clock::time_point{});
  EXPECT_LE(s.Since, test_start);  // taken when the process started, not when first read
}

TEST_F(Status, SettersFollowTheConnectionLifecycle) {
  // The steps are cumulative: each expected line is the previous one with a single setter applied,
  // so inserting or moving a step changes the lines after it. The lambdas capture nothing, which
  // lets them convert to plain function pointers.
  const struct {
    void (*set)();
    std::string want;
  } steps[] = {
      {[] { SetConnecting("relay.example:7443"); },
       "state=connecting device= relay=relay.example:7443 transport= services= error="},
      {[] { SetTransport("quic"); },
       "state=connecting device= relay=relay.example:7443 transport=quic services= error="},
      {[] { SetConnected("dev-1"); },
       "state=connected device=dev-1 relay=relay.example:7443 transport=quic services= error="},
      {[] {
         SetServices({"ollama", "jupyter"});
       },
       "state=connected device=dev-1 relay=relay.example:7443 transport=quic "
       "services=ollama,jupyter error="},
      {[] { SetDisconnected("connection closed"); },
       "state=disconnected device=dev-1 relay=relay.example:7443 transport= "
       "services=ollama,jupyter "
       "error=connection closed"},
      {[] { SetConnecting("other.example:7443"); },
       "state=connecting device=dev-1 relay=other.example:7443 transport= services=ollama,jupyter "
       "error=connection closed"},
      {[] { SetTransport("wss"); },
       "state=connecting device=dev-1 relay=other.example:7443 transport=wss "
       "services=ollama,jupyter "
       "error=connection closed"},
      {[] { SetConnected("dev-2"); },
       "state=connected device=dev-2 relay=other.example:7443 transport=wss "
       "services=ollama,jupyter error="},
      {[] { SetServices({}); },
       "state=connected device=dev-2 relay=other.example:7443 transport=wss services= error="},
      {[] { SetStopped(""); },
       "state=stopped device=dev-2 relay=other.example:7443 transport= services= error="},
  };
  for (const auto& step : steps) {
    step.set();
    EXPECT_EQ(Fields(Get()), step.want);
  }
}

TEST_F(Status, SinceMovesOnlyWhenTheStateChanges) {
  SetDisconnected("x");
  SetConnecting("a:1");
  const auto connecting = Get().Since;

  // Without this pause a Since that was wrongly renewed could carry the same clock reading and
  // pass unnoticed. It also guarantees that the later change to connected gets a strictly greater
  // time.
  PassTime(connecting);
  // A new relay address is not a new state: the record was already connecting, so Since must hold.
  SetConnecting("b:2");
  SetTransport("quic");
  SetServices({"ollama"});
  EXPECT_EQ(Get().Since, connecting);

  SetConnected("dev");
  const auto connected = Get().Since;
  EXPECT_GT(connected, connecting);

  PassTime(connected);
  // Repeating the current state must not restart the time either.
  SetConnected("dev");
  EXPECT_EQ(Get().Since, connected);
  SetDisconnected("boom");
  EXPECT_GT(Get().Since, connected);
}

TEST_F(Status, ServiceListsAreCopies) {
  std::vector<std::string> found = {"ollama"};
  SetServices(found);
  // Changes the caller's vector after the set, and below a returned snapshot; if either shared
  // storage with the record, the final Get would show an extra name.
  found.push_back("comfyui");
  Snapshot copy = Get();
  copy.Services.push_back("jupyter");
  EXPECT_EQ(Get().Services, std::vector<std::string>{"ollama"});
}

TEST_F(Status, ReadersNeverSeeHalfWrittenFields) {
  // The two values differ greatly in length, 7 and 202 characters, so a mix of both is neither one
  // nor the other.
  const std::string relays[] = {"short:1", std::string(200, 'r') + ":2"};
  auto whole = [&](const std::string& text) { return text == relays[0] || text == relays[1]; };
  // Set before the writer starts, since the reader would count the initial "starting" state as
  // torn.
  SetConnecting(relays[0]);
  SetServices({});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      SetConnecting(relays[i % 2]);
      // The length cycles through 0 to 4: i = 7 stores two copies of relays[1]. The reader checks
      // each name by itself, because relay and services are set by separate calls and may rightly
      // differ.
      SetServices(std::vector<std::string>(static_cast<std::size_t>(i % 5), relays[i % 2]));
      SetDisconnected(relays[(i + 1) % 2]);
    }
    done = true;
  });
  bool torn = false;
  while (!done && !torn) {
    const Snapshot s = Get();
    torn = !whole(s.Relay) || (s.State != "connecting" && s.State != "disconnected") ||
           !std::all_of(s.Services.begin(), s.Services.end(), whole);
  }
  // Needed even after a torn read: the writer uses this function's locals by reference, and
  // destroying a joinable std::thread terminates the process.
  writer.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace velto::status
