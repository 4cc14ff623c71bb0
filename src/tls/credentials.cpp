#include "tls/credentials.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include <gnutls/x509.h>

#include "base/text.h"
#include "tls/library.h"

namespace velto::tls {
namespace {

using base::Fail;
using base::Result;
using base::Status;

// TLS 1.3 only; everything else (ciphers, groups, signature algorithms) at the library's defaults.
constexpr std::string_view kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

std::string TlsError(int code) { return gnutls_strerror(code); }

gnutls_datum_t Datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// One "-----BEGIN <type>-----" ... "-----END <type>-----" block of a PEM text.
struct PemBlock {
  std::string_view type;
  std::string_view text;  // the whole block, markers included
};

std::vector<PemBlock> PemBlocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t type_start = at + kBegin.size();
    const std::size_t type_end = pem.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    const std::string_view type = pem.substr(type_start, type_end - type_start);
    const std::string end_marker = "-----END " + std::string(type) + std::string(kDashes);
    const std::size_t end = pem.find(end_marker, type_end);
    if (type.find('\n') != std::string_view::npos || end == std::string_view::npos) {
      at = type_start;
      continue;
    }
    blocks.push_back({type, pem.substr(at, end + end_marker.size() - at)});
    at = end + end_marker.size();
  }
  return blocks;
}

bool IsPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Owns the certificates parsed from a PEM text.
class CertList {
 public:
  CertList() = default;
  CertList(const CertList&) = delete;
  CertList& operator=(const CertList&) = delete;
  ~CertList() {
    for (auto cert : certs_) gnutls_x509_crt_deinit(cert);
  }

  // Parses one CERTIFICATE block and appends it.
  Status Add(std::string_view block) {
    gnutls_x509_crt_t cert = nullptr;
    if (int rc = gnutls_x509_crt_init(&cert); rc < 0) return Fail(TlsError(rc));
    const gnutls_datum_t data = Datum(block);
    if (int rc = gnutls_x509_crt_import(cert, &data, GNUTLS_X509_FMT_PEM); rc < 0) {
      gnutls_x509_crt_deinit(cert);
      return Fail(TlsError(rc));
    }
    certs_.push_back(cert);
    return base::Ok();
  }

  gnutls_x509_crt_t* data() { return certs_.data(); }
  std::size_t size() const { return certs_.size(); }

 private:
  std::vector<gnutls_x509_crt_t> certs_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() {
    if (key_ != nullptr) gnutls_x509_privkey_deinit(key_);
  }

  // Reads an unencrypted PKCS #1, PKCS #8 or SEC 1 key block.
  Status Import(std::string_view block) {
    if (int rc = gnutls_x509_privkey_init(&key_); rc < 0) return Fail(TlsError(rc));
    const gnutls_datum_t data = Datum(block);
    if (int rc = gnutls_x509_privkey_import2(key_, &data, GNUTLS_X509_FMT_PEM, nullptr,
                                             GNUTLS_PKCS_PLAIN);
        rc < 0) {
      return Fail(TlsError(rc));
    }
    return base::Ok();
  }

  gnutls_x509_privkey_t get() const { return key_; }

 private:
  gnutls_x509_privkey_t key_ = nullptr;
};

// A literal IPv4 or IPv6 address: checked against IP SANs, never sent as SNI.
bool IsIPLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  int parts = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc() || end != part.data() + part.size() ||
        value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// What the relay's certificate is checked for: the expected name (DNS name or IP address) and the
// TLS server purpose.
constexpr unsigned kVerificationItems = 2;
struct Verification {
  std::string name;
  gnutls_typed_vdata_st items[kVerificationItems];
};

// The library keeps a pointer to the verification items instead of a copy, and they must outlive
// every session that uses them. Sessions come and go with reconnects while the names stay the
// same few, so each name's items are made once and kept for the life of the process.
gnutls_typed_vdata_st* VerificationFor(const std::string& server_name) {
  static std::mutex mutex;
  static std::map<std::string, Verification> table;
  std::lock_guard lock(mutex);
  auto [it, added] = table.try_emplace(server_name);
  Verification& v = it->second;
  if (added) {
    v.name = server_name;
    v.items[0] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(v.name.data()), 0};
    v.items[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                  reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  }
  return v.items;
}

}  // namespace

Result<std::shared_ptr<Credentials>> Credentials::Create() {
  InitLibrary();
  std::shared_ptr<Credentials> creds(new Credentials());
  if (int rc = gnutls_certificate_allocate_credentials(&creds->native_); rc < 0)
    return Fail(TlsError(rc));
  return creds;
}

Credentials::~Credentials() {
  if (native_ != nullptr) gnutls_certificate_free_credentials(native_);
}

Status Credentials::SetCertificate(std::string_view cert_chain_pem, std::string_view key_pem) {
  CertList chain;
  for (const PemBlock& block : PemBlocks(cert_chain_pem)) {
    if (block.type != "CERTIFICATE") continue;
    if (auto added = chain.Add(block.text); !added)
      return base::Wrap("certificate: ", added.error());
  }
  if (chain.size() == 0) return Fail("no certificate found in the certificate PEM");

  const auto blocks = PemBlocks(key_pem);
  const auto key_block = std::find_if(blocks.begin(), blocks.end(),
                                      [](const PemBlock& b) { return IsPrivateKeyType(b.type); });
  if (key_block == blocks.end()) return Fail("no private key found in the key PEM");
  PrivateKey key;
  if (auto imported = key.Import(key_block->text); !imported)
    return base::Wrap("private key: ", imported.error());

  // The library checks that the key belongs to the leaf and copies both.
  if (int rc = gnutls_certificate_set_x509_key(native_, chain.data(),
                                               static_cast<unsigned>(chain.size()), key.get());
      rc < 0) {
    return Fail(TlsError(rc));
  }
  return base::Ok();
}

Result<std::size_t> Credentials::AddTrusted(std::string_view pem) {
  // Like a browser's pool: blocks that are not certificates, or do not parse, are passed over.
  CertList certs;
  for (const PemBlock& block : PemBlocks(pem)) {
    if (block.type == "CERTIFICATE") (void)certs.Add(block.text);
  }
  if (certs.size() == 0) return std::size_t{0};
  const int rc =
      gnutls_certificate_set_x509_trust(native_, certs.data(), static_cast<int>(certs.size()));
  if (rc < 0) return Fail(TlsError(rc));
  return certs.size();
}

Status ConfigureClientSession(gnutls_session_t session, const ClientConfig& config,
                              std::string_view extra_priority) {
  if (!config.credentials) return Fail("tls: no credentials");
  if (config.server_name.empty()) return Fail("tls: no server name to verify the relay against");
  std::string priority(kPriority);
  if (!extra_priority.empty()) {
    if (!extra_priority.starts_with(':')) priority += ':';
    priority += extra_priority;
  }
  if (int rc = gnutls_priority_set_direct(session, priority.c_str(), nullptr); rc < 0) {
    return base::Failf("tls priority {}: {}", base::Quote(priority), TlsError(rc));
  }
  if (int rc =
          gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials->native());
      rc < 0) {
    return Fail(TlsError(rc));
  }
  if (!IsIPLiteral(config.server_name)) {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, config.server_name.data(),
                                        config.server_name.size());
        rc < 0) {
      return Fail(TlsError(rc));
    }
  }
  gnutls_session_set_verify_cert2(session, VerificationFor(config.server_name), kVerificationItems,
                                  0);
  if (!config.alpn.empty()) {
    const gnutls_datum_t proto = Datum(config.alpn);
    if (int rc = gnutls_alpn_set_protocols(session, &proto, 1, 0); rc < 0) {
      return Fail(TlsError(rc));
    }
  }
  return base::Ok();
}

}  // namespace velto::tls
