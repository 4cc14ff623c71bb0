/*
 * Runs an HTTP server on a thread of its own, with the port bound at construction so that it is
 * known before Start, and finds unused ports.
 */
#include "support/http_service.h"

#include <stdexcept>

#include "platform/net.h"

namespace velto::test_support {

HttpService::HttpService() : port_(server_.bind_to_any_port("127.0.0.1")) {
  if (port_ <= 0) throw std::runtime_error("test HTTP service: cannot bind a port on 127.0.0.1");
}

HttpService::~HttpService() {
  // Without Start there is no thread, and waiting for the server to run would never end.
  if (!thread_.joinable()) return;
  // stop() is lost when it comes before the accept loop has started.
  while (!server_.is_running()) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

void HttpService::Start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

int UnusedPort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error("test: cannot find a free port: " + listener.error().text());
  return (*listener)->port();
}

}  // namespace velto::test_support
