#pragma once
// The device's mutual-TLS credentials: the bundle the control plane issues at enrollment, the two
// stores that keep it in the credential directory (~/.velto/certs), the migration of the four PEM
// files older versions wrote, and the TLS credentials built from the stored bundle.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tls/credentials.h"

namespace velto::keystore {

// A byte string that may be absent (JSON null), as distinct from present and empty.
using OptionalBytes = std::optional<std::string>;

struct Bundle {
  std::string DeviceID;
  OptionalBytes CertPEM;  // client certificate chain, leaf first
  OptionalBytes KeyPEM;   // its private key
  OptionalBytes CAPEM;    // CA certificate(s) for the relay
  std::string RelayPEM;   // the relay's own certificate(s); when present, trusted instead of CAPEM
};

// The stored form: compact JSON {"deviceId","certPem","keyPem","caPem","relayPem"}, PEM fields as
// padded standard base64 (null when absent), "relayPem" left out when empty.
std::string MarshalBundle(const Bundle& bundle);
// Keys match without regard to letter case; unknown keys are ignored; null reads as absent.
base::Result<Bundle> UnmarshalBundle(std::string_view json);

class Store {
 public:
  virtual ~Store() = default;
  // Removes the store's file; the device id is not looked at.
  virtual base::Status Delete(std::string_view device_id) = 0;
  // Fails with "keystore device mismatch" when both ids are non-empty and differ.
  virtual base::Result<Bundle> Load(std::string_view device_id) = 0;
  // Replaces the store's file as a whole: a failed save leaves the previous file in place.
  virtual base::Status Save(const Bundle& bundle) = 0;
};

// One file in the credential directory holding the bundle JSON, sealed or in the clear.
class BundleFileStore : public Store {
 public:
  base::Status Delete(std::string_view device_id) override;
  base::Result<Bundle> Load(std::string_view device_id) override;
  base::Status Save(const Bundle& bundle) override;

 protected:
  virtual std::string_view file_name() const = 0;
  virtual base::Result<std::string> Seal(std::string json) const = 0;
  virtual base::Result<std::string> Open(std::string stored) const = 0;

 private:
  base::Result<std::string> path() const;
};

// bundle.dpapi: the bundle sealed for the current user (Windows Data Protection API).
class DPAPIStore final : public BundleFileStore {
 protected:
  std::string_view file_name() const override { return "bundle.dpapi"; }
  base::Result<std::string> Seal(std::string json) const override;
  base::Result<std::string> Open(std::string stored) const override;
};

// bundle.json: the bundle in the clear, for machines where the sealed store cannot be used.
class FileStore final : public BundleFileStore {
 protected:
  std::string_view file_name() const override { return "bundle.json"; }
  base::Result<std::string> Seal(std::string json) const override { return json; }
  base::Result<std::string> Open(std::string stored) const override { return stored; }
};

// FileStore when VELTO_KEYSTORE is exactly "file", otherwise DPAPIStore; read at each call.
std::unique_ptr<Store> Default();

// The credential directory, created (0700, with parents) on every call.
base::Result<std::string> CertDir();

// Stores an enrollment's bundle in the default store, then removes the legacy PEM files unless
// VELTO_KEYSTORE_KEEP_FILES is set.
base::Status SaveBundle(const Bundle& bundle);

// The stored bundle (migrating legacy PEM files when the store has none) as TLS credentials: the
// client certificate with its key, and a trust pool of relayPem, else caPem.
base::Result<std::shared_ptr<const tls::Credentials>> LoadTLS(std::string_view device_id);

}  // namespace velto::keystore
