#pragma once
// The device's TLS identity towards the relay: its client certificate chain with the private key,
// and the pool of certificates it trusts for the relay. Built once per agent start and shared,
// read-only, by every QUIC and WSS connection.
#include <memory>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

#include "base/error.h"

namespace velto::tls {

// Built in steps (so each step can fail with its own message), then shared as const.
class Credentials {
 public:
  static base::Result<std::shared_ptr<Credentials>> Create();
  ~Credentials();

  // cert_chain_pem: every CERTIFICATE block, leaf first. key_pem: the first private key block
  // (PKCS #1, PKCS #8 or SEC 1), which must match the leaf. Errors carry the TLS stack's text.
  base::Status SetCertificate(std::string_view cert_chain_pem, std::string_view key_pem);

  // Adds every certificate of pem to the trust pool and returns how many were added (0 when the
  // text holds none). The relay's chain must lead to one of them; a leaf in the pool is trusted
  // as itself (pinning).
  base::Result<std::size_t> AddTrusted(std::string_view pem);

  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  gnutls_certificate_credentials_t native() const { return native_; }

 private:
  Credentials() = default;
  gnutls_certificate_credentials_t native_ = nullptr;
};

// What one client connection needs: whom it is, whom it trusts, which name it expects, which
// application protocol it asks for.
struct ClientConfig {
  std::shared_ptr<const Credentials> credentials;
  std::string
      server_name;   // checked against the relay's certificate; also sent as SNI unless an IP
  std::string alpn;  // empty: none offered
};

// Sets a fresh client session up: TLS 1.3 only, our certificate, our trust pool only, server name
// check, ALPN. extra_priority is appended to the priority string (QUIC needs
// "%DISABLE_TLS13_COMPAT_MODE").
base::Status ConfigureClientSession(gnutls_session_t session, const ClientConfig& config,
                                    std::string_view extra_priority = {});

}  // namespace velto::tls
