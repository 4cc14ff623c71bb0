/*
 * Feeds data piece by piece into a GnuTLS hash handle kept as a void pointer and turns the digest
 * into hexadecimal text; a failed construction leaves the handle null, which is what ok() reports.
 */
#include "tls/sha256.h"

#include <gnutls/crypto.h>

#include <array>

namespace velto::tls {
namespace {

gnutls_hash_hd_t Handle(void* hash) { return static_cast<gnutls_hash_hd_t>(hash); }

}  // namespace

Sha256::Sha256() {
  gnutls_hash_hd_t hash = nullptr;
  if (gnutls_hash_init(&hash, GNUTLS_DIG_SHA256) >= 0) hash_ = hash;
}

Sha256::~Sha256() {
  if (hash_ != nullptr) gnutls_hash_deinit(Handle(hash_), nullptr);
}

void Sha256::Add(std::string_view data) { gnutls_hash(Handle(hash_), data.data(), data.size()); }

std::string Sha256::HexDigest() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, 32> digest{};
  gnutls_hash_output(Handle(hash_), digest.data());
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    // High half first: byte 0xA7 gives 'a' (index 10), then '7'.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

}  // namespace velto::tls
