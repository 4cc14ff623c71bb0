#pragma once
// One authenticated, multiplexed connection to the relay, over QUIC or over WSS carrying yamux.
// Safe for concurrent use: any thread may open or accept streams while others read and write.
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"

namespace velto::transport {

// How many streams the relay may have open towards us at once, on either transport: QUIC grants
// it through the transport parameters (initial_max_streams_bidi), yamux refuses (resets) the
// streams it opens beyond this. A stream counts until it has ended in both directions (or was
// reset) and we have let go of it.
inline constexpr std::size_t kMaxIncomingStreams = 100;

class DeviceConn {
 public:
  virtual ~DeviceConn() = default;

  // Blocks until the relay opens a stream. Fails once the connection has ended.
  virtual base::Result<std::unique_ptr<base::Stream>> AcceptStream() = 0;

  // Opens a stream, waiting (at most timeout) while the relay's stream limit is reached.
  virtual base::Result<std::unique_ptr<base::Stream>> OpenStreamSync(
      std::chrono::milliseconds timeout) = 0;

  // Ends the connection; every pending and later operation fails promptly. Idempotent.
  virtual base::Status Close() = 0;

  // Fires exactly once when the connection has ended, for whatever reason (also after Close).
  virtual const base::Signal& Done() const = 0;
};

}  // namespace velto::transport
