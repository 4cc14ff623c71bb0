#pragma once
// The process-wide record of what the agent is doing: written by the agent session and the
// service report, read by the tray once a second. It keeps no history; each setter overwrites.
// Other processes read it from the file a Publication (publish.h) keeps up to date.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velto::status {

struct Snapshot {
  std::string State =
      "starting";         // "starting", "connecting", "connected", "disconnected" or "stopped"
  std::string DeviceID;   // of the last successful registration; never cleared
  std::string Relay;      // address of the current or last attempt; never cleared
  std::string Transport;  // "quic" or "wss" while connected; empty when disconnected
  std::vector<std::string> Services;            // local services found by the last scan
  std::chrono::system_clock::time_point Since;  // when State last changed to a different value
  std::string LastError;  // what ended the last connection (or the agent); empty while connected
};

// Relay := relay, then state "connecting".
void SetConnecting(std::string_view relay);
// Transport := transport; the state stays.
void SetTransport(std::string_view transport);
// DeviceID := device_id and LastError cleared, then state "connected".
void SetConnected(std::string_view device_id);
// LastError := error and Transport cleared, then state "disconnected".
void SetDisconnected(std::string_view error);
// LastError := error (empty after a requested stop) and Transport cleared, then state "stopped".
void SetStopped(std::string_view error);
// Services := a copy of services; the state stays.
void SetServices(const std::vector<std::string>& services);

// A copy of the whole record, taken at one instant. The setters above that change the state do so
// in a second step, so a reader may for an instant see a new field with the old state.
Snapshot Get();

}  // namespace velto::status
