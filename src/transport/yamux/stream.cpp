// One yamux stream: its state under its own lock, and what the session does for the stream's
// owner (blocking reads and writes within the flow-control windows, FIN on Close, RST on Abort).
#include <algorithm>
#include <limits>

#include "transport/yamux/core.h"

namespace velto::transport::yamux {

namespace {

// Bigger frames would only make the other streams wait longer for the connection.
constexpr std::size_t kMaxDataFrame = 64 * 1024;
// A stream's received bytes are gathered into chunks of up to this size.
constexpr std::size_t kMaxReceiveChunk = 64 * 1024;

}  // namespace

// ---- the stream's state ----

Stream::Stream(std::uint32_t id, std::uint32_t recv_window, std::uint32_t max_window,
               bool opened_by_us)
    : id_(id),
      max_window_(max_window),
      recv_window_(recv_window),
      send_window_(kInitialWindow),
      awaiting_ack_(opened_by_us) {}

bool Stream::EndedLocked() const {
  return aborted_ || reset_by_peer_ || failure_ || (local_closed_ && remote_closed_);
}

void Stream::DropReceivedLocked() {
  chunks_.clear();
  buffered_ = 0;
}

bool Stream::TakeAwaitingAck() {
  std::lock_guard lock(mu_);
  return std::exchange(awaiting_ack_, false);
}

void Stream::GrantSendWindow(std::uint32_t delta) {
  {
    std::lock_guard lock(mu_);
    // A peer may grant more than fits; more than 4 GiB ahead makes no difference to us.
    send_window_ += std::min(delta, std::numeric_limits<std::uint32_t>::max() - send_window_);
  }
  writable_.notify_all();
}

std::optional<bool> Stream::ReceiveFin() {
  bool finished = false;
  {
    std::lock_guard lock(mu_);
    if (remote_closed_) return std::nullopt;
    remote_closed_ = true;
    finished = local_closed_;
  }
  readable_.notify_all();
  return finished;
}

void Stream::ReceiveReset() {
  {
    std::lock_guard lock(mu_);
    reset_by_peer_ = true;
    DropReceivedLocked();
  }
  readable_.notify_all();
  writable_.notify_all();
  given_up_.request_stop();
}

std::optional<std::uint32_t> Stream::Overruns(std::uint32_t length) {
  std::lock_guard lock(mu_);
  if (length > recv_window_) return recv_window_;
  return std::nullopt;
}

// The window shrinks by each piece as it lands, so a reader that frees room meanwhile never
// credits the peer for bytes still on their way.
bool Stream::ReceiveData(std::string_view piece) {
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    recv_window_ -= static_cast<std::uint32_t>(piece.size());
    kept = !abandoned_ && !aborted_ && !reset_by_peer_;
    if (kept) {
      if (!chunks_.empty() && chunks_.back().size() < kMaxReceiveChunk) {
        chunks_.back().append(piece);
      } else {
        chunks_.emplace_back(piece);
      }
      buffered_ += piece.size();
    }
  }
  if (kept) readable_.notify_one();
  return kept;
}

base::Result<std::size_t> Stream::Read(std::span<char> buffer) {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] {
    return buffered_ > 0 || remote_closed_ || reset_by_peer_ || aborted_ || failure_;
  });
  if (reset_by_peer_) return std::unexpected(ErrStreamReset);
  if (aborted_) return std::unexpected(ErrStreamAborted);
  if (buffered_ == 0) {
    if (remote_closed_) return base::EndOfStream();
    return std::unexpected(*failure_);
  }
  std::size_t done = 0;
  while (done < buffer.size() && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    const std::size_t n = std::min(buffer.size() - done, front.size() - front_offset_);
    std::copy_n(front.data() + front_offset_, n, buffer.data() + done);
    done += n;
    front_offset_ += n;
    if (front_offset_ == front.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  buffered_ -= done;
  return done;
}

std::optional<base::Error> Stream::WriteBlockerLocked() const {
  if (aborted_) return ErrStreamAborted;
  if (reset_by_peer_) return ErrStreamReset;
  if (failure_) return *failure_;
  if (local_closed_) return ErrStreamClosed;
  return std::nullopt;
}

base::Result<std::size_t> Stream::ReserveSend(std::size_t max) {
  std::unique_lock lock(mu_);
  writable_.wait(lock, [&] { return send_window_ > 0 || WriteBlockerLocked().has_value(); });
  if (auto blocked = WriteBlockerLocked()) return std::unexpected(*blocked);
  const std::size_t n = std::min(static_cast<std::size_t>(send_window_), max);
  send_window_ -= static_cast<std::uint32_t>(n);
  return n;
}

base::Result<Stream::Closing> Stream::CloseWrite() {
  bool finished = false;
  {
    std::lock_guard lock(mu_);
    if (local_closed_ || aborted_ || reset_by_peer_) return Closing::AlreadyEnded;
    if (failure_) return std::unexpected(*failure_);
    local_closed_ = true;
    finished = remote_closed_;
  }
  writable_.notify_all();  // a writer waiting for window gives up
  return finished ? Closing::Finished : Closing::HalfClosed;
}

bool Stream::Abort() {
  {
    std::lock_guard lock(mu_);
    if (EndedLocked()) return false;
    aborted_ = true;
    DropReceivedLocked();
  }
  readable_.notify_all();
  writable_.notify_all();
  return true;
}

Stream::Released Stream::Release() {
  std::lock_guard lock(mu_);
  if (EndedLocked()) return Released::Ended;
  if (!local_closed_) return Released::MustAbort;
  abandoned_ = true;
  DropReceivedLocked();
  return Released::Abandoned;
}

std::optional<std::uint32_t> Stream::TakeWindowDelta(bool force) {
  std::lock_guard lock(mu_);
  return TakeWindowDeltaLocked(force);
}

// The peer may not send more than the window it was given.
std::optional<std::uint32_t> Stream::TakeWindowDeltaLocked(bool force) {
  if (aborted_ || reset_by_peer_ || failure_) return std::nullopt;
  const std::uint64_t max = max_window_;
  const std::uint64_t held =
      static_cast<std::uint64_t>(buffered_) + recv_window_;  // never more than max
  if (held >= max) return std::nullopt;
  const auto delta = static_cast<std::uint32_t>(max - held);
  if (!force && delta < max / 2) return std::nullopt;
  recv_window_ += delta;
  return delta;
}

void Stream::Fail(const base::Error& error) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = error;
  }
  readable_.notify_all();
  writable_.notify_all();
  given_up_.request_stop();
}

// ---- what the session does for the stream's owner ----

void Core::Forget(Stream& st) {
  const bool was_awaiting_ack = st.TakeAwaitingAck();
  std::lock_guard lock(mu_);
  if (const auto it = streams_.find(st.id()); it != streams_.end() && it->second.get() == &st)
    streams_.erase(it);
  open_deadlines_.erase(st.id());
  close_deadlines_.erase(st.id());
  if (was_awaiting_ack) {
    --unacknowledged_;
    open_cv_.notify_all();
  }
}

void Core::ArmCloseTimer(std::uint32_t id) {
  std::lock_guard lock(mu_);
  if (!streams_.contains(id)) return;  // the peer's FIN came first
  close_deadlines_[id] = Clock::now() + config_.stream_close_timeout;
  timer_cv_.notify_all();
}

base::Result<std::size_t> Core::Read(Stream& st, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  auto n = st.Read(buffer);
  if (n) QueueWindowUpdate(st);
  return n;
}

base::Status Core::Write(Stream& st, std::string_view data) {
  std::lock_guard sending(st.send_order());
  while (!data.empty()) {
    auto n = st.ReserveSend(std::min(data.size(), kMaxDataFrame));
    if (!n) return std::unexpected(n.error());
    const Header h{
        .type = Type::Data, .stream_id = st.id(), .length = static_cast<std::uint32_t>(*n)};
    if (auto sent = WriteFrame(h, data.substr(0, *n)); !sent) return sent;
    data.remove_prefix(*n);
  }
  return base::Ok();
}

base::Status Core::CloseWrite(Stream& st) {
  auto closing = st.CloseWrite();
  if (!closing) return std::unexpected(closing.error());
  if (*closing == Stream::Closing::AlreadyEnded) return base::Ok();
  base::Status sent;
  {
    std::lock_guard sending(st.send_order());
    sent = WriteFrame(Header{.type = Type::WindowUpdate, .flags = kFin, .stream_id = st.id()});
  }
  if (*closing == Stream::Closing::Finished)
    Forget(st);
  else
    ArmCloseTimer(st.id());
  return sent;
}

// The FIN goes in a frame of its own: a peer may take the end from a data frame's flags before
// its bytes are readable (hashicorp/yamux marks the stream closed first) and lose them.
base::Status Core::WriteLast(Stream& st, std::string_view data) {
  if (auto written = Write(st, data); !written) return written;
  return CloseWrite(st);
}

void Core::Abort(Stream& st) {
  if (!st.Abort()) return;
  Forget(st);
  QueueControl(Header{.type = Type::WindowUpdate, .flags = kRst, .stream_id = st.id()});
}

void Core::Release(Stream& st) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = handles_.find(st.id());
        it != handles_.end() && it->second.lock().get() == &st) {
      handles_.erase(it);
    }
  }
  switch (st.Release()) {
    case Stream::Released::Ended:
      return;
    case Stream::Released::MustAbort:
      Abort(st);
      return;
    case Stream::Released::Abandoned:
      QueueWindowUpdate(st);
      return;
  }
}

}  // namespace velto::transport::yamux
