#pragma once
// The Go peer's WSS endpoint (transportpeer wss: crypto/tls, gorilla/websocket, hashicorp/yamux)
// for the WSS tests and the benchmark: a PKI made for the run, its files, the peer process and
// the client settings that go with it.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"
#include "tls/credentials.h"
#include "tls/testkit/pki.h"
#include "transport/peers/peer_process.h"

namespace velto::transport::testing {

// One CA signs the relay's certificate (for "localhost" only) and the device's; a stranger CA
// signs nothing of ours.
struct WssPki {
  velto::testing::TestCA ca{"velto test CA"};
  velto::testing::TestCA stranger{"some other CA"};
  velto::testing::Issued relay = ca.Issue(velto::testing::CertSpec::Server({"localhost"}));
  velto::testing::Issued device = ca.Issue(velto::testing::CertSpec::Client("device-1"));

  static const WssPki& Get();
};

struct WssClientSetup {
  bool with_certificate = true;
  bool trust_stranger = false;
};

class WssPeer {
 public:
  // Starts "transportpeer wss" with extra flags ("-tls12", "-keepalive", ...).
  static base::Result<std::unique_ptr<WssPeer>> Start(const std::vector<std::string>& flags = {});

  // wss://<host>:<port><path>
  std::string Url(std::string_view path, std::string_view host = "localhost") const;
  peers::PeerProcess& process() { return *process_; }

  // The WSS TLS settings of a device: its certificate, the relay's CA, no ALPN, no server name of
  // their own (the dial takes the URL's host).
  static tls::ClientConfig Config(const WssClientSetup& setup = {});
  // The device's files for Go clients: "-ca", "-cert", "-key".
  std::vector<std::string> ClientFlags() const;

 private:
  WssPeer() = default;
  // Declared first, so that it outlives the peer reading its files.
  test_support::TempDir files_{"velto-wss-"};
  std::unique_ptr<peers::PeerProcess> process_;
};

}  // namespace velto::transport::testing
