/*
 * Runs the scanner against real loopback sockets. HttpService plays proper web servers, RawServer
 * plays peers that break the protocol or just accept, and ListenV6 holds ports that connect but
 * never answer. The early tests call listening and answersAs on single ports; the later ones pass
 * ports to Scan through VELTO_SERVICES and check both the services returned and the lines logged.
 */
#include "scanner/scanner.h"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace velto::scanner {
namespace {

using test_support::HttpService;
using test_support::LogCapture;
using test_support::OnlyTheseServices;
using test_support::ScopedEnv;
using test_support::ServeJson;
using test_support::UnusedPort;

// A loopback TCP listener that treats every accepted connection with one behaviour, in its own
// thread. Connections are queued by the system even when the behaviour is slow.
class RawServer {
 public:
  using Behaviour = std::function<void(platform::TcpStream&)>;
  // Port 0 lets the system choose a free port, which port() then reports. The listener must be
  // stored before the thread starts, since the thread uses it at once.
  RawServer(std::string_view host, Behaviour behaviour) {
    auto listener = platform::TcpListener::Listen(host, 0);
    if (!listener) throw std::runtime_error(listener.error().text());
    listener_ = std::move(*listener);
    // The behaviour is copied into the thread because the parameter is gone once the constructor
    // returns. Connections are handled one after another, and the loop ends when Accept fails.
    thread_ = std::thread([this, behaviour] {
      while (auto conn = listener_->Accept()) behaviour(**conn);
    });
  }
  ~RawServer() {
    // Closing comes first because it makes the waiting Accept fail; joining before that would wait
    // forever. The join cannot be left out either, as destroying a running std::thread ends the
    // program.
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->port(); }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  std::thread thread_;
};

// Reads the request head, so the peer's answer goes after the request as it would in HTTP.
void ReadRequestHead(platform::TcpStream& conn) {
  // Reads one byte at a time so that nothing after the blank line is taken. A failed read also
  // ends the loop, so a peer that hangs up early does not block the thread.
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && conn.Read(std::span(&c, 1))) head += c;
}

void Answer(platform::TcpStream& conn, std::string_view response) {
  ReadRequestHead(conn);
  (void)conn.Write(response);
}

// Holds a ::1 port open without ever accepting: the system completes the handshake anyway.
std::unique_ptr<platform::TcpListener> ListenV6() {
  // The caller must keep the returned listener for as long as the port has to stay open.
  auto listener = platform::TcpListener::Listen("::1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  return std::move(*listener);
}

TEST(Scanner, ListeningTriesIPv4ThenIPv6) {
  HttpService v4;
  v4.Start();
  // This port is open on ::1 only, so it is found only if the IPv6 attempt follows the failed IPv4
  // one.
  auto v6 = ListenV6();
  EXPECT_TRUE(listening(v4.port()));
  EXPECT_TRUE(listening(v6->port()));
  EXPECT_FALSE(listening(UnusedPort()));
}

TEST(Scanner, AnswersAsNeedsSuccessAndTheMarkerInTheFirst8192Bytes) {
  HttpService service;
  // The marker with its quotes is 9 bytes long, so after 8183 filler bytes it fills bytes 8184 to
  // 8192. The extra x in /late moves its closing quote to byte 8193.
  const std::string filler(8192 - 9, 'x');
  ServeJson(service, "/ok", 200, R"({"version":"0.5.1"})");
  ServeJson(service, "/plain", 200, R"(not json but "version" is here)");
  ServeJson(service, "/other", 200, R"({"name":"something else"})");
  // The marker is present in this answer and the next two, so only the status can reject them.
  ServeJson(service, "/token", 401, R"({"version":"hidden"})");
  ServeJson(service, "/forbidden", 403, R"({"version":"hidden"})");
  ServeJson(service, "/broken", 500, R"({"version":"1"})");
  ServeJson(service, "/edge", 200, filler + R"("version")");   // ends exactly at byte 8192
  ServeJson(service, "/late", 200, filler + R"(x"version")");  // ends one byte later
  service.server().Get(
      "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
  // The marker is split between the chunks, so it is found only if they are joined before the
  // search.
  service.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      sink.write(R"({"ver)", 5);
      sink.write(R"(sion":1})", 8);
      sink.done();
      return true;
    });
  });
  // Compressed only when the probe offers gzip; the marker must be found in the decoded body.
  service.server().Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
    // A probe that does not offer gzip gets 406 and fails this case.
    res.status =
        req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos ? 200 : 406;
    res.set_content(R"({"version":"gz"})", "application/json");
  });
  service.Start();

  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/ok", true},         {"/plain", true},   {"/other", false}, {"/token", false},
      {"/forbidden", false}, {"/broken", false}, {"/edge", true},   {"/late", false},
      {"/moved", true},      {"/chunked", true}, {"/gzip", true},   {"/missing", false},
  };
  // The marker is searched as plain text, quotes included, which is why /plain counts although it
  // is not JSON.
  for (const auto& c : cases)
    EXPECT_EQ(answersAs(service.port(), c.path, "\"version\""), c.want) << c.path;
}

TEST(Scanner, AnswersAsFailsOnBrokenOrMissingAnswers) {
  // Keeps the connection open without replying until the client hangs up, so answersAs has to give
  // up by itself or this test would not finish.
  RawServer silent("127.0.0.1", [](platform::TcpStream& conn) {
    ReadRequestHead(conn);
    (void)base::ReadAll(conn, 1 << 16);
  });
  RawServer closes("127.0.0.1", [](platform::TcpStream& conn) { conn.Abort(); });
  // Announces 100 bytes but sends 15. The marker is among them, yet a body that breaks off must
  // not count.
  RawServer short_body("127.0.0.1", [](platform::TcpStream& conn) {
    Answer(conn, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":\"cut");
  });
  // Sends the marker without a status line, so finding the text is not enough.
  RawServer not_http("127.0.0.1",
                     [](platform::TcpStream& conn) { Answer(conn, "\"version\"\r\n"); });
  for (const int port :
       {silent.port(), closes.port(), short_body.port(), not_http.port(), UnusedPort()}) {
    EXPECT_FALSE(answersAs(port, "/api/version", "\"version\"")) << port;
  }
}

TEST(Scanner, NothingListeningFindsNothingAndLogsNothing) {
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(""));
  LogCapture log;
  // A port with no listener is the normal case: it gives neither a result nor a log line, unlike a
  // port held by something else.
  EXPECT_TRUE(Scan().empty());
  EXPECT_TRUE(log.Lines().empty());
}

// Covers each way a target can end. Ollama passes its probe; jupyter has its marker but status
// 403; open-webui succeeds without its marker; lmstudio connects but never answers. Workspace and
// myapp have no probe, so an open port is enough, even on IPv6 only. The malformed pieces a:b:80
// and x:65536 are dropped.
TEST(Scanner, ScanConfirmsServicesAndSkipsImpostorsInTargetOrder) {
  HttpService ollama, jupyter, open_webui;
  ServeJson(ollama, "/api/version", 200, R"({"version":"0.5.1"})");
  ServeJson(jupyter, "/api/status", 403, R"({"started":"wants a token"})");
  ServeJson(open_webui, "/health", 200, R"({"healthy":true})");
  for (HttpService* s : {&ollama, &jupyter, &open_webui}) s->Start();
  auto lmstudio_v6_only = ListenV6();
  auto workspace_v6_only = ListenV6();
  RawServer myapp("127.0.0.1", [](platform::TcpStream&) {});
  // Nothing listens here, so comfyui is neither returned nor logged. All six known names get a
  // port in the variable, which keeps programs on their usual ports out of the result.
  const int comfyui_unused = UnusedPort();

  // Started out of name order on purpose; myapp only exists through the variable.
  ScopedEnv env("VELTO_SERVICES",
                fmt::format("myapp:{},workspace:{},ollama:{},jupyter:{},lmstudio:{},"
                            "open-webui:{},comfyui:{},a:b:80,x:65536",
                            myapp.port(), workspace_v6_only->port(), ollama.port(), jupyter.port(),
                            lmstudio_v6_only->port(), open_webui.port(), comfyui_unused));
  LogCapture log;
  // The order is that of the targets, not of the variable: known names sorted, then myapp,
  // although it was given first.
  EXPECT_EQ(Scan(), (std::vector<Service>{{"ollama", ollama.port()},
                                          {"workspace", workspace_v6_only->port()},
                                          {"myapp", myapp.port()}}));
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{
          fmt::format("[scanner] port {} is in use but does not answer as jupyter — skipping",
                      jupyter.port()),
          fmt::format("[scanner] port {} is in use but does not answer as lmstudio — skipping",
                      lmstudio_v6_only->port()),
          fmt::format("[scanner] port {} is in use but does not answer as open-webui — skipping",
                      open_webui.port()),
      }));
}

}  // namespace
}  // namespace velto::scanner
