/*
 * Takes connections on a free known port and drains them without replying, counting how many are
 * still open. One thread accepts, and each connection gets its own reader, which ends when a read
 * yields nothing more. Finished readers are joined on the next accept, the rest in the destructor.
 */
#include "bench/e2e/hung_service.h"

#include <array>
#include <stdexcept>

#include "platform/net.h"
#include "services/ports.h"

namespace velto::bench {

struct HungService::Connection {
  std::unique_ptr<platform::TcpStream> stream;
  std::thread reader;
  std::atomic<bool> closed = false;
};

HungService::HungService(int taken) {
  platform::InitNetwork();
  for (const auto& known : services::KnownPorts()) {
    if (known.Port == taken) continue;
    auto listener =
        platform::TcpListener::Listen("127.0.0.1", static_cast<std::uint16_t>(known.Port));
    if (!listener) continue;
    listener_ = std::move(*listener);
    name_ = known.Name;
    break;
  }
  if (!listener_) throw std::runtime_error("no known service port is free for the hung service");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HungService::~HungService() {
  // Closing the listener lets the accept loop end, so the join can return; after it connections_
  // has no other user, and the loop below needs no lock.
  listener_->Close();
  accept_thread_.join();
  for (auto& connection : connections_) {
    connection->stream->Abort();
    connection->reader.join();
  }
}

void HungService::AcceptLoop() {
  while (auto stream = listener_->Accept()) {
    ++accepted_;
    ++held_;
    const std::lock_guard lock(mutex_);
    // Connections the other side closed are done with: their readers have ended or are about to.
    std::erase_if(connections_, [](std::unique_ptr<Connection>& connection) {
      if (!connection->closed) return false;
      connection->reader.join();
      return true;
    });
    // The reference is to the heap object, so it stays valid for the reader when the vector grows
    // or erases others.
    auto& connection = *connections_.emplace_back(std::make_unique<Connection>());
    connection.stream = std::move(*stream);
    connection.reader = std::thread([this, &connection] { Hold(connection); });
  }
}

void HungService::Hold(Connection& connection) {
  std::array<char, 4096> discard{};
  while (connection.stream->Read(discard)) {
  }
  --held_;
  connection.closed = true;
}

}  // namespace velto::bench
