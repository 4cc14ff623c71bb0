#pragma once
// Inside a yamux session: the state shared by the session's threads, the callers' threads and
// the stream handles, which may outlive the session object.
//
// Locking: YamuxCore::mu_ guards the session tables (streams, accept queue, handles, the refusal
// count); StreamState::mu guards one stream. A thread may take a stream's mu while holding mu_,
// never the other way round. write_mu_ serialises writes to the connection and is never taken
// while holding either of the others.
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
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"
#include "transport/yamux.h"
#include "transport/yamux_frame.h"

namespace velto::transport {

using YamuxClock = std::chrono::steady_clock;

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

struct StreamState {
  StreamState(std::uint32_t id, std::uint32_t window) : id(id), recv_window(window), send_window(window) {}

  const std::uint32_t id;
  InboundSlot inbound;  // taken when the peer opened the stream
  std::mutex mu;
  std::condition_variable readable;  // data, end of stream or failure
  std::condition_variable writable;  // send window or failure

  // Received and not read yet: payloads are appended to the last chunk up to a size, so memory
  // follows the bytes, not the number of frames they came in.
  std::deque<std::string> chunks;
  std::size_t front_offset = 0;    // bytes of chunks.front() already read
  std::size_t buffered = 0;
  std::uint32_t recv_window;  // how much the peer may still send
  std::uint32_t send_window;  // how much we may still send

  bool awaiting_ack = false;   // opened by us, not acknowledged yet
  bool local_closed = false;   // we sent FIN
  bool remote_closed = false;  // the peer sent FIN
  bool reset_by_peer = false;
  bool aborted = false;    // we sent RST
  bool abandoned = false;  // closed by us and its handle is gone: arriving data is dropped
  std::optional<base::Error> failure;  // the session ended, or the peer never finished

  // Held while a data frame or the FIN of this stream is written, so FIN follows the data.
  std::mutex send_mu;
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

class YamuxCore {
 public:
  YamuxCore(std::unique_ptr<base::Stream> conn, YamuxRole role, const YamuxConfig& config);

  // The session's threads.
  void ReadLoop();
  void ControlLoop();
  void TimerLoop();

  base::Result<std::shared_ptr<StreamState>> Open(std::chrono::milliseconds timeout);
  base::Result<std::shared_ptr<StreamState>> Accept();
  base::Status GoAway();
  base::Result<std::chrono::nanoseconds> Ping();
  // Marks the session ended with cause, fails every stream and waiter, closes the connection
  // (gracefully: after the write in progress, with the transport's own close) and fires Done.
  void Shutdown(base::Error cause, bool graceful);

  // What the stream handles do.
  base::Result<std::size_t> StreamRead(StreamState& st, std::span<char> buffer);
  base::Status StreamWrite(StreamState& st, std::string_view data);
  base::Status StreamClose(StreamState& st);
  void StreamAbort(StreamState& st);
  void StreamRelease(StreamState& st);

  const base::Signal& done() const { return done_; }
  base::Error error() const;

 private:
  // Reading.
  base::Status ReadFrames(FrameReader& in);
  base::Status HandleStreamFrame(const yamux::Header& h, FrameReader& in);
  base::Status HandleIncomingSyn(std::uint32_t id);
  // Answers a SYN with RST, unless the peer does not read those answers.
  base::Status RefuseLocked(std::uint32_t id);
  // The log line that ends a burst of refused streams; empty when none were refused.
  std::string EndRefusalsLocked();
  base::Status HandlePing(const yamux::Header& h);
  base::Status HandleGoAway(const yamux::Header& h);
  base::Status ApplyFlags(StreamState& st, std::uint16_t flags);
  base::Status Deliver(StreamState* st, std::uint32_t length, FrameReader& in);
  base::Status ProtocolViolation(std::string text);
  std::shared_ptr<StreamState> Find(std::uint32_t id);

  // Writing.
  base::Status WriteFrame(const yamux::Header& h, std::string_view body = {});
  base::Status WriteLocked(std::string_view bytes);
  void QueueControlLocked(const yamux::Header& h);
  void QueueControl(const yamux::Header& h);
  void QueueWindowUpdate(StreamState& st);

  // Stream bookkeeping.
  void Forget(StreamState& st);
  void ArmCloseTimer(std::uint32_t id);
  std::optional<std::uint32_t> TakeWindowDeltaLocked(StreamState& st, bool force);
  std::optional<base::Error> WriteBlockerLocked(const StreamState& st) const;

  // Timers.
  std::optional<base::Error> CheckTimersLocked(YamuxClock::time_point now);
  void ExpireLingeringLocked(YamuxClock::time_point now);
  YamuxClock::time_point NextWakeLocked(YamuxClock::time_point now) const;

  base::Error SessionErrorLocked() const;
  base::Error StreamFailure() const;
  bool IdInUseLocked(std::uint32_t id) const;
  // Keeps track of a stream given to the caller, so the end of the session reaches it.
  void HandOutLocked(const std::shared_ptr<StreamState>& st);

  const std::unique_ptr<base::Stream> conn_;
  const YamuxConfig config_;
  const YamuxRole role_;

  mutable std::mutex mu_;
  std::condition_variable accept_cv_;   // a stream to accept, or shutdown
  std::condition_variable open_cv_;     // room for another open, GoAway, or shutdown
  std::condition_variable control_cv_;  // control frames to write, or shutdown
  std::condition_variable ping_cv_;     // a ping answered, or shutdown
  std::condition_variable timer_cv_;    // the timer should look again
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  // Every stream given to a caller whose handle is still alive, whether or not the session still
  // routes frames to it: the end of the session fails them all.
  std::map<std::uint32_t, std::weak_ptr<StreamState>> handles_;
  // The peer's streams that are alive (see InboundSlot).
  const std::shared_ptr<std::atomic<std::size_t>> inbound_count_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t refused_ = 0;  // streams refused in the current burst (limit or backlog)
  std::size_t unacknowledged_ = 0;
  std::uint32_t next_stream_id_;
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  std::map<std::uint32_t, YamuxClock::time_point> open_deadlines_;
  std::map<std::uint32_t, YamuxClock::time_point> close_deadlines_;
  std::string control_queue_;  // encoded frames for the control writer
  std::uint32_t next_ping_id_ = 0;
  std::set<std::uint32_t> pending_pings_;
  // Keep-alive: the ping in flight and when it must be answered, else when the next one is due.
  std::optional<std::uint32_t> keep_alive_ping_;
  YamuxClock::time_point keep_alive_due_;
  bool shutdown_ = false;
  bool torn_down_ = false;  // the connection is closed; the timer may stop
  base::Error error_;
  std::atomic<bool> closing_{false};

  std::mutex write_mu_;
  std::atomic<YamuxClock::rep> write_started_{0};  // 0: no write in progress
  std::string write_buffer_;

  bool reader_protocol_error_ = false;  // reader thread only
  std::optional<base::Error> violation_;  // the peer broke the protocol (set by the reader)
  base::Signal done_;
};

// The handle given to the stream's owner; it keeps the session's state alive.
std::unique_ptr<base::Stream> MakeYamuxStream(std::shared_ptr<YamuxCore> core, std::shared_ptr<StreamState> state);

}  // namespace velto::transport
