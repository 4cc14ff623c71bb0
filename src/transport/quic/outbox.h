#pragma once
// Packets on their way to the socket, end to end in one buffer. Internal to the QUIC transport.
// The engine builds and sends them with its mutex held, so packets leave in the order ngtcp2
// numbered them, whichever thread sends them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace velto::transport::quic {

class Outbox {
 public:
  // Room for capacity packets of up to max_packet bytes each.
  Outbox(std::size_t capacity, std::size_t max_packet);

  bool empty() const { return sizes_.empty(); }
  bool full() const { return sizes_.size() == capacity_; }
  std::size_t count() const { return sizes_.size(); }
  std::size_t bytes() const { return used_; }  // of every packet held, sent or not
  std::size_t max_packet() const { return max_packet_; }

  // Where the next packet goes: max_packet() bytes of room. Only while not full().
  std::uint8_t* Slot() { return bytes_.data() + used_; }
  // The next packet, size bytes, was written at Slot().
  void Commit(std::size_t size);

  // The packets one segmented send takes: from the first unsent packet, those of its size and the
  // shorter one that may end them (the kernel cuts a segmented send into equal datagrams but the
  // last). count is 0 once everything was sent.
  struct Run {
    std::span<const std::uint8_t> bytes;
    std::size_t segment = 0;
    std::size_t count = 0;
  };
  Run NextRun() const;

  // Sends in order, run by run; stops when the socket is full (false) and keeps the rest for the
  // next call. A packet the system refuses is dropped like a lost one; the first such error is
  // kept. Empties the outbox once everything went (true). Sender: what UdpSocket::SendSegments is.
  template <class Sender>
  bool Flush(Sender& socket, std::optional<base::Error>& error) {
    for (Run run = NextRun(); run.count > 0; run = NextRun()) {
      auto sent = socket.SendSegments(std::as_bytes(run.bytes), run.segment);
      if (!sent && !error) error = sent.error();
      const std::size_t done = sent ? *sent : 1;
      Flushed(done);
      if (sent && done < run.count) return false;
    }
    Clear();
    return true;
  }

 private:
  void Flushed(std::size_t packets);
  void Clear();

  const std::size_t capacity_;
  const std::size_t max_packet_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t used_ = 0;           // bytes of the packets in sizes_
  std::size_t flushed_ = 0;        // packets already sent
  std::size_t flushed_bytes_ = 0;  // their bytes
};

}  // namespace velto::transport::quic
