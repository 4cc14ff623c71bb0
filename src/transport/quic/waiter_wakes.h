#pragma once
// When the engine's I/O thread wakes the application's threads that wait on a stream. Internal to
// the QUIC transport; the engine's mutex guards it, and it is used during the I/O thread's turn
// only (outside a turn, a waiter is woken at once).
//
// During a turn the I/O thread holds the mutex: a waiter woken then would only block again on it.
// So wakes wait for the end of the turn, each stream's once however often it was asked for. A
// reader whose stream only got more data may wait longer: while a transfer is in full flow (see
// FlowGauge), it is woken once enough waits for it or its first bytes have waited a moment, not for
// every burst. The end of a stream, a reset and the end of the connection wake it at the turn's
// end.
#include <chrono>
#include <memory>
#include <vector>

#include "transport/quic/stream_state.h"

namespace velto::transport::quic {

class WaiterWakes {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // Reads the time from now, only when a reader starts to wait lazily and when one is woken.
  explicit WaiterWakes(Now now = &Clock::now) : now_(now) {}

  // stream's waiters are woken when the turn ends. Only streams of streams (those ngtcp2 knows).
  void AtTurnEnd(StreamState& stream, const StreamMap& streams);
  // Data arrived for stream's reader: woken when the turn ends once enough waits for it,
  // otherwise by WakeLazyReaders.
  void DataArrived(StreamState& stream, const StreamMap& streams);
  // At the end of a turn: wakes, as AtTurnEnd does, the readers DataArrived left waiting, unless
  // the turn was part of a transfer in full flow (in_flow) and they have not waited long. Returns
  // how long the I/O thread may sleep before it must look at them again (-1 without a limit).
  std::chrono::nanoseconds WakeLazyReaders(bool in_flow, const StreamMap& streams);

  // Hands the streams to wake over to due (which must be empty), to be notified once the mutex is
  // released.
  void TakeDue(std::vector<std::shared_ptr<StreamState>>& due);
  // The connection ended: nobody waits for more data.
  void Clear();

 private:
  const Now now_;
  std::vector<std::shared_ptr<StreamState>> due_;
  std::vector<std::shared_ptr<StreamState>> lazy_;
  Clock::time_point lazy_since_;  // when the first of lazy_ got its data
};

}  // namespace velto::transport::quic
