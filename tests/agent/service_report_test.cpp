/*
 * Plays both ends of the service report over loopback TCP: reportServices runs on an agent thread
 * with a TcpDeviceConn, while the test thread acts as the relay through RelaySide. VELTO_SERVICES
 * decides which local services the scan can find, and HttpService instances answer its probes. An
 * exchange runs in a fixed order: the relay reads the report, then answers, ends the stream or
 * sees the connection closed, and the agent thread is joined before the log is compared. What the
 * scan found is also checked in the process-wide status, which earlier tests may have filled.
 */
#include "agent/service_report.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "relay/frame.h"
#include "status/status.h"
#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tcp_pair.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;
using test_support::HttpService;
using test_support::LogCapture;
using test_support::OnlyTheseServices;
using test_support::ScopedEnv;
using test_support::UnusedPort;
using Lines = std::vector<std::string>;

// A stream of TcpDeviceConn: the connection can abandon it while its owner still holds it.
class ConnStream : public base::Stream {
 public:
  explicit ConnStream(std::shared_ptr<platform::TcpStream> tcp) : tcp_(std::move(tcp)) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override { return tcp_->Read(buffer); }
  base::Status Write(std::string_view data) override { return tcp_->Write(data); }
  base::Status Close() override { return tcp_->Close(); }
  void Abort() override { tcp_->Abort(); }

 private:
  // The connection keeps only a weak reference, so the TCP stream lives exactly as long as its
  // owner holds this object, apart from the moment in which Close aborts it.
  std::shared_ptr<platform::TcpStream> tcp_;
};

// A relay connection whose streams are TCP connections to the relay's listener: each opened
// stream is one connection, and closing the connection abandons every stream still in use.
class TcpDeviceConn : public transport::DeviceConn {
 public:
  explicit TcpDeviceConn(std::string relay_address) : relay_address_(std::move(relay_address)) {}

  // The relay opens no streams in these tests, so this blocks until Close fires done_ and then
  // reports the end of the connection.
  base::Result<std::unique_ptr<base::Stream>> AcceptStream() override {
    done_.Wait();
    return base::Fail("connection closed", base::ErrorKind::Closed);
  }

  base::Result<std::unique_ptr<base::Stream>> OpenStreamSync(
      std::chrono::milliseconds timeout) override {
    // Held across the dial as well, so Close cannot slip in between the check of done_ and the
    // entry in streams_. A stream is either listed in time to be aborted or refused.
    std::lock_guard lock(mutex_);
    // Recorded before anything can fail, so refused and failed attempts count too.
    open_timeouts_.push_back(timeout);
    if (done_.Fired()) return base::Fail("connection closed", base::ErrorKind::Closed);
    auto tcp = platform::DialTcp(relay_address_, timeout);
    if (!tcp) return std::unexpected(tcp.error());
    std::shared_ptr<platform::TcpStream> shared = std::move(*tcp);
    streams_.push_back(shared);
    return std::make_unique<ConnStream>(shared);
  }

  base::Status Close() override {
    std::lock_guard lock(mutex_);
    // Streams their owners have already dropped no longer lock and are skipped. The others are
    // aborted, which wakes a reader blocked in one of them.
    for (const auto& weak : streams_) {
      if (auto stream = weak.lock()) stream->Abort();
    }
    done_.Fire();
    return base::Ok();
  }

  const base::Signal& Done() const override { return done_; }

  std::vector<std::chrono::milliseconds> OpenTimeouts() {
    std::lock_guard lock(mutex_);
    return open_timeouts_;
  }

 private:
  std::string relay_address_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<platform::TcpStream>> streams_;
  std::vector<std::chrono::milliseconds> open_timeouts_;
  base::Signal done_;
};

// The relay's end: one accepted stream, read frame by frame as exact bytes.
class RelaySide {
 public:
  // Port 0 lets the system pick a free port, which address() then passes on to the connection.
  RelaySide() : listener_(std::move(*platform::TcpListener::Listen("127.0.0.1", 0))) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

  // Accepts the report's stream and returns the body of its one message.
  std::string ReadReport() {
    // Blocks until the agent has opened its stream, so the agent thread must be running before
    // this is called.
    stream_ = std::move(*listener_->Accept());
    return test_support::ReadFrameBody(*stream_);
  }
  void Answer(std::string_view json) {
    // A failed assertion leaves only this function, and the calling test goes on.
    ASSERT_TRUE(relay::WriteMsg(*stream_, *base::json::Parse(json)));
  }
  void EndStream() { ASSERT_TRUE(stream_->Close()); }
  // True when the agent closed its side after the exchange.
  bool AgentClosed() { return test_support::AtEnd(*stream_); }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  std::unique_ptr<platform::TcpStream> stream_;
};

void ServeProbe(HttpService& service, const std::string& path, const std::string& body) {
  test_support::ServeJson(service, path, 200, body);
  service.Start();
}

TEST(ServiceReport, NothingRunningIsReportedAsNull) {
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(""));
  // A leftover name shows that an empty scan replaces the published list instead of leaving it as
  // it was.
  status::SetServices({"stale"});
  RelaySide relay;
  TcpDeviceConn conn(relay.address());
  LogCapture log;
  std::thread agent([&] { reportServices(conn); });
  EXPECT_EQ(relay.ReadReport(), R"({"payload":{"services":null},"type":"service_report"})");
  EXPECT_TRUE(status::Get().Services.empty());  // published before the relay has answered
  relay.Answer(R"({"ok":true})");
  agent.join();
  EXPECT_TRUE(relay.AgentClosed());
  EXPECT_EQ(log.Lines(), (Lines{"[scanner] detected: []",
                                "[scanner] reported 0 service(s) via relay (ok=true)"}));
  // A single entry means that the stream was opened once, with a limit of ten seconds.
  EXPECT_EQ(conn.OpenTimeouts(), std::vector<std::chrono::milliseconds>{10s});
}

TEST(ServiceReport, FoundServicesAreReportedInScanOrder) {
  HttpService ollama, jupyter;
  ServeProbe(ollama, "/api/version", R"({"version":"0.5.1"})");
  ServeProbe(jupyter, "/api/status", R"({"started":"2024-01-01T00:00:00Z"})");
  // Ollama is named first here but jupyter is expected first in the report, the status and the
  // log, so the order does not follow the variable.
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(fmt::format("ollama:{},jupyter:{}",
                                                                ollama.port(), jupyter.port())));
  // "ok" false, or absent, is only logged.
  for (const char* answer : {R"({"ok":false,"note":"x"})", "{}"}) {
    RelaySide relay;
    TcpDeviceConn conn(relay.address());
    LogCapture log;
    std::thread agent([&] { reportServices(conn); });
    // Doubled braces are fmt's escape for single ones, so each service comes out as
    // {"name":"jupyter","port":N}.
    EXPECT_EQ(relay.ReadReport(),
              fmt::format(R"({{"payload":{{"services":[{{"name":"jupyter","port":{}}},)"
                          R"({{"name":"ollama","port":{}}}]}},"type":"service_report"}})",
                          jupyter.port(), ollama.port()));
    relay.Answer(answer);
    agent.join();
    EXPECT_TRUE(relay.AgentClosed());
    EXPECT_EQ(status::Get().Services, (Lines{"jupyter", "ollama"}));
    EXPECT_EQ(log.Lines(), (Lines{"[scanner] detected: [jupyter ollama]",
                                  "[scanner] reported 2 service(s) via relay (ok=false)"}))
        << answer;
  }
}

TEST(ServiceReport, ARelayWithoutAnAnswerIsLogged) {
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(""));
  // Both an ended stream and an "ok" of the wrong type count as no ack, and only the reason in the
  // log line differs.
  const struct {
    const char* answer;  // nullptr: the relay ends the stream without answering
    const char* line;
  } cases[] = {
      {nullptr, "[scanner] report: no ack: EOF"},
      {R"({"ok":"yes"})",
       R"([scanner] report: no ack: json: cannot unmarshal string into field "ok" of type bool)"},
  };
  for (const auto& c : cases) {
    RelaySide relay;
    TcpDeviceConn conn(relay.address());
    LogCapture log;
    std::thread agent([&] { reportServices(conn); });
    relay.ReadReport();
    if (c.answer != nullptr)
      relay.Answer(c.answer);
    else
      relay.EndStream();
    agent.join();
    EXPECT_TRUE(relay.AgentClosed());
    EXPECT_EQ(log.Lines(), (Lines{"[scanner] detected: []", c.line}));
  }
}

TEST(ServiceReport, TheAckIsAwaitedUntilTheConnectionEnds) {
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(""));
  RelaySide relay;
  TcpDeviceConn conn(relay.address());
  LogCapture log;
  std::thread agent([&] { reportServices(conn); });
  relay.ReadReport();
  // ReadReport has returned, so the stream is open and listed in conn. The relay neither answers
  // nor ends it, which leaves this Close as the only thing that can end the agent's wait; without
  // it the join below would hang.
  ASSERT_TRUE(conn.Close());
  agent.join();
  EXPECT_EQ(log.Lines(), (Lines{"[scanner] detected: []",
                                "[scanner] report: no ack: use of closed network connection"}));
}

TEST(ServiceReport, AStreamThatCannotBeOpenedEndsTheReport) {
  HttpService ollama;
  ServeProbe(ollama, "/api/version", R"({"version":"0.5.1"})");
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(fmt::format("ollama:{}", ollama.port())));
  // Nothing listens on this port, so the dial is refused at once. With no relay to play, the
  // report can run on the test's own thread.
  const std::string nowhere = fmt::format("127.0.0.1:{}", UnusedPort());
  TcpDeviceConn conn(nowhere);
  // Cleared so that the name found afterwards can only come from this report.
  status::SetServices({});
  LogCapture log;
  reportServices(conn);
  EXPECT_EQ(status::Get().Services, Lines{"ollama"});  // published whatever becomes of the report
  EXPECT_EQ(log.Lines(),
            (Lines{"[scanner] detected: [ollama]", "[scanner] report: open stream: dial tcp " +
                                                       nowhere + ": connect: connection refused"}));
}

}  // namespace
}  // namespace velto::agent
