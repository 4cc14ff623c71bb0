#pragma once
// A control plane on a free loopback port that answers every POST with one fixed status and body,
// and remembers the last request it was sent.
#include <mutex>
#include <string>

#include "support/http_service.h"

namespace velto::testing {

struct SeenRequest {
  int count = 0;
  std::string path;
  std::string body;
  std::string authorization;
  std::string content_type;
};

class ControlPlane {
 public:
  ControlPlane(int status, std::string body) {
    service_.server().Post(
        ".*", [this, status, body](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          seen_ = {seen_.count + 1, req.path, req.body, req.get_header_value("Authorization"),
                   req.get_header_value("Content-Type")};
          res.status = status;
          res.set_content(body, "application/json");
        });
    service_.Start();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(service_.port()); }
  SeenRequest seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  test_support::HttpService service_;
  mutable std::mutex mutex_;
  SeenRequest seen_;
};

}  // namespace velto::testing
