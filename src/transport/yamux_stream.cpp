// One yamux stream as its owner sees it: blocking reads and writes within the flow-control
// windows, FIN on Close, RST on Abort.
#include <algorithm>

#include "transport/yamux_core.h"

namespace velto::transport {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;
using yamux::Header;
using yamux::Type;

namespace {

// Bigger frames would only make the other streams wait longer for the connection.
constexpr std::size_t kMaxDataFrame = 64 * 1024;

}  // namespace

// Sends the window back to the peer once the reader has made room for at least half of it (or
// always, with force), as the peer may not send more than the window it was given.
std::optional<std::uint32_t> YamuxCore::TakeWindowDeltaLocked(StreamState& st, bool force) {
  if (st.aborted || st.reset_by_peer || st.failure) return std::nullopt;
  const std::uint64_t max = config_.max_stream_window;
  const std::uint64_t held = static_cast<std::uint64_t>(st.buffered) + st.recv_window;  // never more than max
  if (held >= max) return std::nullopt;
  const auto delta = static_cast<std::uint32_t>(max - held);
  if (!force && delta < max / 2) return std::nullopt;
  st.recv_window += delta;
  return delta;
}

std::optional<Error> YamuxCore::WriteBlockerLocked(const StreamState& st) const {
  if (st.aborted) return Error("stream aborted", ErrorKind::Closed);
  if (st.reset_by_peer) return Error("stream reset by peer");
  if (st.failure) return *st.failure;
  if (st.local_closed) return Error("stream closed", ErrorKind::Closed);
  return std::nullopt;
}

void YamuxCore::Forget(StreamState& st) {
  bool was_awaiting_ack = false;
  {
    std::lock_guard lock(st.mu);
    was_awaiting_ack = std::exchange(st.awaiting_ack, false);
  }
  std::lock_guard lock(mu_);
  if (const auto it = streams_.find(st.id); it != streams_.end() && it->second.get() == &st) streams_.erase(it);
  open_deadlines_.erase(st.id);
  close_deadlines_.erase(st.id);
  if (was_awaiting_ack) {
    --unacknowledged_;
    open_cv_.notify_all();
  }
}

void YamuxCore::ArmCloseTimer(std::uint32_t id) {
  std::lock_guard lock(mu_);
  if (!streams_.contains(id)) return;  // the peer's FIN came first
  close_deadlines_[id] = YamuxClock::now() + config_.stream_close_timeout;
  timer_cv_.notify_all();
}

Result<std::size_t> YamuxCore::StreamRead(StreamState& st, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  std::unique_lock lock(st.mu);
  st.readable.wait(lock, [&] {
    return st.buffered > 0 || st.remote_closed || st.reset_by_peer || st.aborted || st.failure;
  });
  if (st.reset_by_peer) return Fail("stream reset by peer");
  if (st.aborted) return Fail("stream aborted", ErrorKind::Closed);
  if (st.buffered == 0) {
    if (st.remote_closed) return Fail("EOF", ErrorKind::EndOfStream);
    return std::unexpected(*st.failure);
  }
  std::size_t done = 0;
  while (done < buffer.size() && !st.chunks.empty()) {
    const std::string& front = st.chunks.front();
    const std::size_t n = std::min(buffer.size() - done, front.size() - st.front_offset);
    std::copy_n(front.data() + st.front_offset, n, buffer.data() + done);
    done += n;
    st.front_offset += n;
    if (st.front_offset == front.size()) {
      st.chunks.pop_front();
      st.front_offset = 0;
    }
  }
  st.buffered -= done;
  const auto delta = TakeWindowDeltaLocked(st, false);
  lock.unlock();
  if (delta) QueueControl(Header{.type = Type::WindowUpdate, .stream_id = st.id, .length = *delta});
  return done;
}

Status YamuxCore::StreamWrite(StreamState& st, std::string_view data) {
  std::lock_guard sending(st.send_mu);
  while (!data.empty()) {
    std::size_t n = 0;
    {
      std::unique_lock lock(st.mu);
      st.writable.wait(lock, [&] { return st.send_window > 0 || WriteBlockerLocked(st).has_value(); });
      if (auto blocked = WriteBlockerLocked(st)) return std::unexpected(*blocked);
      n = std::min({static_cast<std::size_t>(st.send_window), data.size(), kMaxDataFrame});
      st.send_window -= static_cast<std::uint32_t>(n);
    }
    const Header h{.type = Type::Data, .stream_id = st.id, .length = static_cast<std::uint32_t>(n)};
    if (auto sent = WriteFrame(h, data.substr(0, n)); !sent) return sent;
    data.remove_prefix(n);
  }
  return base::Ok();
}

Status YamuxCore::StreamClose(StreamState& st) {
  bool finished = false;
  {
    std::lock_guard lock(st.mu);
    if (st.local_closed || st.aborted || st.reset_by_peer) return base::Ok();
    if (st.failure) return std::unexpected(*st.failure);
    st.local_closed = true;
    finished = st.remote_closed;
  }
  st.writable.notify_all();  // a writer waiting for window gives up
  Status sent;
  {
    std::lock_guard sending(st.send_mu);
    sent = WriteFrame(Header{.type = Type::WindowUpdate, .flags = yamux::kFin, .stream_id = st.id});
  }
  if (finished) Forget(st);
  else ArmCloseTimer(st.id);
  return sent;
}

void YamuxCore::StreamAbort(StreamState& st) {
  {
    std::lock_guard lock(st.mu);
    if (st.aborted || st.reset_by_peer || st.failure || (st.local_closed && st.remote_closed)) return;
    st.aborted = true;
    st.chunks.clear();
    st.buffered = 0;
  }
  st.readable.notify_all();
  st.writable.notify_all();
  Forget(st);
  QueueControl(Header{.type = Type::WindowUpdate, .flags = yamux::kRst, .stream_id = st.id});
}

// The handle is gone. A stream still open for sending is aborted: ending it with a FIN would pass
// off whatever was written as complete. A closed one waits for the peer's FIN, dropping and
// crediting whatever still arrives.
void YamuxCore::StreamRelease(StreamState& st) {
  {
    std::lock_guard lock(mu_);
    if (const auto it = handles_.find(st.id); it != handles_.end() && it->second.lock().get() == &st) {
      handles_.erase(it);
    }
  }
  bool abort = false;
  {
    std::lock_guard lock(st.mu);
    if (st.aborted || st.reset_by_peer || st.failure || (st.local_closed && st.remote_closed)) return;
    abort = !st.local_closed;
    if (!abort) {
      st.abandoned = true;
      st.chunks.clear();
      st.buffered = 0;
    }
  }
  if (abort) StreamAbort(st);
  else QueueWindowUpdate(st);
}

namespace {

class YamuxStream final : public base::Stream {
 public:
  YamuxStream(std::shared_ptr<YamuxCore> core, std::shared_ptr<StreamState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  ~YamuxStream() override { core_->StreamRelease(*state_); }
  YamuxStream(const YamuxStream&) = delete;
  YamuxStream& operator=(const YamuxStream&) = delete;

  Result<std::size_t> Read(std::span<char> buffer) override { return core_->StreamRead(*state_, buffer); }
  Status Write(std::string_view data) override { return core_->StreamWrite(*state_, data); }
  Status Close() override { return core_->StreamClose(*state_); }
  void Abort() override { core_->StreamAbort(*state_); }

 private:
  std::shared_ptr<YamuxCore> core_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace

std::unique_ptr<base::Stream> MakeYamuxStream(std::shared_ptr<YamuxCore> core, std::shared_ptr<StreamState> state) {
  return std::make_unique<YamuxStream>(std::move(core), std::move(state));
}

}  // namespace velto::transport
