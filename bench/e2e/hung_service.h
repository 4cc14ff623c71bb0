#pragma once
// A local service that hangs: on a known service's port it accepts every connection and reads what
// comes, but never answers. It holds each connection until the other side closes it, so the number
// it still holds shows whether the agent lets go of requests whose clients gave up.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::platform {
class TcpListener;
class TcpStream;
}  // namespace velto::platform

namespace velto::bench {

class HungService {
 public:
  // Listens on the first known service port that is free other than taken; throws when none is.
  explicit HungService(int taken);
  ~HungService();
  HungService(const HungService&) = delete;
  HungService& operator=(const HungService&) = delete;

  const std::string& name() const { return name_; }
  // Connections accepted so far, and those of them the other side has not closed yet.
  int accepted() const { return accepted_; }
  int held() const { return held_; }

 private:
  struct Connection;
  void AcceptLoop();
  void Hold(Connection& connection);

  std::unique_ptr<platform::TcpListener> listener_;
  std::string name_;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> held_ = 0;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread accept_thread_;
};

}  // namespace velto::bench
