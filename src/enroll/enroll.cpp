/*
 * Enrolls the machine in one pass: Enroll settles the name and token, PostEnrollment sends the
 * request and decodes the answer, and Store saves the result. Each step runs only if the one
 * before it succeeded, so a refused request leaves both the keystore and the configuration
 * untouched. Errors gain a prefix on the way up that tells which step failed.
 */
#include "enroll/enroll.h"

#include "enroll/enroll_internal.h"

#include "base/json.h"
#include "base/stream.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "config/config.h"
#include "env/variables.h"
#include "httpclient/httpclient.h"
#include "keystore/keystore.h"
#include "platform/log_file.h"

namespace velto::enroll {

using internal::EnrollResponse;

namespace {

namespace json = base::json;
using base::Result;
using base::Status;

// Error answers are shown whole; this only keeps a broken server from exhausting memory.
constexpr std::size_t kMaxResponse = std::size_t{1} << 20;

std::string Token(const Options& options) {
  // A token given in the options wins; the environment is read only when there is none.
  if (!options.token.empty()) return options.token;
  return env::AuthToken();
}

// The request record: keys in this order, hostname and organizationId left out when empty (the
// relay region is never filled in, so never sent).
std::string EncodeRequest(const std::string& name, const std::string& hostname,
                          const std::string& org) {
  json::Value request = json::Value::object();
  request["name"] = name;
  if (!hostname.empty()) request["hostname"] = hostname;
  request["os"] = buildinfo::kReportedOS;
  request["arch"] = buildinfo::kReportedArch;
  request["agentVersion"] = buildinfo::kVersion;
  if (!org.empty()) request["organizationId"] = org;
  return json::Encode(request);
}

// Where the first JSON value of text ends (the answer may carry more after it, which is not read).
std::size_t FirstValueEnd(std::string_view text) {
  // Tracks just nesting and strings, and leaves validity to the parser. For {"a":"}"} x the brace
  // inside the string is skipped, depth returns to 0 at the last brace, and " x" is cut off.
  int depth = 0;
  bool in_string = false;
  bool started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the whole value; deeper down it is a key or a member,
        // and the scan goes on.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space ends a bare value such as a number: "12 {}" stops after 12. Leading white
      // space is passed over, since nothing has started yet.
      if (started && depth == 0) return i;
      continue;
    }
    started = true;
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth <= 0) {
      // Also reached by a closing bracket with nothing open, where depth drops to -1; the text up
      // to it then goes to the parser.
      return i + 1;
    }
  }
  // A value that is never closed, or a bare one that runs to the end, is passed on whole.
  return text.size();
}

}  // namespace

namespace internal {

Result<EnrollResponse> DecodeResponse(std::string_view body) {
  // A blank body is reported as an ended stream instead of a JSON syntax error.
  if (base::TrimSpace(body).empty()) return base::EndOfStream();
  auto object = json::Object::Parse(body.substr(0, FirstValueEnd(body)));
  if (!object) return std::unexpected(object.error());
  EnrollResponse r;
  auto read = json::FirstError(
      {object->Read("deviceId", r.DeviceID), object->Read("organizationId", r.OrganizationID),
       object->Read("certPem", r.CertPEM), object->Read("keyPem", r.KeyPEM),
       object->Read("caPem", r.CAPEM), object->Read("relayCertPem", r.RelayCertPEM),
       object->Read("expiresAt", r.ExpiresAt)});
  if (!read) return std::unexpected(read.error());
  return r;
}

}  // namespace internal

using internal::DecodeResponse;

namespace {

// What a limit running out means to the user: the URL is the likeliest thing to be wrong.
base::Error Unanswered(const Options& options, std::chrono::steady_clock::duration took) {
  // The timeout error does not say which limit ran out, so the elapsed time decides. With limits
  // of 10 s to connect and 30 s in all, a timeout after 10 s is blamed on the connection and one
  // after 30 s on a missing answer.
  if (took < options.time_limit) {
    return base::Error(
        fmt::format("enroll: cannot connect to {} within {} — check --url", options.control_url,
                    base::FormatDuration(options.connect_limit)),
        base::ErrorKind::Timeout);
  }
  return base::Error(fmt::format("enroll: no answer from {} within {} — check --url",
                                 options.control_url, base::FormatDuration(options.time_limit)),
                     base::ErrorKind::Timeout);
}

Result<EnrollResponse> PostEnrollment(const Options& options, const std::string& token,
                                      const std::string& body) {
  httpclient::Request request;
  request.method = "POST";
  request.url = options.control_url + "/v1/devices/enroll";
  // Checked before anything is sent, so a malformed control URL is reported as such and not as a
  // network failure.
  if (auto valid = httpclient::CheckUrl(request.url); !valid)
    return base::Wrap("build request: ", valid.error());
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  request.body = body;
  request.max_body = kMaxResponse;
  request.timeout = options.time_limit;
  request.connect_timeout = options.connect_limit;
  // Taken right before Send, because Unanswered compares the time spent in it with the overall
  // limit.
  const auto start = std::chrono::steady_clock::now();
  auto response = httpclient::Send(request);
  if (!response && response.error().Is(base::ErrorKind::Timeout)) {
    return std::unexpected(Unanswered(options, std::chrono::steady_clock::now() - start));
  }
  if (!response) return base::Wrap("enroll: ", response.error());
  // Only 201 counts as success. Any other status, 200 included, fails with the server's own text,
  // which often holds the reason.
  if (response->status != 201) {
    return base::Failf("enroll returned HTTP {}: {}", response->status,
                       base::TrimSpace(response->body));
  }
  auto decoded = DecodeResponse(response->body);
  if (!decoded) return base::Wrap("parse response: ", decoded.error());
  return decoded;
}

Status Store(const Options& options, const EnrollResponse& response) {
  keystore::Bundle bundle;
  bundle.DeviceID = response.DeviceID;
  bundle.CertPEM = response.CertPEM;
  bundle.KeyPEM = response.KeyPEM;
  bundle.CAPEM = response.CAPEM;
  bundle.RelayPEM = response.RelayCertPEM;
  // The credentials go first: if the keystore refuses them, config.json keeps its old content and
  // does not name a device whose key was not saved.
  if (auto saved = keystore::SaveBundle(bundle); !saved)
    return base::Wrap("keystore save: ", saved.error());

  config::Config config;
  config.DeviceID = response.DeviceID;
  // The organization in the answer wins over the requested one, which fills in only when the
  // answer names none.
  config.OrganizationID = response.OrganizationID.empty() ? options.org : response.OrganizationID;
  config.ControlURL = options.control_url;
  config.RelayURL = options.relay;
  if (auto saved = config::Save(config); !saved) return base::Wrap("save config: ", saved.error());
  return base::Ok();
}

}  // namespace

Status Enroll(const Options& options, std::ostream& out) {
  const std::string hostname = platform::HostName();
  // The host name still goes into the request as a field of its own when another name is chosen.
  const std::string name = options.name.empty() ? hostname : options.name;
  const std::string token = Token(options);
  // Checked before any output or request, so a login without a token contacts no server and
  // changes nothing.
  if (token.empty()) {
    return base::Fail(
        std::string(
            "no enrollment token: pass --token <token> or set VELTO_AUTH_TOKEN.\nCreate one at ") +
        buildinfo::kDashboardURL + "/tokens");
  }
  // Flushed now because the request below may block until its time limit, and the user should see
  // what is being waited for.
  out << "Enrolling " << base::Quote(name) << " with " << options.control_url << " ...\n"
      << std::flush;

  auto response = PostEnrollment(options, token, EncodeRequest(name, hostname, options.org));
  if (!response) return std::unexpected(response.error());
  if (auto stored = Store(options, *response); !stored) return stored;

  // Printed only after both the keystore and the configuration have been written.
  out << "\n✓  Enrolled as " << base::Quote(name) << "\n"
      << "✓  Device ID  : " << response->DeviceID << "\n"
      << "✓  Cert expires: " << response->ExpiresAt << "\n"
      << "✓  Stored in  : OS keystore\n"
      << "\nNext: velto up\n"
      << std::flush;
  return base::Ok();
}

}  // namespace velto::enroll
