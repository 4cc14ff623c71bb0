#include "relay/messages.h"

#include "relay/frame.h"

namespace velto::relay {

using base::Result;
using base::json::FirstError;
using base::json::Object;

Result<Envelope> Envelope::Decode(const Object& body) {
  Envelope envelope;
  if (auto read = body.Read("type", envelope.Type); !read) return std::unexpected(read.error());
  if (const auto payload = body.Raw("payload")) envelope.Payload = *payload;
  return envelope;
}

base::Status WriteEnvelope(base::Stream& stream, std::string_view type, const base::json::Value& payload) {
  base::json::Value envelope = base::json::Value::object();
  envelope["payload"] = payload;
  envelope["type"] = type;
  return WriteMsg(stream, envelope);
}

Result<RegisterResponse> RegisterResponse::Decode(const Object& body) {
  RegisterResponse response;
  if (auto read = FirstError({body.Read("sessionToken", response.SessionToken),
                              body.Read("heartbeatIntervalS", response.HeartbeatInterval)});
      !read) {
    return std::unexpected(read.error());
  }
  return response;
}

Result<HeartbeatResponse> HeartbeatResponse::Decode(const Object& body) {
  HeartbeatResponse response;
  if (auto read = FirstError({body.Read("ok", response.OK), body.Read("reconnectHint", response.ReconnectHint),
                              body.Read("updateAvailable", response.UpdateAvailable),
                              body.Read("forceUpgrade", response.ForceUpgrade)});
      !read) {
    return std::unexpected(read.error());
  }
  return response;
}

}  // namespace velto::relay
