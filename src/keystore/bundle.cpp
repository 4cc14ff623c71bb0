/*
 * Converts a Bundle to its stored JSON text and back. Going out, BytesValue turns each optional
 * field into base64 or null; coming in, ReadBytes reverses that, and the first error ends the
 * parse with no Bundle returned.
 */
#include "base/base64.h"
#include "base/json.h"
#include "keystore/keystore.h"

namespace velto::keystore {
namespace {

namespace json = base::json;

json::Value BytesValue(const OptionalBytes& bytes) {
  if (!bytes) return nullptr;
  return base::Base64Encode(*bytes);
}

// A base64 field: absent or null stays absent, a string is decoded.
base::Status ReadBytes(const json::Object& object, std::string_view key, OptionalBytes& out) {
  const auto raw = object.Raw(key);
  // Returning before out is assigned leaves it nullopt, which keeps an absent field distinct from
  // an empty string.
  if (!raw || *raw == "null") return base::Ok();
  std::string text;
  if (auto read = object.Read(key, text); !read) return read;
  auto decoded = base::Base64Decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return base::Ok();
}

}  // namespace

std::string MarshalBundle(const Bundle& bundle) {
  json::Value value = json::Value::object();
  value["deviceId"] = bundle.DeviceID;
  value["certPem"] = BytesValue(bundle.CertPEM);
  value["keyPem"] = BytesValue(bundle.KeyPEM);
  value["caPem"] = BytesValue(bundle.CAPEM);
  if (!bundle.RelayPEM.empty()) value["relayPem"] = base::Base64Encode(bundle.RelayPEM);
  return json::Encode(value);
}

base::Result<Bundle> UnmarshalBundle(std::string_view text) {
  auto object = json::Object::Parse(text);
  if (!object) return std::unexpected(object.error());
  Bundle bundle;
  OptionalBytes relay;
  // The braced list evaluates its reads in order before FirstError sees any result, so later
  // fields are still read after a failure.
  auto read = json::FirstError({
      object->Read("deviceId", bundle.DeviceID),
      ReadBytes(*object, "certPem", bundle.CertPEM),
      ReadBytes(*object, "keyPem", bundle.KeyPEM),
      ReadBytes(*object, "caPem", bundle.CAPEM),
      ReadBytes(*object, "relayPem", relay),
  });
  if (!read) return std::unexpected(read.error());
  // RelayPEM has no absent state: missing, null and empty all end as "".
  bundle.RelayPEM = relay.value_or("");
  return bundle;
}

}  // namespace velto::keystore
