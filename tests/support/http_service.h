#pragma once
// A real HTTP server on a free 127.0.0.1 port, serving from threads of its own until destroyed.
// Routes are added to server() before Start().
#include <thread>

#include <httplib.h>

namespace velto::test_support {

class HttpService {
 public:
  HttpService();
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  httplib::Server& server() { return server_; }
  void Start();
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_;
  std::thread thread_;
};

// A local port on which nothing listens (it was free a moment ago).
int UnusedPort();

}  // namespace velto::test_support
