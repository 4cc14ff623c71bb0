#pragma once
// Inside a yamux session: the state shared by the session's threads, the callers' threads and
// the stream handles, which may outlive the session object.
//
// Locking: Core::mu_ guards the session tables (streams, accept queue, handles, the refusal
// count); a Stream's own mutex guards that stream. A thread may take a stream's mutex while
// holding mu_, never the other way round. write_mu_ serialises writes to the connection and is
// never taken while holding either of the others.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"
#include "transport/stream_handle.h"
#include "transport/yamux/session.h"
#include "transport/yamux/frame.h"

namespace velto::transport::yamux {

using Clock = std::chrono::steady_clock;

// Counts one stream the peer opened for as long as the stream's state lives: while it is in the
// session's table or accept queue, or a handle holds it. Taken by the reader thread only.
class InboundSlot {
 public:
  InboundSlot() = default;
  ~InboundSlot() {
    if (count_) count_->fetch_sub(1);
  }
  InboundSlot(const InboundSlot&) = delete;
  InboundSlot& operator=(const InboundSlot&) = delete;

  void Take(std::shared_ptr<std::atomic<std::size_t>> count) {
    count_ = std::move(count);
    count_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// One stream's state and the rules that change it: what arrives from the peer (data, FIN, RST,
// window), what the owner does (read, write, close, abort, release) and the end of the session.
// Its mutex is taken only inside these methods, which never call back into the session.
class Stream {
 public:
  // recv_window: what the peer may send before our first window update; max_window: what it may
  // have in flight at most.
  Stream(std::uint32_t id, std::uint32_t recv_window, std::uint32_t max_window, bool opened_by_us);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t id() const { return id_; }
  // Counts the stream among the peer's open ones for as long as it lives.
  void CountAsInbound(std::shared_ptr<std::atomic<std::size_t>> count) {
    inbound_.Take(std::move(count));
  }

  // ---- what the peer sends (the session's reader) ----
  // True once, for the peer's ACK of a stream we opened (or when forgetting one never
  // acknowledged).
  bool TakeAwaitingAck();
  // The window the peer grants us grows by delta.
  void GrantSendWindow(std::uint32_t delta);
  // nullopt for a second FIN; otherwise whether both directions have now ended.
  std::optional<bool> ReceiveFin();
  void ReceiveReset();
  // The receive window when length is more than it; nullopt when length fits.
  std::optional<std::uint32_t> Overruns(std::uint32_t length);
  // A piece of a data frame; false when it was dropped (stream abandoned, aborted or reset).
  bool ReceiveData(std::string_view piece);

  // ---- what the owner does ----
  // Blocks until a byte, the end, or a failure; never reads 0 bytes.
  base::Result<std::size_t> Read(std::span<char> buffer);
  // Blocks until the send window has room, then takes up to max bytes of it.
  base::Result<std::size_t> ReserveSend(std::size_t max);
  // Held while a data frame or the FIN of this stream is written, so FIN follows the data.
  std::mutex& send_order() { return send_mu_; }
  enum class Closing { AlreadyEnded, HalfClosed, Finished };
  // Ends our direction; Finished when the peer's had ended already.
  base::Result<Closing> CloseWrite();
  // Gives both directions up; false when the stream had already ended.
  bool Abort();
  enum class Released { Ended, MustAbort, Abandoned };
  // The owner's handle is gone: a stream still open for sending must be aborted; a closed one is
  // abandoned (what still arrives is dropped and credited).
  Released Release();

  // The peer may be credited again once the reader made room for half the window (or always,
  // with force); returns the credit taken.
  std::optional<std::uint32_t> TakeWindowDelta(bool force);
  // Fails every waiter and every later call with error, unless the stream failed already.
  void Fail(const base::Error& error);
  // Stop is requested once the peer reset the stream or the stream failed.
  std::stop_token GivenUp() const { return given_up_.get_token(); }

 private:
  bool EndedLocked() const;
  std::optional<base::Error> WriteBlockerLocked() const;
  std::optional<std::uint32_t> TakeWindowDeltaLocked(bool force);
  void DropReceivedLocked();

  const std::uint32_t id_;
  const std::uint32_t max_window_;
  InboundSlot inbound_;  // taken when the peer opened the stream
  std::mutex mu_;
  std::condition_variable readable_;  // data, end of stream or failure
  std::condition_variable writable_;  // send window or failure

  // Received and not read yet: payloads are appended to the last chunk up to a size, so memory
  // follows the bytes, not the number of frames they came in.
  std::deque<std::string> chunks_;
  std::size_t front_offset_ = 0;  // bytes of chunks_.front() already read
  std::size_t buffered_ = 0;
  std::uint32_t recv_window_;  // how much the peer may still send
  std::uint32_t send_window_;  // how much we may still send

  bool awaiting_ack_;           // opened by us, not acknowledged yet
  bool local_closed_ = false;   // we sent FIN
  bool remote_closed_ = false;  // the peer sent FIN
  bool reset_by_peer_ = false;
  bool aborted_ = false;    // we sent RST
  bool abandoned_ = false;  // closed by us and its handle is gone: arriving data is dropped
  std::optional<base::Error> failure_;  // the session ended, or the peer never finished
  std::stop_source given_up_;  // requested without mu_ held: its callbacks may call back in

  std::mutex send_mu_;
};

// Reads the connection through a buffer: headers whole, payloads in pieces as they arrive.
class FrameReader {
 public:
  explicit FrameReader(base::Stream& conn) : conn_(conn), buffer_(64 * 1024) {}
  base::Status ReadExact(std::span<char> out);
  // Up to max bytes, at least one; waits only when nothing is buffered.
  base::Result<std::string_view> Next(std::size_t max);

 private:
  base::Status Fill();
  base::Stream& conn_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

class Core {
 public:
  Core(std::unique_ptr<base::Stream> conn, Role role, const Config& config);

  // The session's threads.
  void ReadLoop();
  void ControlLoop();
  void TimerLoop();

  base::Result<std::shared_ptr<Stream>> Open(std::chrono::milliseconds timeout);
  base::Result<std::shared_ptr<Stream>> Accept();
  base::Status GoAway();
  base::Result<std::chrono::nanoseconds> Ping();
  // Marks the session ended with cause, fails every stream and waiter, closes the connection
  // (gracefully: after the write in progress, with the transport's own close) and fires Done.
  void Shutdown(base::Error cause, bool graceful);

  // What the stream handles do.
  base::Result<std::size_t> Read(Stream& st, std::span<char> buffer);
  base::Status Write(Stream& st, std::string_view data);
  base::Status CloseWrite(Stream& st);
  // Write, then CloseWrite.
  base::Status WriteLast(Stream& st, std::string_view data);
  void Abort(Stream& st);
  std::stop_token GivenUp(const Stream& st) const { return st.GivenUp(); }
  // The handle is gone. A stream still open for sending is aborted: ending it with a FIN would
  // pass off whatever was written as complete. A closed one waits for the peer's FIN, dropping
  // and crediting whatever still arrives.
  void Release(Stream& st);

  const base::Signal& done() const { return done_; }
  base::Error error() const;

 private:
  // Reading.
  base::Status ReadFrames(FrameReader& in);
  base::Status HandleStreamFrame(const Header& h, FrameReader& in);
  base::Status HandleIncomingSyn(std::uint32_t id);
  // Answers a SYN with RST, unless the peer does not read those answers.
  base::Status RefuseLocked(std::uint32_t id);
  // The log line that ends a burst of refused streams; empty when none were refused.
  std::string EndRefusalsLocked();
  base::Status HandlePing(const Header& h);
  base::Status HandleGoAway(const Header& h);
  base::Status ApplyFlags(Stream& st, std::uint16_t flags);
  base::Status Deliver(Stream* st, std::uint32_t length, FrameReader& in);
  base::Status ProtocolViolation(std::string text);
  std::shared_ptr<Stream> Find(std::uint32_t id);

  // Writing.
  base::Status WriteFrame(const Header& h, std::string_view body = {});
  base::Status WriteLocked(std::string_view bytes);
  void QueueControlLocked(const Header& h);
  void QueueControl(const Header& h);
  void QueueWindowUpdate(Stream& st);

  // Stream bookkeeping.
  void Forget(Stream& st);
  void ArmCloseTimer(std::uint32_t id);

  // Timers.
  std::optional<base::Error> CheckTimersLocked(Clock::time_point now);
  void ExpireLingeringLocked(Clock::time_point now);
  Clock::time_point NextWakeLocked(Clock::time_point now) const;

  base::Error SessionErrorLocked() const;
  base::Error StreamFailure() const;
  bool IdInUseLocked(std::uint32_t id) const;
  // Keeps track of a stream given to the caller, so the end of the session reaches it.
  void HandOutLocked(const std::shared_ptr<Stream>& st);

  const std::unique_ptr<base::Stream> conn_;
  const Config config_;
  const Role role_;

  mutable std::mutex mu_;
  std::condition_variable accept_cv_;   // a stream to accept, or shutdown
  std::condition_variable open_cv_;     // room for another open, GoAway, or shutdown
  std::condition_variable control_cv_;  // control frames to write, or shutdown
  std::condition_variable ping_cv_;     // a ping answered, or shutdown
  std::condition_variable timer_cv_;    // the timer should look again
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  // Every stream given to a caller whose handle is still alive, whether or not the session still
  // routes frames to it: the end of the session fails them all.
  std::map<std::uint32_t, std::weak_ptr<Stream>> handles_;
  // The peer's streams that are alive (see InboundSlot).
  const std::shared_ptr<std::atomic<std::size_t>> inbound_count_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t refused_ = 0;  // streams refused in the current burst (limit or backlog)
  std::size_t unacknowledged_ = 0;
  std::uint32_t next_stream_id_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  std::map<std::uint32_t, Clock::time_point> open_deadlines_;
  std::map<std::uint32_t, Clock::time_point> close_deadlines_;
  std::string control_queue_;  // encoded frames for the control writer
  std::uint32_t next_ping_id_ = 0;
  std::set<std::uint32_t> pending_pings_;
  // Keep-alive: the ping in flight and when it must be answered, else when the next one is due.
  std::optional<std::uint32_t> keep_alive_ping_;
  Clock::time_point keep_alive_due_;
  bool shutdown_ = false;
  bool torn_down_ = false;  // the connection is closed; the timer may stop
  base::Error error_;
  std::atomic<bool> closing_{false};

  std::mutex write_mu_;
  std::atomic<Clock::rep> write_started_{0};  // 0: no write in progress
  std::string write_buffer_;

  bool reader_protocol_error_ = false;    // reader thread only
  std::optional<base::Error> violation_;  // the peer broke the protocol (set by the reader)
  base::Signal done_;
};

// The handle given to the stream's owner; it keeps the session's state alive.
using StreamHandleOf = StreamHandle<Core, Stream>;

}  // namespace velto::transport::yamux
