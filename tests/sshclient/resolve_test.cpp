/*
 * Checks how a device argument is turned into a device id, using a local HTTP server in place of
 * the control plane. Each test starts a server with a chosen answer, points a config at its port
 * and calls resolveDevice. The result is either an id from the list, an error for a matching
 * device that is not online, or the argument itself when nothing matches or the list cannot be
 * used. As the fallback looks like a normal result, some tests also inspect the request that the
 * server recorded.
 */
#include "sshclient/resolve.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "support/http_service.h"
#include "support/scoped_env.h"

namespace velto::sshclient {
namespace {

using test_support::HttpService;
using test_support::ScopedEnv;

// A control plane that answers the device list with a fixed status and body and remembers the
// last request it saw.
config::Config Enrolled(std::string control_url) {
  config::Config config;
  config.DeviceID = "me";
  config.OrganizationID = "org-7";
  config.ControlURL = std::move(control_url);
  config.RelayURL = "127.0.0.1:7443";
  return config;
}

// The request handler runs on a server thread while the test thread reads the result, so both go
// through mutex_ to reach last_. The handler keeps a pointer to this object.
class ControlPlane {
 public:
  ControlPlane(int status, std::string body) {
    // status and body are captured by copy because the constructor's parameters are gone when the
    // first request arrives.
    service_.server().Get(
        "/v1/devices", [this, status, body](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          last_ = req;
          res.status = status;
          res.set_content(body, "application/json");
        });
    service_.Start();
  }

  config::Config config() const {
    return Enrolled("http://127.0.0.1:" + std::to_string(service_.port()));
  }
  // Returns a copy made under the lock, so the caller can examine it while the server takes
  // further requests. It is empty until a request has arrived.
  std::optional<httplib::Request> last_request() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  HttpService service_;
  std::mutex mutex_;
  std::optional<httplib::Request> last_;
};

// The text is pasted between the brackets as it stands, which lets a case supply several entries,
// a null or something that is not an object.
std::string List(std::string_view devices) {
  return R"({"devices":[)" + std::string(devices) + "]}";
}

// Folds both outcomes into one string, so that a single expected value covers an id and a refusal
// alike.
std::string Resolve(const ControlPlane& plane, std::string_view device) {
  auto id = resolveDevice(plane.config(), device);
  return id ? *id : "error: " + id.error().text();
}

struct MatchCase {
  std::string name;
  std::string devices;
  std::string argument;
  std::string want;  // the id, or "error: " and the message
};

TEST(ResolveDevice, MatchesTheFirstDeviceByIdSlugOrName) {
  // The list is searched entry by entry, not field by field. With the argument "d-2", the first
  // device matches by name and gives d-1, although the second device has that very id. The status
  // is looked at only after the match, so an offline first match is an error even if a later
  // online device would match too.
  const std::vector<MatchCase> cases = {
      {"by id", R"({"id":"d-1","name":"Box","slug":"box","status":"online"})", "d-1", "d-1"},
      {"by slug", R"({"id":"d-1","name":"Box","slug":"box","status":"online"})", "box", "d-1"},
      {"by name", R"({"id":"d-1","name":"Big Box","slug":"big-box","status":"online"})", "Big Box",
       "d-1"},
      {"first match wins over a later id match",
       R"({"id":"d-1","name":"d-2","slug":"a","status":"online"},{"id":"d-2","name":"b","slug":"b","status":"online"})",
       "d-2", "d-1"},
      {"first match decides even when offline",
       R"({"id":"d-1","name":"box","slug":"a","status":"offline"},{"id":"box","name":"b","slug":"b","status":"online"})",
       "box", R"(error: device "box" is offline — run: velto up on that machine)"},
      {"listed but not online, found by slug",
       R"({"id":"d-1","name":"Box","slug":"box","status":"sleeping"})", "box",
       R"(error: device "box" is sleeping — run: velto up on that machine)"},
      {"status differing only in case is not online",
       R"({"id":"d-1","name":"Box","slug":"box","status":"Online"})", "box",
       R"(error: device "box" is Online — run: velto up on that machine)"},
      {"matching is case-sensitive", R"({"id":"d-1","name":"Box","slug":"box","status":"online"})",
       "BOX", "BOX"},
      {"no match keeps the argument", R"({"id":"d-1","name":"Box","slug":"box","status":"online"})",
       "other", "other"},
      {"keys in any letter case, unknown keys ignored",
       R"({"ID":"d-1","Name":"Box","SLUG":"box","Status":"online","online":true,"hostname":"h"})",
       "box", "d-1"},
      {"a null entry is an empty device",
       R"(null,{"id":"d-1","name":"Box","slug":"box","status":"online"})", "box", "d-1"},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Status and body are fixed at construction, so each case needs a server of its own.
    ControlPlane plane(200, List(c.devices));
    EXPECT_EQ(Resolve(plane, c.argument), c.want);
  }
}

struct UnusableCase {
  std::string name;
  int status;
  std::string body;
};

TEST(ResolveDevice, UsesTheArgumentWhenTheListIsUnusable) {
  // This list would resolve "box" to "d-1". Getting "box" back therefore shows that the list was
  // ignored, which a list without a match could not show.
  const std::string good = List(R"({"id":"d-1","name":"box","slug":"box","status":"online"})");
  const std::vector<UnusableCase> cases = {
      {"refused", 401, good},
      {"server error", 500, good},
      {"created is not ok", 201, good},
      {"not JSON", 200, "<html>"},
      {"cut short", 200, good.substr(0, good.size() - 3)},
      {"devices not an array", 200, R"({"devices":{"id":"d-1"}})"},
      {"a field of the wrong type", 200,
       List(R"({"id":1,"name":"box","slug":"box","status":"online"})")},
      {"an entry that is not an object", 200, List(R"("box")")},
      {"top level not an object", 200, "[]"},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPlane plane(c.status, c.body);
    EXPECT_EQ(Resolve(plane, "box"), "box");
  }
}

// Neither a refused connection nor a malformed URL is reported as an error; both give the argument
// back.
TEST(ResolveDevice, UsesTheArgumentWhenNoControlPlaneAnswers) {
  EXPECT_EQ(resolveDevice(
                Enrolled("http://127.0.0.1:" + std::to_string(test_support::UnusedPort())), "box")
                .value(),
            "box");
  EXPECT_EQ(resolveDevice(Enrolled("not a url"), "box").value(), "box");
}

TEST(ResolveDevice, SendsCredentialsOnlyWithAToken) {
  ControlPlane plane(200, List(""));
  {
    ScopedEnv token("VELTO_AUTH_TOKEN", "");
    ASSERT_EQ(Resolve(plane, "box"), "box");
    const auto req = plane.last_request();
    // "box" is also the answer when no request was made at all, so the test has to establish that
    // one arrived before it reads the headers.
    ASSERT_TRUE(req);
    EXPECT_EQ(req->target, "/v1/devices?orgId=org-7");
    EXPECT_FALSE(req->has_header("Authorization"));
    EXPECT_FALSE(req->has_header("X-Organization-Id"));
  }
  {
    // The first block has ended by now, so the two overrides of the variable do not overlap.
    ScopedEnv token("VELTO_AUTH_TOKEN", "tok-123");
    ASSERT_EQ(Resolve(plane, "box"), "box");
    const auto req = plane.last_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->get_header_value("Authorization"), "Bearer tok-123");
    EXPECT_EQ(req->get_header_value("X-Organization-Id"), "org-7");
  }
}

TEST(ResolveDevice, AppendsTheOrganizationUnescaped) {
  ControlPlane plane(200, List(""));
  config::Config config = plane.config();
  config.OrganizationID = "org-7&extra=1";
  ASSERT_EQ(resolveDevice(config, "box").value(), "box");
  // target is the request target as received, before it is split into path and parameters, so it
  // shows exactly what was sent.
  EXPECT_EQ(plane.last_request()->target, "/v1/devices?orgId=org-7&extra=1");
}

TEST(ResolveDevice, GivesUpOnABodyThatNeverEnds) {
  HttpService service;
  std::atomic<bool> stop = false;
  service.server().Get("/v1/devices", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       // The provider may be called again with a higher offset, so
                                       // the 12 bytes of the opening are sent only once.
                                       if (offset == 0) sink.write(R"({"devices":[)", 12);
                                       // From here the response neither grows nor ends, so
                                       // resolveDevice has to stop waiting by itself. The loop
                                       // also ends when the client hangs up.
                                       while (!stop && sink.is_writable())
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       // Returning false abandons the response instead of
                                       // completing it.
                                       return false;
                                     });
  });
  service.Start();
  EXPECT_EQ(
      resolveDevice(Enrolled("http://127.0.0.1:" + std::to_string(service.port())), "box").value(),
      "box");
  // Lets the provider leave its loop even if it still sees the connection as writable.
  stop = true;
}

}  // namespace
}  // namespace velto::sshclient
