// WSS end to end against the dev relay (Go: crypto/tls, gorilla/websocket, hashicorp/yamux): a
// device enrolled in its control plane registers over DialWSS, serves a stream the relay opens,
// and the ssh client's endpoint answers over DialWSSForSSH. Skipped unless VELTO_DEVRELAY names
// the devrelay binary (scripts/test.sh builds it and sets it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include <httplib.h>

#include "base/json.h"
#include "relay/frame.h"
#include "relay/messages.h"
#include "transport/peers/pattern.h"
#include "transport/peers/peer_process.h"
#include "transport/peers/stream_commands.h"
#include "transport/wss.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = base::json::Value;

constexpr auto kOpenLimit = 10s;

struct Device {
  std::string id;
  tls::ClientConfig tls;
};

class WssDevRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("VELTO_DEVRELAY");
    if (binary == nullptr || *binary == '\0') GTEST_SKIP() << "VELTO_DEVRELAY is not set";
    state_ = std::filesystem::temp_directory_path() / fmt::format("velto-devrelay-{}", std::random_device{}());
    std::filesystem::remove_all(state_);
    auto relay = peers::PeerProcess::Start(binary,
                                           {"-state", state_.string(), "-control", "0", "-quic", "0", "-wss", "0",
                                            "-gateway", "0", "-admin", "0"},
                                           "devrelay ready ");
    ASSERT_TRUE(relay) << relay.error().text();
    relay_ = std::move(*relay);
    for (const auto& field : Split(relay_->ready(), ' ')) {
      const auto eq = field.find('=');
      if (eq != std::string::npos) addresses_[field.substr(0, eq)] = field.substr(eq + 1);
    }
  }

  void TearDown() override {
    relay_.reset();
    if (!state_.empty()) std::filesystem::remove_all(state_);
  }

  static std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
      parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
  }

  Json Call(const std::string& service, const std::string& path, const Json& body,
            const httplib::Headers& headers = {}) {
    httplib::Client client("http://" + addresses_[service]);
    client.set_read_timeout(30, 0);
    auto response = client.Post(path, headers, body.dump(), "application/json");
    EXPECT_TRUE(response) << path;
    if (!response) return Json();
    EXPECT_LT(response->status, 300) << path << ": " << response->body;
    return Json::parse(response->body, nullptr, false);
  }

  Device Enroll() {
    const Json answer = Call("control", "/v1/devices/enroll",
                             {{"name", "wss-test"}, {"hostname", "wss-test"}, {"os", "windows"}, {"arch", "amd64"},
                              {"agentVersion", "0.3.2"}},
                             {{"Authorization", "Bearer dev-token"}});
    auto creds = tls::Credentials::Create();
    EXPECT_TRUE(creds);
    EXPECT_TRUE((*creds)->SetCertificate(answer.value("certPem", ""), answer.value("keyPem", "")));
    EXPECT_TRUE((*creds)->AddTrusted(answer.value("caPem", "")));
    return Device{answer.value("deviceId", ""), tls::ClientConfig{.credentials = *creds, .server_name = {}, .alpn = {}}};
  }

  std::string Url(std::string_view path) { return fmt::format("wss://{}{}", addresses_["wss"], path); }

  std::filesystem::path state_;
  std::unique_ptr<peers::PeerProcess> relay_;
  std::map<std::string, std::string> addresses_;
};

base::Result<relay::RegisterResponse> Register(DeviceConn& conn, const std::string& device_id) {
  auto stream = conn.OpenStreamSync(kOpenLimit);
  if (!stream) return std::unexpected(stream.error());
  Json payload = {{"agentVersion", "0.3.2"}, {"arch", "amd64"},     {"deviceId", device_id},
                  {"hostname", "wss-test"},  {"os", "windows"},     {"relayRegion", ""}};
  if (auto sent = relay::WriteEnvelope(**stream, "register", payload); !sent) return std::unexpected(sent.error());
  return relay::ReadMsg<relay::RegisterResponse>(**stream);
}

TEST_F(WssDevRelay, RegistersAndServesAStreamTheRelayOpens) {
  const Device device = Enroll();
  auto conn = DialWSS(Url("/ws/agent"), device.tls);
  ASSERT_TRUE(conn) << conn.error().text();
  auto registered = Register(**conn, device.id);
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_FALSE(registered->SessionToken.empty());

  // The relay writes everything before it reads: take the request whole, then answer.
  std::thread agent([&] {
    auto stream = (*conn)->AcceptStream();
    ASSERT_TRUE(stream) << stream.error().text();
    auto request = base::ReadAll(**stream, 2 << 20);
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_TRUE((*stream)->Write(*request));
    EXPECT_TRUE((*stream)->Close());
  });
  const std::string data = peers::PatternBytes(11, 1 << 20);
  const Json answer = Call("admin", "/admin/raw",
                           {{"deviceId", device.id}, {"data", base::json::Base64Encode(data)}, {"closeWrite", true}});
  agent.join();
  EXPECT_TRUE(answer.value("eof", false)) << answer.dump();
  auto echoed = base::json::Base64Decode(answer.value("data", ""));
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(*echoed == data);

  httplib::Client admin("http://" + addresses_["admin"]);
  auto listed = admin.Get("/admin/connections?open=1&registered=1&deviceId=" + device.id);
  ASSERT_TRUE(listed);
  const Json connections = Json::parse(listed->body)["connections"];
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0]["transport"], "wss");
  EXPECT_EQ(connections[0]["protocol"], "velto/1");

  ASSERT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Done().Fired());
}

TEST_F(WssDevRelay, RelayKickEndsTheConnection) {
  const Device device = Enroll();
  auto conn = DialWSS(Url("/ws/agent"), device.tls);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(Register(**conn, device.id));
  const Json kicked = Call("admin", "/admin/kick", {{"deviceId", device.id}});
  EXPECT_EQ(kicked.value("kicked", 0), 1);
  (*conn)->Done().Wait();
  EXPECT_FALSE((*conn)->AcceptStream());
}

TEST_F(WssDevRelay, SshEndpointAnswersOverDialWSSForSSH) {
  const Device device = Enroll();
  auto conn = DialWSSForSSH(Url("/ws/ssh"), device.tls);
  ASSERT_TRUE(conn) << conn.error().text();
  auto stream = (*conn)->OpenStreamSync(kOpenLimit);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(relay::WriteEnvelope(**stream, "ssh_dial", Json{{"deviceId", "no-such-device"}}));
  auto answer = relay::ReadMsg(**stream);
  ASSERT_TRUE(answer) << answer.error().text();
  bool ok = true;
  std::string error;
  ASSERT_TRUE(answer->Read("ok", ok));
  ASSERT_TRUE(answer->Read("error", error));
  EXPECT_FALSE(ok);
  EXPECT_THAT(error, HasSubstr("not found"));
}

struct SubprotocolCase {
  std::string answer;  // the relay's choice: "none", or a text it answers with
  std::string error;   // empty: the dial succeeds
  friend void PrintTo(const SubprotocolCase& c, std::ostream* os) { *os << (c.answer.empty() ? "ours" : c.answer); }
};

class WssDevRelaySubprotocol : public WssDevRelay, public ::testing::WithParamInterface<SubprotocolCase> {};

TEST_P(WssDevRelaySubprotocol, OnlyOursOrNoneIsAccepted) {
  const Device device = Enroll();
  Call("admin", "/admin/answers", {{"wssSubprotocol", GetParam().answer}});
  auto conn = DialWSS(Url("/ws/agent"), device.tls);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(Register(**conn, device.id));
  } else {
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), HasSubstr(GetParam().error));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, WssDevRelaySubprotocol,
                         ::testing::Values(SubprotocolCase{"", ""}, SubprotocolCase{"none", ""},
                                           SubprotocolCase{"velto/9", R"(chose subprotocol "velto/9")"}));

}  // namespace
}  // namespace velto::transport
