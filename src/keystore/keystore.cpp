#include "keystore/keystore.h"

#include "env/variables.h"
#include "platform/paths.h"

namespace velto::keystore {
namespace {

constexpr std::string_view kLoginHint = " — run: velto login --org <orgId>";
constexpr const char* kLegacyFiles[] = {"cert.pem", "key.pem", "ca.pem", "relay.pem"};

bool KeepLegacyFiles() { return env::KeepLegacyFiles(); }

bool HasText(const OptionalBytes& bytes) { return bytes && !bytes->empty(); }

// Removal errors, a missing file included, are of no interest: the files are leftovers.
base::Status RemoveLegacyPEMs() {
  auto dir = CertDir();
  if (!dir) return std::unexpected(dir.error());
  for (const char* name : kLegacyFiles) (void)platform::RemoveFile(platform::JoinPath(*dir, name));
  return base::Ok();
}

// The four PEM files of older versions; certificate and key must exist, the others may not.
base::Result<Bundle> LoadLegacyPEMs(std::string_view device_id) {
  auto dir = CertDir();
  if (!dir) return std::unexpected(dir.error());
  auto read = [&](const char* name) { return platform::ReadFile(platform::JoinPath(*dir, name)); };
  auto cert = read("cert.pem");
  if (!cert) return std::unexpected(cert.error());
  auto key = read("key.pem");
  if (!key) return std::unexpected(key.error());
  auto ca = read("ca.pem");
  auto relay = read("relay.pem");
  Bundle bundle;
  bundle.DeviceID = std::string(device_id);
  bundle.CertPEM = std::move(*cert);
  bundle.KeyPEM = std::move(*key);
  if (ca) bundle.CAPEM = std::move(*ca);
  if (relay) bundle.RelayPEM = std::move(*relay);
  return bundle;
}

base::Status SetClientCertificate(tls::Credentials& creds, const Bundle& bundle) {
  if (auto set = creds.SetCertificate(bundle.CertPEM.value_or(""), bundle.KeyPEM.value_or(""));
      !set) {
    return base::Wrap("parse device cert: ", set.error());
  }
  return base::Ok();
}

bool HasTrustMaterial(const Bundle& bundle) {
  return !bundle.RelayPEM.empty() || HasText(bundle.CAPEM);
}

base::Status AddRelayTrust(tls::Credentials& creds, const Bundle& bundle) {
  if (!bundle.RelayPEM.empty()) {
    auto added = creds.AddTrusted(bundle.RelayPEM);
    if (!added || *added == 0) return base::Fail("parse relay.pem");
  } else if (!HasText(bundle.CAPEM)) {
    return base::Fail("no CA material" + std::string(kLoginHint));
  } else {
    auto added = creds.AddTrusted(*bundle.CAPEM);
    if (!added || *added == 0) return base::Fail("parse ca.pem");
  }
  return base::Ok();
}

// The legacy files replace the store only once what they hold parses: junk files must never
// overwrite a bundle, nor be deleted before anyone could look at them. Missing CA material is no
// reason to keep them: the store would lack it just the same.
base::Status MigrateLegacy(tls::Credentials& creds, const Bundle& legacy, Store& store) {
  if (auto set = SetClientCertificate(creds, legacy); !set) return set;
  if (HasTrustMaterial(legacy)) {
    if (auto trusted = AddRelayTrust(creds, legacy); !trusted) return trusted;
  }
  // Migration is best effort: the legacy content is used even when it cannot be stored.
  if (store.Save(legacy) && !KeepLegacyFiles()) (void)RemoveLegacyPEMs();
  if (!HasTrustMaterial(legacy)) return AddRelayTrust(creds, legacy);
  return base::Ok();
}

// Fills creds from the default store's bundle; when it has no certificate and key, from the
// legacy files.
base::Status LoadInto(tls::Credentials& creds, std::string_view device_id) {
  const auto store = Default();
  auto stored = store->Load(device_id);
  if (stored && HasText(stored->CertPEM) && HasText(stored->KeyPEM)) {
    if (auto set = SetClientCertificate(creds, *stored); !set) return set;
    return AddRelayTrust(creds, *stored);
  }
  auto legacy = LoadLegacyPEMs(device_id);
  if (!legacy) {
    if (!stored)
      return base::Fail("load cert (" + stored.error().text() + ")" + std::string(kLoginHint));
    return base::Fail("load cert" + std::string(kLoginHint));
  }
  return MigrateLegacy(creds, *legacy, *store);
}

}  // namespace

base::Status SaveBundle(const Bundle& bundle) {
  if (auto saved = Default()->Save(bundle); !saved) return saved;
  if (KeepLegacyFiles()) return base::Ok();
  return RemoveLegacyPEMs();
}

base::Result<std::shared_ptr<const tls::Credentials>> LoadTLS(std::string_view device_id) {
  auto creds = tls::Credentials::Create();
  if (!creds) return base::Wrap("parse device cert: ", creds.error());
  if (auto loaded = LoadInto(**creds, device_id); !loaded) return std::unexpected(loaded.error());
  return std::shared_ptr<const tls::Credentials>(std::move(*creds));
}

}  // namespace velto::keystore
