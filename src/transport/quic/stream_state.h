#pragma once
// One QUIC stream's state, shared by the application's handle and the engine. Internal to the QUIC
// transport; the engine's mutex guards every field but given_up.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

#include "transport/quic/buffers.h"

namespace velto::transport::quic {

// One bidirectional stream as both sides of the mutex see it.
struct StreamState {
  StreamState(std::int64_t stream_id, ChunkPool& pool)
      : id(stream_id), received(pool), sending(pool) {}

  const std::int64_t id;
  std::condition_variable changed;  // any field below changed

  ReceiveBuffer received;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_by_peer;  // RESET_STREAM error code

  SendBuffer sending;
  bool write_closed = false;  // Close() was called: FIN goes out after the data
  bool fin_sent = false;
  bool write_reset =
      false;  // our sending side was reset (dropped handle, or the peer's STOP_SENDING)
  bool flow_blocked = false;       // the peer's window is full (as of this turn of the I/O loop)
  bool queued = false;             // in the engine's send queue
  bool wake_pending = false;       // in the engine's list of streams to wake
  bool lazy_wake_pending = false;  // in the engine's list of streams to wake once enough came
  std::uint64_t notify_sent_at = UINT64_MAX;  // a writer waits until this much is sent

  bool aborted = false;   // Abort(): both directions given up
  bool released = false;  // the application dropped its handle
  bool closed = false;    // ngtcp2 has forgotten the stream

  // Requested, outside the engine's mutex, once the peer reset the stream, stopped reading it, or
  // the connection ended.
  std::stop_source given_up;
  bool give_up_pending = false;  // in the engine's list of streams to tell
};

// The streams ngtcp2 still knows, by id. The engine's lists of streams to wake or to tell hold
// their streams through this map's pointers, so a stream stays alive until its waiters were told,
// even when ngtcp2 forgets it and the application drops its handle meanwhile.
using StreamMap = std::map<std::int64_t, std::shared_ptr<StreamState>>;

}  // namespace velto::transport::quic
