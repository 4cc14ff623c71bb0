#pragma once
// One authenticated, multiplexed connection to the relay, over QUIC or over WSS carrying yamux.
// Safe for concurrent use: any thread may open or accept streams while others read and write.
#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"

namespace velto::transport {

class DeviceConn {
 public:
  virtual ~DeviceConn() = default;

  // Blocks until the relay opens a stream. Fails once the connection has ended.
  virtual base::Result<std::unique_ptr<base::Stream>> AcceptStream() = 0;

  // Opens a stream, waiting (at most timeout) while the relay's stream limit is reached.
  virtual base::Result<std::unique_ptr<base::Stream>> OpenStreamSync(std::chrono::milliseconds timeout) = 0;

  // Ends the connection; every pending and later operation fails promptly. Idempotent.
  virtual base::Status Close() = 0;

  // Fires exactly once when the connection has ended, for whatever reason (also after Close).
  virtual const base::Signal& Done() const = 0;
};

}  // namespace velto::transport
