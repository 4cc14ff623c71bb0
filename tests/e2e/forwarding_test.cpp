// Streams the relay opens towards the agent, end to end: HTTP requests through the relay's gateway
// to a local service, raw envelopes the gateway would never send, SSH to a real sshd, and batch
// commands.
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <httplib.h>

#include "e2e/e2e.h"
#include "support/sshd.h"

namespace velto::e2e {
namespace {

// The fake model server answers on ollama's own port: the agent forwards to the fixed table only.
const std::vector<std::string> kFakeOllama = {"-fake", "ollama=11434"};

// Byte i is i % 251. As 251 divides no power of two, blocks of such sizes differ from their
// neighbours: byte 4096 is 80, not 0, so a lost or swapped block shows up in a comparison. The
// values 0 to 250 also include NUL and bytes that aren't valid UTF-8.
std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Builds the complete first message of a stream: the head becomes the payload of an http_request
// envelope, encoded and framed. Body bytes follow it as separate, unframed chunks.
std::string HttpRequest(const Value& head) {
  return Framed(base::json::Encode(Value{{"payload", head}, {"type", "http_request"}}));
}

// The echo endpoint's JSON answer.
Value Echo(const std::string& body) { return Value::parse(body); }

struct HttpCase {
  const char* name;
  std::string method;
  std::string path;  // below /d/<device>/
  httplib::Headers headers;
  std::string body;
  // Sends body 1000 times through a content provider instead of once with a known length.
  bool chunked_upload;
  int status;
  std::function<void(const httplib::Response&)> check;
};

class GatewayTest : public AgentTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GatewayTest, ForwardsRequestsToTheLocalService) {
  // The parameter is a const char*, so one side is made a std::string; comparing two pointers
  // would not compare the text.
  const bool wss = GetParam() == std::string("wss");
  std::vector<std::string> flags = kFakeOllama;
  // With QUIC blocked the agent is left with WSS, so the same cases run over the other transport.
  if (wss) flags.push_back("-quic-blocked");
  StartRelay(flags);
  StartAgent();
  // Without this check, an agent that chose the other transport would let the whole run pass while
  // testing the wrong one.
  ASSERT_EQ(relay->AgentConnections(0).at(0).at("transport"), GetParam());

  // 3 MiB and 7 bytes, 3,145,735 in all, so the last piece doesn't fill a block.
  const std::string upload(3 * 1024 * 1024 + 7, 'u');
  const std::string binary = Pattern(70'000);
  const std::string large = Pattern(32 * 1024 * 1024);
  // The path's first part names the service and is cut off on the way: "ollama/echo" reaches the
  // server as "/echo". The lambdas that capture do so by reference, which holds because the table
  // and the strings live to the end of the test.
  const HttpCase cases[] = {
      {"query, headers and the local host name",
       "GET",
       "ollama/echo?q=a%20b&x=1",
       {{"X-Trace", "t1"}},
       "",
       false,
       200,
       [](const auto& r) {
         const Value echo = Echo(r.body);
         EXPECT_EQ(echo["method"], "GET");
         EXPECT_EQ(echo["path"], "/echo");
         EXPECT_EQ(echo["query"], "q=a%20b&x=1");
         EXPECT_EQ(echo["host"], "localhost:11434");
         EXPECT_EQ(echo["headers"]["X-Trace"][0], "t1");
         // Nobody asked for an encoding, so the agent negotiated gzip itself.
         EXPECT_NE(echo["headers"]["Accept-Encoding"][0].get<std::string>().find("gzip"),
                   std::string::npos);
         EXPECT_EQ(r.get_header_value("Content-Type"), "application/json");
       }},
      {"text body",
       "POST",
       "ollama/echo",
       {{"Content-Type", "text/plain"}},
       "hello relay",
       false,
       200,
       [](const auto& r) {
         const Value echo = Echo(r.body);
         EXPECT_EQ(echo["body"], "hello relay");
         EXPECT_EQ(echo["contentLength"], 11);
         EXPECT_EQ(echo["headers"]["Content-Type"][0], "text/plain");
       }},
      {"binary body",
       "PUT",
       "ollama/echo",
       {},
       binary,
       false,
       200,
       [&](const auto& r) {
         // Lengths are compared instead of contents, since a JSON string can't carry bytes such as
         // 0xfa as they are.
         EXPECT_EQ(Echo(r.body)["bodyLength"], binary.size());
         EXPECT_EQ(Echo(r.body)["contentLength"], binary.size());
       }},
      {"large body",
       "POST",
       "ollama/echo",
       {},
       upload,
       false,
       200,
       [&](const auto& r) { EXPECT_EQ(Echo(r.body)["body"], upload); }},
      {"chunked upload arrives with its length declared",
       "POST",
       "ollama/echo",
       {},
       "abc",
       true,
       200,
       [](const auto& r) {
         const Value echo = Echo(r.body);
         // The service must get all 3000 bytes with a Content-Length and no transfer encoding,
         // though the client never declared a length.
         EXPECT_EQ(echo["body"], Repeat("abc", 1000));
         EXPECT_EQ(echo["contentLength"], 3000);
         EXPECT_TRUE(echo["transferEncoding"].is_null());
       }},
      {"no body",
       "DELETE",
       "ollama/echo",
       {},
       "",
       false,
       200,
       [](const auto& r) {
         EXPECT_EQ(Echo(r.body)["method"], "DELETE");
         EXPECT_EQ(Echo(r.body)["bodyLength"], 0);
       }},
      {"404 passed on",
       "GET",
       "ollama/nothing-here",
       {},
       "",
       false,
       404,
       [](const auto& r) { EXPECT_EQ(r.body, "404 page not found\n"); }},
      {"500 passed on",
       "GET",
       "ollama/status/500",
       {},
       "",
       false,
       500,
       [](const auto& r) { EXPECT_EQ(r.body, "status 500\n"); }},
      {"redirects followed",
       "GET",
       "ollama/redirect?n=3",
       {},
       "",
       false,
       200,
       [](const auto& r) { EXPECT_EQ(Echo(r.body)["path"], "/echo"); }},
      {"chunked answer",
       "GET",
       "ollama/chunked?parts=4",
       {},
       "",
       false,
       200,
       [](const auto& r) { EXPECT_EQ(r.body, "part 1\npart 2\npart 3\npart 4\n"); }},
      {"slow answer",
       "GET",
       "ollama/slow?parts=3&delayMs=150",
       {},
       "",
       false,
       200,
       [](const auto& r) { EXPECT_EQ(r.body, "part 1\npart 2\npart 3\n"); }},
      {"gzip answer handed on decoded",
       "GET",
       "ollama/gzip",
       {},
       "",
       false,
       200,
       [](const auto& r) {
         // 200 lines of 21 bytes, 4200 in all, arrive as plain text. The encoding header has to go
         // with the encoding, or a client would try to decode the text again.
         EXPECT_EQ(r.body, Repeat("velto gzip test line\n", 200));
         EXPECT_FALSE(r.has_header("Content-Encoding"));
       }},
      {"large answer",
       "GET",
       "ollama/large?n=" + std::to_string(large.size()),
       {},
       "",
       false,
       200,
       [&](const auto& r) {
         // The size is checked first for a readable failure; the contents are compared inside
         // EXPECT_TRUE because EXPECT_EQ would print both 32 MiB strings.
         EXPECT_EQ(r.body.size(), large.size());
         EXPECT_TRUE(r.body == large);
       }},
      {"nothing listens on the port",
       "GET",
       "lmstudio/v1/models",
       {},
       "",
       false,
       502,
       [](const auto& r) { EXPECT_TRUE(r.body.starts_with("local request: ")) << r.body; }},
      {"unknown service",
       "GET",
       "nosuch/",
       {},
       "",
       false,
       502,
       [](const auto& r) { EXPECT_EQ(r.body, "unknown service: nosuch\n"); }},
  };

  httplib::Client gateway("127.0.0.1", relay->port("gateway"));
  gateway.set_read_timeout(60s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/d/" + home->device_id() + "/" + c.path;
    // Starts out as a failure; one of the two branches below must replace it before the ASSERT
    // looks at it.
    httplib::Result result{nullptr, httplib::Error::Unknown};
    if (c.chunked_upload) {
      result = gateway.Post(
          path, c.headers,
          [&](std::size_t offset, httplib::DataSink& sink) {
            // The offset counts the bytes already written. Three bytes at a time give offsets 0,
            // 3, up to 2997, and the call at 3000 ends the body.
            if (offset < 3000) {
              sink.write(c.body.data(), c.body.size());
            } else {
              sink.done();
            }
            return true;
          },
          "text/plain");
    } else {
      httplib::Request request;
      request.method = c.method;
      request.path = path;
      request.headers = c.headers;
      request.body = c.body;
      if (!c.body.empty() && !request.has_header("Content-Type")) {
        request.set_header("Content-Type", "application/octet-stream");
      }
      result = gateway.send(request);
    }
    // ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    // Only the first 300 bytes are shown on failure, since some answers are megabytes long.
    EXPECT_EQ(result->status, c.status) << result->body.substr(0, 300);
    c.check(*result);
  }

  // Response heads as the agent wrote them: the status, and only Content-Type when there is one.
  httplib::Result bare = gateway.Get("/d/" + home->device_id() + "/ollama/no-content-type");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "no content type\n");
  // Collected after the loop, so the heads include the one for the 500 case as well as the one for
  // the request just made. They are compared as raw bytes, which pins the key order and the
  // framing too.
  std::vector<std::string> heads;
  for (const auto& frame : Frames("type=http_request&direction=in"))
    heads.push_back(Unbase64(frame.at("raw")));
  for (const char* head :
       {R"({"statusCode":200})", R"({"statusCode":500,"headers":{"Content-Type":"text/plain"}})"}) {
    EXPECT_NE(std::find(heads.begin(), heads.end(), Framed(head)), heads.end()) << head;
  }
  // The GET to /echo was sent with a query, yet the expected log line shows the URL without it.
  EXPECT_TRUE(agent->WaitForOutput(
      R"([agent] http_request "GET" "http://localhost:11434/echo" (bodyLen=0))", 5s));
}

// The second lambda names each run after its transport, so a failure reads quic or wss instead of
// 0 or 1.
INSTANTIATE_TEST_SUITE_P(Transports, GatewayTest, ::testing::Values("quic", "wss"),
                         [](const auto& info) { return std::string(info.param); });

// Streams no gateway would open, written byte by byte onto a stream to the agent.
TEST_F(AgentTest, AnswersWhateverTheRelayWritesOnAStream) {
  StartRelay(kFakeOllama);
  StartAgent();
  const std::string injected = "@" + relay->address("admin") + "/admin/info";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::function<void(const std::string& data)> check;
    std::string log;  // a line the agent logs
  };
  const auto nothing = [](const std::string& data) { EXPECT_EQ(data, ""); };
  // Expects exactly one framed error record and nothing after it. The text is captured by value
  // because the returned lambda outlives this call.
  const auto error = [](std::string text) {
    return [text](const std::string& data) {
      EXPECT_EQ(data, Framed(base::json::Encode(Value{{"error", text}})));
    };
  };
  // For messages whose tail is left open: only the prefix is fixed, but the record must still be
  // the whole answer.
  const auto error_starting = [](std::string prefix) {
    return [prefix](const std::string& data) {
      const auto [record, rest] = SplitFramed(data);
      EXPECT_TRUE(record.at("error").get<std::string>().starts_with(prefix)) << record.dump();
      EXPECT_EQ(rest, "");
    };
  };
  // Checks the framed response head in full, then passes the unframed rest, the echo's JSON, to
  // the case's own check.
  const auto echo_of = [](std::function<void(const Value&)> check) {
    return [check](const std::string& data) {
      const auto [head, body] = SplitFramed(data);
      EXPECT_EQ(head, Value::parse(
                          R"({"statusCode":200,"headers":{"Content-Type":"application/json"}})"));
      check(Value::parse(body));
    };
  };
  // The length prefix 00 10 00 01 is 1,048,577, one more than 1 MiB; it starts with a NUL, so the
  // string is given its size. With bodyLength 10, the chunks of 3, 6 and 7 bytes yield "hello
  // worl" and 6 bytes stay unread. A bodyLength of -1 means up to the end of the stream. A body
  // that ends early is answered with an error instead of being forwarded.
  const Case cases[] = {
      {"closed before the envelope", {}, nothing, "[agent] inbound read: "},
      {"announced length above 1 MiB",
       {std::string("\x00\x10\x00\x01", 4)},
       nothing,
       "[agent] inbound read: message too large"},
      {"type in capitals",
       {Framed(R"({"payload":{},"type":"HTTP_REQUEST"})")},
       nothing,
       "[agent] unknown inbound type: \"HTTP_REQUEST\""},
      {"http_request without payload",
       {Framed(R"({"type":"http_request"})")},
       error_starting("bad request envelope: "),
       "[agent] http error: bad request envelope: "},
      {"a path that names another host",
       {HttpRequest({{"service", "ollama"}, {"path", injected}})},
       error(fmt::format(R"(build request: path "{}" must begin with "/")", injected)),
       "[agent] http error: build request: "},
      {"unknown service",
       {HttpRequest({{"service", "nosuch"}, {"path", "/"}})},
       error("unknown service: nosuch"),
       ""},
      {"body split across writes, the rest left unread",
       {HttpRequest(
            {{"service", "ollama"}, {"method", "POST"}, {"path", "/echo"}, {"bodyLength", 10}}),
        "hel", "lo wor", "ld!!!!!"},
       echo_of([](const Value& echo) { EXPECT_EQ(echo["body"], "hello worl"); }),
       "[agent] http_request \"POST\" \"http://localhost:11434/echo\" (bodyLen=10)"},
      {"body up to the end of the stream",
       {HttpRequest(
            {{"service", "ollama"}, {"method", "PUT"}, {"path", "/echo"}, {"bodyLength", -1}}),
        "abc", "def"},
       echo_of([](const Value& echo) {
         EXPECT_EQ(echo["body"], "abcdef");
         // No length was announced, yet the service is told 6, so the agent has to know the end of
         // the body before it sends the request's head.
         EXPECT_EQ(echo["contentLength"], 6);
       }),
       ""},
      {"short body: never sent to the service",
       {HttpRequest(
            {{"service", "ollama"}, {"method", "POST"}, {"path", "/echo"}, {"bodyLength", 5}}),
        "abc"},
       error("request body ended after 3 of 5 bytes: EOF"),
       "[agent] http error: request body ended after 3 of 5 bytes"},
      {"an encoding asked for is passed on as sent",
       {HttpRequest(
           {{"service", "ollama"}, {"path", "/gzip"}, {"headers", {{"accept-encoding", "gzip"}}}})},
       [](const std::string& data) {
         const auto [head, body] = SplitFramed(data);
         EXPECT_EQ(head["statusCode"], 200);
         // 1f 8b are the two bytes every gzip stream begins with: the body is still compressed
         // because the caller asked for that encoding itself.
         EXPECT_TRUE(body.starts_with("\x1f\x8b")) << "not gzip";
       },
       ""},
  };
  // All cases run against one agent, so each also shows that the stream before it did not bring
  // the agent down.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [data, eof] = Raw(c.chunks);
    EXPECT_TRUE(eof);
    c.check(data);
    if (!c.log.empty()) {
      EXPECT_TRUE(agent->WaitForOutput(c.log, 5s));
    }
  }
}

// The agent follows a local service's redirects within that service only; one that leaves it is
// the answer, as it came.
TEST_F(AgentTest, HandsBackRedirectsThatLeaveTheService) {
  StartRelay({"-fake", "ollama=11434,plain=0"});
  StartAgent();
  const int plain = relay->port("fake.plain");
  struct Case {
    const char* name;
    std::string to;
    int status;
  };
  // Both the host and the port must match for a redirect to be followed. Names under .invalid
  // never resolve, so an attempt to follow that one could not end in the 302 expected here.
  const Case cases[] = {
      {"another port", fmt::format("http://127.0.0.1:{}/echo", plain), 302},
      {"another port of the same host", fmt::format("http://localhost:{}/echo", plain), 302},
      {"another host", "http://example.invalid/echo", 302},
      {"the same service by its full address", "http://localhost:11434/echo", 200},
  };
  httplib::Client gateway("127.0.0.1", relay->port("gateway"));
  gateway.set_read_timeout(30s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = gateway.Get("/d/" + home->device_id() + "/ollama/redirect?to=" + c.to);
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    // The echo answer names the service that gave it, so this text would appear if the agent had
    // gone to the second server.
    EXPECT_EQ(result->body.find(R"("service": "plain")"), std::string::npos)
        << "followed to the other port";
    if (c.status == 200) {
      EXPECT_EQ(Echo(result->body)["service"], "ollama");
    }
  }
}

TEST_F(AgentTest, JoinsAnSshRequestToTheSshServer) {
  StartRelay();
  Enroll();
  // Optional so that the server can be stopped halfway through while the agent keeps running.
  std::optional<test_support::Sshd> sshd(std::in_place);
  const std::string address = fmt::format("127.0.0.1:{}", sshd->port());
  StartAgent({{"VELTO_SSH_ADDR", address}});
  const std::string request = Framed(R"({"payload":{},"type":"ssh_request"})");

  // Our identification line, then a packet the server refuses: it answers with its own line and
  // its key exchange offer, then ends the connection.
  const std::string bad_packet = std::string(4, '\xff') + std::string(12, '\0');
  // The four 0xff bytes stand where SSH puts the packet length and read as 4,294,967,295, far more
  // than a server accepts.
  const auto [data, eof] = Raw({request, "SSH-2.0-velto_e2e\r\n", bad_packet}, false);
  EXPECT_TRUE(eof);
  ASSERT_TRUE(data.starts_with("SSH-2.0-OpenSSH")) << data.substr(0, 80);
  const std::size_t line_end = data.find("\r\n") + 2;
  ASSERT_GT(data.size(), line_end + 5);
  // An SSH packet starts with 4 bytes of length and 1 byte of padding length, so its message
  // number is at offset 5; 0x14 is 20, the number of SSH_MSG_KEXINIT.
  EXPECT_EQ(data[line_end + 5], '\x14')
      << "no key exchange offer (SSH_MSG_KEXINIT) after the server's line";
  EXPECT_TRUE(agent->WaitForOutput("[agent] ssh session started", 5s));
  EXPECT_TRUE(agent->WaitForOutput("[agent] ssh session ended", 5s));

  // The agent still has the address, but nothing listens there any more. Unlike a failed
  // http_request, the stream then ends without an error record, and the reason is only in the log.
  sshd.reset();
  const auto [refused, ended] = Raw({request});
  EXPECT_TRUE(ended);
  EXPECT_EQ(refused, "");
  EXPECT_TRUE(agent->WaitForOutput("[agent] ssh dial " + address + ": ", 10s));
}

TEST_F(AgentTest, AnswersBatchCommands) {
  StartRelay({"-fake", "ollama=0"});
  const int ollama = relay->port("fake.ollama");
  StartAgent({{"VELTO_SERVICES", fmt::format("ollama:{}", ollama)}});
  struct Case {
    const char* name;
    Value request;  // operation and timeoutS, or payload as it is
    std::string answer;
  };
  // The answers are compared as bytes, so the order of the keys counts. Operation names are
  // case-sensitive, and an unknown one is repeated in the answer as it was sent.
  const Case cases[] = {
      {"health check",
       {{"operation", "heartbeat-check"}, {"timeoutS", 5}},
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})"},
      {"service scan",
       {{"operation", "service-scan"}},
       fmt::format(
           R"({{"operation":"service-scan","status":"success","message":"scan complete","data":[{{"name":"ollama","port":{}}}]}})",
           ollama)},
      {"unknown operation",
       {{"operation", "Heartbeat-Check"}},
       R"({"operation":"Heartbeat-Check","status":"error","message":"unknown operation: Heartbeat-Check"})"},
      {"payload that is no object",
       {{"payload", "just text"}},
       R"({"operation":"","status":"error","message":"invalid payload"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the device ID is added to each request here.
    Value request = c.request;
    request["deviceId"] = home->device_id();
    const Value answer = relay->Post("/admin/batch", request);
    // This is the relay's own error field. It stays empty even when the agent's answer has the
    // status error, since that answer did arrive.
    EXPECT_EQ(answer.at("error"), "");
    EXPECT_EQ(Unbase64(answer.at("raw")), Framed(c.answer));
  }
  EXPECT_TRUE(agent->WaitForOutput("[batch] heartbeat-check: success", 5s));
  // An unknown operation is logged in quotes, a known one, as in the line above, without.
  EXPECT_TRUE(agent->WaitForOutput(R"([batch] "Heartbeat-Check": error)", 5s));
}

}  // namespace
}  // namespace velto::e2e
