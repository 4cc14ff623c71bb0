#include "tls/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tls/testkit/handshake.h"
#include "tls/testkit/pki.h"

namespace velto::tls {
namespace {

using testing::CertSpec;
using testing::Issued;
using testing::KeyForm;
using testing::TestCA;
using testing::TlsRoundTrip;
using testing::TlsServerOptions;
using testing::TlsTestServer;

// The device side of every case: a client certificate from the device CA.
struct Pki {
  TestCA device_ca{"device CA"};
  TestCA relay_ca{"relay CA"};
  Issued device = device_ca.Issue(CertSpec::Client("device-1"));
  Issued relay = relay_ca.Issue(CertSpec::Server({"relay.test"}, {"127.0.0.1"}));
};

Pki& Shared() {
  static Pki pki;
  return pki;
}

std::shared_ptr<const Credentials> MakeCredentials(const Issued& identity,
                                                   const std::string& trusted) {
  auto creds = Credentials::Create();
  EXPECT_TRUE(creds) << creds.error().text();
  auto set = (*creds)->SetCertificate(identity.cert_pem, identity.key_pem);
  EXPECT_TRUE(set) << set.error().text();
  auto added = (*creds)->AddTrusted(trusted);
  EXPECT_TRUE(added && *added > 0);
  return *creds;
}

ClientConfig Config(std::shared_ptr<const Credentials> creds, std::string server_name,
                    std::string alpn = {}) {
  ClientConfig config;
  config.credentials = std::move(creds);
  config.server_name = std::move(server_name);
  config.alpn = std::move(alpn);
  return config;
}

// A relay with pki's certificate that demands device certificates.
TlsServerOptions RelayOptions(const Issued& relay) {
  return {relay, Shared().device_ca.cert_pem()};
}

TEST(Credentials, HandshakeWithMutualAuthentication) {
  Pki& pki = Shared();
  TlsTestServer server(RelayOptions(pki.relay));
  auto result = TlsRoundTrip(
      server.address(), Config(MakeCredentials(pki.device, pki.relay_ca.cert_pem()), "relay.test"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->version, "TLS1.3");
  // The server names the client certificate it verified, and the name we sent.
  EXPECT_EQ(result->first_line, "hello device-1 sni=relay.test alpn=");
}

TEST(Credentials, EveryPrivateKeyForm) {
  Pki& pki = Shared();
  TlsTestServer server(RelayOptions(pki.relay));
  for (KeyForm form : {KeyForm::Sec1, KeyForm::Pkcs1, KeyForm::Pkcs8}) {
    const Issued device = pki.device_ca.Issue(CertSpec::Client("dev", form));
    auto result = TlsRoundTrip(
        server.address(), Config(MakeCredentials(device, pki.relay_ca.cert_pem()), "relay.test"));
    ASSERT_TRUE(result) << static_cast<int>(form) << ": " << result.error().text();
    EXPECT_EQ(result->first_line, "hello dev sni=relay.test alpn=");
  }
}

TEST(Credentials, PinnedRelayLeaf) {
  Pki& pki = Shared();
  const Issued self_signed = testing::SelfSigned(CertSpec::Server({"relay.test"}, {"127.0.0.1"}));
  struct Case {
    const char* name;
    Issued relay;
  };
  // The pool holds the relay's leaf and nothing else: neither its issuer nor any root.
  for (const Case& c : {Case{"self-signed", self_signed}, Case{"CA-issued", pki.relay}}) {
    TlsTestServer server(RelayOptions(c.relay));
    auto result = TlsRoundTrip(server.address(),
                               Config(MakeCredentials(pki.device, c.relay.cert_pem), "relay.test"));
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(result->first_line, "hello device-1 sni=relay.test alpn=") << c.name;
    // Pinning does not waive the name check.
    EXPECT_FALSE(TlsRoundTrip(server.address(),
                              Config(MakeCredentials(pki.device, c.relay.cert_pem), "other.test")))
        << c.name;
  }
}

TEST(Credentials, IPServerNameIsCheckedAndNotSent) {
  Pki& pki = Shared();
  TlsTestServer server(RelayOptions(pki.relay));
  auto result = TlsRoundTrip(
      server.address(), Config(MakeCredentials(pki.device, pki.relay_ca.cert_pem()), "127.0.0.1"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->first_line, "hello device-1 sni= alpn=");

  EXPECT_FALSE(TlsRoundTrip(
      server.address(), Config(MakeCredentials(pki.device, pki.relay_ca.cert_pem()), "127.0.0.2")));
}

TEST(Credentials, AlpnOffered) {
  Pki& pki = Shared();
  TlsServerOptions options = RelayOptions(pki.relay);
  options.alpn = "velto/ssh";
  TlsTestServer server(options);
  auto result = TlsRoundTrip(
      server.address(),
      Config(MakeCredentials(pki.device, pki.relay_ca.cert_pem()), "relay.test", "velto/ssh"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->first_line, "hello device-1 sni=relay.test alpn=velto/ssh");
}

TEST(Credentials, ConfigureClientSessionChecksItsInput) {
  Pki& pki = Shared();
  const auto creds = MakeCredentials(pki.device, pki.relay_ca.cert_pem());
  struct Case {
    const char* name;
    ClientConfig config;
    std::string extra_priority;
    bool ok;
  };
  const Case cases[] = {
      {"QUIC's extra priority", Config(creds, "relay.test"), "%DISABLE_TLS13_COMPAT_MODE", true},
      {"unknown priority keyword", Config(creds, "relay.test"), "+NO-SUCH-THING", false},
      {"no server name", Config(creds, ""), "", false},
      {"no credentials", Config(nullptr, "relay.test"), "", false},
  };
  for (const Case& c : cases) {
    gnutls_session_t session = nullptr;
    ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT), 0);
    EXPECT_EQ(ConfigureClientSession(session, c.config, c.extra_priority).has_value(), c.ok)
        << c.name;
    gnutls_deinit(session);
  }
}

TEST(Credentials, RefusedServers) {
  Pki& pki = Shared();
  const TestCA stranger("stranger CA");
  CertSpec expired_spec = CertSpec::Server({"relay.test"});
  expired_spec.valid_days = -1;
  const Issued expired = pki.relay_ca.Issue(expired_spec);
  CertSpec client_spec = CertSpec::Client("relay");
  client_spec.dns_names = {"relay.test"};
  const Issued client_only = pki.relay_ca.Issue(client_spec);
  struct Case {
    const char* name;
    Issued relay;
    std::string trusted;
    std::string server_name;
    bool tls12_only;
    const char* error;
  };
  const char* kVerification = "Error in the certificate verification.";
  const Case cases[] = {
      {"unknown CA", pki.relay, stranger.cert_pem(), "relay.test", false, kVerification},
      {"wrong name", pki.relay, pki.relay_ca.cert_pem(), "other.test", false, kVerification},
      {"expired", expired, pki.relay_ca.cert_pem(), "relay.test", false, kVerification},
      {"not a server certificate", client_only, pki.relay_ca.cert_pem(), "relay.test", false,
       kVerification},
      {"TLS 1.2 only", pki.relay, pki.relay_ca.cert_pem(), "relay.test", true, ""},
  };
  for (const Case& c : cases) {
    TlsServerOptions options = RelayOptions(c.relay);
    options.tls12_only = c.tls12_only;
    TlsTestServer server(options);
    auto result = TlsRoundTrip(server.address(),
                               Config(MakeCredentials(pki.device, c.trusted), c.server_name));
    ASSERT_FALSE(result) << c.name << " was accepted";
    EXPECT_THAT(result.error().text(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

TEST(Credentials, ServerRefusesForeignClientCertificate) {
  Pki& pki = Shared();
  const TestCA stranger("stranger CA");
  TlsTestServer server(RelayOptions(pki.relay));
  const Issued foreign = stranger.Issue(CertSpec::Client("device-1"));
  EXPECT_FALSE(TlsRoundTrip(
      server.address(), Config(MakeCredentials(foreign, pki.relay_ca.cert_pem()), "relay.test")));
}

TEST(Credentials, SetCertificateRefusesBadInput) {
  Pki& pki = Shared();
  const Issued other = pki.device_ca.Issue(CertSpec::Client("other"));
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"key of another certificate", pki.device.cert_pem, other.key_pem},
      {"no certificate", "not pem at all", pki.device.key_pem},
      {"only a key where the certificate belongs", pki.device.key_pem, pki.device.key_pem},
      {"no key", pki.device.cert_pem, pki.device.cert_pem},
      {"damaged certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       pki.device.key_pem},
      {"damaged key", pki.device.cert_pem,
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    auto creds = Credentials::Create();
    ASSERT_TRUE(creds);
    auto set = (*creds)->SetCertificate(c.cert, c.key);
    ASSERT_FALSE(set) << c.name;
    EXPECT_FALSE(set.error().text().empty()) << c.name;
  }
}

TEST(Credentials, SetCertificateFindsBlocksAmongOthers) {
  Pki& pki = Shared();
  // A chain with its issuer after the leaf, and a key file that starts with the certificate.
  const Issued bundled{pki.device.cert_pem + pki.device_ca.cert_pem(),
                       pki.device.cert_pem + pki.device.key_pem};
  TlsTestServer server(RelayOptions(pki.relay));
  auto result = TlsRoundTrip(
      server.address(), Config(MakeCredentials(bundled, pki.relay_ca.cert_pem()), "relay.test"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->first_line, "hello device-1 sni=relay.test alpn=");
}

TEST(Credentials, AddTrustedCountsCertificates) {
  Pki& pki = Shared();
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::size_t added;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"not PEM", "hello", 0},
      {"a key only", pki.device.key_pem, 0},
      {"one", pki.relay_ca.cert_pem(), 1},
      {"two around a damaged one", pki.relay_ca.cert_pem() + damaged + pki.device_ca.cert_pem(), 2},
  };
  for (const Case& c : cases) {
    auto creds = Credentials::Create();
    ASSERT_TRUE(creds);
    auto added = (*creds)->AddTrusted(c.pem);
    ASSERT_TRUE(added) << c.name << ": " << added.error().text();
    EXPECT_EQ(*added, c.added) << c.name;
  }
}

}  // namespace
}  // namespace velto::tls
