#include "transport/quic_buffers.h"

#include <algorithm>
#include <cstring>

namespace velto::transport::quic {
namespace {

// Chunks are reserved once and only ever appended to within their capacity, so bytes already
// handed to ngtcp2 never move.
constexpr std::size_t kMinChunk = 16 * 1024;
constexpr std::size_t kMaxChunk = 64 * 1024;

// Appends what fits into the last chunk's spare capacity; returns how much it took.
std::size_t AppendToLast(std::deque<std::string>& chunks, const char* data, std::size_t size) {
  if (chunks.empty()) return 0;
  std::string& last = chunks.back();
  const std::size_t take = std::min(size, last.capacity() - last.size());
  last.append(data, take);
  return take;
}

void AppendChunks(std::deque<std::string>& chunks, const char* data, std::size_t size) {
  std::size_t done = AppendToLast(chunks, data, size);
  while (done < size) {
    const std::size_t take = std::min(size - done, kMaxChunk);
    std::string& chunk = chunks.emplace_back();
    chunk.reserve(std::max(take, kMinChunk));
    chunk.append(data + done, take);
    done += take;
  }
}

}  // namespace

void SendBuffer::Append(std::string_view data) {
  // The last chunk may already be partly handed out; appending within capacity keeps it in place.
  AppendChunks(chunks_, data.data(), data.size());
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
  while (!chunks_.empty() && base_ + chunks_.front().size() <= offset && base_ + chunks_.front().size() <= sent_) {
    base_ += chunks_.front().size();
    chunks_.pop_front();
    if (sent_chunk_ > 0) {
      --sent_chunk_;
    } else {
      sent_in_chunk_ = 0;  // the popped chunk was the fully sent last one
    }
  }
}

void SendBuffer::Clear() {
  chunks_.clear();
  base_ = sent_ = end_;
  sent_chunk_ = sent_in_chunk_ = 0;
}

void ReceiveBuffer::Push(const std::uint8_t* data, std::size_t size) {
  AppendChunks(chunks_, reinterpret_cast<const char*>(data), size);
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
      chunks_.pop_front();
      front_read_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::size_t ReceiveBuffer::Clear() {
  const std::size_t dropped = size_;
  chunks_.clear();
  front_read_ = 0;
  size_ = 0;
  return dropped;
}

}  // namespace velto::transport::quic
