/*
 * Gives QUIC tests a running server and client settings that match it. Start writes one
 * process-wide set of certificates into the peer's own directory and launches the server on them;
 * Config and ClientFlags then hand out the device side of that same set, in memory or as file
 * paths.
 */
#include "transport/quic_fixture.h"

namespace velto::transport::testing {

const QuicPki& QuicPki::Get() {
  static const QuicPki pki;
  return pki;
}

base::Result<std::shared_ptr<const tls::Credentials>> MakeCredentials(
    const Issued* identity, const std::string& trusted_pem) {
  auto creds = tls::Credentials::Create();
  if (!creds) return std::unexpected(creds.error());
  if (identity != nullptr) {
    if (auto set = (*creds)->SetCertificate(identity->cert_pem, identity->key_pem); !set) {
      return std::unexpected(set.error());
    }
  }
  // Text that parses but adds no certificate counts as a failure too.
  if (auto added = (*creds)->AddTrusted(trusted_pem); !added || *added == 0)
    return base::Fail("nothing to trust");
  return *creds;
}

base::Result<std::unique_ptr<QuicPeer>> QuicPeer::Start(const std::vector<std::string>& flags) {
  const QuicPki& pki = QuicPki::Get();
  std::unique_ptr<QuicPeer> peer(new QuicPeer());
  // All six files must exist before the launch below: the server is passed three of them, and
  // ClientFlags names the others.
  for (const auto& [name, text] : {std::pair{"relay.pem", pki.relay.cert_pem},
                                   {"relay.key", pki.relay.key_pem},
                                   {"device-ca.pem", pki.device_ca.cert_pem()},
                                   {"relay-ca.pem", pki.relay_ca.cert_pem()},
                                   {"device.pem", pki.device.cert_pem},
                                   {"device.key", pki.device.key_pem}}) {
    peer->dir_.Write(name, text);
  }
  std::vector<std::string> args{"quic",
                                "-cert",
                                peer->dir_ / "relay.pem",
                                "-key",
                                peer->dir_ / "relay.key",
                                "-client-ca",
                                peer->dir_ / "device-ca.pem"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto process = peers::PeerProcess::Transport(args);
  // Returning here drops the half-built peer, so no caller meets a null process_ in address() or
  // process().
  if (!process) return std::unexpected(process.error());
  peer->process_ = std::move(*process);
  return peer;
}

tls::ClientConfig QuicPeer::Config() const {
  const QuicPki& pki = QuicPki::Get();
  tls::ClientConfig config;
  // The return type carries no error, so a failure surfaces at value().
  config.credentials = MakeCredentials(&pki.device, pki.relay_ca.cert_pem()).value();
  config.alpn = "velto/1";
  return config;
}

// The paths lie in dir_, so keep this peer alive until the client has read them.
std::vector<std::string> QuicPeer::ClientFlags() const {
  return {"-ca", dir_ / "relay-ca.pem", "-cert", dir_ / "device.pem", "-key", dir_ / "device.key"};
}

}  // namespace velto::transport::testing
