#pragma once
// A quic-go server for the QUIC tests (transportpeer quic): certificates made for the run and
// written where the peer reads them, the peer process, and the client settings that go with it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tls/credentials.h"
#include "tls/testkit/pki.h"
#include "transport/peers/peer_process.h"
#include "transport/quic_conn.h"

namespace velto::transport::testing {

using velto::testing::Issued;
using velto::testing::TestCA;

// The relay's and the device's identities, shared by every test of the program.
struct QuicPki {
  TestCA device_ca{"device CA"};
  TestCA relay_ca{"relay CA"};
  Issued device = device_ca.Issue(velto::testing::CertSpec::Client("device-1"));
  Issued relay = relay_ca.Issue(velto::testing::CertSpec::Server({"relay.test"}, {"127.0.0.1"}));

  static const QuicPki& Get();
};

// Credentials of the given identity (none: no client certificate) trusting trusted_pem.
std::shared_ptr<const tls::Credentials> MakeCredentials(const Issued* identity, const std::string& trusted_pem);

class QuicPeer {
 public:
  // Starts "transportpeer quic" with the relay identity, demanding device certificates; extra
  // flags as the peer takes them ("-keepalive", "-idle", "-alpn").
  static std::unique_ptr<QuicPeer> Start(const std::vector<std::string>& flags = {});
  ~QuicPeer();

  const std::string& address() const { return process_->ready(); }
  peers::PeerProcess& process() { return *process_; }

  // Our device identity, trusting the relay CA, ALPN "velto/1", server name from the address.
  tls::ClientConfig Config() const;
  std::unique_ptr<QuicConnection> Dial() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<peers::PeerProcess> process_;
};

}  // namespace velto::transport::testing
