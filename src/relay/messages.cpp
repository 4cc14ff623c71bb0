/*
 * Translates between relay records and JSON. Decoding reads named fields from a parsed object into
 * a fresh record and returns either the record or the first read error; encoding builds an object
 * member by member, in the order the keys are to appear on the wire. The envelope is the exception
 * in decoding: its payload is kept as raw text for a later parse.
 */
#include "relay/messages.h"

#include "relay/frame.h"

namespace velto::relay {

using base::Result;
using base::json::FirstError;
using base::json::Object;

namespace {

// The record once its fields are read, or the first error reading them.
template <class Record>
Result<Record> Filled(Record record, const base::Status& read) {
  // A failed read discards the partly filled record, so callers never see half of one.
  if (!read) return std::unexpected(read.error());
  return record;
}

}  // namespace

Result<Envelope> Envelope::Decode(const Object& body) {
  Envelope envelope;
  // The type is read first and an error there ends decoding; a missing payload is no error.
  if (auto read = body.Read("type", envelope.Type); !read) return std::unexpected(read.error());
  if (const auto payload = body.Raw("payload")) envelope.Payload = *payload;
  return envelope;
}

base::Status WriteEnvelope(base::Stream& stream, std::string_view type,
                           const base::json::Value& payload) {
  base::json::Value envelope = base::json::Value::object();
  envelope["payload"] = payload;
  envelope["type"] = type;
  // The size cap applies to the whole envelope, so the payload has to be somewhat smaller than
  // kMaxMessageSize.
  return WriteMsg(stream, envelope);
}

Result<RegisterResponse> RegisterResponse::Decode(const Object& body) {
  RegisterResponse response;
  // The braces run both reads, left to right, before FirstError picks one, so a bad token does not
  // keep the interval from being read. The status is settled in its own statement before the
  // record is moved out below.
  const auto read = FirstError({body.Read("sessionToken", response.SessionToken),
                                body.Read("heartbeatIntervalS", response.HeartbeatInterval)});
  return Filled(std::move(response), read);
}

Result<HeartbeatResponse> HeartbeatResponse::Decode(const Object& body) {
  HeartbeatResponse response;
  const auto read =
      FirstError({body.Read("ok", response.OK), body.Read("reconnectHint", response.ReconnectHint),
                  body.Read("updateAvailable", response.UpdateAvailable),
                  body.Read("forceUpgrade", response.ForceUpgrade)});
  return Filled(std::move(response), read);
}

Result<ServiceReportAck> ServiceReportAck::Decode(const Object& body) {
  ServiceReportAck ack;
  const auto read = FirstError({body.Read("ok", ack.OK)});
  return Filled(std::move(ack), read);
}

Result<SshDialAck> SshDialAck::Decode(const Object& body) {
  SshDialAck ack;
  const auto read = FirstError({body.Read("ok", ack.OK), body.Read("error", ack.Error)});
  return Filled(std::move(ack), read);
}

base::json::Value BatchCommandResponse::Encode() const {
  base::json::Value out = base::json::Value::object();
  out["operation"] = Operation;
  out["status"] = Status;
  // An empty message and absent data add no key at all, rather than an empty string or null.
  if (!Message.empty()) out["message"] = Message;
  if (Data) out["data"] = *Data;
  return out;
}

base::json::Value ServiceInfo::Encode() const {
  return base::json::Value{{"name", Name}, {"port", Port}};
}

base::json::Value HttpResponseHead::Encode() const {
  base::json::Value headers = base::json::Value::object();  // keys in ascending order
  if (!ContentType.empty()) headers["Content-Type"] = ContentType;
  if (!Location.empty()) headers["Location"] = Location;
  base::json::Value record = base::json::Value::object();
  record["statusCode"] = StatusCode;
  // Added after statusCode to keep the field order, and only when a header was set: status 204
  // with no headers encodes as {"statusCode":204}.
  if (!headers.empty()) record["headers"] = std::move(headers);
  return record;
}

Result<HttpResponseHead> HttpResponseHead::Decode(const Object& body) {
  HttpResponseHead head;
  if (auto read = body.Read("statusCode", head.StatusCode); !read)
    return std::unexpected(read.error());
  const auto raw = body.Raw("headers");
  // Absent headers and an explicit null mean the same: the status alone is a full answer.
  // Object::Parse is reached only with some other value.
  if (!raw || *raw == "null") return head;
  auto headers = Object::Parse(*raw);
  if (!headers) return std::unexpected(headers.error());
  // The header texts are read from the nested object, not from body; other headers in it are
  // passed over.
  const auto read = FirstError(
      {headers->Read("Content-Type", head.ContentType), headers->Read("Location", head.Location)});
  return Filled(std::move(head), read);
}

base::json::Value HttpError::Encode() const {
  return base::json::Value::object({{"error", Error}});
}

Result<HttpError> HttpError::Decode(const Object& body) {
  HttpError error;
  const auto read = body.Read("error", error.Error);
  return Filled(std::move(error), read);
}

}  // namespace velto::relay
