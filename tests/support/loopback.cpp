/*
 * Gives tests an HTTP server and connected TCP pairs on loopback, plus stream readers that turn a
 * failed read into a marker string or false. The HTTP service binds its port on construction but
 * serves only after Start(), so handlers can be added in between with the port already known.
 * Setup failures throw.
 */
#include "support/http_service.h"

#include <stdexcept>

#include "platform/net.h"
#include "services/ports.h"
#include "support/tcp_pair.h"

namespace velto::test_support {

HttpService::HttpService() : port_(server_.bind_to_any_port("127.0.0.1")) {
  if (port_ <= 0) throw std::runtime_error("test HTTP service: cannot bind a port on 127.0.0.1");
}

HttpService::~HttpService() {
  // Without Start() there is no thread, and the wait for is_running() would never end.
  if (!thread_.joinable()) return;
  // stop() is lost when it comes before the accept loop has started.
  while (!server_.is_running()) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

void HttpService::Start() {
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

TcpPair ConnectedPair() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error("test: cannot listen: " + listener.error().text());
  // The kernel completes the handshake for a listening socket, so this dial can finish before
  // Accept() is called and one thread can do both.
  auto near = platform::DialTcp("127.0.0.1:" + std::to_string((*listener)->port()),
                                std::chrono::seconds(5));
  if (!near) throw std::runtime_error("test: cannot dial: " + near.error().text());
  auto far = (*listener)->Accept();
  if (!far) throw std::runtime_error("test: cannot accept: " + far.error().text());
  // A handler that never answers or never closes fails the test instead of hanging it.
  (*far)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  return {std::move(*near), std::move(*far)};
}

std::string ReadFrameBody(base::Stream& stream) {
  char header[4];
  if (!base::ReadFull(stream, header)) return "<no frame>";
  std::uint32_t length = 0;
  // The length is big-endian: 00 00 01 02 gives 258. The cast stops bytes from 0x80 up from
  // sign-extending over the higher bits.
  for (const char c : header) length = (length << 8) | static_cast<unsigned char>(c);
  std::string body(length, '\0');
  if (!base::ReadFull(stream, body)) return "<short frame>";
  return body;
}

std::string ReadExactly(base::Stream& stream, std::size_t n) {
  std::string data(n, '\0');
  if (!base::ReadFull(stream, data)) return "<short>";
  return data;
}

bool AtEnd(base::Stream& stream) {
  char c;
  auto n = stream.Read(std::span(&c, 1));
  // Any other read error gives false, and so does a byte that arrives, which is then consumed.
  return !n && n.error().Is(base::ErrorKind::EndOfStream);
}

void ServeJson(HttpService& service, const std::string& path, int status, const std::string& body) {
  service.server().Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

std::string OnlyTheseServices(const std::string& extra) {
  std::string value;
  for (const auto& known : services::KnownPorts())
    value += known.Name + ":" + std::to_string(UnusedPort()) + ",";
  // Each entry already ends in a comma, so extra follows as further entries.
  return value + extra;
}

int UnusedPort() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener)
    throw std::runtime_error("test: cannot find a free port: " + listener.error().text());
  return (*listener)->port();
}

}  // namespace velto::test_support
