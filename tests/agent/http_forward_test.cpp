/*
 * Drives the agent's handling of one forwarded HTTP request from both sides and checks what comes
 * out. The fixture runs a real local HTTP service with routes that echo, redirect, hash uploads or
 * misbehave, while Exchange runs handleHTTPRequest on one end of a connection and lets the test
 * act as the relay on the other. A payload goes in as JSON, the body follows on the stream, and
 * the answer comes back as a framed record and raw bytes. Tests compare these with what the
 * service recorded under a shared mutex and with captured log lines. Routes are added before
 * Start, and the port is asked for after it.
 */
#include "agent/http_forward.h"

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "allocation_probe.h"
#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tcp_pair.h"
#include "yamux_pair.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
using test_support::HttpService;
using test_support::LogCapture;

// 2 GiB, more than ten times the largest answer here (160 MiB), so neither a read nor an
// allocation bound set to it decides a case.
constexpr std::size_t kNoLimit = std::size_t{1} << 31;

// The test's local service answers to the name "ollama" and nothing else.
PortLookup OllamaAt(int port) {
  // Port 0 is how a lookup says that the name is unknown; the handler then answers "unknown
  // service". The match is exact, so "Ollama" gets 0 too. The port is copied into the closure,
  // which may therefore outlive the caller's variable.
  return [port](std::string_view name) { return name == "ollama" ? port : 0; };
}

// Builds the envelope the relay would send for the local service. body_length is what the relay
// announces, not what it sends: 0 means no body, a positive value that many bytes, and a negative
// one a body that runs to the end of the stream. Some tests let it differ from the bytes sent on
// purpose.
json::Value Payload(std::string method, std::string path,
                    std::map<std::string, std::string> headers = {}, std::int64_t body_length = 0) {
  json::Value payload = json::Value::object();
  payload["service"] = "ollama";
  payload["method"] = std::move(method);
  payload["path"] = std::move(path);
  payload["headers"] = json::Value::object();
  for (auto& [name, value] : headers) payload["headers"][name] = value;
  payload["bodyLength"] = body_length;
  return payload;
}

// What the relay reads back: the framed record as its exact JSON text, and the raw bytes after it
// up to the end of the stream.
struct Answer {
  std::string record;
  std::string body;
};

// One "http_request" stream: the handler runs on the agent's end of a real TCP connection in a task
// of its own, as the dispatcher runs it, and the test plays the relay on the other end.
class Exchange {
 public:
  // Without ports the handler uses the known-services table.
  explicit Exchange(std::string payload, PortLookup ports = {})
      : pair_(test_support::ConnectedPair()) {
    // Started in the body, once pair_ and stop_ exist, because the task uses both through this.
    // That pointer also ties the object to its place: it must not move while the handler runs.
    task_ = std::jthread([this, payload = std::move(payload), ports = std::move(ports)] {
      if (ports) {
        handleHTTPRequest(*pair_.near, payload, ports, stop_.get_token());
      } else {
        handleHTTPRequest(*pair_.near, payload, stop_.get_token());
      }
    });
  }
  explicit Exchange(const json::Value& payload, PortLookup ports)
      : Exchange(json::Encode(payload), std::move(ports)) {}
  // A failed test must not leave the handler waiting for the relay.
  ~Exchange() { pair_.far->Abort(); }

  base::Stream& relay() { return *pair_.far; }
  void Send(std::string_view bytes) { ASSERT_TRUE(relay().Write(bytes)); }
  void EndBody() { ASSERT_TRUE(relay().Close()); }
  // What the agent's connection does when it ends.
  void Stop() { stop_.request_stop(); }
  std::string ReadRecord() { return test_support::ReadFrameBody(relay()); }
  std::string ReadRest() { return base::ReadAll(relay(), kNoLimit).value_or("<read failed>"); }
  Answer Finish() {
    // A braced list is evaluated left to right, so the record is taken off the stream before the
    // rest. Joining comes after both reads: a handler with a large answer blocks in its writes
    // until the relay reads, and a join placed first would wait for it forever.
    Answer answer{ReadRecord(), ReadRest()};
    task_.join();
    return answer;
  }

 private:
  test_support::TcpPair pair_;
  std::stop_source stop_;
  // Declared last so that it is destroyed first: its destructor joins the handler while pair_ and
  // stop_ are still there. The Abort in ~Exchange runs earlier still, so that this join does not
  // wait for a handler blocked on the stream.
  std::jthread task_;
};

// The plain case: the whole body is written and ended before the first byte of the answer is read.
// Tests that must interleave the two, leave the body open or stop the handler use Exchange
// directly.
Answer Forward(const json::Value& payload, const PortLookup& ports, std::string_view body = {}) {
  Exchange exchange(payload, ports);
  exchange.Send(body);
  exchange.EndBody();
  return exchange.Finish();
}

// The decoded text of a gzip body; empty when it is not one.
std::string Gunzip(std::string_view data) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);  // +16: gzip wrapper only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  // A fixed 64 KiB of room and one inflate call are enough for kPlainText. A text longer than that
  // would not reach Z_STREAM_END and would come back empty, just like data that is not gzip.
  std::string out(64 * 1024, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325;

// Carries the hash from piece to piece: Fnv(Fnv(h, "ab"), "c") equals Fnv(h, "abc"), so sender and
// service agree even when the body is cut at different places on the way. The cast keeps bytes
// above 127 from being sign-extended into the upper bits, and the multiplication wraps modulo
// 2^64.
std::uint64_t Fnv(std::uint64_t hash, std::string_view data) {
  for (const char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

// What the service's upload route read of one request body.
struct Upload {
  bool complete;  // the whole declared length arrived
  std::size_t received;
  std::string content_length;
  std::uint64_t hash;
};

constexpr std::string_view kPlainText =
    "a local answer that compresses well, well, well, well, well";

// A real local HTTP service with the routes the cases below need.
class HttpForward : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = service_.server();
    // httplib keeps one worker on a connection until it closes, idle time included, and the gate
    // route blocks six of them at once; a pool with fewer threads than that could not gather them.
    // The server takes ownership of the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_keep_alive_timeout(
        1);  // the agent keeps its connections; this bounds the wait at the end
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      json::Value headers = json::Value::object();
      for (const auto& [name, value] : req.headers) {
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT") {
          // Names keep the spelling they arrived with, so looking up "X-My-Header" also checks the
          // capitals. Of a name sent twice, the last one stays.
          headers[name] = value;
        }
      }
      json::Value seen = json::Value::object();
      seen["method"] = req.method;
      seen["target"] = req.target;
      seen["body"] = req.body;
      seen["headers"] = headers;
      seen["port"] = req.remote_port;
      res.set_content(json::Encode(seen), "application/json");
      // Stored before the route returns, and so before the answer leaves: whoever has read the
      // answer finds this request in LastSeen. The encoding above has to come first, since seen is
      // moved from here.
      std::lock_guard lock(mutex_);
      last_seen_ = std::move(seen);
    };
    // Matches any path containing "echo", such as "/echo/7" or "//evil.example/echo", so that odd
    // paths still reach a route that reports them.
    server.Get(".*echo.*", echo);
    server.Post(".*echo.*", echo);
    server.Put(".*echo.*", echo);
    server.Patch(".*echo.*", echo);
    server.Delete(".*echo.*", echo);
    server.Post("/count", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    // Counts down by one redirect at a time: /redirect/3 leads to 2, 1 and 0, so three redirects
    // come before "arrived".
    server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.status = 302;
      res.set_header("Location",
                     "/redirect/" + std::to_string(left - 1));  // relative to the current URL
      res.set_content("moving on", "text/plain");
    });
    server.Post("/see-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 303);
    });
    server.Post("/temporary", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 307);
    });
    server.Get("/bare", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=1");
      res.set_header("Location", "/elsewhere");
      res.set_header("X-Extra", "yes");
      res.set_content("<p>page</p>", "text/html; charset=utf-8");
    });
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the number of bytes written so far. The offsets 0, 4 and
      // 8 select the three pieces in turn; at 13 no piece starts, so the body is ended.
      res.set_chunked_content_provider(
          "text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            static constexpr std::string_view kPieces[] = {"one ", "two ", "three"};
            std::size_t done = 0;
            for (const auto piece : kPieces) {
              if (done == offset) return sink.write(piece.data(), piece.size());
              done += piece.size();
            }
            sink.done();
            return true;
          });
    });
    // The body is hashed as it arrives, never held: uploads larger than memory would allow pass.
    const auto upload_route = [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) {
      Upload upload{false, 0, req.get_header_value("Content-Length"), kFnvBasis};
      // read returns false when the body cannot be read to its end, and complete records that.
      // upload_started_ fires when bytes arrive, so an empty body does not fire it.
      upload.complete = read([&](const char* data, std::size_t size) {
        upload_started_.Fire();
        upload.hash = Fnv(upload.hash, {data, size});
        upload.received += size;
        return true;
      });
      res.set_content(fmt::format("{} {:x}", upload.received, upload.hash), "text/plain");
      std::lock_guard lock(mutex_);
      uploads_.push_back(std::move(upload));
      upload_done_.notify_all();
    };
    server.Post("/upload", upload_route);
    server.Put("/upload", upload_route);
    // Text is compressed by the service whenever the request accepts gzip, and refused otherwise.
    server.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) {
        res.status = 406;
        return;
      }
      res.set_content(std::string(kPlainText), "text/plain");
    });
  }

  void Start() { service_.Start(); }
  int port() const { return service_.port(); }
  PortLookup ports() const { return OllamaAt(service_.port()); }
  httplib::Server& server() { return service_.server(); }

  // The next upload the service finished reading, whole or not; nullopt when none comes.
  std::optional<Upload> NextUpload() {
    std::unique_lock lock(mutex_);
    // Takes uploads in the order they were queued and removes each, so a second call waits for a
    // later one. The 60 s bound is there for a test that has gone wrong; normally the notification
    // ends the wait.
    if (!upload_done_.wait_for(lock, 60s, [&] { return !uploads_.empty(); })) return std::nullopt;
    Upload upload = uploads_.front();
    uploads_.erase(uploads_.begin());
    return upload;
  }

  // What the echo route saw last.
  json::Value LastSeen() {
    std::lock_guard lock(mutex_);
    return last_seen_;
  }

  // Sends a request that ends at an echo route, directly or by redirects, and returns the
  // service's description of it. Any head but a plain 200 with JSON fails the test without
  // stopping it; a body that does not parse gives a null value.
  json::Value Echo(const json::Value& payload, std::string_view body = {}) {
    const Answer answer = Forward(payload, ports(), body);
    EXPECT_EQ(answer.record, R"({"statusCode":200,"headers":{"Content-Type":"application/json"}})");
    return json::Parse(answer.body).value_or(json::Value());
  }

  HttpService service_;
  std::mutex mutex_;
  json::Value last_seen_;
  std::condition_variable upload_done_;
  std::vector<Upload> uploads_;
  base::Signal upload_started_;
};

struct RequestCase {
  const char* name;
  json::Value payload;
  std::string sent;      // body bytes the relay sends after the envelope
  bool end_body = true;  // whether the relay then ends its sending direction
  int status;            // of the answer
  std::string method;    // what the service saw
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;  // nullopt: absent
};

TEST_F(HttpForward, TheServiceSeesTheRequestTheRelayDescribed) {
  Start();
  const std::string host = "localhost:" + std::to_string(port());
  const std::string user_agent = std::string("velto/") + buildinfo::kVersion;
  // Rows pair a payload with the request that must come of it; a row with an empty field list
  // checks no headers. The row with client fields shows which of the relay's headers are replaced
  // or dropped: the 99 claimed as Content-Length becomes 2, the length of "hi", Host names the
  // local service again, and Transfer-Encoding and Trailer vanish.
  const RequestCase cases[] = {
      {"plain GET",
       Payload("GET", "/echo"),
       "",
       true,
       200,
       "GET",
       "/echo",
       "",
       {{"Host", host},
        {"User-Agent", user_agent},
        {"Accept-Encoding", "gzip"},
        {"Accept", std::nullopt},
        {"Content-Length", std::nullopt},
        {"Content-Type", std::nullopt}}},
      {"empty method means GET",
       Payload("", "/echo?q=1&r=two"),
       "",
       true,
       200,
       "GET",
       "/echo?q=1&r=two",
       "",
       {}},
      {"exact body",
       Payload("POST", "/echo", {}, 5),
       "hello",
       true,
       200,
       "POST",
       "/echo",
       "hello",
       {{"Content-Length", "5"}, {"Content-Type", std::nullopt}, {"Expect", std::nullopt}}},
      {"bytes beyond the length are not read",
       Payload("PUT", "/echo", {}, 10),
       "0123456789abcde",
       false,
       200,
       "PUT",
       "/echo",
       "0123456789",
       {{"Content-Length", "10"}}},
      {"negative length reads to the end",
       Payload("PATCH", "/echo", {}, -1),
       "until the end",
       true,
       200,
       "PATCH",
       "/echo",
       "until the end",
       {{"Content-Length", "13"}}},
      {"empty POST declares zero",
       Payload("POST", "/echo"),
       "",
       true,
       200,
       "POST",
       "/echo",
       "",
       {{"Content-Length", "0"}}},
      {"DELETE without body",
       Payload("DELETE", "/echo/7"),
       "",
       true,
       200,
       "DELETE",
       "/echo/7",
       "",
       {{"Content-Length", std::nullopt}}},
      {"names are canonical, client fields are the client's",
       Payload("POST", "/echo",
               {{"content-type", "text/x"},
                {"x-my-HEADER", "v"},
                {"host", "evil.example"},
                {"content-length", "99"},
                {"transfer-encoding", "chunked"},
                {"trailer", "X-T"},
                {"user-agent", "tester/1"},
                {"accept", "*/*"}},
               2),
       "hi",
       true,
       200,
       "POST",
       "/echo",
       "hi",
       {{"Content-Type", "text/x"},
        {"X-My-Header", "v"},
        {"Host", host},
        {"Content-Length", "2"},
        {"Transfer-Encoding", std::nullopt},
        {"Trailer", std::nullopt},
        {"User-Agent", "tester/1"},
        {"Accept", "*/*"}}},
      {"a range asks for no compression",
       Payload("GET", "/echo", {{"Range", "bytes=0-3"}}),
       "",
       true,
       206,
       "GET",
       "/echo",
       "",
       {{"Range", "bytes=0-3"}, {"Accept-Encoding", std::nullopt}}},
      {"the relay's encoding wish is passed on",
       Payload("GET", "/echo", {{"accept-encoding", "identity"}}),
       "",
       true,
       200,
       "GET",
       "/echo",
       "",
       {{"Accept-Encoding", "identity"}}},
      {"spaces are escaped", Payload("GET", "/echo a"), "", true, 200, "GET", "/echo%20a", "", {}},
      {"a double slash stays a path",
       Payload("GET", "//evil.example/echo"),
       "",
       true,
       200,
       "GET",
       "//evil.example/echo",
       "",
       {{"Host", host}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange(c.payload, ports());
    exchange.Send(c.sent);
    // Left open in the row that announces 10 bytes and sends 15: the handler has to answer after
    // the tenth without waiting for an end.
    if (c.end_body) exchange.EndBody();
    const Answer answer = exchange.Finish();
    ASSERT_EQ(answer.record,
              fmt::format(R"({{"statusCode":{},"headers":{{"Content-Type":"application/json"}}}})",
                          c.status));
    // Read from the fixture and not from the answer, which need not be whole: for "bytes=0-3" the
    // service answers 206 with four bytes of its JSON. Finish has joined the handler by now, so
    // the description belongs to this row.
    const json::Value seen = LastSeen();
    EXPECT_EQ(seen.value("method", ""), c.method);
    EXPECT_EQ(seen.value("target", ""), c.target);
    EXPECT_EQ(seen.value("body", ""), c.body);
    for (const auto& [name, value] : c.fields) {
      const bool present = seen["headers"].contains(name);
      EXPECT_EQ(present, value.has_value()) << name;
      if (present && value) {
        EXPECT_EQ(seen["headers"][name], *value) << name;
      }
    }
  }
}

struct ResponseCase {
  const char* name;
  json::Value payload;
  std::string record;
  std::string body;
};

// Compares the record as text, so the order of its members, the lack of spaces and the omission of
// empty "headers" all count. Of the service's fields, Content-Type is the one that reaches the
// relay here: /headers also sends Set-Cookie, Location and X-Extra, and none of them appears.
TEST_F(HttpForward, TheRelayGetsTheStatusTheContentTypeAndTheDecodedBody) {
  Start();
  const ResponseCase cases[] = {
      {"404 is an answer", Payload("GET", "/status/404"),
       R"({"statusCode":404,"headers":{"Content-Type":"text/plain"}})", "status 404"},
      {"500 is an answer", Payload("GET", "/status/500"),
       R"({"statusCode":500,"headers":{"Content-Type":"text/plain"}})", "status 500"},
      {"redirects are followed", Payload("GET", "/redirect/3"),
       R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})", "arrived"},
      {"ten redirects are followed", Payload("GET", "/redirect/10"),
       R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})", "arrived"},
      {"no Content-Type, no headers", Payload("GET", "/bare"), R"({"statusCode":200})", ""},
      {"only Content-Type is passed on", Payload("GET", "/headers"),
       R"({"statusCode":200,"headers":{"Content-Type":"text/html; charset=utf-8"}})",
       "<p>page</p>"},
      {"chunked arrives decoded", Payload("GET", "/chunked"),
       R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})", "one two three"},
      {"gzip asked for by the agent arrives decoded", Payload("GET", "/gzip"),
       R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})", std::string(kPlainText)},
      {"HEAD has no body", Payload("HEAD", "/echo"),
       R"({"statusCode":200,"headers":{"Content-Type":"application/json"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Forward(c.payload, ports());
    EXPECT_EQ(answer.record, c.record);
    EXPECT_EQ(answer.body, c.body);
  }

  SCOPED_TRACE("gzip asked for by the relay arrives as the service sent it");
  const Answer compressed =
      Forward(Payload("GET", "/gzip", {{"Accept-Encoding", "gzip"}}), ports());
  EXPECT_EQ(compressed.record, R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})");
  EXPECT_NE(compressed.body, kPlainText);
  EXPECT_EQ(Gunzip(compressed.body), kPlainText);
}

TEST_F(HttpForward, RedirectsKeepOrDropTheBodyAsTheirStatusSays) {
  Start();
  const json::Value after_303 =
      Echo(Payload("POST", "/see-other", {{"Content-Type", "text/plain"}}, 4), "data");
  EXPECT_EQ(after_303.value("method", ""), "GET");
  // The fallback "?" differs from the expected empty text, so a description without a body member
  // fails instead of passing.
  EXPECT_EQ(after_303.value("body", "?"), "");
  EXPECT_FALSE(after_303["headers"].contains("Content-Length"));

  const json::Value after_307 =
      Echo(Payload("POST", "/temporary", {{"Content-Type", "text/plain"}}, 4), "data");
  EXPECT_EQ(after_307.value("method", ""), "POST");
  EXPECT_EQ(after_307.value("body", ""), "data");
  EXPECT_EQ(after_307["headers"].value("Referer", ""),
            "http://localhost:" + std::to_string(port()) + "/temporary");

  SCOPED_TRACE("a streamed body");
  // One byte more than the agent holds, so this body is streamed to the service. A 303 can still
  // be followed, because the next request is a GET that needs no body.
  const std::string large(kMaxHeldRequestBody + 1, 'd');
  const json::Value streamed_303 =
      Echo(Payload("POST", "/see-other", {}, kMaxHeldRequestBody + 1), large);
  EXPECT_EQ(streamed_303.value("method", ""), "GET");
  EXPECT_EQ(streamed_303.value("body", "?"), "");
  // It cannot be sent a second time, so a 307 is the answer.
  const Answer streamed_307 =
      Forward(Payload("POST", "/temporary", {}, kMaxHeldRequestBody + 1), ports(), large);
  EXPECT_TRUE(streamed_307.record.starts_with(R"({"statusCode":307,)")) << streamed_307.record;
}

TEST_F(HttpForward, IdleConnectionsAreReused) {
  Start();
  // Each Echo runs a handler of its own on a new relay connection, so an equal client port in both
  // descriptions means that the connection to the service outlived the first handler.
  const json::Value first = Echo(Payload("GET", "/echo"));
  const json::Value second = Echo(Payload("GET", "/echo"));
  ASSERT_TRUE(first.contains("port"));
  EXPECT_EQ(first["port"], second["port"]);
}

TEST_F(HttpForward, ManyStreamsAreServedAtOnce) {
  constexpr int kStreams = 6;
  std::mutex mutex;
  std::condition_variable all_here;
  int arrived = 0;
  // Each request is held until all of them have reached the service.
  server().Get("/gate", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_here.notify_all();
    // True once the sixth request is in. Were the streams served one after another, the first
    // would wait here for the full 60 s and answer "alone".
    const bool together = all_here.wait_for(lock, 60s, [&] { return arrived == kStreams; });
    res.set_content(together ? "together" : "alone", "text/plain");
  });
  Start();
  // Held by pointer because an Exchange cannot be moved while its task points to it. All six are
  // started before the first Finish, which blocks.
  std::vector<std::unique_ptr<Exchange>> exchanges;
  for (int i = 0; i < kStreams; ++i) {
    exchanges.push_back(std::make_unique<Exchange>(Payload("GET", "/gate"), ports()));
    exchanges.back()->EndBody();
  }
  for (auto& exchange : exchanges) EXPECT_EQ(exchange->Finish().body, "together");
}

TEST_F(HttpForward, ASlowAnswerReachesTheRelayPieceByPiece) {
  // Two signals make the service wait for the relay: it writes the first piece after the head was
  // read, and the second after the first piece was read. The replacement texts "stuck;" and
  // "stuck!" are six bytes long like the real ones, so a handler that holds data back fails on the
  // comparison and not on a length.
  base::Signal head_seen, first_piece_seen;
  server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // A type the service does not compress: compression would hold the first piece back itself.
    res.set_chunked_content_provider(
        "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
          // Each piece comes only once the relay holds what came before: an answer held back until
          // more of it arrives would never get there.
          if (offset == 0)
            return head_seen.WaitFor(60s) ? sink.write("first;", 6) : sink.write("stuck;", 6);
          const bool seen = first_piece_seen.WaitFor(60s);
          sink.write(seen ? "second" : "stuck!", 6);
          sink.done();
          return true;
        });
  });
  Start();
  Exchange exchange(Payload("GET", "/slow"), ports());
  exchange.EndBody();
  EXPECT_EQ(exchange.ReadRecord(),
            R"({"statusCode":200,"headers":{"Content-Type":"application/octet-stream"}})");
  head_seen.Fire();
  std::string first(6, '\0');
  ASSERT_TRUE(base::ReadFull(exchange.relay(), first));
  EXPECT_EQ(first, "first;");
  first_piece_seen.Fire();
  EXPECT_EQ(exchange.ReadRest(), "second");
}

TEST_F(HttpForward, AnAnswerCutShortByTheServiceIsResetNotEnded) {
  constexpr std::size_t kDeclared = 200'000;
  constexpr std::size_t kSent = 100'000;
  server().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    // Called first at offset 0, where it writes 100,000 bytes, then at offset 100,000, where it
    // returns false: half of the declared 200,000 bytes never comes.
    res.set_content_provider(kDeclared, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= kSent)
                                 return false;  // the service gives up: its connection closes
                               const std::string piece(kSent, 'c');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  Start();
  LogCapture log;
  // Over a multiplexed stream, where a reset and an end differ (a TCP stream's abort reads as an
  // end).
  const YamuxPair pair = ConnectYamux();
  auto relay = pair.relay->OpenStream(10s);
  ASSERT_TRUE(relay) << relay.error().text();
  auto stream = pair.agent->AcceptStream();
  ASSERT_TRUE(stream) << stream.error().text();
  std::jthread task(
      [&] { handleHTTPRequest(**stream, json::Encode(Payload("GET", "/cut")), ports(), {}); });
  ASSERT_TRUE((*relay)->Close());
  // The reset may overtake what went before it, so the relay sees the head and part of the body, or
  // nothing at all; never an end.
  std::size_t arrived = 0;
  std::array<char, 64 * 1024> buffer;
  base::Status end;
  while (end) {
    auto n = (*relay)->Read(buffer);
    if (n)
      arrived += *n;
    else
      end = std::unexpected(n.error());
  }
  EXPECT_LT(arrived, kDeclared);
  // A clean end would pass the part off as the whole answer.
  EXPECT_FALSE(end.error().Is(base::ErrorKind::EndOfStream)) << end.error().text();
  // Logged before the reset.
  const auto lines = log.Lines();
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& line) { return line.ends_with("(answer cut short)"); }),
      1)
      << ::testing::PrintToString(lines);
}

TEST_F(HttpForward, ALargeAnswerIsStreamedWithBoundedBuffering) {
  constexpr std::size_t kSize = std::size_t{160} << 20;
  constexpr std::size_t kPiece = 64 << 10;
  constexpr std::size_t kPeriod =
      251;  // the body repeats bytes 0..250: a lost or doubled piece shows
  // Longer than a piece by one period, so that a piece can start at any offset within the period:
  // the furthest, ending at 250 + 65,536, is still inside the 65,787 bytes.
  std::string pattern(kPiece + kPeriod, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % kPeriod);
  std::atomic<std::size_t> consumed = 0;
  std::atomic<std::size_t> most_ahead = 0;
  server().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // How far the service got ahead of the relay's reading: everything
                               // in between sits in buffers on the way.
                               const std::size_t ahead = offset - std::min(offset, consumed.load());
                               most_ahead = std::max(most_ahead.load(), ahead);
                               return sink.write(pattern.data() + offset % kPeriod,
                                                 std::min(kPiece, length));
                             });
  });
  Start();
  Exchange exchange(Payload("GET", "/large"), ports());
  exchange.EndBody();
  EXPECT_EQ(exchange.ReadRecord(),
            R"({"statusCode":200,"headers":{"Content-Type":"application/octet-stream"}})");
  std::vector<char> buffer(kPiece);
  std::size_t received = 0;
  bool intact = true;
  // Reads at most 64 KiB at a time, hence at least 2,560 reads with a pause after each. A read
  // error ends the loop just as a normal end does; the byte count below tells them apart. received
  // % kPeriod finds where in the pattern the next byte has to be.
  while (auto n = exchange.relay().Read(buffer)) {
    intact = intact && std::memcmp(buffer.data(), pattern.data() + received % kPeriod, *n) == 0;
    received += *n;
    consumed = received;
    std::this_thread::sleep_for(100us);  // a relay slower than the service
  }
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(intact);
  // An agent that collected the answer would let the service run up to 160 MiB ahead; 40 MiB
  // leaves room for the buffers between the two ends.
  EXPECT_LT(most_ahead.load(), std::size_t{40} << 20) << "the answer piles up in the agent";
}

TEST_F(HttpForward, BodiesOfUnknownLengthAboveTheCapAreRefused) {
  Start();
  const std::string too_large = json::Encode(json::Value::object(
      {{"error",
        "request body too large: the agent forwards bodies of unknown length of at most 64 MiB (" +
            std::to_string(kMaxRequestBody) + " bytes)"}}));
  // Length -1 hides the size from the agent until the bytes are there. Exactly kMaxRequestBody
  // bytes are still forwarded; the one added below tips it over.
  std::string body(kMaxRequestBody, 'b');
  EXPECT_EQ(Forward(Payload("POST", "/count", {}, -1), ports(), body).body,
            std::to_string(kMaxRequestBody));
  body += 'b';
  EXPECT_EQ(Forward(Payload("POST", "/count", {}, -1), ports(), body).record, too_large);
}

TEST_F(HttpForward, ALargeBodyIsStreamedWithItsLengthAndBoundedMemory) {
  Start();
  constexpr std::int64_t kSize = std::int64_t{80} << 20;  // above the cap on bodies held whole
  constexpr std::size_t kPiece = 64 << 10;
  constexpr std::size_t kPeriod =
      251;  // the body repeats bytes 0..250: a lost or doubled piece shows
  std::string pattern(kPiece + kPeriod, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % kPeriod);
  test_support::ResetLargestAllocation();
  Exchange exchange(Payload("PUT", "/upload", {}, kSize), ports());
  std::uint64_t hash = kFnvBasis;
  // 1,280 pieces of 64 KiB make exactly 80 MiB. Each starts where the last left off in the period,
  // the second at 65,536 % 251 = 25. The body is not ended afterwards, so the handler must rely on
  // the announced length to know that it is complete.
  for (std::int64_t sent = 0; sent < kSize; sent += kPiece) {
    const std::string_view piece(pattern.data() + sent % kPeriod, kPiece);
    hash = Fnv(hash, piece);
    ASSERT_TRUE(exchange.relay().Write(piece));
  }
  const Answer answer = exchange.Finish();
  EXPECT_EQ(answer.record, R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})");
  EXPECT_EQ(answer.body, fmt::format("{} {:x}", kSize, hash));
  const std::optional<Upload> upload = NextUpload();
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete);
  EXPECT_EQ(upload->content_length, std::to_string(kSize));
  EXPECT_LE(test_support::LargestAllocation(), std::size_t{1} << 20)
      << "the body is held in the agent";
}

TEST_F(HttpForward, AStreamedBodyThatEndsShortAbortsTheLocalRequest) {
  Start();
  const std::string url = "http://localhost:" + std::to_string(port()) + "/upload";
  // Both lengths lie above the held size, so the request is already under way when the body ends.
  // The second row sends nothing at all, which still opens the request: the service sees an upload
  // of 0 bytes that is not complete.
  const struct {
    const char* name;
    std::int64_t announced;
    std::size_t sent;
  } cases[] = {
      {"half of it", 2 * kMaxHeldRequestBody, static_cast<std::size_t>(kMaxHeldRequestBody)},
      {"none of it", kMaxHeldRequestBody + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        Forward(Payload("POST", "/upload", {}, c.announced), ports(), std::string(c.sent, 's'));
    // Names the URL, the bytes that came and the bytes announced, since the failure belongs to a
    // local request already begun; a held body that ends early gets the shorter text without the
    // first part.
    const std::string error =
        fmt::format("local request: Post {}: request body ended after {} of {} bytes: EOF",
                    base::Quote(url), c.sent, c.announced);
    EXPECT_EQ(answer.record, json::Encode(json::Value::object({{"error", error}})));
    EXPECT_EQ(answer.body, "");
    const std::optional<Upload> upload = NextUpload();
    ASSERT_TRUE(upload);
    EXPECT_FALSE(upload->complete);
    EXPECT_EQ(upload->received, c.sent);
  }
}

// Below the streaming threshold the body is held before the request goes out: one that ends early
// never reaches the service, whatever its size.
TEST_F(HttpForward, AHeldBodyThatEndsShortIsNeverSent) {
  Start();
  // The largest held length is included, which fixes the edge: kMaxHeldRequestBody is held, while
  // kMaxHeldRequestBody + 1 is streamed in the tests above.
  for (const std::int64_t announced : {std::int64_t{100'000}, kMaxHeldRequestBody}) {
    SCOPED_TRACE(announced);
    const Answer cut =
        Forward(Payload("POST", "/upload", {}, announced), ports(), std::string(10, 's'));
    const std::string error =
        fmt::format("request body ended after 10 of {} bytes: EOF", announced);
    EXPECT_EQ(cut.record, json::Encode(json::Value::object({{"error", error}})));
    EXPECT_EQ(cut.body, "");
  }
  // The next upload the service sees is this whole one: the cut ones never reached it.
  const Answer whole = Forward(Payload("POST", "/upload", {}, 5), ports(), "whole");
  EXPECT_EQ(whole.body, fmt::format("5 {:x}", Fnv(kFnvBasis, "whole")));
  // NextUpload takes the oldest first, so a cut upload that had reached the service would turn up
  // here with 10 bytes instead of 5.
  const std::optional<Upload> upload = NextUpload();
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete);
  EXPECT_EQ(upload->received, 5u);
}

// The relay resets a stream whose client went away: the agent ends the local request at once
// instead of waiting for a service that may never answer.
TEST_F(HttpForward, ARequestTheRelayGivesUpEndsAtTheService) {
  // Keeps the service's answer back until the test has checked that the handler returned.
  base::Signal release;
  base::Signal arrived;
  server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    arrived.Fire();
    res.set_content(release.WaitFor(60s) ? "released" : "timed out", "text/plain");
  });
  Start();
  LogCapture log;
  YamuxPair pair = ConnectYamux();
  auto relay_stream = pair.relay->OpenStream(10s);
  ASSERT_TRUE(relay_stream);
  // The handler is handed the envelope's payload as the dispatcher would; no body follows.
  ASSERT_TRUE((*relay_stream)->Close());
  auto stream = pair.agent->AcceptStream();
  ASSERT_TRUE(stream);
  base::Signal handled;
  std::jthread task([&] {
    handleHTTPRequest(**stream, json::Encode(Payload("GET", "/hang")), ports());
    handled.Fire();
  });
  // Waiting until the service has the request makes sure that the abort hits a handler waiting for
  // the answer and not one still preparing the request.
  ASSERT_TRUE(arrived.WaitFor(30s));
  (*relay_stream)->Abort();
  // 5 s is far below the 60 s the route would hold on, so a handler that has returned did so
  // because of the abort. The route is released afterwards and can finish.
  EXPECT_TRUE(handled.WaitFor(5s)) << "the handler still waits for the service";
  release.Fire();
  task.join();
  bool logged = false;
  for (const auto& line : log.Lines())
    logged = logged || line.find("given up by the relay") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(HttpForward, AStopEndsAStreamedUploadAtOnce) {
  Start();
  Exchange exchange(Payload("POST", "/upload", {}, 2 * kMaxHeldRequestBody), ports());
  exchange.Send("the beginning");  // and the relay stays silent after it
  // The first bytes are at the service, so the stop arrives in the middle of the upload, with the
  // handler waiting for more from a silent relay.
  ASSERT_TRUE(upload_started_.WaitFor(60s));
  exchange.Stop();
  const std::optional<Upload> upload = NextUpload();
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
  (void)exchange.ReadRest();  // ends once the agent let go of the stream
}

struct FailureCase {
  const char* name;
  std::string payload;
  std::string error;  // the whole text, or its beginning when prefix_only
  bool prefix_only = false;
  // The relay gets a service name as it is, while the log quotes it: the record says unknown
  // service: nope, the log unknown service: "nope".
  std::string logged = {};  // the error as logged, when that differs
};

TEST_F(HttpForward, RequestsThatGetNoLocalAnswerAreAnsweredWithAnErrorRecord) {
  // Leads from n to n + 1 without end. Starting at 0, ten redirects arrive at /loop/10; the next
  // one, to /loop/11, is refused, and that is the URL in the error.
  server().Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1), 302);
  });
  Start();
  const std::string base = "http://localhost:" + std::to_string(port());
  const int dead_port = test_support::UnusedPort();
  const auto payload = [](const json::Value& value) { return json::Encode(value); };
  const FailureCase cases[] = {
      {"no payload", "", "bad request envelope: unexpected end of JSON input"},
      {"not JSON", "{\"service\":", "bad request envelope: ", true},
      {"not an object", "[1,2]", "bad request envelope: ", true},
      {"fractional length", R"({"service":"ollama","bodyLength":1.5})",
       "bad request envelope: json: cannot unmarshal", true},
      {"header value not a string", R"({"service":"ollama","headers":{"X-A":1}})",
       R"(bad request envelope: json: cannot unmarshal number into field "headers" of type string)"},
      {"null payload", "null", "unknown service: ", false, R"(unknown service: "")"},
      {"unknown service", R"({"service":"nope"})", "unknown service: nope", false,
       R"(unknown service: "nope")"},
      {"service names are exact", R"({"service":"Ollama"})", "unknown service: Ollama", false,
       R"(unknown service: "Ollama")"},
      {"invalid method", payload(Payload("GE T", "/echo")),
       R"(build request: invalid method "GE T")"},
      {"path naming another host", payload(Payload("GET", "@evil.example/")),
       R"(build request: path "@evil.example/" must begin with "/")"},
      {"path naming another port", payload(Payload("GET", "0/x")),
       R"(build request: path "0/x" must begin with "/")"},
      {"control character in the path", payload(Payload("GET", "/a\r\nX-Evil: 1")),
       "build request: parse " + base::Quote(base + "/a\r\nX-Evil: 1") +
           ": invalid control character in URL"},
      {"broken escape", payload(Payload("GET", "/a%zz")),
       "build request: parse " + base::Quote(base + "/a%zz") + R"(: invalid URL escape "%zz")"},
      {"invalid header name", payload(Payload("GET", "/echo", {{"Bad Name", "x"}})),
       "local request: Get \"" + base + R"(/echo": invalid header field name "Bad Name")"},
      {"header value that would split the request",
       payload(Payload("GET", "/echo", {{"X-Evil", "a\r\nHost: b"}})),
       "local request: Get \"" + base + R"(/echo": invalid header field value for "X-Evil")"},
      {"endless redirects", payload(Payload("GET", "/loop/0")),
       "local request: Get \"" + base + R"(/loop/11": stopped after 10 redirects)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Exchange exchange(c.payload, ports());
    exchange.EndBody();
    const Answer answer = exchange.Finish();
    const json::Value record = json::Parse(answer.record).value_or(json::Value());
    ASSERT_TRUE(record.is_object() && record.size() == 1 && record.contains("error"))
        << answer.record;
    const std::string error = record["error"];
    if (c.prefix_only) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(answer.body, "");
    ASSERT_FALSE(log.Lines().empty());
    // The last line, because a request that got as far as being sent has logged its http_request
    // line before the error.
    EXPECT_EQ(log.Lines().back(), "[agent] http error: " + (c.logged.empty() ? error : c.logged));
  }

  SCOPED_TRACE("nothing listening");
  const Answer refused = Forward(Payload("GET", "/x"), OllamaAt(dead_port));
  const std::string expected =
      "{\"error\":\"local request: Get \\\"http://localhost:" + std::to_string(dead_port) +
      "/x\\\": ";
  EXPECT_TRUE(refused.record.starts_with(expected)) << refused.record;
}

TEST_F(HttpForward, TheRequestIsLoggedBeforeItsBodyIsRead) {
  Start();
  LogCapture log;
  // Length -1 means that the handler reads until the relay ends the body, which does not happen
  // before EndBody below.
  Exchange exchange(Payload("POST", "/echo", {}, -1), ports());
  exchange.Send("part");
  // The body is still open, so the request has not been sent, but the line is there.
  const std::string line = R"([agent] http_request "POST" "http://localhost:)" +
                           std::to_string(port()) + R"(/echo" (bodyLen=-1))";
  while (log.Lines().empty()) std::this_thread::yield();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
  exchange.EndBody();
  EXPECT_EQ(json::Parse(exchange.Finish().body).value_or(json::Value()).value("body", ""), "part");
}

// text with every placeholder of values replaced by its number.
std::string Fill(std::string text, std::initializer_list<std::pair<std::string_view, int>> values) {
  for (const auto& [name, value] : values) {
    // Searching resumes at the start of the number just inserted. That ends, because digits cannot
    // form a placeholder: with 8080, "localhost:{port}/x" becomes "localhost:8080/x", and the next
    // search from position 10 finds nothing.
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), std::to_string(value));
    }
  }
  return text;
}

struct LogCase {
  const char* name;
  json::Value payload;
  int port;                        // the service's
  std::vector<std::string> lines;  // what the agent logs, "{port}" standing for the port
};

TEST_F(HttpForward, ValuesFromOutsideAreQuotedInTheLogAndQueriesLeftOut) {
  Start();
  // Carries a line break and then text shaped like a log line of its own. Written unquoted, it
  // would add a second line to the log; quoted, the break shows up as the two characters \n.
  const std::string forged = "x\n2026/01/01 00:00:00 heartbeat ok";
  const std::string forged_quoted = R"("x\n2026/01/01 00:00:00 heartbeat ok")";
  const int dead_port = test_support::UnusedPort();
  json::Value forged_service = Payload("GET", "/echo");
  forged_service["service"] = forged;
  const LogCase cases[] = {
      {"a query",
       Payload("GET", "/echo?token=secret&x=1"),
       port(),
       {R"([agent] http_request "GET" "http://localhost:{port}/echo" (bodyLen=0))"}},
      {"a fragment",
       Payload("GET", "/echo#secret"),
       port(),
       {R"([agent] http_request "GET" "http://localhost:{port}/echo" (bodyLen=0))"}},
      {"a query in an error",
       Payload("GET", "/x?token=secret"),
       dead_port,
       {R"([agent] http_request "GET" "http://localhost:{port}/x" (bodyLen=0))",
        R"([agent] http error: local request: Get "http://localhost:{port}/x": )"}},
      {"a quote before the query",
       Payload("GET", "/echo\"?secret"),
       port(),
       {R"([agent] http_request "GET" "http://localhost:{port}/echo\"" (bodyLen=0))"}},
      {"a line in the method",
       Payload(forged, "/echo"),
       port(),
       {R"([agent] http_request )" + forged_quoted +
            R"( "http://localhost:{port}/echo" (bodyLen=0))",
        "[agent] http error: build request: invalid method " + forged_quoted}},
      {"a line in the path",
       Payload("GET", "/" + forged),
       port(),
       {R"([agent] http_request "GET" "http://localhost:{port}/x\n2026/01/01 00:00:00 heartbeat ok" (bodyLen=0))",
        R"([agent] http error: build request: parse "http://localhost:{port}/x\n2026/01/01 00:00:00 heartbeat ok": invalid control character in URL)"}},
      {"a line in the service",
       forged_service,
       port(),
       {"[agent] http error: unknown service: " + forged_quoted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const Answer answer = Forward(c.payload, OllamaAt(c.port));
    const std::vector<std::string> lines = log.Lines();
    // A value that broke its line would change the count, and an equal count keeps the index below
    // within c.lines.
    ASSERT_EQ(lines.size(), c.lines.size()) << answer.record;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string expected = Fill(c.lines[i], {{"{port}", c.port}});
      // An error's cause is the client's; its beginning is ours.
      EXPECT_TRUE(lines[i].starts_with(expected)) << lines[i] << "\n" << expected;
      // The queries and the fragment hold this word, so finding it anywhere in a line, the
      // uncompared tail of an error included, means that one was logged.
      EXPECT_EQ(lines[i].find("secret"), std::string::npos) << lines[i];
    }
  }
}

TEST_F(HttpForward, ABodyLengthReservesNothingBeforeTheBytesArrive) {
  Start();
  const struct {
    const char* name;
    std::int64_t announced;
    std::string sent;
    std::size_t least;  // the largest allocation while forwarding is within [least, most]
    std::size_t most;
    std::string counted;  // what the service answers; nothing when the body never reached it
  } cases[] = {
      {"a body of 8 MiB arrives (the probe sees the buffers)", -1, std::string(8 << 20, 'b'),
       8 << 20, kNoLimit, std::to_string(8 << 20)},
      {"five bytes of the largest length held", kMaxHeldRequestBody, "bytes", 0, 1 << 20, ""},
      {"five bytes of a body up to the end of the stream", -1, "bytes", 0, 1 << 20, "5"},
  };
  // The first row proves that the probe works: 8 MiB really arrive, and at least that much must be
  // seen in one allocation. The other two send five bytes and must stay within 1 MiB, whether the
  // announced length is large or unknown. The second expects an empty answer, because a held body
  // that is cut short is not sent on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes after the table is built, whose 8 MiB string would otherwise count.
    test_support::ResetLargestAllocation();
    EXPECT_EQ(Forward(Payload("POST", "/count", {}, c.announced), ports(), c.sent).body, c.counted);
    EXPECT_GE(test_support::LargestAllocation(), c.least);
    EXPECT_LE(test_support::LargestAllocation(), c.most);
  }
}

struct RedirectCase {
  const char* name;
  std::string
      to;  // the Location sent; "{port}" stands for the service's, "{other}" for another service's
  int status;  // of the redirect
  std::string record;
  std::string body;
};

TEST_F(HttpForward, RedirectsAreFollowedOnlyWithinTheServicesOrigin) {
  // A service on another port that the relay must never reach this way.
  HttpService other;
  // Catches a request that is sent and whose answer is then dropped, which the record and body
  // alone would not show.
  std::atomic<int> other_hits = 0;
  other.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++other_hits;
    res.set_content("from another service", "text/plain");
  });
  other.Start();
  server().Get("/away", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_header("Location", req.get_param_value("to"));
    res.set_content("moving", "text/plain");
  });
  Start();
  // The record for a redirect that is left to the relay: the service's own status, and Location
  // next to Content-Type. The location is passed as an argument, so a "{port}" in it survives
  // formatting and is filled in later.
  const auto handed_back = [](std::string_view status, std::string_view location) {
    return fmt::format(
        R"({{"statusCode":{},"headers":{{"Content-Type":"text/plain","Location":"{}"}}}})", status,
        location);
  };
  const std::string arrived = R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})";
  const RedirectCase cases[] = {
      {"another port", "http://localhost:{other}/secret", 302,
       handed_back("302", "http://localhost:{other}/secret"), "moving"},
      {"another port without a scheme", "//localhost:{other}/secret", 301,
       handed_back("301", "//localhost:{other}/secret"), "moving"},
      {"another name for the host", "http://127.0.0.1:{port}/redirect/0", 307,
       handed_back("307", "http://127.0.0.1:{port}/redirect/0"), "moving"},
      {"another scheme", "https://localhost:{port}/redirect/0", 308,
       handed_back("308", "https://localhost:{port}/redirect/0"), "moving"},
      {"a status that is no redirect", "/redirect/0", 300, handed_back("300", "/redirect/0"),
       "moving"},
      {"the same origin", "http://localhost:{port}/redirect/0", 302, arrived, "arrived"},
      {"the same origin in capitals", "HTTP://LOCALHOST:{port}/redirect/0", 303, arrived,
       "arrived"},
      {"a path", "/redirect/0", 302, arrived, "arrived"},
  };
  const auto fill = [&](const std::string& text) {
    return Fill(text, {{"{port}", port()}, {"{other}", other.port()}});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Forward(
        Payload("GET", fmt::format("/away?status={}&to={}", c.status, fill(c.to))), ports());
    EXPECT_EQ(answer.record, fill(c.record));
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_EQ(other_hits, 0);
}

TEST(HttpForwardTable, OnlyTheFixedTableChoosesThePort) {
  // Tries to add one service and to move another. Neither takes effect: myapp stays unknown, and
  // ollama is still sought at 11434 instead of 11500.
  test_support::ScopedEnv services("VELTO_SERVICES", "myapp:5000,ollama:11500");
  {
    Exchange added(R"({"service":"myapp","path":"/"})");
    added.EndBody();
    EXPECT_EQ(added.Finish().record, R"({"error":"unknown service: myapp"})");
  }
  const std::pair<const char*, const char*> cases[] = {
      {R"({"service":"ollama","path":"/api/version"})",
       R"("http://localhost:11434/api/version" (bodyLen=0))"},
      {R"({"service":"workspace","path":""})", R"("http://localhost:7000" (bodyLen=0))"},
  };
  for (const auto& [payload, url] : cases) {
    LogCapture log;
    Exchange exchange(payload);
    exchange.EndBody();
    exchange.Finish();  // whatever runs on that port, if anything, answers
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().front(), std::string(R"([agent] http_request "GET" )") + url);
  }
}

}  // namespace
}  // namespace velto::agent
