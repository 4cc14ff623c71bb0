/*
 * Picks which stream fills the next packet and records what that packet took. Add puts a stream at
 * the back, Next brings a sendable one to the front, Offer lists its bytes, and Sent must follow
 * before the order changes, since it acts on whatever stands at the front.
 */
#include "transport/quic/send_queue.h"

namespace velto::transport::quic {
namespace {

bool FinPending(const StreamState& stream) { return stream.write_closed && !stream.fin_sent; }

}  // namespace

void SendQueue::Add(std::shared_ptr<StreamState> stream) {
  stream->queued = true;
  streams_.push_back(std::move(stream));
}

StreamState* SendQueue::Next(bool connection_credit) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamState& stream = **it;
    const bool has_data = stream.sending.unsent_bytes() > 0;
    // Streams are dropped lazily here; clearing queued lets a later write add them again.
    if (stream.closed || stream.aborted || stream.write_reset ||
        (!has_data && !FinPending(stream))) {
      stream.queued = false;
      it = streams_.erase(it);
      continue;
    }
    if (stream.flow_blocked || (has_data && !connection_credit)) {
      ++it;
      continue;
    }
    if (it != streams_.begin()) {
      auto chosen = std::move(*it);
      streams_.erase(it);
      streams_.push_front(std::move(chosen));
    }
    return &stream;
  }
  return nullptr;
}

std::shared_ptr<StreamState> SendQueue::Sent(std::size_t bytes, bool fin) {
  auto front = std::move(streams_.front());
  streams_.pop_front();
  StreamState& stream = *front;
  stream.sending.MarkSent(bytes);
  // A packet may take only part of the data, so the FIN counts only with nothing left unsent.
  if (fin && stream.sending.unsent_bytes() == 0) stream.fin_sent = true;
  std::shared_ptr<StreamState> writer;
  if (stream.sending.sent() >= stream.notify_sent_at) {
    // Disarms the mark so one wait gets one wake.
    stream.notify_sent_at = UINT64_MAX;
    writer = front;
  }
  // Round robin: the stream goes to the back if it has more.
  if (stream.sending.unsent_bytes() > 0 || FinPending(stream)) {
    streams_.push_back(std::move(front));
  } else {
    stream.queued = false;
  }
  return writer;
}

void SendQueue::RetryBlocked() {
  for (auto& stream : streams_) stream->flow_blocked = false;
}

void SendQueue::Clear() { streams_.clear(); }

StreamOffer Offer(const StreamState& stream, std::span<ngtcp2_vec> vecs) {
  StreamOffer offer;
  offer.vecs = stream.sending.Unsent(vecs);
  std::size_t offered = 0;
  for (std::size_t i = 0; i < offer.vecs; ++i) offered += vecs[i].len;
  // If vecs reach only part of the unsent bytes, a FIN now would end the stream too early.
  offer.fin = stream.write_closed && offered == stream.sending.unsent_bytes();
  return offer;
}

}  // namespace velto::transport::quic
