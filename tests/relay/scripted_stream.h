#pragma once
// A stream for framing tests: reads are served from a fixed input, at most `chunk` bytes at a
// time, then the stream ends; every write is recorded separately, so the tests see how a
// message was cut into writes and how many bytes a reader took.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/stream.h"

namespace velto::relay {

class ScriptedStream : public base::Stream {
 public:
  explicit ScriptedStream(std::string input = {},
                          std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : input_(std::move(input)), chunk_(chunk) {}

  base::Result<std::size_t> Read(std::span<char> buffer) override {
    if (offset_ == input_.size()) return base::EndOfStream();
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  base::Status Write(std::string_view data) override {
    if (writes.size() >= failing_write) return base::Fail("broken pipe");
    writes.emplace_back(data);
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  void Abort() override {}

  std::string unread() const { return input_.substr(offset_); }

  std::vector<std::string> writes;
  std::size_t failing_write =
      std::numeric_limits<std::size_t>::max();  // index of the first write that fails

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
};

// The 4-byte big-endian length.
inline std::string Header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

inline std::string Frame(std::string_view body) {
  return Header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace velto::relay
