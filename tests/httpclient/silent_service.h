#pragma once
// A loopback port that never accepts: the kernel completes the handshake and a request waits for
// an answer forever.
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/net.h"

namespace velto::httpclient::fixtures {

class SilentService {
 public:
  SilentService() {
    auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_ = std::move(*listener);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/x"; }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
};

}  // namespace velto::httpclient::fixtures
