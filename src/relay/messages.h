#pragma once
// The envelope that opens every relay stream, and the relay's answers to registration and
// heartbeat. Readers match keys without regard to letter case, ignore keys they don't know and
// leave absent fields at their zero value.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/stream.h"

namespace velto::relay {

// {"type": ..., "payload": ...}. The payload stays undecoded JSON text until the type has chosen
// the handler, which decodes it into its own record (json::Object::Parse(Payload)).
struct Envelope {
  std::string Type;
  std::string Payload;  // raw JSON text; empty when the key is absent

  static base::Result<Envelope> Decode(const base::json::Object& body);
  bool operator==(const Envelope&) const = default;
};

// Writes the envelope as this agent writes every envelope: {"payload":...,"type":...}, the keys
// in ascending order.
base::Status WriteEnvelope(base::Stream& stream, std::string_view type, const base::json::Value& payload);

// The answer to "register".
struct RegisterResponse {
  std::string SessionToken;            // "sessionToken": quoted in every heartbeat of the connection
  std::int64_t HeartbeatInterval = 0;  // "heartbeatIntervalS": seconds; 0 or less asks for the default

  static base::Result<RegisterResponse> Decode(const base::json::Object& body);
  bool operator==(const RegisterResponse&) const = default;
};

// The answer to "heartbeat".
struct HeartbeatResponse {
  bool OK = false;               // "ok": the relay accepts this device and session
  std::string ReconnectHint;     // "reconnectHint": why it does not
  bool UpdateAvailable = false;  // "updateAvailable": a newer agent exists
  bool ForceUpgrade = false;     // "forceUpgrade": this agent is below the minimum version

  static base::Result<HeartbeatResponse> Decode(const base::json::Object& body);
  bool operator==(const HeartbeatResponse&) const = default;
};

}  // namespace velto::relay
