/*
 * Reads waiting datagrams in one call into a flat buffer of equal slots, with their lengths kept
 * beside them.
 */
#include "transport/quic/inbox.h"

namespace velto::transport::quic {

Inbox::Inbox(std::size_t capacity, std::size_t max_datagram)
    : max_datagram_(max_datagram), bytes_(capacity * max_datagram), sizes_(capacity) {}

void Inbox::Fill(platform::UdpSocket& socket, std::optional<base::Error>& error) {
  auto n = socket.ReceiveMany(std::as_writable_bytes(std::span(bytes_)), max_datagram_, sizes_);
  if (!n) {
    if (!error) error = n.error();
    return;
  }
  count_ = *n;
}

std::size_t Inbox::bytes_in() const {
  std::size_t total = 0;
  // Entries past count_ may be left from earlier fills and must not be counted.
  for (std::size_t i = 0; i < count_; ++i) total += sizes_[i];
  return total;
}

}  // namespace velto::transport::quic
