/*
 * Generates keys and X.509 certificates in memory with GnuTLS and hands them out as PEM text. Make
 * does the work for CAs, issued leaves and self-signed leaves alike: it creates a key, has NewCert
 * fill in the fields, signs with either the new key or the issuer's, and exports both parts. An
 * issuer is passed as PEM and parsed again for each certificate, so TestCA holds no GnuTLS
 * handles. A failed step throws, which ends the test with the step's name and the GnuTLS message.
 */
#include "tls/testkit/pki.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace velto::testing {
namespace {

void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// These deleters free the handles when a Check throws halfway through building a certificate.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

// Takes over a buffer that GnuTLS allocated: the bytes are copied out, then released with GnuTLS's
// own free function.
std::string TakeDatum(gnutls_datum_t datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  return text;
}

// Borrows the bytes of text, which must outlive the datum. The const_cast is there because
// gnutls_datum_t has no const form; the import calls only read through it.
gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// Sec1 and Pkcs8 both get a P-256 key and differ only in how ExportKey writes it.
Key NewKey(KeyForm form) {
  gnutls_global_init();
  gnutls_x509_privkey_t key = nullptr;
  Check(gnutls_x509_privkey_init(&key), "privkey init");
  Key owned(key);
  if (form == KeyForm::Pkcs1) {
    Check(gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0), "generate RSA");
  } else {
    // The bits argument can carry a curve instead of a size; the macro encodes P-256 so that
    // exactly this curve is used.
    Check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate ECDSA");
  }
  return owned;
}

// The plain export writes the traditional form of the key's own type, "EC PRIVATE KEY" or "RSA
// PRIVATE KEY", so Sec1 and Pkcs1 share a branch. PKCS#8 needs its own call, here without a
// password.
std::string ExportKey(gnutls_x509_privkey_t key, KeyForm form) {
  gnutls_datum_t out{};
  if (form == KeyForm::Pkcs8) {
    Check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                            &out),
          "export");
  } else {
    Check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export");
  }
  return TakeDatum(out);
}

std::array<unsigned char, 4> ParseIPv4(const std::string& text) {
  std::array<unsigned, 4> parts{};
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) != 4) {
    throw std::runtime_error("test certificates take IPv4 addresses only: " + text);
  }
  return {static_cast<unsigned char>(parts[0]), static_cast<unsigned char>(parts[1]),
          static_cast<unsigned char>(parts[2]), static_cast<unsigned char>(parts[3])};
}

// A certificate for spec with everything but the signature.
Crt NewCert(const CertSpec& spec, gnutls_x509_privkey_t key, bool is_ca) {
  gnutls_x509_crt_t crt = nullptr;
  Check(gnutls_x509_crt_init(&crt), "crt init");
  Crt owned(crt);
  // Extensions, such as the alternative names and key usage set below, exist only in version 3.
  Check(gnutls_x509_crt_set_version(crt, 3), "version");
  std::array<unsigned char, 16> serial{};
  std::random_device random;
  for (auto& byte : serial) byte = static_cast<unsigned char>(random());
  // The serial is a signed integer in DER, so a set top bit would make it negative; 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  Check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  constexpr time_t kDay = 24 * 60 * 60;
  const time_t not_after = now + spec.valid_days * kDay;
  // With valid_days 30 the certificate runs from an hour ago to 30 days ahead. With -1 it ended a
  // day ago, so it has to start a day before that; starting an hour ago would put the start after
  // the end.
  const time_t not_before = spec.valid_days < 0 ? not_after - kDay : now - 60 * 60;
  Check(gnutls_x509_crt_set_activation_time(crt, not_before), "activation");
  Check(gnutls_x509_crt_set_expiration_time(crt, not_after), "expiration");
  Check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, spec.common_name.data(),
                                      spec.common_name.size()),
        "common name");
  Check(gnutls_x509_crt_set_key(crt, key), "key");
  // The -1 sets no limit on the length of the chain below.
  Check(gnutls_x509_crt_set_basic_constraints(crt, is_ca ? 1 : 0, -1), "basic constraints");
  Check(gnutls_x509_crt_set_key_usage(
            crt, is_ca ? GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN
                       : GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT),
        "key usage");
  // With neither flag set, as for the CA, no extended key usage is written at all.
  if (spec.server)
    Check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "server purpose");
  if (spec.client)
    Check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "client purpose");
  for (const auto& name : spec.dns_names) {
    // Appending keeps the names added by earlier rounds, where setting would replace them.
    Check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(),
                                               GNUTLS_FSAN_APPEND),
          "dns name");
  }
  for (const auto& ip : spec.ip_addresses) {
    const auto bytes = ParseIPv4(ip);
    Check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, bytes.data(),
                                               bytes.size(), GNUTLS_FSAN_APPEND),
          "ip address");
  }
  unsigned char key_id[64];
  size_t key_id_size = sizeof key_id;
  // The id is derived from the public key, so the key must already be set. Make reads it back from
  // the issuer to link a leaf to its CA.
  Check(gnutls_x509_crt_get_key_id(crt, 0, key_id, &key_id_size), "key id");
  Check(gnutls_x509_crt_set_subject_key_id(crt, key_id, key_id_size), "subject key id");
  return owned;
}

std::string ExportCert(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export cert");
  return TakeDatum(out);
}

Issued Make(const CertSpec& spec, bool is_ca, const Issued* issuer) {
  Key key = NewKey(spec.key_form);
  Crt crt = NewCert(spec, key.get(), is_ca);
  // Without an issuer the certificate signs itself, so it stands as its own issuer.
  if (issuer == nullptr) {
    Check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0),
          "self-sign");
  } else {
    gnutls_x509_crt_t ca_crt = nullptr;
    gnutls_x509_privkey_t ca_key = nullptr;
    Check(gnutls_x509_crt_init(&ca_crt), "crt init");
    Crt ca_crt_owned(ca_crt);
    Check(gnutls_x509_privkey_init(&ca_key), "privkey init");
    Key ca_key_owned(ca_key);
    const gnutls_datum_t cert_data = Datum(issuer->cert_pem);
    const gnutls_datum_t key_data = Datum(issuer->key_pem);
    Check(gnutls_x509_crt_import(ca_crt, &cert_data, GNUTLS_X509_FMT_PEM), "import CA cert");
    Check(gnutls_x509_privkey_import(ca_key, &key_data, GNUTLS_X509_FMT_PEM), "import CA key");
    unsigned char ca_id[64];
    size_t ca_id_size = sizeof ca_id;
    Check(gnutls_x509_crt_get_subject_key_id(ca_crt, ca_id, &ca_id_size, nullptr), "CA key id");
    // Has to precede signing, since the signature covers the extensions too.
    Check(gnutls_x509_crt_set_authority_key_id(crt.get(), ca_id, ca_id_size), "authority key id");
    Check(gnutls_x509_crt_sign2(crt.get(), ca_crt, ca_key, GNUTLS_DIG_SHA256, 0), "sign");
  }
  return {ExportCert(crt.get()), ExportKey(key.get(), spec.key_form)};
}

}  // namespace

CertSpec CertSpec::Client(std::string common_name, KeyForm form) {
  CertSpec spec;
  spec.common_name = std::move(common_name);
  spec.client = true;
  spec.key_form = form;
  return spec;
}

CertSpec CertSpec::Server(std::vector<std::string> dns_names,
                          std::vector<std::string> ip_addresses) {
  CertSpec spec;
  spec.common_name = "relay";
  spec.dns_names = std::move(dns_names);
  spec.ip_addresses = std::move(ip_addresses);
  spec.server = true;
  return spec;
}

TestCA::TestCA(const std::string& common_name) {
  CertSpec spec;
  spec.common_name = common_name;
  // Ten years, far beyond the 30 days a leaf gets by default.
  spec.valid_days = 3650;
  self_ = Make(spec, true, nullptr);
}

Issued TestCA::Issue(const CertSpec& spec) const { return Make(spec, false, &self_); }

// Not marked as a CA and signed by no TestCA, so a peer that trusts only a TestCA has no chain for
// it.
Issued SelfSigned(const CertSpec& spec) { return Make(spec, false, nullptr); }

}  // namespace velto::testing
