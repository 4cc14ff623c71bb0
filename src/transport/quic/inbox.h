#pragma once
// Datagrams the I/O thread read from the socket outside the engine's mutex, kept for its next turn,
// which feeds them to ngtcp2 under the mutex. Internal to the QUIC transport.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/udp.h"

namespace velto::transport::quic {

class Inbox {
 public:
  // Room for capacity datagrams; longer ones than max_datagram are cut to it.
  Inbox(std::size_t capacity, std::size_t max_datagram);

  // Takes what is waiting, up to capacity, in place of what was held; the first error is kept.
  void Fill(platform::UdpSocket& socket, std::optional<base::Error>& error);

  std::size_t count() const { return count_; }
  std::span<const std::uint8_t> Datagram(std::size_t i) const {
    return {bytes_.data() + i * max_datagram_, sizes_[i]};
  }
  std::size_t bytes_in() const;
  void Clear() { count_ = 0; }

 private:
  const std::size_t max_datagram_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t count_ = 0;
};

}  // namespace velto::transport::quic
