/*
 * Keeps the bundle in one file of the credential directory. Load and Save share the path, JSON and
 * file handling, while the virtual Seal and Open decide what form the bytes take on disk. Default
 * picks the concrete store, and each operation goes through CertDir first, so even a Load or
 * Delete creates the directory.
 */
#include "keystore/keystore.h"
#include "env/variables.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace velto::keystore {

base::Result<std::string> CertDir() {
  auto home = platform::HomeDir();
  if (!home) return base::Wrap("home dir: ", home.error());
  const std::string config_dir = platform::JoinPath(*home, ".velto");
  const std::string dir = platform::JoinPath(config_dir, "certs");
  // Parent before child, so that .velto exists by the time certs is made inside it.
  for (const std::string& private_dir : {config_dir, dir}) {
    if (auto made = platform::CreatePrivateDirectory(private_dir); !made)
      return std::unexpected(made.error());
  }
  return dir;
}

// The two stores use different file names, so a bundle saved under one setting is not found under
// the other.
std::unique_ptr<Store> Default() {
  if (env::Keystore() == "file") return std::make_unique<FileStore>();
  return std::make_unique<DPAPIStore>();
}

base::Result<std::string> BundleFileStore::path() const {
  auto dir = CertDir();
  if (!dir) return dir;
  return platform::JoinPath(*dir, file_name());
}

base::Status BundleFileStore::Delete(std::string_view) {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  return platform::RemoveFile(*file);
}

base::Result<Bundle> BundleFileStore::Load(std::string_view device_id) {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  auto stored = platform::ReadFile(*file);
  if (!stored) return std::unexpected(stored.error());
  auto json = Open(std::move(*stored));
  if (!json) return std::unexpected(json.error());
  auto bundle = UnmarshalBundle(*json);
  if (!bundle) return bundle;
  // An empty id on either side matches anything: a bundle for "a" loads for "a" or "", but fails
  // for "b".
  if (!device_id.empty() && !bundle->DeviceID.empty() && bundle->DeviceID != device_id) {
    return base::Fail("keystore device mismatch");
  }
  return bundle;
}

base::Status BundleFileStore::Save(const Bundle& bundle) {
  auto file = path();
  if (!file) return std::unexpected(file.error());
  // Sealing finishes in memory before the file is touched, so a failure here leaves the previous
  // bundle in place.
  auto stored = Seal(MarshalBundle(bundle));
  if (!stored) return std::unexpected(stored.error());
  // Replaced as a whole: a failed write never leaves a truncated store behind.
  return platform::WriteFileAtomic(*file, *stored);
}

base::Result<std::string> DPAPIStore::Seal(std::string json) const {
  auto sealed = platform::Protect(json);
  if (!sealed) return base::Wrap("CryptProtectData: ", sealed.error());
  return sealed;
}

base::Result<std::string> DPAPIStore::Open(std::string stored) const {
  if (stored.empty()) return base::Fail("CryptUnprotectData: the stored bundle is empty");
  auto json = platform::Unprotect(stored);
  if (!json) return base::Wrap("CryptUnprotectData: ", json.error());
  return json;
}

}  // namespace velto::keystore
