/*
 * Runs one multiplexed session over a single connection. ReadLoop, ControlLoop and TimerLoop share
 * the session's state under mu_, while write_mu_ keeps frames whole on the wire. Incoming bytes
 * pass through FrameReader to ReadFrames, which hands each header to a handler that feeds a
 * stream, queues an answer or ends the session. Open and Accept write their own SYN and ACK, while
 * frames no caller waits for go through the queue ControlLoop drains. Where both locks are held,
 * write_mu_ is taken first, so WriteFrame must not be called with mu_ held. Session failures end
 * in Shutdown, whose first call settles the cause and fails the streams.
 */
#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "transport/yamux/core.h"

namespace velto::transport::yamux {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Peers that flood us with pings (or with streams we refuse) while we cannot write are cut off
// beyond this many answers.
constexpr std::size_t kMaxQueuedControlBytes = 64 * 1024 * kHeaderSize;

// Compares d with the room left before the clock's maximum, so a huge timeout means "no deadline"
// instead of overflowing into the past.
Clock::time_point SaturatingAdd(Clock::time_point t, std::chrono::milliseconds d) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

}  // namespace

// Overwrites the whole buffer, so it may run only when pos_ == end_. Views returned by Next die
// here.
Status FrameReader::Fill() {
  auto n = conn_.Read(buffer_);
  if (!n) return std::unexpected(n.error());
  pos_ = 0;
  end_ = *n;
  return base::Ok();
}

// Copies what is buffered and refills until out is full: 12 bytes wanted with 5 buffered takes 5,
// reads again, then takes 7.
Status FrameReader::ReadExact(std::span<char> out) {
  while (!out.empty()) {
    if (pos_ == end_) {
      if (auto filled = Fill(); !filled) return filled;
    }
    const std::size_t n = std::min(out.size(), end_ - pos_);
    std::copy_n(buffer_.data() + pos_, n, out.data());
    pos_ += n;
    out = out.subspan(n);
  }
  return base::Ok();
}

// Returns whatever is buffered, up to max, rather than waiting for max bytes. The view points into
// buffer_, so use it before the next read; passing the payload bytes still due as max keeps it
// from running into the next frame's header.
Result<std::string_view> FrameReader::Next(std::size_t max) {
  if (pos_ == end_) {
    if (auto filled = Fill(); !filled) return std::unexpected(filled.error());
  }
  const std::size_t n = std::min(max, end_ - pos_);
  const std::string_view piece(buffer_.data() + pos_, n);
  pos_ += n;
  return piece;
}

Core::Core(std::unique_ptr<base::Stream> conn, Role role, const Config& config)
    : conn_(std::move(conn)),
      config_(config),
      role_(role),
      next_stream_id_(role == Role::Client ? 1 : 2) {
  // The first keep-alive ping is due one full interval after construction.
  keep_alive_due_ = SaturatingAdd(Clock::now(), config_.keep_alive_interval);
}

Error Core::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

// An orderly close (kind Closed) is reported as it is; other causes get the session-shutdown text
// in front. The caller holds mu_.
Error Core::SessionErrorLocked() const {
  if (error_.kind() == ErrorKind::Closed) return error_;
  return Error::Wrap(ErrSessionShutdown.text() + ": ", error_);
}

// Takes mu_ itself, so code already holding mu_ must call SessionErrorLocked instead.
Error Core::StreamFailure() const {
  std::lock_guard lock(mu_);
  return SessionErrorLocked();
}

// A stream can leave streams_ while its user still holds it, so the handed-out handles count too.
bool Core::IdInUseLocked(std::uint32_t id) const {
  return streams_.contains(id) || handles_.contains(id);
}

// handles_ does not keep the stream alive; it lets Shutdown reach streams that have left streams_
// but are still held by a user.
void Core::HandOutLocked(const std::shared_ptr<Stream>& st) { handles_[st->id()] = st; }

// ---- reading ----

void Core::ReadLoop() {
  FrameReader in(*conn_);
  Status ended = ReadFrames(in);
  if (reader_protocol_error_) {
    // Said here, where the cause is known: the owner may well see only that the session ended.
    base::log::Printf("[transport] {}", ended.error().text());
    {
      // The violation is why the session ends, also if telling the peer fails or stalls.
      std::lock_guard lock(mu_);
      violation_ = ended.error();
    }
    (void)WriteFrame(Header{.type = Type::GoAway,
                            .length = static_cast<std::uint32_t>(GoAwayCode::ProtocolError)});
  }
  Error cause = ended.error();
  // A connection that simply ends is the peer closing, so waiters get ErrPeerClosed rather than a
  // bare end of stream.
  if (cause.Is(ErrorKind::EndOfStream)) cause = ErrPeerClosed;
  // Changes nothing if a failed write or a timer has already shut the session down; that cause
  // then stands.
  Shutdown(std::move(cause), true);
}

// Loops until a read or a handler fails, so it returns nothing but errors. Each handler must
// consume its frame's whole payload, or the next header would be decoded from the middle of data.
Status Core::ReadFrames(FrameReader& in) {
  RawHeader raw;
  while (true) {
    if (auto got = in.ReadExact(raw); !got) return got;
    const Header h = Decode(raw);
    if (h.version != kVersion)
      return ProtocolViolation(fmt::format("invalid protocol version {}", h.version));
    Status handled;
    switch (h.type) {
      case Type::Data:
      case Type::WindowUpdate:
        handled = HandleStreamFrame(h, in);
        break;
      case Type::Ping:
        handled = HandlePing(h);
        break;
      case Type::GoAway:
        handled = HandleGoAway(h);
        break;
      default:
        return ProtocolViolation(fmt::format("invalid message type {}", static_cast<int>(h.type)));
    }
    if (!handled) return handled;
  }
}

// Marks the error as the peer's fault, which makes ReadLoop log it and send a GoAway. It takes no
// lock, so it may be called with or without mu_ held; the flag is read only after ReadFrames has
// returned.
Status Core::ProtocolViolation(std::string text) {
  reader_protocol_error_ = true;
  return Fail(std::string(kProtocolErrorPrefix) + text, ErrorKind::Protocol);
}

std::shared_ptr<Stream> Core::Find(std::uint32_t id) {
  std::lock_guard lock(mu_);
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Status Core::HandleStreamFrame(const Header& h, FrameReader& in) {
  // The SYN comes before the lookup, so a stream opened by this very frame is found below and can
  // receive the frame's data. A refused one is not found, and its payload is dropped.
  if (h.flags & kSyn) {
    if (auto opened = HandleIncomingSyn(h.stream_id); !opened) return opened;
  }
  const std::shared_ptr<Stream> st = Find(h.stream_id);
  if (h.type == Type::WindowUpdate) {
    if (!st) return base::Ok();  // a stream we already reset or finished
    if (auto applied = ApplyFlags(*st, h.flags); !applied) return applied;
    st->GrantSendWindow(h.length);
    return base::Ok();
  }
  // A FIN takes effect after the data of its own frame, so no reader sees the end first.
  if (st) {
    if (auto applied = ApplyFlags(*st, h.flags & ~kFin); !applied) return applied;
  }
  // Called also without a stream: the payload must leave the connection for the next header to
  // line up.
  if (auto delivered = Deliver(st.get(), h.length, in); !delivered) return delivered;
  if (st && (h.flags & kFin)) return ApplyFlags(*st, kFin);
  return base::Ok();
}

// The peer opens only ids of its own parity (the client odd ones, the server even ones), never 0,
// and never one in use: anything else would make its stream and one of ours the same.
Status Core::HandleIncomingSyn(std::uint32_t id) {
  std::string log_line;
  {
    std::lock_guard lock(mu_);
    // Not an error here: the session already has its cause, and the reader will stop when the
    // connection is aborted.
    if (shutdown_) return base::Ok();
    if (id == 0) return ProtocolViolation("the peer opened stream 0, which no stream may use");
    const bool we_are_client = role_ == Role::Client;
    // As the client we own the odd ids: an incoming 3 gives true == true and is rejected, 4 gives
    // false == true and passes. As the server the outcome is reversed.
    if ((id % 2 == 1) == we_are_client) {
      return ProtocolViolation(
          fmt::format("the peer opened stream {}, but {} ids are ours (we are the yamux {})", id,
                      we_are_client ? "odd" : "even", we_are_client ? "client" : "server"));
    }
    if (IdInUseLocked(id)) return ProtocolViolation(fmt::format("stream {} opened twice", id));
    // After our GoAway the peer may still send a SYN it issued before reading it, so that stream
    // is reset and the session goes on.
    if (local_goaway_) return RefuseLocked(id);
    const bool over_limit = inbound_count_->load() >= config_.max_inbound_streams;
    if (over_limit || accept_queue_.size() >= config_.accept_backlog) {
      // Reset at once: nothing of the stream is kept, and its frames are skipped as a stranger's.
      if (auto refused = RefuseLocked(id); !refused) return refused;
      // Only the first refusal of a run is logged, so a flood does not fill the log; the total
      // follows once a stream is admitted again or the session ends.
      if (refused_++ == 0) {
        log_line = over_limit
                       ? fmt::format(
                             "[transport] yamux: the peer has {} streams open, the most we allow; "
                             "refusing the streams it opens until some end",
                             config_.max_inbound_streams)
                       : fmt::format(
                             "[transport] yamux: {} streams of the peer wait to be accepted; "
                             "refusing the streams it opens until they are",
                             config_.accept_backlog);
      }
    } else {
      log_line = EndRefusalsLocked();
      // Starts with the initial window only; Accept announces the growth to max_stream_window in
      // its ACK, so a stream nobody has accepted cannot buffer more.
      auto st = std::make_shared<Stream>(id, kInitialWindow, config_.max_stream_window, false);
      st->CountAsInbound(inbound_count_);
      streams_.emplace(id, st);
      accept_queue_.push_back(std::move(st));
      accept_cv_.notify_one();
    }
  }
  // Logged after mu_ is released, so a slow log does not hold up the session.
  if (!log_line.empty()) base::log::Write(log_line);
  return base::Ok();
}

// The queue grows only while ControlLoop cannot write. The limit amounts to 65,536 headers; at
// that point the session ends instead of using ever more memory.
Status Core::RefuseLocked(std::uint32_t id) {
  if (control_queue_.size() >= kMaxQueuedControlBytes) {
    return ProtocolViolation("the peer opens streams faster than it reads our refusals");
  }
  QueueControlLocked(Header{.type = Type::WindowUpdate, .flags = kRst, .stream_id = id});
  return base::Ok();
}

// Returns the summary of a finished run of refusals and resets the count, or an empty string if
// there was none. The caller holds mu_ and logs the text after releasing it.
std::string Core::EndRefusalsLocked() {
  if (refused_ == 0) return {};
  const std::size_t refused = std::exchange(refused_, 0);
  return fmt::format("[transport] yamux: refused {} stream{} the peer opened beyond the limit",
                     refused, refused == 1 ? "" : "s");
}

Status Core::ApplyFlags(Stream& st, std::uint16_t flags) {
  // TakeAwaitingAck answers true once per stream, so a repeated ACK cannot lower unacknowledged_
  // twice. The freed slot may let a waiting Open proceed.
  if ((flags & kAck) && st.TakeAwaitingAck()) {
    std::lock_guard lock(mu_);
    --unacknowledged_;
    open_deadlines_.erase(st.id());
    open_cv_.notify_all();
  }
  if (flags & kFin) {
    // No value means the peer had already ended its side; true means both sides are done and the
    // stream can be forgotten.
    const std::optional<bool> finished = st.ReceiveFin();
    if (!finished) return ProtocolViolation(fmt::format("second FIN on stream {}", st.id()));
    if (*finished) Forget(st);
  }
  if (flags & kRst) {
    st.ReceiveReset();
    Forget(st);
  }
  return base::Ok();
}

// Moves the payload into the stream's buffer piece by piece, so its reader can start at once.
// Payload for streams that are gone is read and dropped; for abandoned streams it is dropped and
// credited back at once, so their peer can finish.
Status Core::Deliver(Stream* st, std::uint32_t length, FrameReader& in) {
  if (length == 0) return base::Ok();
  if (st != nullptr) {
    // Checked against the announced length before any payload is read, so an oversized frame puts
    // nothing into the buffer.
    if (const auto window = st->Overruns(length)) {
      return ProtocolViolation(fmt::format("stream {} sent {} bytes into a receive window of {}",
                                           st->id(), length, *window));
    }
  }
  bool dropped = false;
  // Next never returns more than left, so the subtraction cannot wrap: a payload of 10,000 bytes
  // arriving as 4,096 and 5,904 takes two passes.
  for (std::uint32_t left = length; left > 0;) {
    auto piece = in.Next(left);
    if (!piece) return std::unexpected(piece.error());
    left -= static_cast<std::uint32_t>(piece->size());
    if (st == nullptr) continue;
    if (!st->ReceiveData(*piece)) dropped = true;
  }
  if (dropped) QueueWindowUpdate(*st);
  return base::Ok();
}

Status Core::HandlePing(const Header& h) {
  std::lock_guard lock(mu_);
  // A ping with SYN is a question, answered with the same id; without it, it is an answer to one
  // of ours. Answers to unknown or expired ids are ignored.
  if (h.flags & kSyn) {
    if (control_queue_.size() >= kMaxQueuedControlBytes)
      return ProtocolViolation("too many pings in flight");
    QueueControlLocked(Header{.type = Type::Ping, .flags = kAck, .length = h.length});
  } else if (pending_pings_.erase(h.length) > 0) {
    ping_cv_.notify_all();
    // The timer must notice that a keep-alive ping was answered, to schedule the next one.
    timer_cv_.notify_all();
  }
  return base::Ok();
}

Status Core::HandleGoAway(const Header& h) {
  switch (static_cast<GoAwayCode>(h.length)) {
    // Only new opens stop: Open fails from now on, while existing streams carry on.
    case GoAwayCode::Normal: {
      std::lock_guard lock(mu_);
      remote_goaway_ = true;
      open_cv_.notify_all();
      return base::Ok();
    }
    case GoAwayCode::ProtocolError:
      // A plain failure, not a ProtocolViolation, so no GoAway is sent back.
      return Fail("the peer reported a yamux protocol error");
    case GoAwayCode::InternalError:
      return Fail("the peer reported an internal yamux error");
  }
  return Fail(fmt::format("unexpected go away code {} received", h.length));
}

// ---- writing ----

Status Core::WriteFrame(const Header& h, std::string_view body) {
  std::lock_guard lock(write_mu_);
  // Checked under write_mu_, so a writer that was queued behind another when Shutdown began sends
  // nothing after it.
  if (closing_) return std::unexpected(StreamFailure());
  const RawHeader raw = Encode(h);
  // Header and body go out in one Write under one lock, so frames of different threads cannot
  // interleave.
  write_buffer_.assign(raw.data(), raw.size());
  write_buffer_.append(body);
  return WriteLocked(write_buffer_);
}

Status Core::WriteLocked(std::string_view bytes) {
  // Lets TimerLoop see how long the write has been running; 0 means none is in progress.
  write_started_ = Clock::now().time_since_epoch().count();
  auto written = conn_->Write(bytes);
  write_started_ = 0;
  if (written) return written;
  // Must not be graceful: the caller holds write_mu_, which a graceful Shutdown would lock again.
  Shutdown(Error::Wrap("write: ", written.error()), false);
  // Reports the session's settled cause. If the timer aborted this write, that is the write
  // timeout, not the write error it provoked.
  return std::unexpected(StreamFailure());
}

void Core::QueueControlLocked(const Header& h) {
  const RawHeader raw = Encode(h);
  control_queue_.append(raw.data(), raw.size());
  control_cv_.notify_one();
}

void Core::QueueControl(const Header& h) {
  std::lock_guard lock(mu_);
  if (!shutdown_) QueueControlLocked(h);
}

// Sends nothing when the stream has no increase to announce.
void Core::QueueWindowUpdate(Stream& st) {
  if (const auto delta = st.TakeWindowDelta(false)) {
    QueueControl(Header{.type = Type::WindowUpdate, .stream_id = st.id(), .length = *delta});
  }
}

// Frames that no caller waits for (pings, their answers, resets, window updates) go out on this
// thread, so neither the reader nor a stream's reader ever waits for the connection.
void Core::ControlLoop() {
  std::string batch;
  while (true) {
    {
      std::unique_lock lock(mu_);
      control_cv_.wait(lock, [&] { return shutdown_ || !control_queue_.empty(); });
      if (shutdown_) return;
      // Takes all waiting frames for a single write and releases mu_ before write_mu_ is taken, so
      // the reader can keep queuing while the connection blocks.
      batch.swap(control_queue_);
    }
    std::lock_guard lock(write_mu_);
    if (closing_ || !WriteLocked(batch)) return;
    // The next swap puts this string into control_queue_; left full, it would send the old frames
    // again.
    batch.clear();
  }
}

// ---- opening, accepting, pinging ----

Result<std::shared_ptr<Stream>> Core::Open(std::chrono::milliseconds timeout) {
  std::shared_ptr<Stream> st;
  {
    std::unique_lock lock(mu_);
    // Limits opens the peer has not acknowledged: with a backlog of 256, the 257th waits here
    // until an ACK arrives, the session ends or the timeout passes.
    const auto ready = [&] {
      return shutdown_ || remote_goaway_ || unacknowledged_ < config_.accept_backlog;
    };
    if (!open_cv_.wait_until(lock, SaturatingAdd(Clock::now(), timeout), ready)) {
      return Fail(
          fmt::format("timed out after {} waiting for the peer to acknowledge earlier streams",
                      base::FormatDuration(timeout)),
          ErrorKind::Timeout);
    }
    if (shutdown_) return std::unexpected(SessionErrorLocked());
    if (remote_goaway_) return std::unexpected(ErrRemoteGoAway);
    // Keeps the += 2 below from wrapping to ids already used: the last ones handed out are
    // 4,294,967,293 for a client and 4,294,967,292 for a server.
    if (next_stream_id_ >= std::numeric_limits<std::uint32_t>::max() - 1)
      return Fail("streams exhausted");
    const std::uint32_t id = next_stream_id_;
    next_stream_id_ += 2;
    // The peer cannot take our ids (its SYN for one ends the session), but two streams sharing an
    // id would cross their data: never hand one out.
    if (IdInUseLocked(id)) return Fail(fmt::format("stream id {} is already in use", id));
    // The SYN grants the peer the whole window at once.
    st = std::make_shared<Stream>(id, config_.max_stream_window, config_.max_stream_window, true);
    // Registered before the SYN is written, since the ACK may be read before WriteFrame returns.
    streams_.emplace(id, st);
    HandOutLocked(st);
    ++unacknowledged_;
    open_deadlines_[id] = SaturatingAdd(Clock::now(), config_.stream_open_timeout);
    // The timer may be asleep past the new deadline, so it recomputes its wake time.
    timer_cv_.notify_all();
  }
  // The SYN's length is the window beyond the initial one the peer already assumes. The
  // subtraction is unsigned, so max_stream_window must not be below kInitialWindow.
  const Header syn{.type = Type::WindowUpdate,
                   .flags = kSyn,
                   .stream_id = st->id(),
                   .length = config_.max_stream_window - kInitialWindow};
  // Outside mu_, because the write can block and its error path takes mu_. A failed write has
  // already shut the session down, which clears the registered stream.
  if (auto sent = WriteFrame(syn); !sent) return std::unexpected(sent.error());
  return st;
}

Result<std::shared_ptr<Stream>> Core::Accept() {
  std::shared_ptr<Stream> st;
  {
    std::unique_lock lock(mu_);
    accept_cv_.wait(lock, [&] { return shutdown_ || !accept_queue_.empty(); });
    if (shutdown_) return std::unexpected(SessionErrorLocked());
    st = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    HandOutLocked(st);
  }
  // The ACK goes out even with a delta of 0: besides growing the window, it frees the peer's
  // backlog slot and ends its wait for an acknowledgement.
  const std::uint32_t delta = st->TakeWindowDelta(true).value_or(0);
  const Header ack{
      .type = Type::WindowUpdate, .flags = kAck, .stream_id = st->id(), .length = delta};
  if (auto sent = WriteFrame(ack); !sent) return std::unexpected(sent.error());
  return st;
}

Status Core::GoAway() {
  {
    std::lock_guard lock(mu_);
    // Set before the frame is written, so no stream is admitted once the peer may have been told.
    local_goaway_ = true;
  }
  return WriteFrame(
      Header{.type = Type::GoAway, .length = static_cast<std::uint32_t>(GoAwayCode::Normal)});
}

// Measures from before the lock to the answer, so time spent in the control queue counts as well.
// Waits at most write_timeout; a ping that times out fails only this call, not the session.
Result<std::chrono::nanoseconds> Core::Ping() {
  const auto start = Clock::now();
  std::unique_lock lock(mu_);
  if (shutdown_) return std::unexpected(SessionErrorLocked());
  const std::uint32_t id = next_ping_id_++;
  pending_pings_.insert(id);
  QueueControlLocked(Header{.type = Type::Ping, .flags = kSyn, .length = id});
  const bool answered = ping_cv_.wait_for(
      lock, config_.write_timeout, [&] { return shutdown_ || !pending_pings_.contains(id); });
  if (shutdown_) return std::unexpected(SessionErrorLocked());
  if (!answered) {
    // Forgets the id, so a late answer is ignored and the set does not grow.
    pending_pings_.erase(id);
    return Fail(
        fmt::format("ping not answered within {}", base::FormatDuration(config_.write_timeout)),
        ErrorKind::Timeout);
  }
  return Clock::now() - start;
}

// ---- shutdown ----

void Core::Shutdown(Error cause, bool graceful) {
  // Every stream the session still routes frames to, and every one whose handle is still held.
  std::vector<std::shared_ptr<Stream>> streams;
  std::string log_line;
  {
    std::lock_guard lock(mu_);
    // The first caller does the teardown; later ones return at once, possibly before it is
    // complete.
    if (shutdown_) return;
    shutdown_ = true;
    closing_ = true;
    // A recorded violation wins over the passed cause, for instance when sending the GoAway about
    // it stalls and the write timeout gets here first.
    error_ = violation_ ? *violation_ : std::move(cause);
    for (auto& [id, st] : streams_) streams.push_back(std::move(st));
    streams_.clear();
    // A stream that was in streams_ and is still held by its user is collected twice, so Fail must
    // tolerate a second call.
    for (const auto& [id, handle] : handles_) {
      if (auto st = handle.lock()) streams.push_back(std::move(st));
    }
    accept_queue_.clear();
    open_deadlines_.clear();
    close_deadlines_.clear();
    control_queue_.clear();
    log_line = EndRefusalsLocked();
  }
  if (!log_line.empty()) base::log::Write(log_line);
  for (auto* cv : {&accept_cv_, &open_cv_, &control_cv_, &ping_cv_, &timer_cv_}) cv->notify_all();
  const Error failure = StreamFailure();
  // Run without mu_, on the collected references, which keep the streams alive until this returns.
  for (auto& st : streams) st->Fail(failure);
  if (graceful) {
    // After the write in progress (the timer aborts one that stalls), so the peer sees a clean end.
    std::lock_guard lock(write_mu_);
    // Stamped like a write, so TimerLoop also aborts a close that stalls.
    write_started_ = Clock::now().time_since_epoch().count();
    (void)conn_->Close();
    write_started_ = 0;
  }
  // Wakes a reader or writer still blocked in the connection, which is what lets those threads
  // end.
  conn_->Abort();
  {
    std::lock_guard lock(mu_);
    // TimerLoop runs until this is set, so it must come after the close it watches over.
    torn_down_ = true;
  }
  timer_cv_.notify_all();
  // Last, so whoever waits for Done finds the cause set and the streams failed.
  done_.Fire();
}

// ---- timers ----

void Core::TimerLoop() {
  Clock::rep stalled = 0;  // the write already aborted
  std::unique_lock lock(mu_);
  while (!torn_down_) {
    const auto now = Clock::now();
    const auto started = write_started_.load();
    // Comparing with stalled keeps one stuck write from being aborted again on every pass.
    if (started != 0 && started != stalled &&
        now - Clock::time_point(Clock::duration(started)) >= config_.write_timeout) {
      stalled = started;
      lock.unlock();
      // Not graceful, since the stuck writer holds write_mu_ and waiting for it would block the
      // one thread able to free it. mu_ is released first because Shutdown takes it.
      Shutdown(ErrWriteTimeout, false);
      conn_->Abort();  // also when the stalled write is the graceful close of a shutdown under way
      lock.lock();
      continue;
    }
    if (!shutdown_) {
      if (auto expired = CheckTimersLocked(now)) {
        lock.unlock();
        Shutdown(std::move(*expired), false);
        lock.lock();
        continue;
      }
    }
    timer_cv_.wait_until(lock, NextWakeLocked(now));
  }
}

// Returns an error when the whole session must end. keep_alive_due_ has two meanings: the time of
// the next ping while none is out, and the answer's deadline while one is. With a 30 s interval
// and a 10 s write timeout, a ping sent at 30 s must be answered by 40 s; an answer noticed at 31
// s puts the next ping at 61 s.
std::optional<Error> Core::CheckTimersLocked(Clock::time_point now) {
  if (config_.keep_alive) {
    // Tested before the timeout, so an answer that came in before this check still counts.
    if (keep_alive_ping_ && !pending_pings_.contains(*keep_alive_ping_)) {
      keep_alive_ping_.reset();
      keep_alive_due_ = SaturatingAdd(now, config_.keep_alive_interval);
    }
    if (keep_alive_ping_ && now >= keep_alive_due_) return ErrKeepAliveTimeout;
    if (!keep_alive_ping_ && now >= keep_alive_due_) {
      keep_alive_ping_ = next_ping_id_++;
      pending_pings_.insert(*keep_alive_ping_);
      QueueControlLocked(Header{.type = Type::Ping, .flags = kSyn, .length = *keep_alive_ping_});
      keep_alive_due_ = SaturatingAdd(now, config_.write_timeout);
    }
  }
  for (const auto& [id, deadline] : open_deadlines_) {
    if (now >= deadline) {
      // One unacknowledged stream ends the session, not just itself.
      return Error(fmt::format("stream {} was not acknowledged by the peer within {}", id,
                               base::FormatDuration(config_.stream_open_timeout)),
                   ErrorKind::Timeout);
    }
  }
  ExpireLingeringLocked(now);
  return std::nullopt;
}

// Streams we ended whose peer never ended its own side are reset, so neither end waits for ever.
void Core::ExpireLingeringLocked(Clock::time_point now) {
  for (auto it = close_deadlines_.begin(); it != close_deadlines_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    const std::uint32_t id = it->first;
    it = close_deadlines_.erase(it);
    const auto found = streams_.find(id);
    if (found == streams_.end()) continue;
    // Keeps the stream alive after it leaves the map. Fail runs with mu_ held here, so it must not
    // call back into code that locks mu_.
    const std::shared_ptr<Stream> st = found->second;
    streams_.erase(found);
    st->Fail(Error(fmt::format("stream reset: the peer did not end its side within {}",
                               base::FormatDuration(config_.stream_close_timeout)),
                   ErrorKind::Timeout));
    QueueControlLocked(Header{.type = Type::WindowUpdate, .flags = kRst, .stream_id = id});
  }
}

Clock::time_point Core::NextWakeLocked(Clock::time_point now) const {
  // Often enough to catch a stalled write soon after the limit.
  auto next = SaturatingAdd(now, std::max(config_.write_timeout / 4, std::chrono::milliseconds(1)));
  // During shutdown only a stalled write or close matters; an overdue keep-alive would otherwise
  // make the timer spin.
  if (shutdown_) return next;
  if (config_.keep_alive) next = std::min(next, keep_alive_due_);
  for (const auto* deadlines : {&open_deadlines_, &close_deadlines_}) {
    for (const auto& [id, deadline] : *deadlines) next = std::min(next, deadline);
  }
  return next;
}

}  // namespace velto::transport::yamux
