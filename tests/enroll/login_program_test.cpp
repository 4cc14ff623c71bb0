// The real `velto login` program: its output and exit status, what it stores, and the stored
// credentials at work against the development relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "enroll/control_plane.h"
#include "httpclient/silent_service.h"
#include "support/devrelay.h"
#include "keystore/keystore.h"
#include "keystore/temp_home.h"
#include "support/process.h"
#include "tls/testkit/handshake.h"
#include "tls/testkit/pki.h"

namespace velto {
namespace {

using test_support::ProcessResult;
using test_support::ReadFile;
using ::testing::HasSubstr;

// The empty line at the end completes the request; without it the relay would keep waiting for
// more headers.
const std::string kUpgrade =
    "GET /ws/agent HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// velto in the test's temporary home, with no login defaults from the environment.
ProcessResult Login(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {test_support::BuiltProgram("velto"), "login"};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessOptions options;
  for (const char* name :
       {"VELTO_CONTROL_URL", "VELTO_RELAY_URL", "VELTO_ORG_ID", "VELTO_AUTH_TOKEN"}) {
    // nullopt instead of an empty string, because the variable is to be absent for the program,
    // not set to nothing.
    options.env[name] = std::nullopt;
  }
  return test_support::RunProcess(argv, options);
}

// server_name is the name the relay's certificate is checked against, so it has to match the
// loopback address the relay is reached at.
tls::ClientConfig RelayConfig(std::shared_ptr<const tls::Credentials> creds) {
  tls::ClientConfig config;
  config.credentials = std::move(creds);
  config.server_name = "127.0.0.1";
  return config;
}

TEST(VeltoLogin, EnrollsAgainstTheDevRelay) {
  // Checked before the relay is constructed. GTEST_SKIP returns from the test, so nothing below
  // runs without the binary.
  if (test_support::DevRelay::Binary().empty()) GTEST_SKIP() << "VELTO_DEVRELAY is not set";
  testing::TempHome home;
  test_support::DevRelay relay;
  const ProcessResult result = Login({"--token", "dev-token", "--url", relay.control_url(),
                                      "--relay", relay.address("quic"), "--name", "e2e-pc"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const config::Config config = config::Load().value();
  // No organization was passed on the command line, so this value can only come from the relay's
  // answer.
  EXPECT_EQ(config.OrganizationID, "org-dev");
  EXPECT_EQ(config.ControlURL, relay.control_url());
  EXPECT_EQ(config.RelayURL, relay.address("quic"));
  ASSERT_FALSE(config.DeviceID.empty());
  const std::string expires_prefix = "✓  Cert expires: ";
  const std::size_t expires_at = result.out.find(expires_prefix);
  ASSERT_NE(expires_at, std::string::npos) << result.out;
  // The relay chooses the expiry, so it is cut out of the output and put back into the expected
  // text below. The length is the line end minus the start of the line minus the prefix. With the
  // line at 100, a prefix of 19 bytes (the check mark takes three) and the line end at 139, that
  // leaves 20 characters, such as 2030-01-02T03:04:05Z.
  const std::string expires =
      result.out.substr(expires_at + expires_prefix.size(),
                        result.out.find('\n', expires_at) - expires_at - expires_prefix.size());
  EXPECT_EQ(result.out, "Enrolling \"e2e-pc\" with " + relay.control_url() + " ...\n" +
                            "\n✓  Enrolled as \"e2e-pc\"\n" + "✓  Device ID  : " + config.DeviceID +
                            "\n" + "✓  Cert expires: " + expires + "\n" +
                            "✓  Stored in  : OS keystore\n" + "\nNext: velto up\n");
  // The comparison above accepts whatever was cut out, so the shape of the date is checked
  // separately.
  EXPECT_THAT(expires, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
  EXPECT_NE(ReadFile(home.cert_dir() / "bundle.dpapi").find("VDP1"), std::string::npos);

  // The stored credentials authenticate the device to the relay, and the relay to the device.
  auto creds = keystore::LoadTLS(config.DeviceID);
  ASSERT_TRUE(creds) << creds.error().text();
  auto trip = testing::TlsRoundTrip(relay.address("wss"), RelayConfig(*creds), kUpgrade);
  ASSERT_TRUE(trip) << trip.error().text();
  EXPECT_EQ(trip->version, "TLS1.3");
  // The 101 answer shows that the request got through after the handshake and was accepted.
  EXPECT_EQ(trip->first_line, "HTTP/1.1 101 Switching Protocols");

  // Trusting another CA instead, the same device refuses the relay.
  const testing::TestCA wrong_ca("wrong CA");
  const keystore::Bundle bundle = keystore::Default()->Load(config.DeviceID).value();
  auto distrusting = tls::Credentials::Create().value();
  // Certificate and key are the enrolled ones, so the trusted CA is the only thing that differs
  // from the successful round trip.
  ASSERT_TRUE(distrusting->SetCertificate(*bundle.CertPEM, *bundle.KeyPEM));
  // Exactly one CA must have been added; otherwise the refusal could come from an empty trust list
  // instead of the wrong CA.
  ASSERT_EQ(distrusting->AddTrusted(wrong_ca.cert_pem()).value(), 1u);
  auto refused = testing::TlsRoundTrip(relay.address("wss"), RelayConfig(distrusting), kUpgrade);
  ASSERT_FALSE(refused);
  // The exact text ties the failure to certificate verification and rules out, for example, a lost
  // connection.
  EXPECT_EQ(refused.error().text(), "Error in the certificate verification.");
}

TEST(VeltoLogin, FailuresGoToStandardErrorWithoutTheToken) {
  testing::TempHome home;
  // The body is valid JSON, so the status alone makes this answer a failure.
  testing::ControlPlane control(200, "{\"deviceId\":\"d\"}\n");
  const httpclient::fixtures::SilentService silent;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
    std::string out;
  };
  // The row without a token expects no output, as it ends before the progress line. The last row
  // really waits out the 30 seconds, which dominates the running time of this test.
  const Case cases[] = {
      {"no token",
       {"--url", control.url()},
       "no enrollment token: pass --token <token> or set VELTO_AUTH_TOKEN.\n"
       "Create one at https://app.velto.example/tokens",
       ""},
      {"200 instead of 201",
       {"--url", control.url(), "--token", "secret-77", "--name", "pc"},
       "enroll returned HTTP 200: {\"deviceId\":\"d\"}",
       "Enrolling \"pc\" with " + control.url() + " ...\n"},
      // Accepts the connection and never answers: the request's time limit ends the wait.
      {"no answer",
       {"--url", silent.url(), "--token", "secret-77", "--name", "pc"},
       "enroll: no answer from " + silent.url() + " within 30s — check --url",
       "Enrolling \"pc\" with " + silent.url() + " ...\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = Login(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    // Standard error carries the message twice, first with "Error: " in front and then bare, each
    // on its own line.
    EXPECT_EQ(result.err, "Error: " + c.error + "\n" + c.error + "\n") << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ((result.out + result.err).find("secret-77"), std::string::npos) << c.name;
    // The home is shared by all rows, so a configuration left by one would also fail the rows
    // after it.
    EXPECT_FALSE(std::filesystem::exists(home.home() / ".velto" / "config.json")) << c.name;
  }
  // Only the second row gets as far as this server: the first has no token to send and the third
  // talks to the silent service. The authorization below is therefore that row's.
  EXPECT_EQ(control.seen().count, 1);
  EXPECT_EQ(control.seen().authorization, "Bearer secret-77");
}

}  // namespace
}  // namespace velto
