#include "transport/quic_fixture.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace velto::transport::testing {
namespace {

using namespace std::chrono_literals;

void WriteFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

const QuicPki& QuicPki::Get() {
  static const QuicPki pki;
  return pki;
}

std::shared_ptr<const tls::Credentials> MakeCredentials(const Issued* identity, const std::string& trusted_pem) {
  auto creds = tls::Credentials::Create();
  EXPECT_TRUE(creds) << creds.error().text();
  if (identity != nullptr) {
    auto set = (*creds)->SetCertificate(identity->cert_pem, identity->key_pem);
    EXPECT_TRUE(set) << set.error().text();
  }
  auto added = (*creds)->AddTrusted(trusted_pem);
  EXPECT_TRUE(added && *added > 0);
  return *creds;
}

std::unique_ptr<QuicPeer> QuicPeer::Start(const std::vector<std::string>& flags) {
  const QuicPki& pki = QuicPki::Get();
  std::unique_ptr<QuicPeer> peer(new QuicPeer());
  peer->dir_ = std::filesystem::temp_directory_path() / ("velto-quic-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(peer->dir_);
  WriteFile(peer->dir_ / "relay.pem", pki.relay.cert_pem);
  WriteFile(peer->dir_ / "relay.key", pki.relay.key_pem);
  WriteFile(peer->dir_ / "device-ca.pem", pki.device_ca.cert_pem());
  std::vector<std::string> args{"quic", "-cert", peer->dir_ / "relay.pem", "-key", peer->dir_ / "relay.key",
                                "-client-ca", peer->dir_ / "device-ca.pem"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto process = peers::PeerProcess::Transport(args);
  EXPECT_TRUE(process) << process.error().text();
  if (!process) return nullptr;
  peer->process_ = std::move(*process);
  return peer;
}

QuicPeer::~QuicPeer() {
  process_.reset();
  std::filesystem::remove_all(dir_);
}

tls::ClientConfig QuicPeer::Config() const {
  const QuicPki& pki = QuicPki::Get();
  tls::ClientConfig config;
  config.credentials = MakeCredentials(&pki.device, pki.relay_ca.cert_pem());
  config.alpn = "velto/1";
  return config;
}

std::unique_ptr<QuicConnection> QuicPeer::Dial() const {
  auto conn = DialQUIC(address(), Config(), 3s);
  EXPECT_TRUE(conn) << conn.error().text();
  return conn ? std::move(*conn) : nullptr;
}

}  // namespace velto::transport::testing
