#pragma once
// SHA-256 from the TLS library, the one crypto library the programs link.
#include <string>
#include <string_view>

namespace velto::tls {

// A SHA-256 computation fed piece by piece, released on every path.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the library offers no SHA-256; nothing else may be called then.
  bool ok() const { return hash_ != nullptr; }
  void Add(std::string_view data);
  // The digest of everything added so far, as 64 lowercase hexadecimal digits; begins anew.
  std::string HexDigest();

 private:
  void* hash_ = nullptr;  // the library's handle
};

}  // namespace velto::tls
