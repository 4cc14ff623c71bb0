// The agent's life on the relay, end to end: registration, heartbeats, the service report, the
// answers that end a connection or the process, reconnection, the version check at start-up, the
// log file and the one-agent-per-session rule.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "buildinfo/settings.h"
#include "e2e/e2e.h"

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;

std::string HostName() {
  // The buffer starts zeroed and the call is told of one byte less than it holds, so the name ends
  // in a null byte even when a long one is cut off.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Decodes a frame and drops the four bytes ahead of its JSON. The registration test compares the
// whole frame through Framed instead, so that prefix is checked there. A frame shorter than four
// bytes makes substr throw.
std::string Body(const Value& frame) { return Unbase64(frame.at("raw")).substr(4); }

// Searches the relay's own list, which still holds closed connections; that is how a test reads
// the closedAt of one that was lost. The result is null when no agent connection has the id.
Value ConnectionById(const DevRelay& relay, const std::string& id) {
  const Value answer = relay.Get("/admin/connections?role=agent");
  for (const auto& conn : answer.at("connections")) {
    if (conn.at("id") == id) return conn;
  }
  return nullptr;
}

// Counts matches that do not overlap, since each search resumes after the last match: "aa" is
// found twice in "aaaa". The part must not be empty, or the search would stay where it is and not
// end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// One way to reach the relay: transport both chooses the relay's flags and is the value the relay
// must report for the connection.
struct Route {
  const char* name;
  const char* transport;
  const char* keystore;  // "" is the platform's default store
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Route's namespace;
// failures then show the route's name instead of the struct's raw bytes.
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class RegistrationTest : public AgentTest, public ::testing::WithParamInterface<Route> {};

TEST_P(RegistrationTest, RegistersReportsServicesAndBeatsOncePerPeriod) {
  const Route& route = GetParam();
  // A beat each second lets three arrive quickly. The fake services are asked for with 0 and their
  // real ports are read back from the relay below.
  std::vector<std::string> flags = {"-heartbeat-interval", "1", "-fake",
                                    "ollama=0,jupyter=0,impostor=0,plain=0"};
  // One side is made a std::string because comparing two const char* would compare addresses, not
  // text.
  if (route.transport == std::string("wss")) flags.push_back("-quic-blocked");
  StartRelay(flags);
  const int ollama = relay->port("fake.ollama"), jupyter = relay->port("fake.jupyter");
  const int impostor = relay->port("fake.impostor"), plain = relay->port("fake.plain");
  // The impostor's port is listed as lmstudio, so that a known name gets the wrong answer. The
  // spaces around myapp and its port must be trimmed, as the report below expects the bare name.
  StartAgent({{"VELTO_SERVICES", fmt::format("ollama:{},jupyter:{},lmstudio:{}, myapp : {}", ollama,
                                             jupyter, impostor, plain)}},
             {}, route.keystore);
  const std::string id = home->device_id();
  const std::string quic = relay->address("quic");
  const Value conn = relay->AgentConnections(0).at(0);
  EXPECT_EQ(conn.at("transport"), route.transport);

  // Registration, byte for byte.
  const auto registers = CollectFrames("type=register&direction=in", 1);
  ASSERT_EQ(registers.size(), 1u);
  // The comparison is on bytes, so it fixes the order of the keys and the absence of spaces as
  // well as the values. Doubled braces are fmt's way of writing a single one.
  EXPECT_EQ(
      Unbase64(registers[0].at("raw")),
      Framed(fmt::format(
          R"({{"payload":{{"agentVersion":"{}","arch":"amd64","deviceId":"{}","hostname":"{}",)"
          R"("os":"windows","relayRegion":"local"}},"type":"register"}})",
          buildinfo::kVersion, id, HostName())));

  // Heartbeats: the first one period after registration, then one per period, each quoting the
  // session token.
  const auto beats = CollectFrames("type=heartbeat&direction=in", 3);
  ASSERT_EQ(beats.size(), 3u);
  // After fmt has halved the doubled braces, each literal brace is still escaped for the regex.
  // The digits of timestampMs are the one captured group, read as match[1] below.
  const std::regex beat(fmt::format(
      R"(\{{"payload":\{{"deviceId":"{}","sessionToken":"{}","timestampMs":(\d+)\}},"type":"heartbeat"\}})",
      id, conn.at("sessionToken").get<std::string>()));
  std::vector<std::int64_t> stamps;
  for (const auto& frame : beats) {
    std::smatch match;
    const std::string body = Body(frame);
    ASSERT_TRUE(std::regex_match(body, match, beat)) << body;
    stamps.push_back(std::stoll(match[1]));
  }
  // The first gap is taken from the times recorded with the frames, the later ones from the
  // agent's own timestamps. Each may fall 100 ms short of the second; there is no upper limit, so
  // a slow machine does not fail the test.
  EXPECT_GE(ParseTime(beats[0].at("time")) - ParseTime(registers[0].at("time")), 900ms);
  for (std::size_t i = 1; i < stamps.size(); ++i)
    EXPECT_GE(stamps[i] - stamps[i - 1], 900) << "heartbeat " << i;

  // The service report: confirmed services in name order, then the added name; the impostor
  // on lmstudio's port skipped.
  const auto reports = CollectFrames("type=service_report&direction=in", 1);
  ASSERT_EQ(reports.size(), 1u);
  // VELTO_SERVICES names ollama before jupyter, yet jupyter comes first here. The name myapp would
  // sort between them, but stands last because added names follow the confirmed ones.
  EXPECT_EQ(
      Body(reports[0]),
      fmt::format(
          R"({{"payload":{{"services":[{{"name":"jupyter","port":{}}},{{"name":"ollama","port":{}}},)"
          R"({{"name":"myapp","port":{}}}]}},"type":"service_report"}})",
          jupyter, ollama, plain));
  // A frame seen at the relay does not show that the agent has handled the answer, so these lines
  // are awaited before the output is read once below.
  EXPECT_TRUE(agent->WaitForOutput("[scanner] reported 3 service(s) via relay (ok=true)", 10s));
  EXPECT_TRUE(agent->WaitForOutput("heartbeat ok  device=" + id, 10s));

  // Equality, not a search: diagnostics must stay out of standard output. The address shown is the
  // QUIC one on both routes, even when the connection ends up on WSS.
  EXPECT_EQ(agent->out(), fmt::format("velto up — connecting to {}\n✓ Online  device={}  relay={}\n"
                                      "Sharing: jupyter ({}), ollama ({}), myapp ({})\n",
                                      quic, id, quic, jupyter, ollama, plain));
  const std::string log = agent->err();
  std::vector<std::string> lines = {
      "heartbeat every 1s",
      fmt::format("[scanner] port {} is in use but does not answer as lmstudio — skipping",
                  impostor),
      "[scanner] detected: [jupyter ollama myapp]",
  };
  if (route.transport == std::string("quic")) {
    lines.push_back("[transport] QUIC connected");
  } else {
    // Said while QUIC still has time, then again when the fallback comes.
    lines.push_back("[transport] no QUIC answer after 1s — WSS next if none comes within 2s");
    // The text stops at the bracket, which leaves the reason open; the newline in the next entry
    // makes sure that nothing follows the URL.
    lines.push_back("[transport] QUIC unavailable (");
    lines.push_back("[transport] WSS connected to " + relay->wss_url() + "\n");
  }
  for (const auto& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line;
  if (route.transport == std::string("wss")) {
    // A missing "QUIC unavailable" would give npos, the largest value, and pass here; the loop
    // above is what catches that.
    EXPECT_LT(log.find("no QUIC answer"), log.find("QUIC unavailable"));
  }
  // The whole line has to match, so a continuation line without its own timestamp, or an empty
  // one, fails.
  const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)");
  std::istringstream each(log);
  for (std::string line; std::getline(each, line);)
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
}

// The route's name becomes the end of the test's name, so it must be unique and made of letters
// and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Routes, RegistrationTest,
                         ::testing::Values(Route{"QuicDefaultKeystore", "quic", ""},
                                           Route{"WssFileKeystore", "wss", "file"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, HeartbeatAnswersDecideAboutTheConnectionAndTheProcess) {
  StartRelay({"-heartbeat-interval", "1", "-update-available"});
  StartAgent();
  EXPECT_TRUE(agent->WaitForOutput(
      "[upgrade] new agent version available — run: " + UpgradeCommand(), 10s));
  // Noted before the rejection, so that the wait below can tell the new connection from this one.
  const std::string first = relay->AgentConnections(0).at(0).at("id");

  // A rejection ends the connection even when it also asks for an upgrade; the next attempt
  // starts 5 s after the loss.
  relay->Post("/admin/answers", {{"heartbeat",
                                  {{"ok", false},
                                   {"reconnectHint", "session expired"},
                                   {"updateAvailable", false},
                                   {"forceUpgrade", true}}}});
  ASSERT_TRUE(
      agent->WaitForOutput("connection lost: heartbeat: relay rejected heartbeat — reconnect hint: "
                           "\"session expired\" — reconnecting in 5s",
                           10s));
  // This has to be posted after the rejection was seen and within the 5 s pause; otherwise the
  // next connection's first heartbeat would be rejected too.
  relay->Post("/admin/answers", {{"heartbeat", {{"ok", true}, {"forceUpgrade", false}}}});
  const Value second = WaitForNewConnection({first});
  ASSERT_FALSE(second.is_null());
  const Value lost = ConnectionById(*relay, first);
  // Measured between the relay's two records, with 100 ms of tolerance: a gap of 4.95 s passes,
  // one of 4.8 s does not.
  EXPECT_GE(ParseTime(second.at("openedAt")) - ParseTime(lost.at("closedAt")), 4900ms);
  // A wait of 0 ms only looks: it yields nothing while the process runs, so the forced upgrade
  // inside the rejection did not end it.
  EXPECT_FALSE(agent->WaitForExit(0ms));

  // An accepted heartbeat that demands an upgrade ends the process, which closes its connection
  // on the way out.
  relay->Post("/admin/answers", {{"heartbeat", {{"forceUpgrade", true}}}});
  EXPECT_EQ(agent->WaitForExit(15s), 1);
  // Matching the end of the output shows that nothing is written after the fatal message.
  EXPECT_TRUE(agent->err().ends_with(
      fmt::format("\nFATAL: agent {} is below the minimum required version.\nRun: {}\n\n",
                  buildinfo::kVersion, UpgradeCommand())))
      << agent->err();
  // Polled because the relay may record the close slightly after the process has ended.
  EXPECT_TRUE(test_support::PollUntil(
      [&] { return ConnectionById(*relay, second.at("id")).at("open") == false; }, 1s));
  EXPECT_EQ(agent->out().find("Disconnected."), std::string::npos);
}

// One agent process goes through all the losses in turn, and seen gathers the connection ids so
// that each return is told from the earlier ones. The QUIC block stays in force once set, so that
// loss has to come last.
TEST_F(AgentTest, ComesBackAfterEveryLossOfTheConnection) {
  StartRelay();
  StartAgent();
  const std::string id = home->device_id();
  std::vector<std::string> seen = {relay->AgentConnections(0).at(0).at("id")};
  struct Loss {
    const char* name;
    std::function<void()> cause;
    const char* transport;
  };
  const Loss losses[] = {
      {"kicked by the relay",
       [&] {
         relay->Post("/admin/kick", {{"deviceId", id}});
       },
       "quic"},
      {"agent-restart batch command",
       [&] {
         const Value answer =
             relay->Post("/admin/batch", {{"deviceId", id}, {"operation", "agent-restart"}});
         // The answer is compared as bytes, and its keys are not in alphabetical order, unlike
         // those of the registration frame.
         EXPECT_EQ(
             Unbase64(answer.at("raw")),
             Framed(
                 R"({"operation":"agent-restart","status":"success","message":"restart initiated"})"));
       },
       "quic"},
      {"relay restarted",
       [&] {
         relay->Restart();
         seen.clear();  // a new relay numbers its connections afresh
       },
       "quic"},
      {"QUIC blocked",
       [&] {
         // The kick ends the present connection, so the next attempt meets the block and has to
         // fall back to WSS.
         relay->Post("/admin/quic", {{"blocked", true}, {"kick", true}});
       },
       "wss"},
  };
  // The first loss must come after the agent has its register answer, or there is one line less.
  ASSERT_TRUE(test_support::PollUntil(
      [&] { return Count(agent->out(), "✓ Online  device=" + id) == 1; }, 30s));
  // Counts the online lines already accounted for. The start gave one, so the first loss must
  // bring the count to 2 and the fourth to 5.
  std::size_t online = 1;
  for (const auto& loss : losses) {
    SCOPED_TRACE(loss.name);
    loss.cause();
    // Back when the agent has its answer, not merely when the relay has registered it.
    ASSERT_TRUE(test_support::PollUntil(
        [&] { return Count(agent->out(), "✓ Online  device=" + id) > online; }, 30s));
    ++online;
    const Value conn = WaitForNewConnection(seen);
    ASSERT_FALSE(conn.is_null());
    EXPECT_EQ(conn.at("transport"), loss.transport);
    seen.push_back(conn.at("id"));
  }
  // Exactly one line per loss, four in all; a further drop between two causes would show up here
  // as a fifth.
  EXPECT_EQ(Count(AgentOutput(), "connection lost: "), std::size(losses));
}

TEST_F(AgentTest, VersionCheckAtStartUp) {
  StartRelay();
  Enroll();
  struct Case {
    const char* name;
    Value version;        // merged into the control plane's answer
    bool runs;            // false: velto up ends with this error
    std::string message;  // the error, or a line the log must hold ("" for no [upgrade] line)
  };
  const std::string below =
      fmt::format("agent {} is below the minimum required version \"0.3.10\" — reinstall: {}",
                  buildinfo::kVersion, UpgradeCommand());
  // The table needs kVersion to lie between 0.3.1 and 0.3.3. Parts compare as numbers: 0.3.10 is
  // above 0.3.3, though as text it would sort before it. An older latest version is announced just
  // like a newer one; our own version and an empty one are not.
  const Case cases[] = {
      {"minimum above ours", {{"minVersion", "0.3.10"}}, false, below},
      {"obeyed whatever the status", {{"statusCode", 500}, {"minVersion", "0.3.10"}}, false, below},
      {"a v-prefixed minimum reads as 0.0.0", {{"minVersion", "v9.9.9"}}, true, ""},
      {"newer latest version",
       {{"latestVersion", "0.3.3"}},
       true,
       fmt::format("[upgrade] version \"0.3.3\" available (running {}) — run: {}",
                   buildinfo::kVersion, UpgradeCommand())},
      {"older latest version",
       {{"latestVersion", "0.3.1"}},
       true,
       "[upgrade] version \"0.3.1\" available"},
      {"our own version", {{"latestVersion", buildinfo::kVersion}}, true, ""},
      {"an answer that is no JSON", {{"rawBody", "<html>maintenance</html>"}}, true, ""},
      {"a number beyond a double's range", {{"rawBody", R"({"minVersion":1e400})"}}, true, ""},
      {"nesting beyond reason",
       {{"rawBody", std::string(200'000, '[') + std::string(200'000, ']')}},
       true,
       ""},
  };
  // Every case posts all four fields, so nothing carries over. Without the empty minVersion, the
  // 0.3.10 of the first two cases would also stop the agents that are meant to run.
  const Value defaults = {
      {"statusCode", 200}, {"latestVersion", ""}, {"minVersion", ""}, {"rawBody", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value version = defaults;
    version.update(c.version);
    relay->Post("/admin/answers", {{"version", version}});
    // The list keeps closed connections too, so a refused start is judged by an unchanged count,
    // not by an empty list.
    const std::size_t connections =
        relay->Get("/admin/connections?role=agent").at("connections").size();
    if (!c.runs) {
      const auto result = home->Run({"up"});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.err.find("Error: " + c.message), std::string::npos) << result.err;
      EXPECT_EQ(relay->Get("/admin/connections?role=agent").at("connections").size(), connections);
      continue;
    }
    // The refused cases show that the check precedes the connection, so once the agent is online
    // its log already holds the verdict, or the lack of one.
    agent.emplace(*home);
    ASSERT_TRUE(agent->WaitForOutput("✓ Online", 30s));
    const std::string log = agent->err();
    if (c.message.empty()) {
      EXPECT_EQ(log.find("[upgrade]"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // A session allows one agent, so this one must be gone before the next case starts its own.
    agent.reset();
  }
}

TEST_F(AgentTest, SecondAgentInTheSessionIsRefused) {
  StartRelay();
  StartAgent();
  const auto second = home->Run({"up"});
  EXPECT_EQ(second.exit_code, 1);
  // The message must carry the first agent's process id, not that of the process being refused.
  EXPECT_NE(second.err.find(fmt::format(
                "velto is already running on this machine.\n\nIts process id is {}. Check it "
                "with:  velto status",
                agent->ProgramPid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  // Still one connection, so the refusal came before the second process reached the relay.
  EXPECT_EQ(relay->Get("/admin/connections?role=agent").at("connections").size(), 1u);
  EXPECT_FALSE(agent->WaitForExit(0ms));
}

TEST_F(AgentTest, LogFileTakesAllOutputAndRotatesAboveEightMiB) {
  StartRelay();
  Enroll();
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> existing;  // size of the log file before the start
    bool rotated;
  };
  // The limit is 8 × 1024 × 1024 = 8,388,608 bytes, and only a larger file is moved at start:
  // 9,000,000 is over it, the second case is exactly on it.
  const Case cases[] = {
      {"above 8 MiB the old log becomes .1", 9'000'000, true},
      {"exactly 8 MiB is kept and appended to, and moves on once past", 8'388'608, false},
      {"a new file in new directories", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, logs1 to logs3. For the last one nothing is created
    // beforehand, so the agent has to make both levels itself.
    const fs::path dir = home->root() / fmt::format("logs{}", ++n) / "velto";
    const fs::path log = dir / "agent.log";
    const fs::path older = dir / "agent.log.1";
    if (c.existing) {
      fs::create_directories(dir);
      std::ofstream(log, std::ios::binary) << std::string(*c.existing, 'x');
      std::ofstream(older, std::ios::binary) << "older still";
    }
    agent.emplace(*home, std::vector<std::string>{"--log-file", log.string()});
    // The wait reads the current log, so in the second case it also needs the agent to have gone
    // on writing after the move. The relay was given no interval here, hence 30 s.
    ASSERT_TRUE(test_support::WaitForText(log, "heartbeat every 30s", 30s));
    const std::string newest = test_support::ReadFile(log);
    std::string text = newest;  // all the agent wrote
    if (c.existing && !c.rotated) {
      // Kept at start and appended to; the first lines took it past 8 MiB, which moved it to ".1"
      // there and then, replacing the older one, and the agent went on in a new file.
      const std::string moved = test_support::ReadFile(older);
      EXPECT_EQ(moved.substr(0, *c.existing), std::string(*c.existing, 'x'));
      EXPECT_TRUE(moved.substr(*c.existing).starts_with("velto up — connecting to "));
      EXPECT_FALSE(newest.starts_with("velto up — connecting to "));
      // Joins the agent's lines from both files in the order written, without the filler, so the
      // searches below work wherever the split fell.
      text = moved.substr(*c.existing) + newest;
    }
    EXPECT_EQ(agent->out() + agent->err(), "");
    EXPECT_NE(text.find("velto up — connecting to " + relay->address("quic") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("✓ Online  device=" + home->device_id()), std::string::npos);
    EXPECT_NE(text.find("[transport] QUIC connected"), std::string::npos);
    if (!c.existing) {
      // Directories and logs the agent creates are open to their owner alone: 0700 and 0600. The
      // mask leaves out the special bits beyond the nine ordinary ones.
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
      EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else if (c.rotated) {
      // The size proves that the whole old log replaced the "older still" file, and the next check
      // that the new log starts with the agent's own first line.
      EXPECT_EQ(fs::file_size(older), *c.existing);
      EXPECT_TRUE(text.starts_with("velto up — connecting to "));
    }
    agent.reset();
  }

  // What the command line reports on the way out lands in the file too.
  relay->Post("/admin/answers", {{"version", {{"minVersion", "0.3.10"}}}});
  // The first case's log is used again. That agent started normally, so the error found below can
  // only come from this run.
  const fs::path log = home->root() / "logs1" / "velto" / "agent.log";
  const auto failed = home->Run({"up", "--log-file", log.string()});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out + failed.err, "");
  EXPECT_NE(test_support::ReadFile(log).find("Error: agent " + std::string(buildinfo::kVersion) +
                                             " is below"),
            std::string::npos);
}

}  // namespace
}  // namespace velto::e2e
