#include "bench/e2e/local_service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "bench/e2e/pattern.h"
#include "services/ports.h"

namespace velto::bench {
namespace {

// 200 slow streams, the clients' keep-alive connections and the agent's pooled ones, with room.
constexpr std::size_t kServerThreads = 320;
constexpr std::size_t kBulkPiece = 256 * 1024;
// httplib gives up on a socket that has not moved for 5 s by default; on a loaded machine a bulk
// transfer through the relay can stall that long without being stuck, and the clients' own time
// limits bound a path that is.
constexpr int kSocketTimeoutSeconds = 30;

std::uint64_t NumberParam(const httplib::Request& request, const char* name,
                          std::uint64_t fallback) {
  return request.has_param(name) ? std::stoull(request.get_param_value(name)) : fallback;
}

// What this server answers is never compressed: the agent asks for gzip on its own where a direct
// client does not, and both must get the same bytes (and trickles must not wait in a compressor).
constexpr const char* kContentType = "application/octet-stream";

void Routes(httplib::Server& server, std::atomic<std::uint64_t>& sunk) {
  server.Get("/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kSmallBody, 's'), kContentType);
  });
  server.Get("/bytes", [](const httplib::Request& request, httplib::Response& response) {
    const std::uint64_t n = NumberParam(request, "n", 0);
    response.set_content_provider(
        n, kContentType, [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string piece(std::min(length, kBulkPiece), '\0');
          FillPattern(offset, piece);
          return sink.write(piece.data(), piece.size());
        });
  });
  server.Post("/sink", [&sunk](const httplib::Request&, httplib::Response& response,
                               const httplib::ContentReader& read) {
    PatternCheck check;
    read([&](const char* data, std::size_t n) {
      check.Feed(std::string_view(data, n));
      sunk += n;
      return true;
    });
    response.set_content(fmt::format("bytes={} intact={}", check.bytes(), check.intact() ? 1 : 0),
                         kContentType);
  });
  server.Get("/slow", [](const httplib::Request& request, httplib::Response& response) {
    const std::uint64_t parts = NumberParam(request, "parts", 10);
    const auto delay = std::chrono::milliseconds(NumberParam(request, "delayMs", 100));
    response.set_chunked_content_provider(
        kContentType,
        [parts, delay, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent > 0) std::this_thread::sleep_for(delay);
          if (sent == parts) {
            sink.done();
            return true;
          }
          const std::string line = fmt::format("part {}\n", sent++);
          return sink.write(line.data(), line.size());
        });
  });
}

}  // namespace

LocalService::LocalService() : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(kSocketTimeoutSeconds, 0);
  server_->set_write_timeout(kSocketTimeoutSeconds, 0);
  server_->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  Routes(*server_, sunk_);
  for (const auto& known : services::KnownPorts()) {
    if (server_->bind_to_port("127.0.0.1", known.Port)) {
      name_ = known.Name;
      port_ = known.Port;
      break;
    }
  }
  if (port_ == 0)
    throw std::runtime_error("every known service port is taken; the agent could reach no other");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

LocalService::~LocalService() {
  server_->stop();
  thread_.join();
}

}  // namespace velto::bench
