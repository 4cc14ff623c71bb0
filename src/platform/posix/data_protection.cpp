// The stand-in for the Windows Data Protection API: AES-256-GCM under a random key of the user's
// own, kept in a file only the user can read, outside the directories whose content it protects.
// The user's id and the machine's id are authenticated with every blob, so a blob (or a copied
// key file) does not open for another user or on another machine, and any change to a blob
// fails the tag check.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "base/text.h"
#include "platform/paths.h"

namespace velto::platform {
namespace {

using base::Fail;
using base::Result;

constexpr std::string_view kMagic = "VDP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// What the real API says in the same situations.
constexpr std::string_view kInvalidData = "The data is invalid.";
constexpr std::string_view kBadKeyState = "Key not valid for use in specified state.";

// $XDG_DATA_HOME/velto, else ~/.local/share/velto.
Result<std::string> KeyDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return JoinPath(xdg, "velto");
  auto home = HomeDir();
  if (!home) return std::unexpected(home.error());
  return JoinPath(JoinPath(JoinPath(*home, ".local"), "share"), "velto");
}

Result<std::string> KeyPath() {
  auto dir = KeyDir();
  if (!dir) return dir;
  if (auto made = CreatePrivateDirectory(*dir); !made) return std::unexpected(made.error());
  return JoinPath(*dir, "dpapi.key");
}

std::string MachineId() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto id = ReadFile(path); id && !base::TrimSpace(*id).empty())
      return std::string(base::TrimSpace(*id));
  }
  // Without a machine id the blob is still bound to the user and the key file.
  return {};
}

std::string AssociatedData() {
  using namespace std::string_literals;
  return std::string(kMagic) + "\0uid="s + std::to_string(::getuid()) + "\0machine="s + MachineId();
}

// Writes a fresh key unless another process has just done so; either way the key on disk wins.
Result<std::string> CreateKey(const std::string& path) {
  std::string key(kKeySize, '\0');
  if (int rc = gnutls_rnd(GNUTLS_RND_KEY, key.data(), key.size()); rc < 0)
    return Fail(gnutls_strerror(rc));
  const std::string temporary = path + ".new-" + std::to_string(::getpid());
  if (auto written = WriteFileAtomic(temporary, key); !written)
    return std::unexpected(written.error());
  // link() refuses to replace an existing key, which blobs may already depend on.
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int code = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && code != EEXIST) return base::Failf("create {}: {}", path, std::strerror(code));
  return ReadFile(path);
}

// A key file others could read no longer protects anything; one that is not the user's own may
// be a planted key. Either is refused (and the blobs it sealed no longer open) rather than used.
base::Status CheckKeyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Ok();  // ReadFile reports what is wrong
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::Failf("{} (key file {} must be the user's own with mode 0600)", kBadKeyState,
                       path);
  }
  return base::Ok();
}

// The user's key; created on first use only when create is set.
Result<std::string> UserKey(bool create) {
  auto path = KeyPath();
  if (!path) return path;
  if (auto checked = CheckKeyFile(*path); !checked) return std::unexpected(checked.error());
  auto key = ReadFile(*path);
  if (!key && key.error().Is(base::ErrorKind::NotFound)) {
    if (!create) return Fail(std::string(kBadKeyState));
    key = CreateKey(*path);
  }
  if (!key) return key;
  if (key->size() != kKeySize) return Fail(std::string(kBadKeyState));
  return key;
}

struct CipherDeleter {
  void operator()(gnutls_aead_cipher_hd_t handle) const { gnutls_aead_cipher_deinit(handle); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, CipherDeleter>;

Result<Cipher> OpenCipher(std::string& key) {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
  gnutls_datum_t key_datum{reinterpret_cast<unsigned char*>(key.data()),
                           static_cast<unsigned>(key.size())};
  gnutls_aead_cipher_hd_t handle = nullptr;
  if (int rc = gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_256_GCM, &key_datum); rc < 0) {
    return Fail(gnutls_strerror(rc));
  }
  return Cipher(handle);
}

}  // namespace

Result<std::string> Protect(std::string_view data) {
  auto key = UserKey(true);
  if (!key) return key;
  auto cipher = OpenCipher(*key);
  if (!cipher) return std::unexpected(cipher.error());
  std::array<unsigned char, kNonceSize> nonce{};
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, nonce.data(), nonce.size()); rc < 0)
    return Fail(gnutls_strerror(rc));
  const std::string aad = AssociatedData();
  std::string sealed(data.size() + kTagSize, '\0');
  std::size_t sealed_size = sealed.size();
  if (int rc = gnutls_aead_cipher_encrypt(cipher->get(), nonce.data(), nonce.size(), aad.data(),
                                          aad.size(), kTagSize, data.data(), data.size(),
                                          sealed.data(), &sealed_size);
      rc < 0) {
    return Fail(gnutls_strerror(rc));
  }
  sealed.resize(sealed_size);
  return std::string(kMagic) +
         std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size()) + sealed;
}

Result<std::string> Unprotect(std::string_view blob) {
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || !blob.starts_with(kMagic)) {
    return Fail(std::string(kInvalidData));
  }
  auto key = UserKey(false);
  if (!key) return key;
  auto cipher = OpenCipher(*key);
  if (!cipher) return std::unexpected(cipher.error());
  const std::string_view nonce = blob.substr(kMagic.size(), kNonceSize);
  const std::string_view sealed = blob.substr(kMagic.size() + kNonceSize);
  const std::string aad = AssociatedData();
  std::string plain(sealed.size(), '\0');
  std::size_t plain_size = plain.size();
  if (gnutls_aead_cipher_decrypt(cipher->get(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                 kTagSize, sealed.data(), sealed.size(), plain.data(),
                                 &plain_size) < 0) {
    return Fail(std::string(kInvalidData));
  }
  plain.resize(plain_size);
  return plain;
}

}  // namespace velto::platform
