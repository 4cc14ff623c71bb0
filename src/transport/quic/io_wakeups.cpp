#include "transport/quic/io_wakeups.h"

namespace velto::transport::quic {
namespace {

constexpr std::size_t KiB = 1024;

// Reading this much wakes the I/O thread so the window update goes out even when the peer has
// stopped sending (blocked on that window). ngtcp2 sends one only once half a window (at least
// 256 KiB) has been read, so less is not worth a wake-up.
constexpr std::size_t kConsumedBeforeWake = 128 * KiB;
// A writer sends a message this small itself when nothing else waits to be sent: one thread
// hand-off less on the way out, which is most of a round trip on loopback.
constexpr std::size_t kDirectSendLimit = 16 * KiB;

}  // namespace

void IoWakeups::TurnStarted() {
  in_turn_ = true;
  requested_ = false;
  consumed_ = 0;
}

void IoWakeups::TurnEnded(std::uint64_t wake_at) {
  in_turn_ = false;
  wake_at_ = wake_at;
}

bool IoWakeups::Request() {
  if (in_turn_ || requested_) return false;
  requested_ = true;
  return true;
}

bool IoWakeups::Consumed(std::size_t bytes) {
  consumed_ += bytes;
  return consumed_ >= kConsumedBeforeWake && Request();
}

bool IoWakeups::WriterSendsItself(std::size_t unsent_bytes, std::size_t queued_streams,
                                  bool outbox_empty) {
  return outbox_empty && queued_streams <= 1 && unsent_bytes <= kDirectSendLimit;
}

bool IoWakeups::NeededAfter(const AfterWriterSent& left) const {
  return !left.all_flushed || left.streams_queued || left.needs_attention ||
         left.next_timer < wake_at_;
}

}  // namespace velto::transport::quic
