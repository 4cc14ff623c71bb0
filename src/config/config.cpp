/*
 * Turns the device's settings into JSON text and back, and keeps that text in a file under the
 * home directory. Reading and writing both get the location from Path, which goes through Dir and
 * so creates the directory first. Load passes the file's text to Decode, LoadEnrolled adds a check
 * for blank fields, and Save passes Encode's text to an atomic write. Nothing is cached between
 * calls.
 */
#include "config/config.h"

#include "config/config_internal.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/paths.h"

namespace velto::config {
namespace {

using base::Result;
using base::Status;

constexpr std::string_view kDirName = ".velto";
constexpr std::string_view kFileName = "config.json";

}  // namespace

namespace internal {

Result<Config> Decode(std::string_view text) {
  auto object = base::json::Object::Parse(text);
  if (!object) return base::Wrap("parse config: ", object.error());
  Config config;
  // All four reads run before FirstError looks at their results, so config may be partly filled on
  // failure; it is dropped then.
  if (auto read = base::json::FirstError({object->Read("deviceId", config.DeviceID),
                                          object->Read("organizationId", config.OrganizationID),
                                          object->Read("controlUrl", config.ControlURL),
                                          object->Read("relayUrl", config.RelayURL)});
      !read) {
    return base::Wrap("parse config: ", read.error());
  }
  return config;
}

std::string Encode(const Config& config) {
  base::json::Value record = base::json::Value::object();  // keys in this order, always all four
  record["deviceId"] = config.DeviceID;
  record["organizationId"] = config.OrganizationID;
  record["controlUrl"] = config.ControlURL;
  record["relayUrl"] = config.RelayURL;
  return base::json::EncodeIndented(record);
}

}  // namespace internal

using internal::Decode;
using internal::Encode;

Result<std::string> Dir() {
  auto home = platform::HomeDir();
  if (!home) return base::Wrap("home dir: ", home.error());
  std::string dir = platform::JoinPath(*home, kDirName);
  if (auto created = platform::CreatePrivateDirectory(dir); !created)
    return std::unexpected(created.error());
  return dir;
}

Result<std::string> Path() {
  auto dir = Dir();
  if (!dir) return std::unexpected(dir.error());
  return platform::JoinPath(*dir, kFileName);
}

Result<Config> Load() {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  auto text = platform::ReadFile(*path);
  // Must come before the general check below, which would report a machine that is not enrolled as
  // a read error.
  if (!text && text.error().Is(base::ErrorKind::NotFound)) {
    return base::Fail("not logged in — run: velto login --org <orgId>");
  }
  if (!text) return base::Wrap("cannot read config: ", text.error());
  return Decode(*text);
}

Result<Config> LoadEnrolled() {
  auto config = Load();
  if (!config) return config;
  // The first blank field in this order is the one named: with deviceId and relayUrl both empty,
  // the message says deviceId. organizationId is not checked, because enrollment may store it
  // empty.
  for (const auto& [key, value] :
       {std::pair{"deviceId", &config->DeviceID}, std::pair{"relayUrl", &config->RelayURL},
        std::pair{"controlUrl", &config->ControlURL}}) {
    // A value of spaces alone counts as missing.
    if (base::TrimSpace(*value).empty()) {
      return base::Failf("config {} is incomplete (no {}) — run: velto login --token <key>",
                         *Path(), key);
    }
  }
  return config;
}

Status Save(const Config& config) {
  auto path = Path();
  if (!path) return std::unexpected(path.error());
  return platform::WriteFileAtomic(*path, Encode(config));
}

}  // namespace velto::config
