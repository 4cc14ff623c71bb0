// A hostile relay and hostile JSON, end to end: floods of streams that never finish their
// envelope, lengths announced and never sent, streams that go quiet, a yamux peer that takes the
// agent's stream ids, and numbers beyond a double's range or nesting beyond reason in every JSON
// input of the agent and the commands.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e/e2e.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kFakeOllama = {"-fake", "ollama=11434"};

// A flood may cost the agent a thread per stream it works on, never one per stream it is sent.
constexpr int kThreadLimit = 150;
// Far above what the agent's own work in a flood needs, far below a buffer per stream of the size
// its first bytes announce. A sanitizer build keeps freed memory in quarantine (256 MiB by
// default) and pads every allocation, so there the bound only catches growth without end.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kMemoryGrowthLimitKiB = 320 * 1024;
#else
constexpr std::int64_t kMemoryGrowthLimitKiB = 64 * 1024;
#endif
// An announced body reserved up front takes address space before any page is touched.
constexpr std::int64_t kAddressSpaceGrowthLimitKiB = 4 * 1024 * 1024;
// How long the relay keeps opening streams the agent does not take yet (QUIC lets it open only as
// many at once as the agent allows).
constexpr double kFloodOpening = 3;
// How long the agent is watched while a flood is on.
constexpr auto kFloodWatch = 3s;

// Twice the agent's wait for an envelope, only there so that a stream the agent never ends fails
// the test instead of hanging it.
constexpr std::chrono::seconds kSilenceLimit{60};

const std::string kNested = std::string(200'000, '[') + std::string(200'000, ']');

std::vector<std::string> RelayFlags(const std::string& transport) {
  std::vector<std::string> flags = kFakeOllama;
  if (transport == "wss") flags.push_back("-quic-blocked");
  return flags;
}

// The envelope of an upload whose body never comes.
std::string UploadHead(std::int64_t body_length) {
  return Framed(fmt::format(
      R"({{"payload":{{"service":"ollama","method":"POST","path":"/echo","bodyLength":{}}},"type":"http_request"}})",
      body_length));
}

// The length prefix of a relay message announcing n bytes.
std::string LengthOnly(std::uint32_t n) { return Framed(std::string(n, ' ')).substr(0, 4); }

std::string Serve(const DevRelay& relay, const std::string& device) {
  httplib::Client gateway("127.0.0.1", relay.port("gateway"));
  gateway.set_read_timeout(30s);
  const auto result = gateway.Get("/d/" + device + "/ollama/echo?served=1");
  if (!result) return "no answer: " + httplib::to_string(result.error());
  if (result->status != 200) return fmt::format("status {}: {}", result->status, result->body);
  return Value::parse(result->body).at("query").get<std::string>();
}

ProcessStatus Peak(const ProcessStatus& a, const ProcessStatus& b) {
  return {std::max(a.threads, b.threads), std::max(a.rss_kib, b.rss_kib),
          std::max(a.data_kib, b.data_kib)};
}

struct FloodCase {
  const char* name;
  const char* transport;
  int streams;
  std::string data;  // what each stream sends before it goes quiet
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class FloodTest : public AgentTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodTest, AgentStaysWithinBoundsAndServesAfterwards) {
  const FloodCase& c = GetParam();
  StartRelay(RelayFlags(c.transport));
  StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("✓ Online", 30s));
  const Value conn = relay->AgentConnections(0).at(0);
  ASSERT_EQ(conn.at("transport"), c.transport);
  ASSERT_EQ(Serve(*relay, home->device_id()), "served=1");  // the local connection pool is set up
  const ProcessStatus before = ReadProcessStatus(agent->pid());

  const Value flood = relay->Post("/admin/flood", {{"deviceId", home->device_id()},
                                                   {"streams", c.streams},
                                                   {"data", Base64(c.data)},
                                                   {"openS", kFloodOpening}});
  EXPECT_GE(flood.at("opened").get<int>(), 100) << flood.dump();
  ProcessStatus peak = before;
  const auto watched = std::chrono::steady_clock::now() + kFloodWatch;
  while (std::chrono::steady_clock::now() < watched) {
    peak = Peak(peak, ReadProcessStatus(agent->pid()));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(peak.threads, kThreadLimit);
  EXPECT_LT(peak.rss_kib - before.rss_kib, kMemoryGrowthLimitKiB)
      << "VmRSS before: " << before.rss_kib << " KiB";
  EXPECT_LT(peak.data_kib - before.data_kib, kAddressSpaceGrowthLimitKiB)
      << "VmData before: " << before.data_kib << " KiB";
  ASSERT_FALSE(agent->WaitForExit(0ms));

  relay->Post("/admin/flood/stop", {{"id", flood.at("id")}});
  // The agent lets go of the flood's streams as their resets arrive; a request that comes before
  // the last of them is refused, as the limit says, and the next one is served.
  std::string served;
  for (const auto give_up = std::chrono::steady_clock::now() + 10s;
       (served = Serve(*relay, home->device_id())) != "served=1" &&
       std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(served, "served=1");
  EXPECT_EQ(relay->AgentConnections(0).at(0).at("id"), conn.at("id"))
      << "the flood cost the agent its connection";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    ::testing::Values(FloodCase{"WssLengthsOnly", "wss", 1000, LengthOnly(64)},
                      FloodCase{"QuicLengthsOnly", "quic", 1000, LengthOnly(64)},
                      FloodCase{"WssMiBAnnounced", "wss", 100, LengthOnly(1 << 20)},
                      FloodCase{"QuicMiBAnnounced", "quic", 100, LengthOnly(1 << 20)},
                      FloodCase{"WssBodyAnnounced", "wss", 100, UploadHead(64 << 20)},
                      FloodCase{"QuicBodyAnnounced", "quic", 100, UploadHead(64 << 20)}),
    [](const auto& info) { return std::string(info.param.name); });

class SilentStreamTest : public AgentTest, public ::testing::WithParamInterface<const char*> {};

// The agent gives the relay a while to send a stream's envelope, then ends the stream. The wait is
// the agent's own (about half a minute), so the cases run side by side.
TEST_P(SilentStreamTest, AreEndedByTheAgent) {
  const std::string transport = GetParam();
  StartRelay(RelayFlags(transport));
  StartAgent();
  struct Case {
    const char* name;
    std::string data;
  };
  std::vector<Case> cases = {
      {"half a length", LengthOnly(64).substr(0, 2)},
      {"part of an envelope", Framed(R"({"payload":{},"type":"http_request"})").substr(0, 12)},
  };
  // A QUIC stream that carries no byte never reaches the peer.
  if (transport == "wss") cases.push_back({"nothing at all", ""});
  std::vector<std::string> floods;
  for (const auto& c : cases) {
    const Value flood =
        relay->Post("/admin/flood",
                    {{"deviceId", home->device_id()}, {"streams", 1}, {"data", Base64(c.data)}});
    ASSERT_EQ(flood.at("opened"), 1) << flood.dump();
    floods.push_back(flood.at("id"));
  }
  const auto deadline = std::chrono::steady_clock::now() + kSilenceLimit;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    const Value state = relay->Get(
        fmt::format("/admin/flood?wait={}&id={}", std::max(left.count(), 0.0), floods[i]));
    EXPECT_EQ(state.at("ended"), 1)
        << "the stream is still open after " << kSilenceLimit.count() << " s";
  }
  EXPECT_EQ(Serve(*relay, home->device_id()), "served=1");
}

INSTANTIATE_TEST_SUITE_P(Transports, SilentStreamTest, ::testing::Values("quic", "wss"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(AgentTest, DropsAYamuxSessionWhosePeerOpensStreamsWithItsIds) {
  StartRelay({"-quic-blocked"});
  StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("✓ Online", 30s));
  const std::string first = relay->AgentConnections(0).at(0).at("id");
  // A window update with SYN for stream 1001: odd ids belong to the agent, the yamux client.
  const std::string syn = {0, 1, 0, 1, 0, 0, 0x03, static_cast<char>(0xe9), 0, 0, 0, 0};
  relay->Post("/admin/wire", {{"conn", first}, {"data", Base64(syn)}});
  EXPECT_FALSE(WaitForNewConnection({first}).is_null()) << "the agent did not come back";
  EXPECT_TRUE(agent->WaitForOutput("yamux protocol error", 5s));
  EXPECT_EQ(relay->Get("/admin/connections?open=1&role=agent").at("connections").size(), 1u);
}

TEST_F(AgentTest, RefusesStreamsWithJsonItCannotHold) {
  StartRelay(kFakeOllama);
  StartAgent();
  const std::string conn = relay->AgentConnections(0).at(0).at("id");
  struct Case {
    const char* name;
    std::string envelope;
    std::string answer;  // the start of the error the agent answers with; "" for none
  };
  const Case cases[] = {
      {"number in the payload",
       R"({"payload":{"service":"ollama","path":"/echo","bodyLength":1e400},"type":"http_request"})",
       R"({"error":"bad request envelope: )"},
      {"number deep in the payload",
       R"({"payload":{"service":"ollama","path":"/echo","headers":{"X-A":[1e400]}},"type":"http_request"})",
       R"({"error":"bad request envelope: )"},
      {"number as the payload", R"({"payload":-1e400,"type":"http_request"})",
       R"({"error":"bad request envelope: )"},
      {"number as the type", R"({"payload":{},"type":1e400})", ""},
      {"number in a batch command",
       R"({"payload":{"operation":"heartbeat-check","timeoutS":1e400},"type":"batch_command"})",
       R"({"operation":"heartbeat-check","status":"error","message":"invalid payload"})"},
      {"payload nested beyond reason", R"({"payload":)" + kNested + R"(,"type":"http_request"})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [data, eof] = Raw({Framed(c.envelope)});
    EXPECT_TRUE(eof);
    if (c.answer.empty()) {
      EXPECT_EQ(data, "");
    } else {
      EXPECT_TRUE(data.size() > 4 && data.substr(4).starts_with(c.answer)) << data;
    }
    ASSERT_FALSE(agent->WaitForExit(0ms)) << AgentOutput();
  }
  EXPECT_EQ(Serve(*relay, home->device_id()), "served=1");
  EXPECT_EQ(relay->AgentConnections(0).at(0).at("id"), conn);
}

TEST_F(AgentTest, CommandsEndWithAnErrorOnJsonTheyCannotHold) {
  StartRelay();
  Enroll();
  const fs::path config = home->velto_dir() / "config.json";
  const std::string enrolled = test_support::ReadFile(config);
  struct Case {
    const char* name;
    Value answers;       // merged into the relay's answers
    std::string config;  // config.json as written; "" keeps the enrolled one
    std::vector<std::string> args;
    std::string error;  // the start of the error's text
  };
  const std::vector<std::string> login = {"login",
                                          "--token",
                                          "dev-token",
                                          "--url",
                                          relay->control_url(),
                                          "--relay",
                                          relay->address("quic")};
  const Case cases[] = {
      {"enrollment answer",
       {{"enroll", {{"rawBody", R"({"deviceId":"d1","certPem":1e400})"}}}},
       "",
       login,
       ""},
      {"enrollment answer nested", {{"enroll", {{"rawBody", kNested}}}}, "", login, ""},
      {"config.json", {}, R"({"deviceId":1e400})", {"up"}, "parse config: "},
      {"config.json nested", {}, kNested, {"up"}, "parse config: "},
      {"device list",
       {{"deviceList", {{"rawBody", R"({"devices":[{"id":"x","name":1e400}]})"}}}},
       "",
       {"ssh", "e2e-box"},
       ""},
      {"device list nested",
       {{"deviceList", {{"rawBody", R"({"devices":)" + kNested + "}"}}}},
       "",
       {"ssh", "e2e-box"},
       ""},
  };
  const Value plain = {{"enroll", {{"rawBody", ""}}}, {"deviceList", {{"rawBody", ""}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->Post("/admin/answers", plain);
    if (!c.answers.is_null()) relay->Post("/admin/answers", c.answers);
    std::ofstream(config, std::ios::binary | std::ios::trunc)
        << (c.config.empty() ? enrolled : c.config);
    // Enrollment goes to a home of its own: an enrolled one may refuse to enroll again.
    VeltoHome fresh;
    const auto result = (c.args[0] == "login" ? fresh : *home).Run(c.args);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("Error: " + c.error), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace velto::e2e
