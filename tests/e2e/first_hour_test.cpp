// What a new user meets first: velto status and velto devices around a running agent, a
// configuration that cannot work, and an agent whose only way out is an HTTP proxy.
#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "buildinfo/settings.h"
#include "e2e/e2e.h"
#include "platform/log_file.h"

namespace velto::e2e {
namespace {

using test_support::CommandResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stops the agent as Ctrl-C does and waits for its end.
void StopAgent(VeltoAgent& agent) {
  // A failed ASSERT leaves only this helper, not the test that called it. The signal goes to the
  // agent's own process, and the exit code must be 0: an agent that dies of SIGINT instead of
  // shutting down fails here.
  ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
  ASSERT_EQ(agent.WaitForExit(5s), 0);
}

// The first two commands a user types, and what they say, in UTF-8 on every platform.
TEST_F(AgentTest, VersionThenLoginSayWhatTheyDid) {
  StartRelay();
  // The home is made bare instead of through Enroll(), because the enrolment is what the login
  // command below has to do itself.
  home.emplace();
  const CommandResult version = home->Run({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, fmt::format("velto agent {}\n", buildinfo::kVersion));

  const CommandResult login =
      home->Run({"login", "--token", "dev-token", "--url", relay->control_url(), "--relay",
                 relay->address("quic"), "--name", "first-box"});
  ASSERT_EQ(login.exit_code, 0) << login.out << login.err;
  // The ID is taken from the file login wrote, so the check further down ties the printed ID to
  // the stored one.
  const std::string device =
      Value::parse(test_support::ReadFile(home->velto_dir() / "config.json")).at("deviceId");
  EXPECT_THAT(login.out, HasSubstr("✓  Enrolled as \"first-box\""));
  EXPECT_THAT(login.out, HasSubstr("✓  Device ID  : " + device + "\n"));
}

TEST_F(AgentTest, StatusBeforeDuringAndAfterUp) {
  StartRelay({"-fake", "ollama=0"});
  Enroll();
  const int ollama = relay->port("fake.ollama");
  struct Phase {
    const char* name;
    int exit_code;
    std::string text;  // the first line of the text form
    bool running;
  };
  // Asks for the status twice, as text and as JSON, and holds both against the same phase. It
  // returns both forms so that the running phase can be examined further; because it returns a
  // value, only EXPECT checks can stand in it, not ASSERT.
  const auto check = [&](const Phase& phase) {
    SCOPED_TRACE(phase.name);
    const CommandResult text = home->Run({"status"});
    EXPECT_EQ(text.exit_code, phase.exit_code) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_THAT(text.out, StartsWith(phase.text));
    const CommandResult json = home->Run({"status", "--json"});
    EXPECT_EQ(json.exit_code, phase.exit_code);
    const Value state = Value::parse(json.out);
    EXPECT_EQ(state.at("running"), phase.running);
    // Exit code 0 stands for connected, not merely for running, so the JSON field has to agree
    // with it.
    EXPECT_EQ(state.at("connected"), phase.exit_code == 0);
    return std::pair{text.out, state};
  };

  // The device is enrolled by now, so exit code 1 here comes from the missing agent and not from a
  // missing configuration.
  check({"before", 1, "Not running", false});

  StartAgent({{"VELTO_SERVICES", fmt::format("ollama:{}", ollama)}});
  // The status checks below expect the service in the list, so the agent must have announced it
  // before they run.
  ASSERT_TRUE(agent->WaitForOutput(fmt::format("Sharing: ollama ({})\n", ollama), 10s))
      << agent->out();
  const auto [during, state] =
      check({"during", 0, "Connected via QUIC to " + relay->address("quic") + " since ", true});
  EXPECT_THAT(during, HasSubstr(fmt::format("\n  Device: {} ({})\n", platform::HostName(),
                                            home->device_id())));
  // The port the agent itself uses, though this command's environment does not name it.
  EXPECT_THAT(during, HasSubstr(fmt::format("\n  Sharing: ollama ({})\n", ollama)));
  EXPECT_THAT(during,
              HasSubstr(fmt::format("\n  Process: {}\n  Logs: on the console that runs velto up\n",
                                    agent->pid())));
  EXPECT_EQ(state.at("state"), "connected");
  EXPECT_EQ(state.at("transport"), "quic");
  EXPECT_EQ(state.at("relay"), relay->address("quic"));
  EXPECT_EQ(state.at("deviceId"), home->device_id());
  // Doubled braces are literal ones to fmt, so port 5000 would give
  // [{"name":"ollama","port":5000}]. Both sides are parsed values, which makes spacing and key
  // order irrelevant.
  EXPECT_EQ(state.at("services"),
            Value::parse(fmt::format(R"([{{"name":"ollama","port":{}}}])", ollama)));
  EXPECT_EQ(state.at("pid"), agent->pid());

  // StopAgent returns only after the process has ended, so the last check can't meet an agent that
  // is still shutting down.
  StopAgent(*agent);
  check({"after", 1, "Not running", false});
}

TEST_F(AgentTest, StatusNamesTheLogFileAndUpSaysWhenItSharesNothing) {
  StartRelay();
  Enroll();
  const std::string log = (home->root() / "agent.log").string();
  StartAgent({}, {"--log-file", log});
  // Every known service was moved to a port where nothing runs.
  ASSERT_TRUE(test_support::PollUntil(
      [&] {
        // The file is read afresh on each poll because another process is writing it. The leading
        // newline demands that the message starts a line of its own.
        return test_support::ReadFile(log).find(
                   "\nNo local AI services found (checked: comfyui (") != std::string::npos;
      },
      10s));
  const CommandResult status = home->Run({"status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_THAT(status.out,
              HasSubstr(fmt::format("\n  Process: {}\n  Logs: {}\n", agent->pid(), log)));
}

TEST_F(AgentTest, DevicesListsTheEnrolledDeviceOnlineThenOffline) {
  StartRelay();
  StartAgent();
  const std::string id = home->device_id();
  // Compares the whole table, so an extra device or a stray line fails as well. The exit code is
  // checked on each call: when this is polled, one failing command fails the test even if a later
  // poll matches.
  const auto listed = [&](bool online) {
    const CommandResult table = home->Run({"devices"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    const std::string row = fmt::format("e2e-box  e2e-box  {}  {}\n", id, online ? "yes" : "no");
    // ID is padded to the width of the device's ID: with 10 characters, 8 spaces of padding come
    // before the two that separate the columns.
    const std::string head = fmt::format("NAME     SLUG     {:<{}}  ONLINE\n", "ID", id.size());
    return table.out == head + row;
  };
  EXPECT_TRUE(listed(true)) << home->Run({"devices"}).out;
  const Value json = Value::parse(home->Run({"devices", "--json"}).out);
  EXPECT_EQ(
      json,
      Value::parse(fmt::format(
          R"({{"devices":[{{"name":"e2e-box","slug":"e2e-box","id":"{}","status":"online","online":true}}]}})",
          id)));

  // The relay may take a moment to notice that the agent has gone, so the offline row is polled
  // for, while the online row above is expected at once.
  StopAgent(*agent);
  EXPECT_TRUE(test_support::PollUntil([&] { return listed(false); }, 10s))
      << home->Run({"devices"}).out;
}

TEST_F(AgentTest, DevicesSaysWhyThereIsNoList) {
  StartRelay({"-require-list-auth"});
  Enroll();
  const CommandResult refused = home->Run({"devices"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("device list: HTTP 401: "));
  EXPECT_THAT(refused.err, HasSubstr(" — set VELTO_AUTH_TOKEN to a token of the organization\n"));
  // The same command against the same relay succeeds once the variable is set, which shows that
  // the advice in the message works.
  EXPECT_EQ(home->Run({"devices"}, {{"VELTO_AUTH_TOKEN", "dev-token"}}).exit_code, 0);
}

// A configuration that cannot work stops velto up at once, says which file and what to do, and
// leaves the reason for velto status.
TEST_F(AgentTest, IncompleteOrUnreadableConfigFailsAtStart) {
  StartRelay();
  Enroll();
  const std::filesystem::path file = home->velto_dir() / "config.json";
  // Kept in memory because the loop deletes the file before each case; damage that changes a
  // single field starts from this copy.
  const std::string enrolled = test_support::ReadFile(file);
  const std::string hint = " — run: velto login --token <key>";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;
  };
  const Case cases[] = {
      {"empty object", [&] { test_support::WriteFile(file, "{}"); },
       "config " + file.string() + " is incomplete (no deviceId)" + hint},
      {"empty relay address",
       [&] {
         Value config = Value::parse(enrolled);
         config["relayUrl"] = "";
         test_support::WriteFile(file, config.dump());
       },
       "config " + file.string() + " is incomplete (no relayUrl)" + hint},
      {"a folder in the file's place",
       [&] {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       "cannot read config: read " + file.string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all rather than remove, since a case may leave a folder in this place; each case then
    // starts with nothing there.
    std::filesystem::remove_all(file);
    c.damage();
    const CommandResult up = home->Run({"up"}, {}, 10s);
    EXPECT_EQ(up.exit_code, 1);
    // The reason appears twice, once after "Error: " and once on its own. The comparison is exact,
    // so any further output on stderr fails too.
    EXPECT_EQ(up.err, "Error: " + c.error + "\n" + c.error + "\n");
    EXPECT_EQ(up.out, "");
    // The damaged configuration is still in place, so status has to report the reason without a
    // usable config.
    EXPECT_THAT(home->Run({"status"}).out, HasSubstr("\n  Last error: " + c.error + "\n"));
  }
  // Asked after the last case: none of the failed starts may have left an agent connected to the
  // relay.
  EXPECT_TRUE(relay->Get("/admin/connections?role=agent").at("connections").empty());
}

// The relay's WSS endpoint under a name only the proxy resolves, with UDP blocked: the agent
// reaches the relay through the proxy or not at all.
TEST_F(AgentTest, WssFallbackThroughAnHttpProxy) {
  const std::string kName = "relay.proxied.test";
  struct Case {
    const char* name;
    std::vector<std::string> relay_flags;
    EnvChanges env;
    std::vector<std::string> args;
    std::string outcome;  // empty: comes online over WSS
  };
  const auto proxy_url = [&](const std::string& userinfo) {
    return "http://" + userinfo + relay->address("proxy");
  };
  // The password holds a space, so the %20 in the URLs below must be decoded before the proxy will
  // accept it.
  const std::vector<std::string> auth = {"-proxy-auth", "alice:s3cret pass"};
  // Environment values and the last argument hold only the userinfo. Each case starts its own
  // relay, so the proxy's address isn't known until the loop runs.
  const std::vector<Case> cases = {
      {"no proxy", auth, {}, {}, "can't reach relay "},
      {"--proxy with the credentials", auth, {}, {"--proxy", "alice:s3cret%20pass@"}, ""},
      {"VELTO_PROXY with the credentials", auth, {{"VELTO_PROXY", "alice:s3cret%20pass@"}}, {}, ""},
      {"wrong password",
       auth,
       {{"VELTO_PROXY", "alice:wrong@"}},
       {},
       "refused the tunnel to relay.proxied.test:{wss}: HTTP 407 Proxy Authentication Required"},
      {"denied",
       {"-proxy-deny"},
       {{"VELTO_PROXY", ""}},
       {},
       "refused the tunnel to relay.proxied.test:{wss}: HTTP 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"-quic-blocked", "-proxy", "0", "-proxy-hosts", kName};
    flags.insert(flags.end(), c.relay_flags.begin(), c.relay_flags.end());
    // The agent goes first because it was started on this home, and the relay is replaced only
    // after both are gone.
    agent.reset();
    home.reset();
    StartRelay(flags);
    Enroll();
    EnvChanges env = {
        {"VELTO_RELAY_WSS_URL", fmt::format("wss://{}:{}/ws/agent", kName, relay->port("wss"))}};
    for (const auto& [name, value] : c.env) env[name] = proxy_url(value.value_or(""));
    std::vector<std::string> args = c.args;
    // Only the last argument is rewritten, which turns {"--proxy", userinfo} into the flag and a
    // full URL.
    if (!args.empty()) args.back() = proxy_url(args.back());
    // Built directly instead of through StartAgent, after which other tests expect a live
    // connection at once; three of the five cases never get one.
    agent.emplace(*home, args, env);
    if (c.outcome.empty()) {
      ASSERT_FALSE(relay->AgentConnections(30, "&transport=wss").empty()) << AgentOutput();
      EXPECT_TRUE(agent->WaitForOutput(
          fmt::format("[transport] WSS connected to wss://{}:{}/ws/agent through proxy {}\n", kName,
                      relay->port("wss"), relay->address("proxy")),
          10s));
      EXPECT_THAT(relay->log(), HasSubstr("proxy: CONNECT " + kName));
    } else {
      // The pattern comes from the table, hence fmt::runtime. With WSS on port 4443, "{wss}"
      // becomes 4443; a text without the placeholder passes unchanged.
      const std::string outcome =
          fmt::format(fmt::runtime(c.outcome), fmt::arg("wss", relay->port("wss")));
      EXPECT_TRUE(agent->WaitForOutput(outcome, 20s)) << AgentOutput();
      EXPECT_TRUE(relay->AgentConnections(0).empty());
    }
    // Runs for successes and failures alike, after the awaited output has come. "s3cret" matches
    // the password both with its space and with %20.
    for (const char* secret : {"s3cret", "wrong"})
      EXPECT_THAT(AgentOutput(), ::testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace velto::e2e
