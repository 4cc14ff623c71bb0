/*
 * Collects the streams whose waiting threads must be woken and hands them over in one batch.
 * Streams are looked up by id, since the lists need the map's shared pointers; one no longer in
 * the map is skipped. The pending flags keep a stream from being listed twice in the same list.
 * WakeLazyReaders moves lazy entries into the due list, so it must run before TakeDue for them to
 * join that batch.
 */
#include "transport/quic/waiter_wakes.h"

namespace velto::transport::quic {
namespace {

using namespace std::chrono_literals;

// In full flow a reader is woken once this much waits for it, or its first bytes waited this long.
constexpr std::size_t kReaderWakeBytes = 64 * 1024;
constexpr auto kReaderWakeDelay = 1ms;

}  // namespace

void WaiterWakes::AtTurnEnd(StreamState& stream, const StreamMap& streams) {
  if (stream.wake_pending) return;
  const auto it = streams.find(stream.id);
  if (it == streams.end()) return;
  stream.wake_pending = true;
  due_.push_back(it->second);
}

void WaiterWakes::DataArrived(StreamState& stream, const StreamMap& streams) {
  if (stream.received.size() >= kReaderWakeBytes) {
    AtTurnEnd(stream, streams);
    return;
  }
  if (stream.lazy_wake_pending || stream.wake_pending) return;
  const auto it = streams.find(stream.id);
  if (it == streams.end()) return;
  if (lazy_.empty()) lazy_since_ = now_();
  stream.lazy_wake_pending = true;
  lazy_.push_back(it->second);
}

std::chrono::nanoseconds WaiterWakes::WakeLazyReaders(bool in_flow, const StreamMap& streams) {
  if (lazy_.empty()) return -1ns;
  const auto waited = now_() - lazy_since_;
  // After 0.4 ms in full flow this returns 0.6 ms, and the list stays as it is.
  if (in_flow && waited < kReaderWakeDelay) return kReaderWakeDelay - waited;
  for (auto& stream : lazy_) {
    stream->lazy_wake_pending = false;
    AtTurnEnd(*stream, streams);
  }
  lazy_.clear();
  return -1ns;
}

void WaiterWakes::TakeDue(std::vector<std::shared_ptr<StreamState>>& due) {
  due.swap(due_);
  for (auto& stream : due) stream->wake_pending = false;
}

void WaiterWakes::Clear() {
  due_.clear();
  lazy_.clear();
}

}  // namespace velto::transport::quic
