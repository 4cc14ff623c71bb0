#pragma once
// When the application's threads wake the engine's I/O thread, and when they leave it asleep.
// Internal to the QUIC transport; the engine's mutex guards it.
//
// A wake-up costs a turn of the I/O loop and, on a small machine, a switch between threads each
// way. So a thread asks for one only for work the I/O thread would otherwise not see before it
// wakes by itself (its next timer, or the next datagram), asks at most once between two turns
// however many threads have work, never asks while the I/O thread is in its turn (it looks at
// everything before it sleeps again), and where it is cheaper does the I/O thread's work itself:
// a writer with a small message and nothing else queued builds and sends its packets on its own.
#include <cstddef>
#include <cstdint>

namespace velto::transport::quic {

class IoWakeups {
 public:
  // The I/O thread took the mutex for a turn: whatever was asked for until now it sees.
  void TurnStarted();
  // It is about to release the mutex and sleep until ngtcp2's clock reads wake_at (0: it comes
  // straight back; UINT64_MAX: until a datagram or a wake-up).
  void TurnEnded(std::uint64_t wake_at);
  bool in_turn() const { return in_turn_; }

  // Asks for a turn; true when the caller must wake the I/O thread now (once per turn).
  bool Request();

  // The application read bytes from a stream. The window update they earn goes out with the next
  // packet anyway; true when enough was read since the last turn that the peer may have stopped,
  // blocked on that window, so that nothing else would make the update go out.
  bool Consumed(std::size_t bytes);

  // A writer queued unsent_bytes on a stream, which made it one of queued_streams with something
  // to send, and the outbox holds nothing (outbox_empty) from an earlier turn: the writer sends
  // them itself only if that is a small message with nothing ahead of it or beside it. Otherwise
  // the I/O thread, with its batches and pacing, does it.
  static bool WriterSendsItself(std::size_t unsent_bytes, std::size_t queued_streams,
                                bool outbox_empty);

  // What a writer that sent by itself left behind.
  struct AfterWriterSent {
    bool all_flushed = true;       // the socket took every packet
    bool streams_queued = false;   // others (or the rest of its own) still wait for packets
    bool needs_attention = false;  // a send failed, or the connection ended
    std::uint64_t next_timer = UINT64_MAX;  // ngtcp2's expiry now: loss detection for what went out
  };
  // Whether the I/O thread must look now: for anything left to send, for errors and the end, and
  // for a timer due before the one it sleeps towards.
  bool NeededAfter(const AfterWriterSent& left) const;

 private:
  bool in_turn_ = false;
  bool requested_ = false;     // a wake-up is on its way since the last turn began
  std::size_t consumed_ = 0;   // bytes read by the application since the last turn began
  std::uint64_t wake_at_ = 0;  // when the I/O thread wakes by itself
};

}  // namespace velto::transport::quic
