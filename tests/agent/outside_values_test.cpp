// Texts the relay and the control plane send reach errors and the log quoted, so that none can
// start a log line of its own.
#include <thread>

#include <gtest/gtest.h>

#include "agent/connection.h"
#include "agent/upgrade.h"
#include "base/json.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "relay/frame.h"
#include "support/http_service.h"
#include "support/log_capture.h"
#include "yamux_pair.h"

namespace velto::agent {
namespace {

using test_support::LogCapture;

const std::string kForged = "x\n2026/01/01 00:00:00 heartbeat ok";

TEST(OutsideValues, AReconnectHintIsQuotedInTheError) {
  for (const std::string& hint : {std::string("session expired"), kForged}) {
    SCOPED_TRACE(base::Quote(hint));
    YamuxPair pair = ConnectYamux();
    std::thread relay([&] {
      auto stream = pair.relay->AcceptStream();
      ASSERT_TRUE(stream);
      ASSERT_TRUE(relay::ReadMsg(**stream));
      ASSERT_TRUE(relay::WriteMsg(
          **stream, base::json::Value::object({{"ok", false}, {"reconnectHint", hint}})));
      // Held until the agent has ended its side: a stream dropped sooner is reset, answer and all.
      ASSERT_TRUE((*stream)->Close());
      EXPECT_TRUE(base::ReadAll(**stream, 0));
    });
    auto deadlines = StreamDeadlines::Start();
    ASSERT_TRUE(deadlines);
    const auto sent = sendHeartbeat(*pair.agent, "device", "token", **deadlines);
    relay.join();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(),
              "relay rejected heartbeat — reconnect hint: " + base::Quote(hint));
  }
}

TEST(OutsideValues, VersionsFromTheControlPlaneAreQuoted) {
  const std::string quoted = base::Quote(kForged);
  const struct {
    const char* name;
    base::json::Value answer;
    std::string error;  // the beginning of the start-up error; empty when start-up goes on
    std::string line;   // the beginning of the line logged, if any
  } cases[] = {
      {"a newer version",
       {{"latestVersion", kForged}, {"minVersion", ""}},
       "",
       "[upgrade] version " + quoted + " available (running " + buildinfo::kVersion + ") — run: "},
      {"a minimum above ours",
       {{"latestVersion", ""}, {"minVersion", "999.0.0" + kForged}},
       fmt::format("agent {} is below the minimum required version {} — reinstall: ",
                   buildinfo::kVersion, base::Quote("999.0.0" + kForged)),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HttpService control;
    test_support::ServeJson(control, "/v1/agent/version", 200, base::json::Encode(c.answer));
    control.Start();
    LogCapture log;
    config::Config config;
    config.ControlURL = "http://127.0.0.1:" + std::to_string(control.port());
    const auto allowed = checkVersionAtStartup(config);
    EXPECT_EQ(allowed ? std::string() : allowed.error().text().substr(0, c.error.size()), c.error);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    }
  }
}

}  // namespace
}  // namespace velto::agent
