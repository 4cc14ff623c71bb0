#pragma once
// Both ends of a TLS-over-TCP connection for tests: a loopback server that demands a client
// certificate from its CA and greets the verified client, and a client that connects with our
// ClientConfig.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/net.h"
#include "tls/credentials.h"
#include "tls/testkit/pki.h"

namespace velto::testing {

struct TlsServerOptions {
  TlsServerOptions(Issued identity, std::string client_ca_pem)
      : identity(std::move(identity)), client_ca_pem(std::move(client_ca_pem)) {}
  Issued identity;            // the server's certificate (chain) and key
  std::string client_ca_pem;  // clients must present a certificate issued by this CA
  bool tls12_only = false;    // a server that cannot speak TLS 1.3
  std::string alpn;           // protocol the server accepts; empty: no ALPN
};

// Serves connections one after the other until destroyed. After a successful handshake it writes
// one line, "hello <client common name> sni=<name the client sent> alpn=<protocol>", and closes.
class TlsTestServer {
 public:
  explicit TlsTestServer(TlsServerOptions options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::string address() const;  // "127.0.0.1:<port>"

 private:
  void Serve();
  void ServeOne(platform::TcpStream& conn);

  TlsServerOptions options_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
};

struct RoundTrip {
  std::string version;     // negotiated protocol, e.g. "TLS1.3"
  std::string first_line;  // the server's first line, without its line end
};

// Connects to address, runs a client handshake configured by config, writes request (if any) and
// reads the server's first line. Fails with the TLS stack's error when the handshake or the first
// read fails (a server refusing our certificate shows up there, after the handshake).
base::Result<RoundTrip> TlsRoundTrip(const std::string& address, const tls::ClientConfig& config,
                                     const std::string& request = {});

}  // namespace velto::testing
