// The heartbeat loop names the end of a connection only when it is the cause: a rejected, failed or
// unanswered exchange, or a relay that demands an upgrade; a connection that ended under it is
// someone else's to explain.
#include <thread>

#include <gtest/gtest.h>

#include "agent/connection.h"
#include "agent/upgrade.h"
#include "base/json.h"
#include "base/sync.h"
#include "relay/frame.h"
#include "yamux_pair.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

// What the relay does with the heartbeat instead of answering it.
enum class Instead { Nothing, ClosesTheConnection, KeepsSilent };

struct Answer {
  const char* name;
  std::optional<base::json::Value> answer;  // nothing: the relay does what instead says
  std::optional<Ending> how;                // nothing: the loop reports no end of its own
  std::string error;
  Instead instead = Instead::Nothing;
};

void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

class HeartbeatEnd : public ::testing::TestWithParam<Answer> {};

TEST_P(HeartbeatEnd, IsReportedOnlyWhenTheHeartbeatCausedIt) {
  const Answer& c = GetParam();
  YamuxPair pair = ConnectYamux();
  auto deadlines = StreamDeadlines::Start();
  ASSERT_TRUE(deadlines);
  base::Signal loop_ended;
  std::thread relay([&] {
    auto stream = pair.relay->AcceptStream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(relay::ReadMsg(**stream));
    if (c.instead == Instead::ClosesTheConnection) {
      pair.relay->Close();
      return;
    }
    if (c.instead == Instead::KeepsSilent) {
      loop_ended.Wait();
      return;
    }
    ASSERT_TRUE(relay::WriteMsg(**stream, *c.answer));
    ASSERT_TRUE((*stream)->Close());
    EXPECT_TRUE(base::ReadAll(**stream, 0));
  });
  const auto end = heartbeatLoop(*pair.agent, "device", "token", 1s, **deadlines);
  loop_ended.Fire();
  relay.join();
  ASSERT_EQ(end.has_value(), c.how.has_value()) << (end ? end->error.text() : "");
  if (end) {
    EXPECT_EQ(end->how, *c.how);
    EXPECT_EQ(end->error.text(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HeartbeatEnd,
    ::testing::Values(
        Answer{"Rejected", base::json::Value{{"ok", false}, {"reconnectHint", "expired"}},
               Ending::Lost, "heartbeat: relay rejected heartbeat — reconnect hint: \"expired\""},
        Answer{"UpgradeDemanded", base::json::Value{{"ok", true}, {"forceUpgrade", true}},
               Ending::ForcedUpgrade, ForcedUpgradeError().text()},
        Answer{"ConnectionEnded", std::nullopt, std::nullopt, "", Instead::ClosesTheConnection},
        // The answer's limit is never above the period: 1 s here.
        Answer{"Unanswered", std::nullopt, Ending::Lost,
               "heartbeat: no answer from the relay within 1s", Instead::KeepsSilent}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::agent
