#pragma once
// A real HTTP server on a free 127.0.0.1 port, serving from threads of its own until destroyed.
// Routes are added to server() before Start().
#include <string>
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

// Answers GET path with status and body as application/json.
void ServeJson(HttpService& service, const std::string& path, int status, const std::string& body);

// A local port on which nothing listens (it was free a moment ago).
int UnusedPort();

// A VELTO_SERVICES value that moves every known service to a port where nothing runs, so that
// tests see only the services they start themselves (extra is appended as it is).
std::string OnlyTheseServices(const std::string& extra);

}  // namespace velto::test_support
