#pragma once
// A connection whose peer is the fuzzer's input: reads hand it out a few bytes at a time, so every
// parser also meets items cut at every possible point, then the stream ends; what we write is
// kept, up to a bound, for targets that answer from it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stream.h"

namespace velto::fuzz {

class ByteStream : public base::Stream {
 public:
  ByteStream(std::string_view input, std::size_t chunk)
      : input_(input), chunk_(std::max<std::size_t>(chunk, 1)) {}

  base::Result<std::size_t> Read(std::span<char> buffer) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("use of closed network connection", base::ErrorKind::Closed);
    if (offset_ == input_.size()) return base::Fail("EOF", base::ErrorKind::EndOfStream);
    const std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
    std::memcpy(buffer.data(), input_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("use of closed network connection", base::ErrorKind::Closed);
    if (written_.size() < kMaxKept) written_.append(data.substr(0, kMaxKept - written_.size()));
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  void Abort() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  static constexpr std::size_t kMaxKept = 64 * 1024;

  mutable std::mutex mu_;
  std::string_view input_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::string written_;
  bool closed_ = false;
};

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace velto::fuzz
