/*
 * Follows a device's credentials from bundle JSON through the two stores to a TLS handshake.
 * Bundles are built from one shared set of certificates, written through a store or as separate
 * legacy files, and read back by LoadTLS, which yields credentials or an error text. The
 * directory's state and the VELTO_KEYSTORE and VELTO_KEYSTORE_KEEP_FILES variables decide which
 * file is used and what becomes of the legacy ones. Tests that touch the disk therefore create a
 * TempHome first and set variables through ScopedEnv for a limited scope.
 */
#include "keystore/keystore.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "keystore/temp_home.h"
#include "platform/data_protection.h"
#include "support/scoped_env.h"
#include "tls/testkit/handshake.h"
#include "tls/testkit/pki.h"

namespace velto::keystore {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::WriteFile;
using testing::CertSpec;
using ::testing::HasSubstr;
using testing::Issued;
using testing::TempHome;
using testing::TestCA;

// Compared word for word in several tests, so a change to the hint in the keystore must be made
// here too.
const std::string kLoginHint = " — run: velto login --org <orgId>";

// Members are initialised in declaration order, so both CAs must stay above the certificates they
// issue. Device and relay have separate CAs, which keeps trust in one from passing for trust in
// the other.
struct Pki {
  TestCA device_ca{"device CA"};
  TestCA relay_ca{"relay CA"};
  Issued device = device_ca.Issue(CertSpec::Client("dev-1"));
  Issued relay = relay_ca.Issue(CertSpec::Server({"relay.test"}, {"127.0.0.1"}));
};

// Built on first use and then shared by the whole test process, so keys are not generated anew for
// each test. It is const because tests must not affect each other through it.
const Pki& Shared() {
  static const Pki pki;
  return pki;
}

// The CA in the bundle is the relay's, not the device's: the device uses it to verify the server.
// Callers get their own copy and may change fields freely.
Bundle ValidBundle() {
  const Pki& pki = Shared();
  return {"dev-1", pki.device.cert_pem, pki.device.key_pem, pki.relay_ca.cert_pem(), ""};
}

// Legacy files as older versions wrote them; an empty text leaves the file out.
void WriteLegacy(const TempHome& home, const std::string& cert, const std::string& key,
                 const std::string& ca, const std::string& relay) {
  const std::pair<const char*, const std::string*> files[] = {
      {"cert.pem", &cert}, {"key.pem", &key}, {"ca.pem", &ca}, {"relay.pem", &relay}};
  for (const auto& [name, text] : files) {
    if (!text->empty()) WriteFile(home.cert_dir() / name, *text);
  }
}

// The legacy form of ValidBundle. These files carry no device id, so after a migration the id in
// the store is the one LoadTLS was asked for.
void WriteLegacy(const TempHome& home) {
  const Pki& pki = Shared();
  WriteLegacy(home, pki.device.cert_pem, pki.device.key_pem, pki.relay_ca.cert_pem(), "");
}

// True as soon as one file is left: a false result proves that all four are gone, a true one only
// that something was kept.
bool AnyLegacyFile(const TempHome& home) {
  for (const char* name : {"cert.pem", "key.pem", "ca.pem", "relay.pem"}) {
    if (fs::exists(home.cert_dir() / name)) return true;
  }
  return false;
}

// Gives a success its own text, so an unexpected success shows up as a readable mismatch and
// error() is never called on a result that has none.
std::string ErrorOf(const base::Result<std::shared_ptr<const tls::Credentials>>& result) {
  return result ? "(success)" : result.error().text();
}

// --- bundle JSON ---

TEST(BundleJson, ExactBytes) {
  struct Case {
    const char* name;
    Bundle bundle;
    std::string json;
  };
  // The PEM fields are base64 of their bytes: "C" is 0x43, whose bits 010000 11(0000) give "Qw==".
  // An absent value becomes null and an empty one "", while an empty relay certificate drops its
  // key altogether. Field order and the escaping of <, > and & are fixed as well.
  const Case cases[] = {
      {"no relay certificate",
       {"dev-1", "C", "K", "CA", ""},
       R"({"deviceId":"dev-1","certPem":"Qw==","keyPem":"Sw==","caPem":"Q0E="})"},
      {"relay certificate",
       {"dev-1", "C", "K", "CA", "RLY"},
       R"({"deviceId":"dev-1","certPem":"Qw==","keyPem":"Sw==","caPem":"Q0E=","relayPem":"UkxZ"})"},
      {"absent and empty fields",
       {"", std::nullopt, "", std::nullopt, ""},
       R"({"deviceId":"","certPem":null,"keyPem":"","caPem":null})"},
      {"HTML characters in the id",
       {"a<b>&c", "x", "y", "z", ""},
       R"({"deviceId":"a\u003cb\u003e\u0026c","certPem":"eA==","keyPem":"eQ==","caPem":"eg=="})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarshalBundle(c.bundle), c.json) << c.name;
    auto back = UnmarshalBundle(c.json);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->DeviceID, c.bundle.DeviceID) << c.name;
    // These fields are optional, so the comparison also catches an absent value that comes back as
    // an empty one.
    EXPECT_EQ(back->CertPEM, c.bundle.CertPEM) << c.name;
    EXPECT_EQ(back->KeyPEM, c.bundle.KeyPEM) << c.name;
    EXPECT_EQ(back->CAPEM, c.bundle.CAPEM) << c.name;
    EXPECT_EQ(back->RelayPEM, c.bundle.RelayPEM) << c.name;
  }
}

TEST(BundleJson, ReadingIsLenient) {
  // Keys match whatever their case and unknown keys are skipped. A null keyPem and a missing caPem
  // both read as absent.
  auto bundle = UnmarshalBundle(
      R"({"DEVICEID":"d","CertPem":"Qw==","keypem":null,"extra":[1,2],"relaypem":""})");
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->DeviceID, "d");
  EXPECT_EQ(bundle->CertPEM, "C");
  EXPECT_EQ(bundle->KeyPEM, std::nullopt);
  EXPECT_EQ(bundle->CAPEM, std::nullopt);
  EXPECT_EQ(bundle->RelayPEM, "");
  // A bare null is accepted and gives a bundle with an empty id, not an error.
  auto empty = UnmarshalBundle("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->DeviceID, "");
}

TEST(BundleJson, DecodingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The offset in the base64 message counts from the start of the value: "QUJD" fills positions 0
  // to 3, so the "@" is byte 4. Some expected texts are mere fragments, hence the substring match
  // below.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"certPem":"QUJD@A=="})", "illegal base64 data at input byte 4"},
      {R"({"deviceId":5})", "deviceId"},
      {"[1]", "cannot unmarshal array"},
  };
  for (const Case& c : cases) {
    auto bundle = UnmarshalBundle(c.json);
    ASSERT_FALSE(bundle) << c.json;
    EXPECT_THAT(bundle.error().text(), HasSubstr(c.error)) << c.json;
  }
}

// --- stores ---

TEST(Stores, DefaultIsTheSealedStoreUnlessExactlyFile) {
  struct Case {
    const char* value;
    const char* file;
  };
  // Only the exact value "file" selects the plain store. Other case, a space on either side or a
  // longer word falls back to the sealed one.
  const Case cases[] = {{"", "bundle.dpapi"},      {"file", "bundle.json"},
                        {"FILE", "bundle.dpapi"},  {" file", "bundle.dpapi"},
                        {"file ", "bundle.dpapi"}, {"files", "bundle.dpapi"}};
  for (const Case& c : cases) {
    TempHome home;
    ScopedEnv choice("VELTO_KEYSTORE", c.value);
    ASSERT_TRUE(Default()->Save(ValidBundle()));
    EXPECT_TRUE(fs::exists(home.cert_dir() / c.file)) << "VELTO_KEYSTORE=\"" << c.value << "\"";
    // A single entry shows that the other store was not written too and that no temporary file
    // stayed behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.cert_dir()), fs::directory_iterator()), 1)
        << c.value;
  }
}

TEST(Stores, SaveWritesPrivateFilesInAPrivateDirectory) {
  TempHome home;
  const Bundle bundle = ValidBundle();
  // The stores use different file names, so both can be saved into the same directory and checked
  // side by side.
  ASSERT_TRUE(FileStore().Save(bundle));
  ASSERT_TRUE(DPAPIStore().Save(bundle));
  using fs::perms;
  EXPECT_EQ(fs::status(home.cert_dir()).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(fs::status(home.home() / ".velto").permissions() & perms::all, perms::owner_all);
  for (const char* name : {"bundle.json", "bundle.dpapi"}) {
    EXPECT_EQ(fs::status(home.cert_dir() / name).permissions() & perms::all,
              perms::owner_read | perms::owner_write)
        << name;
  }
  // The plain store holds the bundle JSON itself; the sealed one nothing readable of it.
  EXPECT_EQ(ReadFile(home.cert_dir() / "bundle.json"), MarshalBundle(bundle));
  // Finding no device id is only half of the check; opening the blob must then give exactly the
  // JSON that the plain store holds.
  const std::string sealed = ReadFile(home.cert_dir() / "bundle.dpapi");
  EXPECT_EQ(sealed.find("dev-1"), std::string::npos);
  EXPECT_EQ(platform::Unprotect(sealed).value(), MarshalBundle(bundle));
}

TEST(Stores, LooseDirectoriesOfOursAreMadePrivateAgain) {
  TempHome home;
  const fs::path key_dir = home.key_file().parent_path();
  const fs::path dirs[] = {home.home() / ".velto", home.cert_dir(), key_dir};
  // The directories are created beforehand with mode 0755, so Save has to tighten existing ones to
  // 0700 and cannot pass just by creating them correctly. The key's directory is included, which
  // is why the sealed store is used.
  for (const fs::path& dir : dirs) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  ASSERT_TRUE(DPAPIStore().Save(ValidBundle()));
  for (const fs::path& dir : dirs)
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
}

TEST(Stores, SaveLoadDelete) {
  TempHome home;
  FileStore file_store;
  DPAPIStore sealed_store;
  for (Store* store : {static_cast<Store*>(&file_store), static_cast<Store*>(&sealed_store)}) {
    const Bundle bundle = ValidBundle();
    ASSERT_TRUE(store->Save(bundle));
    auto loaded = store->Load("dev-1");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(MarshalBundle(*loaded), MarshalBundle(bundle));
    // Delete ignores its argument: this id is not the stored one, yet the bundle is gone
    // afterwards.
    ASSERT_TRUE(store->Delete("ignored"));
    auto missing = store->Load("dev-1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(base::ErrorKind::NotFound));
    EXPECT_THAT(missing.error().text(), HasSubstr("no such file or directory"));
    // Deleting what is not there is a NotFound error, not a silent success.
    auto deleted_again = store->Delete("dev-1");
    ASSERT_FALSE(deleted_again);
    EXPECT_TRUE(deleted_again.error().Is(base::ErrorKind::NotFound));
    EXPECT_THAT(deleted_again.error().text(), HasSubstr("no such file or directory"));
  }
}

TEST(Stores, DeviceCheck) {
  TempHome home;
  struct Case {
    const char* stored;
    const char* asked;
    bool ok;
  };
  // Ids are compared only when both are set, so an empty one on either side matches anything. The
  // comparison is case-sensitive, as the last row shows.
  const Case cases[] = {{"dev-1", "dev-1", true},
                        {"dev-1", "", true},
                        {"", "dev-1", true},
                        {"dev-1", "dev-2", false},
                        {"dev-1", "DEV-1", false}};
  FileStore store;
  for (const Case& c : cases) {
    Bundle bundle = ValidBundle();
    bundle.DeviceID = c.stored;
    ASSERT_TRUE(store.Save(bundle));
    auto loaded = store.Load(c.asked);
    EXPECT_EQ(loaded.has_value(), c.ok) << c.stored << " asked as " << c.asked;
    if (!loaded) {
      EXPECT_EQ(loaded.error().text(), "keystore device mismatch");
    }
  }
}

TEST(Stores, UnreadableStoreFiles) {
  TempHome home;
  // The lambda keeps the second home short-lived: the blob is sealed with that home's key, and the
  // test then continues in its own home.
  const std::string sealed_other_key = [] {
    TempHome other;
    return platform::Protect(MarshalBundle(ValidBundle())).value();
  }();
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string error;
  };
  // For sealed files only the start of the message is fixed, which names the failing step and
  // leaves the reason open. The plain store passes on the JSON or base64 error without such a
  // prefix.
  const Case cases[] = {
      {"damaged sealed file", "bundle.dpapi", "VDP1 this is not what was sealed",
       "CryptUnprotectData: "},
      {"empty sealed file", "bundle.dpapi", "", "CryptUnprotectData: "},
      {"plain JSON in the sealed store", "bundle.dpapi", MarshalBundle(ValidBundle()),
       "CryptUnprotectData: "},
      {"sealed with another user's key", "bundle.dpapi", sealed_other_key, "CryptUnprotectData: "},
      {"not JSON", "bundle.json", "garbage", "invalid character 'g'"},
      {"bad base64", "bundle.json", R"({"certPem":"@@@@"})", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    WriteFile(home.cert_dir() / c.file, c.content);
    // Asking with an empty id rules out a device mismatch, so the error must stem from the file's
    // content.
    auto loaded =
        std::string(c.file) == "bundle.json" ? FileStore().Load("") : DPAPIStore().Load("");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_THAT(loaded.error().text(), ::testing::StartsWith(c.error)) << c.name;
  }
}

// Saving replaces the file instead of rewriting it in place, so a failure part-way can never
// leave a truncated store: a second link to the old file keeps the old content whole.
TEST(Stores, SaveReplacesTheFileWhole) {
  TempHome home;
  FileStore store;
  Bundle first = ValidBundle();
  ASSERT_TRUE(store.Save(first));
  const fs::path file = home.cert_dir() / "bundle.json";
  // The link is a second name for the same file, so an in-place rewrite would show "dev-2" through
  // it as well. It lies outside the credential directory, where it would upset the count of
  // entries below.
  fs::create_hard_link(file, home.root() / "old-link");
  Bundle second = first;
  second.DeviceID = "dev-2";
  ASSERT_TRUE(store.Save(second));
  EXPECT_EQ(ReadFile(home.root() / "old-link"), MarshalBundle(first));
  EXPECT_EQ(ReadFile(file), MarshalBundle(second));
  // One entry means that no temporary file from the replacement is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(home.cert_dir()), fs::directory_iterator()), 1);
}

TEST(Stores, FailedSaveKeepsThePreviousBundle) {
  TempHome home;
  ScopedEnv plain("VELTO_KEYSTORE", "file");
  ASSERT_TRUE(SaveBundle(ValidBundle()));
  const std::string before = ReadFile(home.cert_dir() / "bundle.json");
  // A sealed save that cannot get at its key fails before anything is written.
  ScopedEnv sealed("VELTO_KEYSTORE", "");
  // An ordinary file occupies the path where the key's directory would have to be created, so the
  // key cannot be made and sealing fails.
  WriteFile(home.root() / "data", "a file where the key directory belongs");
  auto saved = SaveBundle(ValidBundle());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), ::testing::StartsWith("CryptProtectData: "));
  EXPECT_FALSE(fs::exists(home.cert_dir() / "bundle.dpapi"));
  // The plain bundle saved earlier must still hold the same bytes: a failed save to one store
  // leaves the other's file alone.
  EXPECT_EQ(ReadFile(home.cert_dir() / "bundle.json"), before);
}

TEST(Stores, NoHomeDirectory) {
  TempHome home;
  // Overrides the home directory for the rest of the test. LoadTLS wraps the resulting error in
  // "load cert (", whereas SaveBundle returns it unwrapped.
  ScopedEnv no_home("HOME", "");
  auto loaded = LoadTLS("dev-1");
  EXPECT_THAT(ErrorOf(loaded), ::testing::StartsWith("load cert (home dir: "));
  auto saved = SaveBundle(ValidBundle());
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().text(), ::testing::StartsWith("home dir: "));
}

// --- SaveBundle and the legacy files ---

TEST(SaveBundle, RemovesLegacyFilesUnlessAskedToKeepThem) {
  struct Case {
    const char* keep;
    bool kept;
  };
  // The variable counts as set when it is not empty, whatever it says: "0" keeps the files just as
  // "1" does.
  for (const Case& c : {Case{"", false}, Case{"1", true}, Case{"0", true}}) {
    TempHome home;
    ScopedEnv keep("VELTO_KEYSTORE_KEEP_FILES", c.keep);
    // The contents are not valid PEM, which must not matter: SaveBundle takes its data from its
    // argument, not from these files.
    WriteLegacy(home, "cert", "key", "ca", "relay");
    ASSERT_TRUE(SaveBundle(ValidBundle()));
    EXPECT_TRUE(fs::exists(home.cert_dir() / "bundle.dpapi"));
    EXPECT_EQ(AnyLegacyFile(home), c.kept) << "VELTO_KEYSTORE_KEEP_FILES=\"" << c.keep << "\"";
    if (c.kept) {
      EXPECT_EQ(ReadFile(home.cert_dir() / "relay.pem"), "relay");
    }
  }
}

// --- LoadTLS: the states of the credential directory ---

TEST(LoadTLSStates, NothingStored) {
  TempHome home;
  // The whole message is compared: the path that was tried, the system's reason, and the hint to
  // log in.
  const std::string expected = "load cert (open " + (home.cert_dir() / "bundle.dpapi").string() +
                               ": no such file or directory)" + kLoginHint;
  EXPECT_EQ(ErrorOf(LoadTLS("dev-1")), expected);
  // Looking created the private directory, nothing else.
  EXPECT_TRUE(fs::is_directory(home.cert_dir()));
  // An empty directory also shows that a failed load leaves no store file behind.
  EXPECT_TRUE(fs::is_empty(home.cert_dir()));
}

TEST(LoadTLSStates, LegacyFilesOnlyAreMigrated) {
  for (const char* keep : {"", "yes"}) {
    TempHome home;
    ScopedEnv keep_files("VELTO_KEYSTORE_KEEP_FILES", keep);
    WriteLegacy(home);
    auto creds = LoadTLS("dev-1");
    ASSERT_TRUE(creds) << ErrorOf(creds);
    auto stored = DPAPIStore().Load("");
    ASSERT_TRUE(stored) << stored.error().text();
    // The legacy files hold no id, so the match with "dev-1" shows that it was taken from the
    // LoadTLS call.
    EXPECT_EQ(MarshalBundle(*stored), MarshalBundle(ValidBundle()));
    // The legacy files stay exactly when the variable is not empty; the migrated bundle is stored
    // either way.
    EXPECT_EQ(AnyLegacyFile(home), *keep != '\0');
  }
}

TEST(LoadTLSStates, StoreFileWinsOverLegacyFiles) {
  TempHome home;
  ASSERT_TRUE(DPAPIStore().Save(ValidBundle()));
  // The legacy files are junk on purpose: if LoadTLS turned to them, it would fail. A load served
  // by the store also leaves them where they are, as the last check shows.
  WriteLegacy(home, "not a cert", "not a key", "", "");
  auto creds = LoadTLS("dev-1");
  ASSERT_TRUE(creds) << ErrorOf(creds);
  EXPECT_EQ(ReadFile(home.cert_dir() / "cert.pem"), "not a cert");
}

TEST(LoadTLSStates, UnusableStoreFileIsReplacedByLegacyFiles) {
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> spoil;
  };
  // The first two rows cannot be opened at all. The other two open properly but cannot be used,
  // one for its device id and one for its missing key, and must lead to the legacy files just the
  // same.
  const Case cases[] = {
      {"damaged",
       [](const TempHome& h) { WriteFile(h.cert_dir() / "bundle.dpapi", "VDP1 damaged"); }},
      {"empty", [](const TempHome& h) { WriteFile(h.cert_dir() / "bundle.dpapi", ""); }},
      {"another device's",
       [](const TempHome&) {
         Bundle other = ValidBundle();
         other.DeviceID = "dev-9";
         ASSERT_TRUE(DPAPIStore().Save(other));
       }},
      {"without a key",
       [](const TempHome&) {
         Bundle no_key = ValidBundle();
         no_key.KeyPEM = std::nullopt;
         ASSERT_TRUE(DPAPIStore().Save(no_key));
       }},
  };
  for (const Case& c : cases) {
    TempHome home;
    c.spoil(home);
    WriteLegacy(home);
    auto creds = LoadTLS("dev-1");
    ASSERT_TRUE(creds) << c.name << ": " << ErrorOf(creds);
    // Loading as "dev-1" fails for the spoilt files, so this proves that the store was rewritten
    // from the legacy files.
    EXPECT_EQ(MarshalBundle(DPAPIStore().Load("dev-1").value()), MarshalBundle(ValidBundle()))
        << c.name;
    EXPECT_FALSE(AnyLegacyFile(home)) << c.name;
  }
}

TEST(LoadTLSStates, LegacyFilesThatDoNotParseLeaveEverythingInPlace) {
  const Pki& pki = Shared();
  struct Case {
    const char* name;
    std::string cert, key, ca, relay;
    const char* error_start;
  };
  // Each row spoils a different part, and the error must name that part. In the last row the CA is
  // left out, yet the relay certificate is still parsed and reported.
  const Case cases[] = {
      {"junk certificate and key", "not a cert", "not a key", pki.relay_ca.cert_pem(), "",
       "parse device cert: "},
      {"junk CA", pki.device.cert_pem, pki.device.key_pem, "not a CA", "", "parse ca.pem"},
      {"junk relay certificate", pki.device.cert_pem, pki.device.key_pem, "", "not a cert",
       "parse relay.pem"},
  };
  for (const Case& c : cases) {
    TempHome home;
    Bundle other = ValidBundle();
    other.DeviceID = "dev-9";  // a good bundle this load cannot use
    ASSERT_TRUE(DPAPIStore().Save(other));
    // Sealing the same data twice gives different bytes, so an unchanged file proves that it was
    // not written again, not even with equal content.
    const std::string sealed = ReadFile(home.cert_dir() / "bundle.dpapi");
    WriteLegacy(home, c.cert, c.key, c.ca, c.relay);
    // The error is about the legacy files, not about the device mismatch that made LoadTLS turn to
    // them.
    EXPECT_THAT(ErrorOf(LoadTLS("dev-1")), ::testing::StartsWith(c.error_start)) << c.name;
    EXPECT_EQ(ReadFile(home.cert_dir() / "bundle.dpapi"), sealed) << c.name;
    EXPECT_EQ(ReadFile(home.cert_dir() / "cert.pem"), c.cert) << c.name;
  }
}

TEST(LoadTLSStates, UnusableStoreFileWithoutLegacyFiles) {
  TempHome home;
  WriteFile(home.cert_dir() / "bundle.dpapi", "VDP1 damaged");
  EXPECT_EQ(ErrorOf(LoadTLS("dev-1")),
            "load cert (CryptUnprotectData: The data is invalid.)" + kLoginHint);

  WriteFile(home.cert_dir() / "bundle.dpapi", "");
  EXPECT_THAT(ErrorOf(LoadTLS("dev-1")), ::testing::StartsWith("load cert (CryptUnprotectData: "));

  // This bundle opens without error but has no certificate, so there is no reason to quote and the
  // parentheses are missing from the message.
  Bundle no_cert = ValidBundle();
  no_cert.CertPEM = "";
  ASSERT_TRUE(DPAPIStore().Save(no_cert));
  EXPECT_EQ(ErrorOf(LoadTLS("dev-1")), "load cert" + kLoginHint);
}

TEST(LoadTLSStates, StoresDoNotSeeEachOther) {
  TempHome home;
  ASSERT_TRUE(FileStore().Save(ValidBundle()));
  // The sealed store is the default, so the plain bundle goes unnoticed until the variable selects
  // it.
  EXPECT_THAT(ErrorOf(LoadTLS("dev-1")), ::testing::StartsWith("load cert (open "));
  ScopedEnv plain("VELTO_KEYSTORE", "file");
  EXPECT_TRUE(LoadTLS("dev-1"));
}

TEST(LoadTLSStates, CertificateAndKeyAloneMigrateButLackCA) {
  TempHome home;
  const Pki& pki = Shared();
  WriteLegacy(home, pki.device.cert_pem, pki.device.key_pem, "", "");
  // Migration and loading are judged separately: a certificate and key are enough to be moved into
  // the store, even though the load then fails for lack of a CA.
  EXPECT_EQ(ErrorOf(LoadTLS("dev-1")), "no CA material" + kLoginHint);
  EXPECT_FALSE(AnyLegacyFile(home));
  // Reads the stored JSON directly to see how the missing files were recorded: the CA as null, not
  // as an empty string, and the relay certificate not at all.
  const std::string json = platform::Unprotect(ReadFile(home.cert_dir() / "bundle.dpapi")).value();
  EXPECT_THAT(json, ::testing::EndsWith(R"(,"caPem":null})"));
  EXPECT_EQ(json.find("relayPem"), std::string::npos);
}

// --- LoadTLS: what the bundle holds ---

TEST(LoadTLSContent, Failures) {
  const Pki& pki = Shared();
  // Issued by the same CA as the device certificate, so the only thing wrong in its row is that
  // key and certificate do not belong together.
  const Issued other = pki.device_ca.Issue(CertSpec::Client("other"));
  const std::string not_pem = "this is not PEM";
  struct Case {
    const char* name;
    Bundle bundle;
    std::string error;
  };
  // A relay certificate that holds a valid PEM key fails like one that is no PEM at all. A CA that
  // is empty and one that is absent give the same message, with the login hint.
  const Case cases[] = {
      {"certificate not PEM",
       {"d", not_pem, pki.device.key_pem, pki.relay_ca.cert_pem(), ""},
       "parse device cert: "},
      {"key not PEM",
       {"d", pki.device.cert_pem, not_pem, pki.relay_ca.cert_pem(), ""},
       "parse device cert: "},
      {"key of another certificate",
       {"d", pki.device.cert_pem, other.key_pem, pki.relay_ca.cert_pem(), ""},
       "parse device cert: "},
      {"relay not PEM",
       {"d", pki.device.cert_pem, pki.device.key_pem, pki.relay_ca.cert_pem(), not_pem},
       "parse relay.pem"},
      {"relay holds only a key",
       {"d", pki.device.cert_pem, pki.device.key_pem, pki.relay_ca.cert_pem(), pki.relay.key_pem},
       "parse relay.pem"},
      {"CA not PEM", {"d", pki.device.cert_pem, pki.device.key_pem, not_pem, ""}, "parse ca.pem"},
      {"no CA",
       {"d", pki.device.cert_pem, pki.device.key_pem, "", ""},
       "no CA material" + kLoginHint},
      {"CA absent",
       {"d", pki.device.cert_pem, pki.device.key_pem, std::nullopt, ""},
       "no CA material" + kLoginHint},
  };
  for (const Case& c : cases) {
    TempHome home;
    ASSERT_TRUE(SaveBundle(c.bundle));
    auto creds = LoadTLS("d");
    ASSERT_FALSE(creds) << c.name;
    EXPECT_THAT(creds.error().text(), ::testing::StartsWith(c.error)) << c.name;
    // Prefixes that end in a colon promise a detail after them, so the message must be longer than
    // the prefix.
    if (c.error.ends_with(": ")) {
      EXPECT_GT(creds.error().text().size(), c.error.size()) << c.name;
    }
  }
}

// The credentials complete a mutually authenticated TLS 1.3 handshake, trusting the relay through
// its CA or through its own pinned certificate, and nothing else.
TEST(LoadTLSContent, HandshakeWithTheRelay) {
  const Pki& pki = Shared();
  // Its own issuer, so no CA in a bundle can vouch for it; it is accepted only when pinned itself.
  const Issued self_signed_relay = testing::SelfSigned(CertSpec::Server({"relay.test"}));
  const TestCA stranger("stranger");
  struct Case {
    const char* name;
    Issued relay;      // what the server presents
    OptionalBytes ca;  // the bundle's trust material
    std::string relay_pem;
    bool ok;
  };
  // A relay certificate in the bundle takes the place of the CA entirely. In the second row the CA
  // is not even valid PEM, yet the pinned leaf suffices; in the fourth the right CA is present,
  // but the stranger's certificate stands in front of it and the handshake fails.
  const Case cases[] = {
      {"CA", pki.relay, pki.relay_ca.cert_pem(), "", true},
      {"pinned CA-issued leaf, CA damaged", pki.relay, "damaged", pki.relay.cert_pem, true},
      {"pinned self-signed leaf", self_signed_relay, pki.relay_ca.cert_pem(),
       self_signed_relay.cert_pem, true},
      {"relayPem replaces caPem", pki.relay, pki.relay_ca.cert_pem(), stranger.cert_pem(), false},
      {"wrong CA", pki.relay, stranger.cert_pem(), "", false},
      {"another pinned leaf", self_signed_relay, std::nullopt, pki.relay.cert_pem, false},
  };
  for (const Case& c : cases) {
    TempHome home;
    ASSERT_TRUE(SaveBundle({"dev-1", pki.device.cert_pem, pki.device.key_pem, c.ca, c.relay_pem}));
    auto creds = LoadTLS("dev-1");
    // Loading must succeed in the failing rows too, since wrong trust shows only when the server
    // presents its certificate.
    ASSERT_TRUE(creds) << c.name << ": " << ErrorOf(creds);
    // The server gets the device CA to verify the client with, which makes the authentication
    // mutual.
    testing::TlsTestServer server({c.relay, pki.device_ca.cert_pem()});
    tls::ClientConfig config;
    config.credentials = *creds;
    // The name to verify is set separately from the address that is dialled. It is in both relay
    // certificates, so a failing row fails on trust, not on the name.
    config.server_name = "relay.test";
    auto trip = testing::TlsRoundTrip(server.address(), config);
    ASSERT_EQ(trip.has_value(), c.ok)
        << c.name << ": " << (trip ? trip->first_line : trip.error().text());
    if (c.ok) {
      EXPECT_EQ(trip->version, "TLS1.3") << c.name;
      // The server's greeting reports what it saw: the device id, the server name sent by the
      // client, and an empty ALPN because the config sets none.
      EXPECT_EQ(trip->first_line, "hello dev-1 sni=relay.test alpn=") << c.name;
    } else {
      EXPECT_EQ(trip.error().text(), "Error in the certificate verification.") << c.name;
    }
  }
}

}  // namespace
}  // namespace velto::keystore
