/*
 * Holds the process's one status record behind a shared mutex and republishes it after every
 * setter. Setters that change the state store their other fields first, release the lock, and let
 * SetState lock again and publish.
 */
#include "status/status.h"

#include <mutex>
#include <shared_mutex>

#include "status/publish.h"
#include "status/status_internal.h"

namespace velto::status {
namespace {

// Initialised before main runs, so Since starts at the start of the process.
const std::chrono::system_clock::time_point process_start = std::chrono::system_clock::now();

Snapshot StartRecord() {
  Snapshot start;
  start.Since = process_start;
  return start;
}

std::shared_mutex mutex;
// Must stay below process_start: globals of one file are initialised in order, and StartRecord
// reads it.
Snapshot record = StartRecord();

void SetState(std::string_view state) {
  {
    std::unique_lock lock(mutex);
    // Compared before the assignment below, so repeating "disconnected" keeps the time of the
    // first one.
    if (record.State != state) record.Since = std::chrono::system_clock::now();
    record.State = state;
  }
  // Called after the lock is released, because publishing calls Get, and a thread must not lock a
  // shared_mutex it already holds.
  internal::Publish();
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
  {
    std::unique_lock lock(mutex);
    record.Transport = transport;
  }
  internal::Publish();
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

void SetStopped(std::string_view error) {
  {
    std::unique_lock lock(mutex);
    record.LastError = error;
    record.Transport.clear();
  }
  SetState("stopped");
}

void SetServices(const std::vector<std::string>& services) {
  {
    std::unique_lock lock(mutex);
    record.Services = services;
  }
  internal::Publish();
}

Snapshot Get() {
  std::shared_lock lock(mutex);
  return record;
}

namespace internal {

// Does not publish, so a published file keeps the old record until the next write.
void Reset() {
  std::unique_lock lock(mutex);
  record = StartRecord();
}

}  // namespace internal

}  // namespace velto::status
