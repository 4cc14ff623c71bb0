#include "base/json.h"
#include "keystore/keystore.h"

namespace velto::keystore {
namespace {

namespace json = base::json;

json::Value BytesValue(const OptionalBytes& bytes) {
  if (!bytes) return nullptr;
  return json::Base64Encode(*bytes);
}

// A base64 field: absent or null stays absent, a string is decoded.
base::Status ReadBytes(const json::Object& object, std::string_view key, OptionalBytes& out) {
  const auto raw = object.Raw(key);
  if (!raw || *raw == "null") return base::Ok();
  std::string text;
  if (auto read = object.Read(key, text); !read) return read;
  auto decoded = json::Base64Decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  out = std::move(*decoded);
  return base::Ok();
}

}  // namespace

std::string MarshalBundle(const Bundle& bundle) {
  json::Value value = json::Value::object();
  value["deviceId"] = bundle.device_id;
  value["certPem"] = BytesValue(bundle.cert_pem);
  value["keyPem"] = BytesValue(bundle.key_pem);
  value["caPem"] = BytesValue(bundle.ca_pem);
  if (!bundle.relay_pem.empty()) value["relayPem"] = json::Base64Encode(bundle.relay_pem);
  return json::Encode(value);
}

base::Result<Bundle> UnmarshalBundle(std::string_view text) {
  auto object = json::Object::Parse(text);
  if (!object) return std::unexpected(object.error());
  Bundle bundle;
  OptionalBytes relay;
  auto read = json::FirstError({
      object->Read("deviceId", bundle.device_id),
      ReadBytes(*object, "certPem", bundle.cert_pem),
      ReadBytes(*object, "keyPem", bundle.key_pem),
      ReadBytes(*object, "caPem", bundle.ca_pem),
      ReadBytes(*object, "relayPem", relay),
  });
  if (!read) return std::unexpected(read.error());
  bundle.relay_pem = relay.value_or("");
  return bundle;
}

}  // namespace velto::keystore
