#pragma once
// Whether the connection carries a transfer in full flow, as the I/O thread sees it from turn to
// turn. Internal to the QUIC transport; only the I/O thread touches it.
//
// A transfer in full flow sends datagrams in a trickle of small bursts (the sender's pacing, the
// peer's ACKs to ours), and waking the I/O thread and the stream's reader for each costs them a
// switch each way, most of a transfer's CPU time. While bytes keep moving, the I/O thread lets
// datagrams gather for a moment (kGather) before it looks again, and readers are woken in batches
// (see WaiterWakes). An exchange of small messages stays far below the mark. Work from other
// threads still ends the pause at once. ngtcp2's timers wait through it: it is far below the ACK
// delay we advertise and any loss timer.
#include <chrono>
#include <cstddef>

namespace velto::transport::quic {

class FlowGauge {
 public:
  static constexpr std::size_t kFlowingBytes = 16 * 1024;
  static constexpr std::chrono::microseconds kGather{300};

  // A turn began with bytes_in read since the last: the count of the last few turns decays by a
  // quarter each turn.
  void TurnStarted(std::size_t bytes_in) { bytes_ = bytes_ - bytes_ / 4 + bytes_in; }
  // The turn has bytes_out to send.
  void Sending(std::size_t bytes_out) { bytes_ += bytes_out; }
  // The I/O thread's wait ran out with nothing read and nobody asking: whatever flowed has stopped.
  void WentQuiet() { bytes_ = 0; }

  // At least kFlowingBytes in and out over the last few turns.
  bool flowing() const { return bytes_ >= kFlowingBytes; }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace velto::transport::quic
