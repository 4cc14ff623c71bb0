#pragma once
// The streams that have bytes or a FIN for ngtcp2, served round robin: each packet takes from the
// stream at the front, which then goes to the back while it has more, so one stream's bulk
// transfer cannot hold back another's small message. Internal to the QUIC transport; the engine's
// mutex guards it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include <ngtcp2/ngtcp2.h>

#include "transport/quic/stream_state.h"

namespace velto::transport::quic {

class SendQueue {
 public:
  // Queues stream at the back; it must not be queued already (stream->queued).
  void Add(std::shared_ptr<StreamState> stream);

  // The next stream ngtcp2 may take from, moved to the front; nullptr when none may send now.
  // Streams with nothing left to send (or that can no longer send) leave the queue; those blocked
  // by the peer's stream window, and those with data while the connection has no credit, keep
  // their place. A bare FIN needs no credit, and must not wait behind other streams' data.
  StreamState* Next(bool connection_credit);

  // The front stream (the one Next returned) had bytes of its data, and its FIN with fin, put into
  // a packet. It goes to the back while it has more. Returns the stream when a writer waits for
  // this much to be sent (nullptr otherwise), kept alive for the wake even if it left the queue.
  std::shared_ptr<StreamState> Sent(std::size_t bytes, bool fin);

  // Blocked streams are tried again each turn rather than waiting for ngtcp2 to say the window
  // opened: that is also how a reset ngtcp2 made on the peer's STOP_SENDING comes to light.
  void RetryBlocked();

  void Clear();
  bool empty() const { return streams_.empty(); }
  std::size_t size() const { return streams_.size(); }

 private:
  std::deque<std::shared_ptr<StreamState>> streams_;
};

// What a stream offers ngtcp2 for one packet: its unsent bytes, as far as vecs reach, and its FIN
// when those are all of them and the application closed the stream.
struct StreamOffer {
  std::size_t vecs = 0;  // entries of the caller's vecs filled
  bool fin = false;
};
StreamOffer Offer(const StreamState& stream, std::span<ngtcp2_vec> vecs);

}  // namespace velto::transport::quic
