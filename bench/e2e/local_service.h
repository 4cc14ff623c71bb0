#pragma once
// The local service the agent forwards to, on the port of one of the services the agent knows by
// name (the agent reaches known ports only). Serves from a thread pool large enough for every
// stream of the benchmark at once:
//   GET  /small                       kSmallBody bytes
//   GET  /bytes?n=N                   N pattern bytes, generated as they are sent
//   POST /sink                        reads the body as it arrives (counted in sunk); answers
//                                     "bytes=N intact=0|1"
//   GET  /slow?parts=K&delayMs=M      K short lines, M ms apart
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace velto::bench {

inline constexpr std::size_t kSmallBody = 300;

class LocalService {
 public:
  // Listens on the first known service port that is free; throws when none is.
  LocalService();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  const std::string& name() const { return name_; }  // the known service it stands in for
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bytes that reached /sink so far, over every request.
  std::uint64_t sunk() const { return sunk_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string name_;
  int port_ = 0;
  std::atomic<std::uint64_t> sunk_ = 0;
  std::thread thread_;
};

}  // namespace velto::bench
