#include "status/status.h"

#include <mutex>
#include <shared_mutex>

namespace velto::status {
namespace {

Snapshot StartRecord() {
  Snapshot start;
  start.Since = std::chrono::system_clock::now();
  return start;
}

std::shared_mutex mutex;
// Initialised before main runs, so Since starts at the start of the process.
Snapshot record = StartRecord();

void SetState(std::string_view state) {
  std::unique_lock lock(mutex);
  if (record.State != state) record.Since = std::chrono::system_clock::now();
  record.State = state;
}

}  // namespace

void SetConnecting(std::string_view relay) {
  {
    std::unique_lock lock(mutex);
    record.Relay = relay;
  }
  SetState("connecting");
}

void SetTransport(std::string_view transport) {
  std::unique_lock lock(mutex);
  record.Transport = transport;
}

void SetConnected(std::string_view device_id) {
  {
    std::unique_lock lock(mutex);
    record.DeviceID = device_id;
    record.LastError.clear();
  }
  SetState("connected");
}

void SetDisconnected(std::string_view error) {
  {
    std::unique_lock lock(mutex);
    record.LastError = error;
    record.Transport.clear();
  }
  SetState("disconnected");
}

void SetServices(const std::vector<std::string>& services) {
  std::unique_lock lock(mutex);
  record.Services = services;
}

Snapshot Get() {
  std::shared_lock lock(mutex);
  return record;
}

}  // namespace velto::status
