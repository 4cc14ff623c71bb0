#pragma once
// The two byte queues of a QUIC stream. Internal to the QUIC transport; not thread-safe (the
// connection's mutex guards them).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace velto::transport::quic {

// Spare chunk memory of one connection, shared by its streams' buffers. The I/O thread fills
// receive chunks that readers empty, and writers fill send chunks that the I/O thread frees:
// through malloc, such hand-overs between threads keep giving pages back to the system and
// faulting them in again.
class ChunkPool {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;

  // An empty string with room for at least kChunk bytes.
  std::string Take();
  // Keeps chunk's memory for Take, up to a bound.
  void Give(std::string&& chunk);
  std::size_t spare() const { return spare_.size(); }

 private:
  std::vector<std::string> spare_;
};

// Bytes the application wrote: handed to ngtcp2 front to back, and kept until the peer has
// acknowledged them, because ngtcp2 retransmits straight from this memory.
class SendBuffer {
 public:
  explicit SendBuffer(ChunkPool& pool) : pool_(pool) {}

  void Append(std::string_view data);

  // Fills out with the bytes not yet handed to ngtcp2; returns how many entries it used.
  std::size_t Unsent(std::span<ngtcp2_vec> out) const;
  // n more bytes went into packets.
  void MarkSent(std::size_t n);
  // The peer acknowledged everything below offset: that memory can go.
  void AckedUpTo(std::uint64_t offset);
  void Clear();

  std::uint64_t written() const { return end_; }
  std::uint64_t sent() const { return sent_; }
  std::size_t unsent_bytes() const { return static_cast<std::size_t>(end_ - sent_); }
  std::size_t held_bytes() const { return static_cast<std::size_t>(end_ - base_); }

 private:
  ChunkPool& pool_;
  std::deque<std::string> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()[0]
  std::uint64_t sent_ = 0;  // stream offset of the first byte not handed out
  std::uint64_t end_ = 0;   // stream offset after the last byte written
  std::size_t sent_chunk_ =
      0;  // chunk that holds offset sent_ (== chunks_.size() when all is sent)
  std::size_t sent_in_chunk_ = 0;
};

// Bytes received in order and not yet read by the application. Its size is bounded by the flow
// control window we grant the peer.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(ChunkPool& pool) : pool_(pool) {}

  void Push(const std::uint8_t* data, std::size_t size);
  // Moves up to out.size() bytes into out; returns how many.
  std::size_t Pop(std::span<char> out);
  // Drops everything; returns how many bytes were dropped.
  std::size_t Clear();

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  ChunkPool& pool_;
  std::deque<std::string> chunks_;
  std::size_t front_read_ = 0;  // bytes of chunks_.front() already read
  std::size_t size_ = 0;
};

}  // namespace velto::transport::quic
