#include "sshclient/connect.h"

#include <gtest/gtest.h>

#include "support/http_service.h"
#include "support/scoped_env.h"

namespace velto::sshclient {
namespace {

// Nothing listens on either port, over UDP or TCP: both dials fail at once and both causes are
// named, QUIC first.
TEST(ProbeSSHConnect, NamesBothCausesWhenNeitherTransportGetsThrough) {
  const std::string relay = "127.0.0.1:" + std::to_string(test_support::UnusedPort());
  const std::string wss_url =
      "wss://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/ws/agent";
  test_support::ScopedEnv wss_override("VELTO_RELAY_WSS_URL", wss_url);
  auto credentials = tls::Credentials::Create();
  ASSERT_TRUE(credentials);
  const tls::ClientConfig quic{.credentials = *credentials, .server_name = "", .alpn = "velto/ssh"};
  const tls::ClientConfig wss{.credentials = *credentials, .server_name = "", .alpn = ""};

  auto link = probeSSHConnect(relay, quic, wss);
  ASSERT_FALSE(link);
  const std::string& text = link.error().text();
  const std::string ssh_url = wss_url.substr(0, wss_url.size() - 6) + "/ssh";
  EXPECT_TRUE(text.starts_with("QUIC: quic dial " + relay + ": ")) << text;
  EXPECT_NE(text.find("; WSS: wss dial " + ssh_url + ": "), std::string::npos) << text;
}

}  // namespace
}  // namespace velto::sshclient
