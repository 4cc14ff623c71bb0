// Enrollment against the development relay's control plane, and the enrolled credentials against
// its relay: a TLS 1.3 handshake in which each side authenticates the other.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "config/config.h"
#include "support/devrelay.h"
#include "enroll/enroll.h"
#include "keystore/keystore.h"
#include "keystore/temp_home.h"
#include "platform/net.h"
#include "support/scoped_env.h"
#include "tls/testkit/handshake.h"
#include "tls/testkit/pki.h"

namespace velto::enroll {
namespace {

using test_support::DevRelay;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A WebSocket upgrade on the agent path: the relay answers it only for a client it accepted.
const std::string kUpgrade =
    "GET /ws/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Skipping in SetUp keeps the test body from running, so the bodies can start a DevRelay without
// checking for the binary themselves.
class DevRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DevRelay::Binary().empty()) GTEST_SKIP() << "VELTO_DEVRELAY is not set";
  }
  testing::TempHome home_;
  test_support::ScopedEnv token_{"VELTO_AUTH_TOKEN", ""};
};

tls::ClientConfig ConfigFor(std::shared_ptr<const tls::Credentials> creds,
                            const std::string& server_name) {
  tls::ClientConfig config;
  config.credentials = std::move(creds);
  config.server_name = server_name;
  return config;
}

// Credentials with one certificate and key of our own and exactly one trusted certificate. An
// error from AddTrusted counts as 0 and so fails the same check as a wrong count. The expectations
// do not stop the test: the credentials are returned even after a failure.
std::shared_ptr<const tls::Credentials> MakeCredentials(const std::string& cert,
                                                        const std::string& key,
                                                        const std::string& trusted) {
  auto creds = tls::Credentials::Create().value();
  EXPECT_TRUE(creds->SetCertificate(cert, key));
  EXPECT_EQ(creds->AddTrusted(trusted).value_or(0), 1u);
  return creds;
}

// The device id in the client certificate of the relay's most recent agent connection.
std::string CertDeviceIdSeenByRelay(const DevRelay& relay) {
  const auto [host, port] = platform::SplitHostPort(relay.address("admin")).value();
  httplib::Client admin(host, port);
  auto answer = admin.Get("/admin/connections?role=agent&wait=10");
  // Failures come back as text in parentheses, so the caller's comparison with a device id fails
  // and prints the reason.
  if (!answer || answer->status != 200) return "(no answer)";
  // The last entry is taken as the newest, so this has to be asked before the test makes further
  // connections.
  const auto connections = base::json::Value::parse(answer->body)["connections"];
  return connections.empty() ? "(no connection)" : connections.back().value("certDeviceId", "");
}

// Enrolls with a live relay, reads back what was stored and connects with it. Then it spoils one
// side at a time, so that each refusal can have only one cause: first the client certificate, then
// the certificate the client trusts.
TEST_F(DevRelayTest, EnrolledCredentialsAuthenticateBothWays) {
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "relay certificate pinned" : "relay CA");
    // Home and relay are new in each pass, so the pinned pass cannot succeed on what the CA pass
    // stored.
    testing::TempHome home;
    DevRelay relay(pinned ? std::vector<std::string>{"-pin-relay-cert"}
                          : std::vector<std::string>{});
    Options options;
    options.control_url = relay.control_url();
    options.relay = relay.address("quic");
    options.token = "dev-token";
    options.name = "pc-1";
    std::ostringstream out;
    auto enrolled = Enroll(options, out);
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    EXPECT_THAT(out.str(), HasSubstr("✓  Enrolled as \"pc-1\"\n"));

    const config::Config config = config::Load().value();
    EXPECT_EQ(config.OrganizationID, "org-dev");
    EXPECT_EQ(config.RelayURL, relay.address("quic"));
    const keystore::Bundle bundle = keystore::Default()->Load(config.DeviceID).value();
    // The relay's own certificate is stored only when the relay pins it; the choice of trusted
    // certificate further down relies on this.
    EXPECT_EQ(bundle.RelayPEM.empty(), !pinned);

    auto creds = keystore::LoadTLS(config.DeviceID);
    ASSERT_TRUE(creds) << creds.error().text();
    // The address dialled stays the same; only the server name given to the TLS client changes,
    // and both must work.
    for (const char* name : {"127.0.0.1", "localhost"}) {
      // In TLS 1.3 the client can finish its handshake before the server has judged the client
      // certificate. The answer to the upgrade is therefore the proof that the relay accepted it,
      // not the handshake alone.
      auto trip = testing::TlsRoundTrip(relay.address("wss"), ConfigFor(*creds, name), kUpgrade);
      ASSERT_TRUE(trip) << name << ": " << trip.error().text();
      EXPECT_EQ(trip->version, "TLS1.3");
      EXPECT_EQ(trip->first_line, "HTTP/1.1 101 Switching Protocols") << name;
    }
    // The relay took the connection for the device it enrolled.
    EXPECT_EQ(CertDeviceIdSeenByRelay(relay), config.DeviceID);

    // A certificate the relay did not issue is refused by the relay (its alert is the answer to our
    // first read) ...
    const testing::Issued stranger =
        testing::SelfSigned(testing::CertSpec::Client(config.DeviceID));
    // The stranger's certificate is made for the enrolled device id, and we trust the right relay
    // here, so only the issuer of the client certificate is wrong.
    const std::string trusted = pinned ? bundle.RelayPEM : *bundle.CAPEM;
    auto refused = testing::TlsRoundTrip(
        relay.address("wss"),
        ConfigFor(MakeCredentials(stranger.cert_pem, stranger.key_pem, trusted), "127.0.0.1"));
    ASSERT_FALSE(refused) << refused->first_line;
    // The text tells which side refused: an alert received means the relay did, while the
    // verification error further down is our own.
    EXPECT_EQ(refused.error().text(), "A TLS fatal alert has been received.");
    // ... and a relay we were not told to trust is refused by us.
    const testing::TestCA wrong_ca("wrong CA");
    // The enrolled certificate and key were accepted above, so the unrelated CA is the only thing
    // that can make this fail.
    auto distrusted = testing::TlsRoundTrip(
        relay.address("wss"),
        ConfigFor(MakeCredentials(*bundle.CertPEM, *bundle.KeyPEM, wrong_ca.cert_pem()),
                  "127.0.0.1"),
        kUpgrade);
    ASSERT_FALSE(distrusted);
    EXPECT_EQ(distrusted.error().text(), "Error in the certificate verification.");
  }
}

// Both cases share one relay and one home, so anything the first refusal stored would also show up
// in the second.
TEST_F(DevRelayTest, RefusedEnrollmentsStoreNothing) {
  // The relay knows a single token, tok-a, tied to org-a. The token "nope" is thus unknown and
  // gives 401, while tok-a used for org-b is known but belongs elsewhere and gives 403.
  DevRelay relay({"-tokens", "tok-a=org-a"});
  struct Case {
    const char* name;
    std::string token;
    std::string org;
    // Only the start of the message is compared, so the 403 case can stop before the
    // organization's name.
    std::string error;
  };
  const Case cases[] = {
      {"unknown token", "nope", "",
       "enroll returned HTTP 401: invalid or missing enrollment token"},
      {"token of another organization", "tok-a", "org-b",
       "enroll returned HTTP 403: this token belongs to"},
  };
  for (const Case& c : cases) {
    Options options;
    options.control_url = relay.control_url();
    options.relay = relay.address("quic");
    options.token = c.token;
    options.org = c.org;
    std::ostringstream out;
    auto enrolled = Enroll(options, out);
    ASSERT_FALSE(enrolled) << c.name;
    EXPECT_THAT(enrolled.error().text(), StartsWith(c.error)) << c.name;
    EXPECT_THAT(config::Load().error().text(), StartsWith("not logged in")) << c.name;
  }
}

}  // namespace
}  // namespace velto::enroll
