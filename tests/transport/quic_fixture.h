#pragma once
// A quic-go server for the QUIC tests and the benchmark (transportpeer quic): certificates made
// for the run and written where the Go programs read them, the peer process, and the client
// settings that go with it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"
#include "tls/credentials.h"
#include "tls/testkit/pki.h"
#include "transport/peers/peer_process.h"

namespace velto::transport::testing {

using velto::testing::Issued;
using velto::testing::TestCA;

// The relay's and the device's identities, shared by every user in the program.
struct QuicPki {
  TestCA device_ca{"device CA"};
  TestCA relay_ca{"relay CA"};
  Issued device = device_ca.Issue(velto::testing::CertSpec::Client("device-1"));
  Issued relay = relay_ca.Issue(velto::testing::CertSpec::Server({"relay.test"}, {"127.0.0.1"}));

  static const QuicPki& Get();
};

// Credentials of the given identity (none: no client certificate) trusting trusted_pem.
base::Result<std::shared_ptr<const tls::Credentials>> MakeCredentials(
    const Issued* identity, const std::string& trusted_pem);

class QuicPeer {
 public:
  // Starts "transportpeer quic" with the relay identity, demanding device certificates; extra
  // flags as the peer takes them ("-keepalive", "-idle", "-alpn", "-delay").
  static base::Result<std::unique_ptr<QuicPeer>> Start(const std::vector<std::string>& flags = {});
  QuicPeer(const QuicPeer&) = delete;
  QuicPeer& operator=(const QuicPeer&) = delete;

  const std::string& address() const { return process_->ready(); }
  peers::PeerProcess& process() { return *process_; }

  // Our device identity, trusting the relay CA, ALPN "velto/1", server name from the address.
  tls::ClientConfig Config() const;
  // The same for Go clients: "-ca", "-cert", "-key" and their files.
  std::vector<std::string> ClientFlags() const;

 private:
  QuicPeer() = default;
  // Declared first, so that it outlives the peer reading its files.
  test_support::TempDir dir_{"velto-quic-"};
  std::unique_ptr<peers::PeerProcess> process_;
};

}  // namespace velto::transport::testing
