/*
 * Packs packets back to back and hands them out in runs for segmented sends. Commit appends,
 * NextRun starts at the first unsent packet, and Flushed moves past what went.
 */
#include "transport/quic/outbox.h"

namespace velto::transport::quic {

Outbox::Outbox(std::size_t capacity, std::size_t max_packet)
    : capacity_(capacity), max_packet_(max_packet), bytes_(capacity * max_packet) {
  sizes_.reserve(capacity);
}

void Outbox::Commit(std::size_t size) {
  sizes_.push_back(size);
  used_ += size;
}

Outbox::Run Outbox::NextRun() const {
  if (flushed_ == sizes_.size()) return {};
  const std::size_t segment = sizes_[flushed_];
  std::size_t end = flushed_ + 1;
  std::size_t run_bytes = segment;
  // Sizes 1200, 1200, 700, 1200 give a run of three with 3100 bytes; the last packet starts the
  // next run.
  for (; end < sizes_.size() && sizes_[end] <= segment; ++end) {
    run_bytes += sizes_[end];
    if (sizes_[end] < segment) {
      ++end;
      break;
    }
  }
  return {std::span(bytes_.data() + flushed_bytes_, run_bytes), segment, end - flushed_};
}

void Outbox::Flushed(std::size_t packets) {
  for (std::size_t i = 0; i < packets; ++i) flushed_bytes_ += sizes_[flushed_++];
}

void Outbox::Clear() {
  sizes_.clear();
  used_ = flushed_ = flushed_bytes_ = 0;
}

}  // namespace velto::transport::quic
