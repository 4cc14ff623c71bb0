#pragma once
// Messages on relay streams: a 4-byte big-endian length followed by that many bytes of compact
// JSON. Nothing is buffered, so raw bytes that follow a message on the same stream (an HTTP
// body, an SSH session) stay unread for the caller.
#include <concepts>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/stream.h"

namespace velto::relay {

// Largest body in either direction; a body of exactly this size is allowed.
inline constexpr std::size_t kMaxMessageSize = 1 << 20;

// Encodes value compactly and writes it as one frame, in one write. Objects keep their member
// order: build a map for ascending keys, a record field by field for field order. A body over
// kMaxMessageSize fails with "message too large" and nothing is written.
base::Status WriteMsg(base::Stream& stream, const base::json::Value& value);

// The same frame without the size cap, for the answers on "http_request" streams, which carry
// texts from the local service and which the relay reads at any length (only the low 32 bits of a
// larger body's length are sent).
base::Status WriteUncappedMsg(base::Stream& stream, const base::json::Value& value);

// The bytes WriteUncappedMsg writes, for a caller that sends them together with what follows.
std::string EncodeUncappedFrame(const base::json::Value& value);

// Reads exactly one frame and decodes its body as a JSON object whose members stay raw until
// read. A stream that ends before the first byte fails with ErrorKind::EndOfStream, one that ends
// inside the frame with ErrorKind::UnexpectedEnd. An announced length over kMaxMessageSize fails
// with "message too large" before the body is read; the stream is then out of step and unusable.
// Memory grows with the body bytes that arrive, not with the announced length.
base::Result<base::json::Object> ReadMsg(base::Stream& stream);

// A record that decodes itself from a message body.
template <class Record>
concept Message = requires(const base::json::Object& body) {
  { Record::Decode(body) } -> std::same_as<base::Result<Record>>;
};

// Reads one frame into a record, e.g. ReadMsg<RegisterResponse>(stream).
template <Message Record>
base::Result<Record> ReadMsg(base::Stream& stream) {
  auto body = ReadMsg(stream);
  if (!body) return std::unexpected(body.error());
  return Record::Decode(*body);
}

}  // namespace velto::relay
