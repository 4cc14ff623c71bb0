// The stream API of the QUIC engine: what application threads call through Connection and
// its streams. Each call takes the engine's mutex; none touches the socket except through SendSoon.
#include <algorithm>

#include <fmt/format.h>

#include "base/stream.h"
#include "transport/quic/engine.h"

namespace velto::transport::quic {
namespace {

constexpr std::size_t KiB = 1024;

// Write() blocks while this much of a stream's data waits for packets, which bounds a stream's
// send memory by the peer's window plus this.
constexpr std::size_t kMaxUnsent = 256 * KiB;

}  // namespace

Error Engine::end_reason() const {
  std::lock_guard lock(mu_);
  return end_reason_.value_or(Error("connection open"));
}

// Dereferences end_reason_ unchecked: callers hold mu_ and have already seen it set.
Error Engine::EndedError() const { return Error::Wrap("quic: ", *end_reason_); }

Result<bool> Engine::WaitForHandshake(Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!handshake_changed_.wait_until(lock, std::move(stop), deadline,
                                     [&] { return handshake_done_ || end_reason_; })) {
    return false;
  }
  // A handshake that finished before the connection ended still reports the end; false above means
  // only that the deadline or stop came first.
  if (end_reason_) return std::unexpected(*end_reason_);
  return true;
}

Result<std::shared_ptr<StreamState>> Engine::Accept() {
  std::unique_lock lock(mu_);
  accept_changed_.wait(lock, [&] { return end_reason_ || !accept_queue_.empty(); });
  // The end is checked before the queue, so streams still queued when the connection ends are not
  // handed out.
  if (end_reason_) return std::unexpected(EndedError());
  auto stream = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  return stream;
}

Result<std::shared_ptr<StreamState>> Engine::Open(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A wake-up promises nothing: another thread may have used the new allowance first, so each pass
  // asks ngtcp2 again.
  while (true) {
    if (end_reason_) return std::unexpected(EndedError());
    std::int64_t id = -1;
    const int rc = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rc == 0) {
      auto stream = std::make_shared<StreamState>(id, chunks_);
      // ngtcp2 gets a bare pointer; the shared_ptr placed in streams_ is what keeps the state
      // alive behind it.
      ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
      streams_.emplace(id, stream);
      return stream;
    }
    if (rc != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return Fail(std::string("quic: open stream: ") + ngtcp2_strerror(rc));
    if (open_changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return Fail("quic: timeout: the peer allows no more streams", ErrorKind::Timeout);
    }
  }
}

void Engine::Close(std::uint64_t application_error, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (!end_reason_ && !close_request_) {
      // The ngtcp2 error struct points at the reason bytes without copying them, so they live in a
      // member that outlasts this call. Only the first close sets them; later callers just wait.
      close_reason_ = reason;
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_default(&error);
      ngtcp2_connection_close_error_set_application_error(
          &error, application_error, reinterpret_cast<std::uint8_t*>(close_reason_.data()),
          close_reason_.size());
      close_request_ = error;
      RequestIo();
    }
  }
  // Waits with mu_ released, because the I/O thread needs it for the turn that handles the
  // request.
  done_.Wait();
}

std::optional<Error> Engine::StreamError(const StreamState& stream) const {
  if (stream.aborted)
    return Error(fmt::format("quic: stream {} was aborted", stream.id), ErrorKind::Closed);
  if (end_reason_) return EndedError();
  return std::nullopt;
}

Result<std::size_t> Engine::Read(StreamState& stream, std::span<char> buffer) {
  if (buffer.empty()) return 0;
  std::unique_lock lock(mu_);
  while (true) {
    // The order matters: an abort, the connection's end or a reset hides bytes still buffered,
    // while a FIN is reported only once they are drained.
    if (auto error = StreamError(stream)) return std::unexpected(*error);
    if (stream.reset_by_peer) {
      return Fail(fmt::format("quic: stream {} was reset by the peer (error code {:#x})", stream.id,
                              *stream.reset_by_peer),
                  ErrorKind::Reset);
    }
    if (!stream.received.empty()) {
      const std::size_t n = stream.received.Pop(buffer);
      Consumed(stream, n);
      return n;
    }
    if (stream.fin_received) return base::EndOfStream();
    stream.changed.wait(lock);
  }
}

Status Engine::Write(StreamState& stream, std::string_view data) {
  std::unique_lock lock(mu_);
  if (stream.write_closed) {
    return base::Fail(fmt::format("quic: write on stream {} after close", stream.id),
                      ErrorKind::Closed);
  }
  auto failure = [&]() -> std::optional<Error> {
    if (auto error = StreamError(stream)) return error;
    // ngtcp2 answers the peer's STOP_SENDING by resetting the stream; it does not pass the code on.
    if (stream.closed || stream.write_reset) {
      return Error(fmt::format("quic: the peer stopped reading stream {}", stream.id),
                   ErrorKind::Reset);
    }
    return std::nullopt;
  };
  // Hand the data over in pieces so at most kMaxUnsent of it waits in memory, then wait until
  // ngtcp2 has put the last byte into a packet.
  while (true) {
    const std::size_t unsent = stream.sending.unsent_bytes();
    if (data.empty() && unsent == 0) return base::Ok();  // even if the connection ended since
    if (auto error = failure()) return std::unexpected(*error);
    if (!data.empty() && unsent < kMaxUnsent) {
      // For 600 KiB on a fresh stream the first pass takes 256 KiB and sleeps until at least 128
      // KiB are sent; if exactly that went, the next pass takes 128 KiB more.
      const std::size_t take = std::min(data.size(), kMaxUnsent - unsent);
      stream.sending.Append(data.substr(0, take));
      data.remove_prefix(take);
      Enqueue(stream);
      // A small message may be in packets before this returns, so the loop counts again instead of
      // sleeping for a mark already passed.
      SendSoon(stream);
      continue;
    }
    // Wake up when half the backlog is gone, or at the end when all of it is.
    stream.notify_sent_at =
        data.empty() ? stream.sending.written() : stream.sending.written() - kMaxUnsent / 2;
    stream.changed.wait(lock);
  }
}

Status Engine::WriteLast(StreamState& stream, std::string_view data) {
  {
    std::lock_guard lock(mu_);
    // With 200 KiB unsent, 56 KiB more still fit and are queued with the FIN under one lock,
    // without waiting for packets; 57 KiB take the slower path below.
    const bool fits = stream.sending.unsent_bytes() + data.size() <= kMaxUnsent;
    if (fits && !stream.write_closed && !StreamError(stream) && !stream.closed &&
        !stream.write_reset) {
      stream.sending.Append(data);
      stream.write_closed = true;
      Enqueue(stream);
      SendSoon(stream);
      return base::Ok();
    }
  }
  // Write and CloseWrite take mu_ themselves, so the block above has released it. Write also turns
  // a failed check into its error.
  if (auto written = Write(stream, data); !written) return written;
  return CloseWrite(stream);
}

Status Engine::CloseWrite(StreamState& stream) {
  std::lock_guard lock(mu_);
  if (auto error = StreamError(stream)) return std::unexpected(*error);
  if (stream.write_closed) return base::Ok();
  stream.write_closed = true;
  Enqueue(stream);
  SendSoon(stream);
  return base::Ok();
}

void Engine::Abort(StreamState& stream) {
  std::lock_guard lock(mu_);
  if (stream.aborted) return;
  stream.aborted = true;
  // Once the connection has ended ngtcp2 is left alone, but blocked calls still need the wake
  // below to find aborted set.
  if (!end_reason_) {
    if (!stream.closed) ngtcp2_conn_shutdown_stream(conn_, stream.id, 0);
    DropReceived(stream);
    RequestIo();
  }
  stream.changed.notify_all();
}

void Engine::Release(StreamState& stream) {
  std::lock_guard lock(mu_);
  stream.released = true;
  if (end_reason_) return;
  if (!stream.closed && !stream.aborted) {
    // After CloseWrite the queued bytes and FIN still go out; otherwise the write side is reset,
    // and write_reset makes SendQueue::Next drop the stream.
    if (!stream.write_closed) {
      ngtcp2_conn_shutdown_stream_write(conn_, stream.id, 0);
      stream.write_reset = true;
    }
    if (!stream.fin_received && !stream.reset_by_peer)
      ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
  }
  DropReceived(stream);
  RequestIo();
}

void Engine::Enqueue(StreamState& stream) {
  // Callers hold mu_. The flag keeps a stream in the queue at most once, which the round robin
  // relies on.
  if (stream.queued) return;
  auto it = streams_.find(stream.id);
  if (it == streams_.end()) return;  // ngtcp2 has forgotten it: nothing can be sent
  send_queue_.Add(it->second);
}

void Engine::Consumed(StreamState& stream, std::size_t bytes) {
  if (end_reason_) return;
  // Both windows must grow: received bytes count against the stream's and the connection's.
  ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
  if (io_wakeups_.Consumed(bytes)) socket_->Wake();
}

}  // namespace velto::transport::quic
