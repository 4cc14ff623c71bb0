#pragma once
// A real HTTPS server (GnuTLS) on a free 127.0.0.1 port with a certificate for 127.0.0.1 from a
// test CA, for what a plain test server cannot show: trust in a CA of our choice, redirects out of
// TLS. It answers every request with the same bytes, one connection after the other, until
// destroyed.
#include <memory>
#include <string>
#include <thread>

#include <gnutls/gnutls.h>

#include "platform/net.h"
#include "tls/testkit/pki.h"

namespace velto::httpclient::fixtures {

class HttpsService {
 public:
  // answer: the whole HTTP response, status line to body.
  HttpsService(const velto::testing::Issued& identity, std::string answer);
  ~HttpsService();
  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>

 private:
  void Serve();
  void ServeOne(platform::TcpStream& conn);

  std::string answer_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
};

}  // namespace velto::httpclient::fixtures
