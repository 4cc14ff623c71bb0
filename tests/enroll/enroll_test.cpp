/*
 * Runs Enroll in-process against a local control plane that gives one canned answer, then compares
 * what was sent, what was printed and what ended up in the keystore and config.json. A test
 * typically fills in options with OptionsFor, calls EnrollCapturing, and looks at the server's
 * record of the request and at the files in a temporary home. Certificates come from one PKI that
 * is built on first use and shared. The temporary home and the environment overrides have to exist
 * before Enroll is called, and stay until the stored state has been read back.
 */
#include "enroll/enroll.h"

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "enroll/control_plane.h"
#include "keystore/keystore.h"
#include "keystore/temp_home.h"
#include "platform/log_file.h"
#include "platform/net.h"
#include "support/scoped_env.h"
#include "tls/testkit/pki.h"

namespace velto::enroll {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::ScopedEnv;
using testing::CertSpec;
using testing::ControlPlane;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempHome;

// Distinctive enough that a plain text search through errors and output finds it if it ever gets
// there.
const char* kToken = "tok-secret-4711";

// The order of the members matters: device is issued by device_ca in its own initializer, so the
// CA has to be constructed first.
struct Pki {
  testing::TestCA device_ca{"device CA"};
  testing::Issued device = device_ca.Issue(CertSpec::Client("dev-1"));
};

// Built on the first call and kept for the whole process. The answers and the expected values must
// come from the same instance, since another Pki would have other keys and certificates.
const Pki& Shared() {
  static const Pki pki;
  return pki;
}

// extra is one or more raw JSON members without a trailing comma. It goes in right behind the
// opening brace: "organizationId":"org-7" turns {"a":1} into {"organizationId":"org-7","a":1}. The
// added comma is valid only because the object already has members.
std::string GoodAnswer(const std::string& extra = "") {
  base::json::Value answer = base::json::Value::object();
  answer["deviceId"] = "dev-1";
  answer["certPem"] = Shared().device.cert_pem;
  answer["keyPem"] = Shared().device.key_pem;
  answer["caPem"] = Shared().device_ca.cert_pem();
  answer["expiresAt"] = "2030-01-02T03:04:05Z";
  std::string text = base::json::Encode(answer);
  if (!extra.empty()) text.insert(1, extra + ",");
  return text;
}

// Leaves name and org unset; tests that care about them fill them in afterwards.
Options OptionsFor(const std::string& url) {
  Options options;
  options.control_url = url;
  options.relay = "relay.test:7443";
  options.token = kToken;
  return options;
}

struct Outcome {
  base::Status status;
  std::string out;
};

Outcome EnrollCapturing(const Options& options) {
  std::ostringstream out;
  auto status = Enroll(options, out);
  return {status, out.str()};
}

// A success becomes plain text instead of a call to error(), so a test that expected a failure
// reports a readable mismatch.
std::string ErrorOf(const Outcome& outcome) {
  return outcome.status ? "(success)" : outcome.status.error().text();
}

// Gives each test its own home and overrides VELTO_AUTH_TOKEN, so that a token set in the
// developer's shell cannot decide the result.
class EnrollTest : public ::testing::Test {
 protected:
  TempHome home_;
  ScopedEnv env_token_{"VELTO_AUTH_TOKEN", ""};
};

TEST_F(EnrollTest, Success) {
  ControlPlane control(201, GoodAnswer(R"("organizationId":"org-7")"));
  Options options = OptionsFor(control.url());
  options.name = "my <pc>";
  options.org = "org-7";
  const Outcome outcome = EnrollCapturing(options);
  ASSERT_TRUE(outcome.status) << ErrorOf(outcome);

  // The whole output is compared, so any change of wording, spacing or line order has to be made
  // here too. The expiry is printed exactly as the answer gave it.
  EXPECT_EQ(outcome.out, "Enrolling \"my <pc>\" with " + control.url() + " ...\n" +
                             "\n✓  Enrolled as \"my <pc>\"\n"
                             "✓  Device ID  : dev-1\n"
                             "✓  Cert expires: 2030-01-02T03:04:05Z\n"
                             "✓  Stored in  : OS keystore\n"
                             "\nNext: velto up\n");
  EXPECT_EQ(control.seen().path, "/v1/devices/enroll");
  EXPECT_EQ(control.seen().authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(control.seen().content_type, "application/json");
  const std::string hostname = platform::HostName();
  ASSERT_FALSE(hostname.empty());
  EXPECT_EQ(
      control.seen().body,
      R"({"name":"my \u003cpc\u003e","hostname":")" + hostname +
          R"(","os":"windows","arch":"amd64","agentVersion":"0.3.2","organizationId":"org-7"})");

  // Read through the DPAPI store itself, not through Default(), to prove which store the bundle
  // went to.
  auto bundle = keystore::DPAPIStore().Load("dev-1");
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->CertPEM, Shared().device.cert_pem);
  EXPECT_EQ(bundle->KeyPEM, Shared().device.key_pem);
  EXPECT_EQ(bundle->CAPEM, Shared().device_ca.cert_pem());
  EXPECT_EQ(bundle->RelayPEM, "");
  // The relay address comes from the options; the answer has no say in it.
  EXPECT_EQ(config::Load().value(),
            (config::Config{"dev-1", "org-7", control.url(), "relay.test:7443"}));
  // Equal text alone would not show that certificate, key and CA can be loaded together as
  // credentials.
  EXPECT_TRUE(keystore::LoadTLS("dev-1"));
}

TEST_F(EnrollTest, RequestAndStoredValues) {
  struct Case {
    const char* name;
    std::string answer_extra;  // added to the good answer
    std::string flag_org;
    std::string flag_name;
    // Appended to the control URL before it goes into the options.
    std::string url_suffix;
    std::string keystore;
    // expected
    std::string body_start;
    std::string path;
    std::string org;
    std::string relay_pem;
    const char* file;
  };
  const std::string hostname = platform::HostName();
  const std::string relay_cert = Shared().device_ca.cert_pem();
  // Each row changes one input and leaves the others plain. With an organization only in the
  // answer, org-a is stored; with one only in the flag, org-f is. The base URL with a slash is
  // joined as it stands, so the path seen by the server starts with two slashes.
  const Case cases[] = {
      {"no name, no org", "", "", "", "", "",
       R"({"name":")" + hostname + R"(","hostname":")" + hostname + R"(","os")",
       "/v1/devices/enroll", "", "", "bundle.dpapi"},
      {"org from the answer", R"("organizationId":"org-a")", "", "pc", "", "",
       R"({"name":"pc","hostname")", "/v1/devices/enroll", "org-a", "", "bundle.dpapi"},
      {"org of the flag when the answer has none", "", "org-f", "pc", "", "",
       R"({"name":"pc","hostname")", "/v1/devices/enroll", "org-f", "", "bundle.dpapi"},
      {"relay certificate", R"("relayCertPem":)" + base::json::Encode(relay_cert), "", "pc", "", "",
       R"({"name":"pc")", "/v1/devices/enroll", "", relay_cert, "bundle.dpapi"},
      {"plain store", "", "", "pc", "", "file", R"({"name":"pc")", "/v1/devices/enroll", "", "",
       "bundle.json"},
      {"base URL ending in a slash", "", "", "pc", "/", "", R"({"name":"pc")",
       "//v1/devices/enroll", "", "", "bundle.dpapi"},
  };
  for (const Case& c : cases) {
    // A new home for each row, so that a bundle written by an earlier row cannot satisfy the file
    // check below.
    TempHome home;
    // Has to outlive the Default() call further down, which must pick the same store that Enroll
    // wrote to.
    ScopedEnv keystore_choice("VELTO_KEYSTORE", c.keystore);
    ControlPlane control(201, GoodAnswer(c.answer_extra));
    Options options = OptionsFor(control.url() + c.url_suffix);
    options.org = c.flag_org;
    options.name = c.flag_name;
    const Outcome outcome = EnrollCapturing(options);
    ASSERT_TRUE(outcome.status) << c.name << ": " << ErrorOf(outcome);
    EXPECT_THAT(control.seen().body, StartsWith(c.body_start)) << c.name;
    // The request names an organization only when the flag gave one. The row with org-a expects
    // none here, although org-a is stored afterwards.
    EXPECT_EQ(control.seen().body.find("organizationId") != std::string::npos, !c.flag_org.empty())
        << c.name;
    EXPECT_EQ(control.seen().body.find("relayRegion"), std::string::npos) << c.name;
    EXPECT_EQ(control.seen().path, c.path) << c.name;
    EXPECT_EQ(config::Load().value().OrganizationID, c.org) << c.name;
    EXPECT_TRUE(fs::exists(home.cert_dir() / c.file)) << c.name;
    EXPECT_EQ(keystore::Default()->Load("").value().RelayPEM, c.relay_pem) << c.name;
    EXPECT_THAT(outcome.out, HasSubstr("✓  Stored in  : OS keystore\n")) << c.name;
  }
}

// The three calls build on each other: the option wins over the environment, then the environment
// serves alone, then neither has a token.
TEST_F(EnrollTest, TokenSources) {
  ControlPlane control(201, GoodAnswer());
  Options options = OptionsFor(control.url());
  {
    ScopedEnv env("VELTO_AUTH_TOKEN", "from-env");
    ASSERT_TRUE(EnrollCapturing(options).status);
    EXPECT_EQ(control.seen().authorization, std::string("Bearer ") + kToken);
    // Stays cleared for the last call after this block as well.
    options.token = "";
    ASSERT_TRUE(EnrollCapturing(options).status);
    EXPECT_EQ(control.seen().authorization, "Bearer from-env");
  }
  const Outcome outcome = EnrollCapturing(options);
  EXPECT_EQ(ErrorOf(outcome),
            "no enrollment token: pass --token <token> or set VELTO_AUTH_TOKEN.\n"
            "Create one at https://app.velto.example/tokens");
  // No output and a count still at 2 show that a missing token is noticed before anything is
  // printed or sent.
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(control.seen().count, 2);
}

// A listener that takes each connection, reads the request and hangs up without an answer.
class DroppingServer {
 public:
  // Port 0 lets the system choose a free port, which url() then reports. The listener is ready
  // before the constructor's body starts the thread that uses it.
  DroppingServer() : listener_(platform::TcpListener::Listen("127.0.0.1", 0).value()) {
    thread_ = std::thread([this] {
      // The connection is closed when conn goes out of scope at the end of each round. The loop
      // itself ends once Accept fails after Close.
      while (auto conn = listener_->Accept()) {
        char buffer[4096];
        (void)(*conn)->Read(buffer);
      }
    });
  }
  ~DroppingServer() {
    // Closing comes first because it ends the Accept the thread is waiting in; join alone would
    // never return.
    listener_->Close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
};

// Every failure leaves the earlier enrollment as it was and never shows the token.
TEST_F(EnrollTest, BadAnswersKeepThePreviousEnrollment) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // the beginning of the error text
  };
  const std::string good = GoodAnswer();
  // The 200 row sends a line end that its expected error lacks, so it shows the trimming. The huge
  // answer is 3 MiB of spaces, 3145728 bytes, before valid JSON: only its size can make it fail.
  const Case cases[] = {
      {"200 instead of 201", 200, good + "\n", "enroll returned HTTP 200: " + good},
      {"refusal with a line end", 403, "this token belongs to another organization\n",
       "enroll returned HTTP 403: this token belongs to another organization"},
      {"server error without a body", 500, "", "enroll returned HTTP 500: "},
      {"garbage", 201, "<html>oops</html>", "parse response: invalid character '<'"},
      {"empty answer", 201, "", "parse response: EOF"},
      {"cut-off JSON", 201, good.substr(0, 40), "parse response: unexpected end of JSON input"},
      {"wrong type", 201, R"({"deviceId":42})", "parse response: json: cannot unmarshal number"},
      {"huge answer", 201, std::string(3 << 20, ' ') + good, "enroll: POST "},
  };
  for (const Case& c : cases) {
    TempHome home;
    const keystore::Bundle old_bundle{"dev-old", "old cert", "old key", "old ca", ""};
    ASSERT_TRUE(keystore::SaveBundle(old_bundle));
    ASSERT_TRUE(config::Save({"dev-old", "org-old", "https://old.example", "old:7443"}));
    // Raw file contents are kept, not loaded values, so that even a rewrite of the same bundle
    // with different sealed bytes would show.
    const std::string bundle_before = ReadFile(home.cert_dir() / "bundle.dpapi");
    const std::string config_before = ReadFile(home.home() / ".velto" / "config.json");

    ControlPlane control(c.status, c.body);
    const Outcome outcome = EnrollCapturing(OptionsFor(control.url()));
    ASSERT_FALSE(outcome.status) << c.name;
    const std::string error = outcome.status.error().text();
    // Only this row is compared in full; a prefix match would not notice a line end left at the
    // end.
    if (c.status == 200) {
      EXPECT_EQ(error, c.error) << c.name;
    } else {
      EXPECT_THAT(error, StartsWith(c.error)) << c.name;
    }
    EXPECT_EQ(error.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(outcome.out.find(kToken), std::string::npos) << c.name;
    EXPECT_EQ(ReadFile(home.cert_dir() / "bundle.dpapi"), bundle_before) << c.name;
    EXPECT_EQ(ReadFile(home.home() / ".velto" / "config.json"), config_before) << c.name;
  }
}

TEST_F(EnrollTest, TransportFailures) {
  DroppingServer dropping;
  std::string refused_url;
  {
    DroppingServer closed;
    // The server is gone when this block ends, so its port no longer has a listener.
    refused_url = closed.url();
  }
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  // The last URL lacks its closing bracket and fails while the request is being built, before any
  // connection.
  const Case cases[] = {
      {"dropped connection", dropping.url(),
       "enroll: POST \"" + dropping.url() + "/v1/devices/enroll\": "},
      {"nobody listening", refused_url, "enroll: POST \"" + refused_url + "/v1/devices/enroll\": "},
      {"not a URL", "http://[::1", "build request: "},
  };
  for (const Case& c : cases) {
    const Outcome outcome = EnrollCapturing(OptionsFor(c.url));
    EXPECT_THAT(ErrorOf(outcome), StartsWith(c.error)) << c.name;
    // The prefix alone is not enough: some cause must follow it.
    EXPECT_GT(ErrorOf(outcome).size(), c.error.size()) << c.name;
    EXPECT_EQ(ErrorOf(outcome).find(kToken), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(home_.home() / ".velto" / "config.json")) << c.name;
  }
}

// Nothing in the answer is checked: what cannot serve as credentials fails later, when loaded.
TEST_F(EnrollTest, AnswerIsStoredAsItComes) {
  const std::string answer = R"({"deviceId":"dev-2","certPem":"not PEM","keyPem":)" +
                             base::json::Encode(Shared().device.key_pem) +
                             R"(,"caPem":"","expiresAt":""})";
  // Decoding stops after the first JSON value, so the text behind it does no harm.
  ControlPlane control(201, answer + " and whatever follows the first value");
  ASSERT_TRUE(EnrollCapturing(OptionsFor(control.url())).status);
  EXPECT_EQ(config::Load().value().DeviceID, "dev-2");
  auto creds = keystore::LoadTLS("dev-2");
  ASSERT_FALSE(creds);
  EXPECT_THAT(creds.error().text(), StartsWith("parse device cert: "));
}

TEST_F(EnrollTest, StorageFailures) {
  ControlPlane control(201, GoodAnswer());
  ASSERT_TRUE(config::Save({"dev-old", "", "https://old.example", "old:7443"}));
  const std::string config_before = ReadFile(home_.home() / ".velto" / "config.json");
  {
    // The sealed store cannot get at its key: nothing is stored, the old configuration stays.
    test_support::WriteFile(home_.root() / "data", "a file where the key directory belongs");
    const Outcome outcome = EnrollCapturing(OptionsFor(control.url()));
    EXPECT_THAT(ErrorOf(outcome), StartsWith("keystore save: CryptProtectData: "));
    // The credentials are saved before the configuration, so a failure there never reaches
    // config.json.
    EXPECT_EQ(ReadFile(home_.home() / ".velto" / "config.json"), config_before);
    // Clears the way again, because the next block needs a working keystore.
    fs::remove(home_.root() / "data");
  }
  {
    // config.json cannot be replaced: the new credentials stay stored.
    fs::remove(home_.home() / ".velto" / "config.json");
    // The directory gets a child so that it is not empty and cannot simply be replaced by a file.
    fs::create_directories(home_.home() / ".velto" / "config.json" / "in the way");
    const Outcome outcome = EnrollCapturing(OptionsFor(control.url()));
    EXPECT_THAT(ErrorOf(outcome), StartsWith("save config: "));
    // Credentials saved before the failing step are not rolled back.
    EXPECT_TRUE(keystore::LoadTLS("dev-1"));
  }
}

}  // namespace
}  // namespace velto::enroll
