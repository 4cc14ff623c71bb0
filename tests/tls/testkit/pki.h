#pragma once
// Certificates made on the spot for tests: a CA, leaves it issues, self-signed leaves, with the
// private key in any of the PEM forms a control plane might hand out.
#include <string>
#include <vector>

namespace velto::testing {

enum class KeyForm {
  Sec1,   // "EC PRIVATE KEY" (P-256)
  Pkcs1,  // "RSA PRIVATE KEY" (RSA 2048)
  Pkcs8,  // "PRIVATE KEY" (P-256)
};

struct CertSpec {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // textual, e.g. "127.0.0.1"
  bool server = false;                    // extended key usage: TLS server
  bool client = false;                    // extended key usage: TLS client
  KeyForm key_form = KeyForm::Sec1;
  int valid_days = 30;  // negative: expired that many days ago

  static CertSpec Client(std::string common_name, KeyForm form = KeyForm::Sec1);
  // A relay certificate for the given DNS names and IPv4 addresses.
  static CertSpec Server(std::vector<std::string> dns_names,
                         std::vector<std::string> ip_addresses = {});
};

struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name);
  const std::string& cert_pem() const { return self_.cert_pem; }
  Issued Issue(const CertSpec& spec) const;

 private:
  Issued self_;
};

Issued SelfSigned(const CertSpec& spec);

}  // namespace velto::testing
