// WSS end to end against the dev relay (Go: crypto/tls, gorilla/websocket, hashicorp/yamux): a
// device enrolled in its control plane registers over DialWSS, serves a stream the relay opens,
// and the ssh client's endpoint answers over DialWSSForSSH. Skipped unless VELTO_DEVRELAY names
// the devrelay binary (scripts/test.sh builds it and sets it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <httplib.h>

#include "base/base64.h"
#include "base/json.h"
#include "relay/frame.h"
#include "relay/messages.h"
#include "support/devrelay.h"
#include "transport/peers/pattern.h"
#include "transport/peers/stream_commands.h"
#include "transport/wss.h"

namespace velto::transport {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = base::json::Value;

// Upper limit for each wait to open a stream, so that a relay that does not respond fails the test
// instead of holding it up.
constexpr auto kOpenLimit = 10s;

// The identity Enroll obtains. The id is sent again in the register message and in admin requests,
// and the TLS settings hold the certificate issued with it.
struct Device {
  std::string id;
  tls::ClientConfig tls;
};

class WssDevRelay : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body does not run. The relay is started only after
  // this check.
  void SetUp() override {
    if (test_support::DevRelay::Binary().empty()) GTEST_SKIP() << "VELTO_DEVRELAY is not set";
    relay_.emplace();
  }

  // Posts the device's details to the control plane and loads the certificate, key and CA from the
  // answer into new credentials. Since it returns a value, failures are recorded with EXPECT and
  // do not stop the caller.
  Device Enroll() {
    httplib::Client control(relay_->control_url());
    control.set_read_timeout(30, 0);
    const Json request = {{"name", "wss-test"},
                          {"hostname", "wss-test"},
                          {"os", "windows"},
                          {"arch", "amd64"},
                          {"agentVersion", "0.3.2"}};
    auto response = control.Post("/v1/devices/enroll", {{"Authorization", "Bearer dev-token"}},
                                 request.dump(), "application/json");
    // The response tests false when no HTTP answer came, so its status and body are looked at only
    // after that check.
    EXPECT_TRUE(response && response->status < 300) << (response ? response->body : "no answer");
    const Json answer = response ? Json::parse(response->body, nullptr, false) : Json();
    auto creds = tls::Credentials::Create();
    EXPECT_TRUE(creds);
    EXPECT_TRUE((*creds)->SetCertificate(answer.value("certPem", ""), answer.value("keyPem", "")));
    EXPECT_TRUE((*creds)->AddTrusted(answer.value("caPem", "")));
    return Device{answer.value("deviceId", ""),
                  tls::ClientConfig{.credentials = *creds, .server_name = {}, .alpn = {}}};
  }

  std::string Url(std::string_view path) {
    return fmt::format("wss://{}{}", relay_->address("wss"), path);
  }

  // Optional because it stays empty when the test is skipped.
  std::optional<test_support::DevRelay> relay_;
};

// Opens a stream of its own for one register message and its typed reply. The stream ends on
// return, while the connection goes on to serve others. Each error goes back to the caller, which
// asserts on it.
base::Result<relay::RegisterResponse> Register(DeviceConn& conn, const std::string& device_id) {
  auto stream = conn.OpenStreamSync(kOpenLimit);
  if (!stream) return std::unexpected(stream.error());
  Json payload = {{"agentVersion", "0.3.2"}, {"arch", "amd64"}, {"deviceId", device_id},
                  {"hostname", "wss-test"},  {"os", "windows"}, {"relayRegion", ""}};
  if (auto sent = relay::WriteEnvelope(**stream, "register", payload); !sent)
    return std::unexpected(sent.error());
  return relay::ReadMsg<relay::RegisterResponse>(**stream);
}

// The device dials and registers first; the admin request then makes the relay open a stream to it
// by device id. The echo needs a thread of its own, because the main thread is held in Post until
// the relay has its answer.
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
    // ReadAll returns once the relay closes its writing side, which the "closeWrite" flag asks
    // for. The 2 MiB limit leaves room above the 1 MiB that is sent.
    auto request = base::ReadAll(**stream, 2 << 20);
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_TRUE((*stream)->Write(*request));
    // Closing ends the echo for the relay, which reports it as "eof" in its answer.
    EXPECT_TRUE((*stream)->Close());
  });
  const std::string data = peers::PatternBytes(11, 1 << 20);
  const Json answer = relay_->Post(
      "/admin/raw",
      {{"deviceId", device.id}, {"data", base::Base64Encode(data)}, {"closeWrite", true}});
  // Joined before the assertions below: one that fails returns from the test, and destroying a
  // thread that is still joinable would terminate the program.
  agent.join();
  EXPECT_TRUE(answer.value("eof", false)) << answer.dump();
  auto echoed = base::Base64Decode(answer.value("data", ""));
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(*echoed == data);

  // The query is narrowed to open, registered connections of this device, so exactly one entry
  // must be left.
  const Json connections =
      relay_->Get("/admin/connections?open=1&registered=1&deviceId=" + device.id)["connections"];
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0]["transport"], "wss");
  EXPECT_EQ(connections[0]["protocol"], "velto/1");

  // Done must already have fired when Close returns; nothing waits for it here.
  ASSERT_TRUE((*conn)->Close());
  EXPECT_TRUE((*conn)->Done().Fired());
}

// Nothing on our side closes the connection. Done has to fire because of the kick alone, and
// AcceptStream must then fail instead of blocking.
TEST_F(WssDevRelay, RelayKickEndsTheConnection) {
  const Device device = Enroll();
  auto conn = DialWSS(Url("/ws/agent"), device.tls);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(Register(**conn, device.id));
  const Json kicked = relay_->Post("/admin/kick", {{"deviceId", device.id}});
  EXPECT_EQ(kicked.value("kicked", 0), 1);
  (*conn)->Done().Wait();
  EXPECT_FALSE((*conn)->AcceptStream());
}

// An unknown device id is enough to exercise the ssh endpoint in both directions, since the
// refusal itself is the relay's reply and no second device has to be online.
TEST_F(WssDevRelay, SshEndpointAnswersOverDialWSSForSSH) {
  const Device device = Enroll();
  auto conn = DialWSSForSSH(Url("/ws/ssh"), device.tls);
  ASSERT_TRUE(conn) << conn.error().text();
  auto stream = (*conn)->OpenStreamSync(kOpenLimit);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(relay::WriteEnvelope(**stream, "ssh_dial", Json{{"deviceId", "no-such-device"}}));
  auto answer = relay::ReadMsg(**stream);
  ASSERT_TRUE(answer) << answer.error().text();
  // Starts as true so that only a value really read from the answer can make the check for false
  // pass.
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
  friend void PrintTo(const SubprotocolCase& c, std::ostream* os) {
    *os << (c.answer.empty() ? "ours" : c.answer);
  }
};

class WssDevRelaySubprotocol : public WssDevRelay,
                               public ::testing::WithParamInterface<SubprotocolCase> {};

// The relay's answer has to be set before the dial, as the subprotocol is settled during the
// upgrade. Where the dial succeeds, registering shows that the connection is usable as well.
TEST_P(WssDevRelaySubprotocol, OnlyOursOrNoneIsAccepted) {
  const Device device = Enroll();
  relay_->Post("/admin/answers", {{"wssSubprotocol", GetParam().answer}});
  auto conn = DialWSS(Url("/ws/agent"), device.tls);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(Register(**conn, device.id));
  } else {
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), HasSubstr(GetParam().error));
  }
}

// An empty answer leaves the relay with our subprotocol and is printed as "ours"; "none" must
// connect too, and the foreign "velto/9" must be refused by name.
INSTANTIATE_TEST_SUITE_P(Answers, WssDevRelaySubprotocol,
                         ::testing::Values(SubprotocolCase{"", ""}, SubprotocolCase{"none", ""},
                                           SubprotocolCase{"velto/9",
                                                           R"(chose subprotocol "velto/9")"}));

}  // namespace
}  // namespace velto::transport
