// The QUIC streams' byte queues and the chunk memory they share.
#include "transport/quic/buffers.h"

#include <gtest/gtest.h>

#include "transport/peers/pattern.h"

namespace velto::transport::quic {
namespace {

constexpr std::size_t KiB = 1024;

// Pushes data in pieces the size of a packet's payload, as the I/O thread does.
void PushInPackets(ReceiveBuffer& buffer, std::string_view data) {
  for (std::size_t at = 0; at < data.size(); at += 1400) {
    const std::string_view piece = data.substr(at, 1400);
    buffer.Push(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  }
}

std::string PopAll(ReceiveBuffer& buffer) {
  std::string out(buffer.size(), '\0');
  EXPECT_EQ(buffer.Pop(out), out.size());
  return out;
}

TEST(QuicBuffers, ReadChunksGoBackToThePoolAndAreTakenAgain) {
  ChunkPool pool;
  ReceiveBuffer buffer(pool);
  const std::string data = peers::PatternBytes(3, 100 * KiB);
  PushInPackets(buffer, data);
  EXPECT_EQ(pool.spare(), 0u);
  EXPECT_EQ(PopAll(buffer), data);
  const std::size_t chunks = (data.size() + ChunkPool::kChunk - 1) / ChunkPool::kChunk;
  EXPECT_EQ(pool.spare(), chunks);
  PushInPackets(buffer, data.substr(0, 1000));
  EXPECT_EQ(pool.spare(), chunks - 1);
  // Dropping what nobody will read gives its memory back too.
  EXPECT_EQ(buffer.Clear(), 1000u);
  EXPECT_EQ(pool.spare(), chunks);
}

TEST(QuicBuffers, ThePoolKeepsABoundedAmount) {
  ChunkPool pool;
  ReceiveBuffer buffer(pool);
  const std::string data = peers::PatternBytes(4, 4096 * KiB);
  PushInPackets(buffer, data);
  EXPECT_EQ(PopAll(buffer), data);
  EXPECT_EQ(pool.spare(), 64u);
}

TEST(QuicBuffers, AcknowledgedSendChunksGoBackToThePool) {
  ChunkPool pool;
  SendBuffer buffer(pool);
  const std::string data = peers::PatternBytes(5, 100 * KiB);
  for (std::size_t at = 0; at < data.size(); at += 7 * KiB)
    buffer.Append(std::string_view(data).substr(at, 7 * KiB));
  // What goes into packets is what was written, in order, until everything is handed out.
  std::string handed;
  std::array<ngtcp2_vec, 4> vecs{};
  while (buffer.Unsent(vecs) > 0) {
    const std::size_t take = std::min<std::size_t>(vecs[0].len, 3000);  // a packet's worth
    handed.append(reinterpret_cast<const char*>(vecs[0].base), take);
    buffer.MarkSent(take);
  }
  EXPECT_EQ(handed, data);
  EXPECT_EQ(pool.spare(), 0u);
  buffer.AckedUpTo(data.size() / 2);
  EXPECT_EQ(pool.spare(), data.size() / 2 / ChunkPool::kChunk);
  buffer.AckedUpTo(data.size());
  EXPECT_EQ(buffer.held_bytes(), 0u);
  EXPECT_EQ(pool.spare(), (data.size() + ChunkPool::kChunk - 1) / ChunkPool::kChunk);
}

}  // namespace
}  // namespace velto::transport::quic
