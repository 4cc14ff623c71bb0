#include "transport/quic/buffers.h"

#include <algorithm>
#include <cstring>

namespace velto::transport::quic {
namespace {

// Chunks come from the pool with their room reserved and are only ever appended to within it,
// so bytes already handed to ngtcp2 never move.
//
// Spare chunks kept per connection: 1 MiB, a few round trips of a fast transfer.
constexpr std::size_t kMaxSpareChunks = 64;

// Appends what fits into the last chunk's spare capacity; returns how much it took.
std::size_t AppendToLast(std::deque<std::string>& chunks, const char* data, std::size_t size) {
  if (chunks.empty()) return 0;
  std::string& last = chunks.back();
  const std::size_t take = std::min(size, last.capacity() - last.size());
  last.append(data, take);
  return take;
}

void AppendChunks(ChunkPool& pool, std::deque<std::string>& chunks, const char* data,
                  std::size_t size) {
  std::size_t done = AppendToLast(chunks, data, size);
  while (done < size) {
    std::string& chunk = chunks.emplace_back(pool.Take());
    const std::size_t take = std::min(size - done, chunk.capacity());
    chunk.append(data + done, take);
    done += take;
  }
}

}  // namespace

std::string ChunkPool::Take() {
  if (spare_.empty()) {
    std::string chunk;
    chunk.reserve(kChunk);
    return chunk;
  }
  std::string chunk = std::move(spare_.back());
  spare_.pop_back();
  return chunk;
}

void ChunkPool::Give(std::string&& chunk) {
  if (spare_.size() >= kMaxSpareChunks || chunk.capacity() < kChunk) return;
  chunk.clear();
  spare_.push_back(std::move(chunk));
}

void SendBuffer::Append(std::string_view data) {
  // The last chunk may already be partly handed out; appending within capacity keeps it in place.
  AppendChunks(pool_, chunks_, data.data(), data.size());
  end_ += data.size();
}

std::size_t SendBuffer::Unsent(std::span<ngtcp2_vec> out) const {
  std::size_t used = 0;
  std::size_t skip = sent_in_chunk_;
  for (std::size_t i = sent_chunk_; i < chunks_.size() && used < out.size(); ++i) {
    const std::string& chunk = chunks_[i];
    if (chunk.size() > skip) {
      out[used].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data() + skip));
      out[used].len = chunk.size() - skip;
      ++used;
    }
    skip = 0;
  }
  return used;
}

void SendBuffer::MarkSent(std::size_t n) {
  sent_ += n;
  while (n > 0) {
    const std::size_t left = chunks_[sent_chunk_].size() - sent_in_chunk_;
    const std::size_t take = std::min(n, left);
    sent_in_chunk_ += take;
    n -= take;
    // Stay on a fully sent last chunk: later appends continue it.
    if (sent_in_chunk_ == chunks_[sent_chunk_].size() && sent_chunk_ + 1 < chunks_.size()) {
      ++sent_chunk_;
      sent_in_chunk_ = 0;
    }
  }
}

void SendBuffer::AckedUpTo(std::uint64_t offset) {
  while (!chunks_.empty() && base_ + chunks_.front().size() <= offset &&
         base_ + chunks_.front().size() <= sent_) {
    base_ += chunks_.front().size();
    pool_.Give(std::move(chunks_.front()));
    chunks_.pop_front();
    if (sent_chunk_ > 0) {
      --sent_chunk_;
    } else {
      sent_in_chunk_ = 0;  // the popped chunk was the fully sent last one
    }
  }
}

void SendBuffer::Clear() {
  for (std::string& chunk : chunks_) pool_.Give(std::move(chunk));
  chunks_.clear();
  base_ = sent_ = end_;
  sent_chunk_ = sent_in_chunk_ = 0;
}

void ReceiveBuffer::Push(const std::uint8_t* data, std::size_t size) {
  AppendChunks(pool_, chunks_, reinterpret_cast<const char*>(data), size);
  size_ += size;
}

std::size_t ReceiveBuffer::Pop(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size() && !chunks_.empty()) {
    const std::string& front = chunks_.front();
    const std::size_t take = std::min(out.size() - done, front.size() - front_read_);
    std::memcpy(out.data() + done, front.data() + front_read_, take);
    done += take;
    front_read_ += take;
    if (front_read_ == front.size()) {
      pool_.Give(std::move(chunks_.front()));
      chunks_.pop_front();
      front_read_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::size_t ReceiveBuffer::Clear() {
  const std::size_t dropped = size_;
  for (std::string& chunk : chunks_) pool_.Give(std::move(chunk));
  chunks_.clear();
  front_read_ = 0;
  size_ = 0;
  return dropped;
}

}  // namespace velto::transport::quic
