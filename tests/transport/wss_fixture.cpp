/*
 * Starts the Go peer with certificates from one PKI shared by the whole process and builds client
 * settings that match it. Start writes the relay's files and passes their paths as flags; Config
 * and ClientFlags draw on the same PKI, so both ends trust each other unless a setup says
 * otherwise.
 */
#include "transport/wss_fixture.h"

#include <fmt/format.h>

namespace velto::transport::testing {

// Made on first use and then shared, so certificates handed out separately still chain to the same
// CA.
const WssPki& WssPki::Get() {
  static const WssPki pki;
  return pki;
}

base::Result<std::unique_ptr<WssPeer>> WssPeer::Start(const std::vector<std::string>& flags) {
  const WssPki& pki = WssPki::Get();
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<WssPeer> peer(new WssPeer());
  std::vector<std::string> args{"wss",
                                "-cert",
                                peer->files_.Write("relay.pem", pki.relay.cert_pem),
                                "-key",
                                peer->files_.Write("relay-key.pem", pki.relay.key_pem),
                                "-client-ca",
                                peer->files_.Write("ca.pem", pki.ca.cert_pem())};
  args.insert(args.end(), flags.begin(), flags.end());
  auto process = peers::PeerProcess::Transport(args);
  if (!process) return std::unexpected(process.error());
  peer->process_ = std::move(*process);
  return peer;
}

// Keeps only the port of the peer's address, the text after the last colon, so a test can reach
// the same peer under another host name.
std::string WssPeer::Url(std::string_view path, std::string_view host) const {
  const std::string& address = process_->ready();
  return fmt::format("wss://{}:{}{}", host, address.substr(address.rfind(':') + 1), path);
}

tls::ClientConfig WssPeer::Config(const WssClientSetup& setup) {
  const WssPki& pki = WssPki::Get();
  auto creds = tls::Credentials::Create().value();
  if (setup.with_certificate) (void)creds->SetCertificate(pki.device.cert_pem, pki.device.key_pem);
  (void)creds->AddTrusted(setup.trust_stranger ? pki.stranger.cert_pem() : pki.ca.cert_pem());
  return tls::ClientConfig{.credentials = creds, .server_name = {}, .alpn = {}};
}

// Writes the files anew on each call; they last as long as this peer's directory.
std::vector<std::string> WssPeer::ClientFlags() const {
  const WssPki& pki = WssPki::Get();
  return {"-ca",   files_.Write("ca.pem", pki.ca.cert_pem()),
          "-cert", files_.Write("device.pem", pki.device.cert_pem),
          "-key",  files_.Write("device-key.pem", pki.device.key_pem)};
}

}  // namespace velto::transport::testing
