#pragma once
// The envelope that opens every relay stream, the types it names, and the records exchanged after
// it: the relay's answers to registration, heartbeat and tunnel requests, and the agent's answers
// to forwarded HTTP requests. Readers match keys without regard to letter case, ignore keys they
// don't know and leave absent fields at their zero value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/stream.h"

namespace velto::relay {

// The envelope types, by the side that opens the stream.
namespace type {
// Agent to relay.
inline constexpr std::string_view kRegister = "register";    // first stream of a connection
inline constexpr std::string_view kHeartbeat = "heartbeat";  // keeps the session alive
inline constexpr std::string_view kServiceReport = "service_report";  // the local services found
// Client to relay.
inline constexpr std::string_view kSshDial = "ssh_dial";  // a tunnel to a device's SSH server
// Relay to agent.
inline constexpr std::string_view kHttpRequest = "http_request";  // one request for a local service
inline constexpr std::string_view kSshRequest = "ssh_request";    // one session with the SSH server
inline constexpr std::string_view kBatchCommand = "batch_command";  // an operation on the agent
}  // namespace type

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
base::Status WriteEnvelope(base::Stream& stream, std::string_view type,
                           const base::json::Value& payload);

// The answer to "register".
struct RegisterResponse {
  std::string SessionToken;  // "sessionToken": quoted in every heartbeat of the connection
  std::int64_t HeartbeatInterval =
      0;  // "heartbeatIntervalS": seconds; 0 or less asks for the default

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

// The answer to "service_report".
struct ServiceReportAck {
  bool OK = false;  // "ok": the relay took the report

  static base::Result<ServiceReportAck> Decode(const base::json::Object& body);
  bool operator==(const ServiceReportAck&) const = default;
};

// The answer to "ssh_dial".
struct SshDialAck {
  bool OK = false;    // "ok": the tunnel is open
  std::string Error;  // "error": why not

  static base::Result<SshDialAck> Decode(const base::json::Object& body);
  bool operator==(const SshDialAck&) const = default;
};

// The agent's answer to "batch_command".
struct BatchCommandResponse {
  std::string Operation;                  // "operation": as the request named it
  std::string Status;                     // "status": "success" or "error"
  std::string Message;                    // "message": left out when empty
  std::optional<base::json::Value> Data;  // "data": left out when absent

  base::json::Value Encode() const;
};

// One entry of a "service-scan" answer's data: {"name":...,"port":...}.
struct ServiceInfo {
  std::string Name;
  int Port = 0;

  base::json::Value Encode() const;
};

// The head of the agent's answer on an "http_request" stream; the body follows as raw bytes.
// Written with WriteUncappedMsg: {"statusCode":...,"headers":{"Content-Type":...,"Location":...}},
// each header left out when empty and "headers" when both are.
struct HttpResponseHead {
  std::int64_t StatusCode = 0;
  std::string ContentType;
  std::string Location;  // a redirect the agent did not follow

  base::json::Value Encode() const;
  static base::Result<HttpResponseHead> Decode(const base::json::Object& body);
  bool operator==(const HttpResponseHead&) const = default;
};

// The agent's answer on an "http_request" stream it could not serve: {"error":...}, written with
// WriteUncappedMsg; nothing follows.
struct HttpError {
  std::string Error;

  base::json::Value Encode() const;
  static base::Result<HttpError> Decode(const base::json::Object& body);
  bool operator==(const HttpError&) const = default;
};

}  // namespace velto::relay
