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

Result<SshDialAck> SshDialAck::Decode(const Object& body) {
  SshDialAck ack;
  if (auto read = FirstError({body.Read("ok", ack.OK), body.Read("error", ack.Error)}); !read) {
    return std::unexpected(read.error());
  }
  return ack;
}

base::json::Value HttpResponseHead::Encode() const {
  base::json::Value headers = base::json::Value::object();  // keys in ascending order
  if (!ContentType.empty()) headers["Content-Type"] = ContentType;
  if (!Location.empty()) headers["Location"] = Location;
  base::json::Value record = base::json::Value::object();
  record["statusCode"] = StatusCode;
  if (!headers.empty()) record["headers"] = std::move(headers);
  return record;
}

Result<HttpResponseHead> HttpResponseHead::Decode(const Object& body) {
  HttpResponseHead head;
  if (auto read = body.Read("statusCode", head.StatusCode); !read) return std::unexpected(read.error());
  const auto raw = body.Raw("headers");
  if (!raw || *raw == "null") return head;
  auto headers = Object::Parse(*raw);
  if (!headers) return std::unexpected(headers.error());
  if (auto read = FirstError({headers->Read("Content-Type", head.ContentType), headers->Read("Location", head.Location)});
      !read) {
    return std::unexpected(read.error());
  }
  return head;
}

base::json::Value HttpError::Encode() const { return base::json::Value::object({{"error", Error}}); }

Result<HttpError> HttpError::Decode(const Object& body) {
  HttpError error;
  if (auto read = body.Read("error", error.Error); !read) return std::unexpected(read.error());
  return error;
}

}  // namespace velto::relay
