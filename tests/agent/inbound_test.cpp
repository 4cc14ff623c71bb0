// The agent's inbound side against a relay that misbehaves: acceptInbound on the client end of a
// real yamux session over loopback TCP, the test playing the relay on the server end.
#include "agent/inbound.h"

#include <pthread.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sync.h"
#include "base/text.h"
#include "platform/net.h"
#include "relay/frame.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "yamux_pair.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

constexpr auto kOpenLimit = 10s;
constexpr std::string_view kResetByAgent = "stream reset by peer";

// Threads of this process now.
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string LengthPrefix(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string Envelope(std::string_view type,
                     const base::json::Value& payload = base::json::Value::object()) {
  const std::string body =
      base::json::Encode(base::json::Value::object({{"type", type}, {"payload", payload}}));
  return LengthPrefix(static_cast<std::uint32_t>(body.size())) + body;
}

// What the relay sees next on a stream: "EOF" when the agent closed it, else the read's error;
// data is returned as it came.
std::string NextRead(base::Stream& stream) {
  char buffer[256];
  auto n = stream.Read(buffer);
  return n ? std::string(buffer, *n) : n.error().text();
}

// Lines of the log that contain text.
std::vector<std::string> LinesWith(const LogCapture& log, std::string_view text) {
  std::vector<std::string> found;
  for (auto& line : log.Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

// The log's lines once there are at least n, or after 10 s.
std::vector<std::string> WaitForLines(const LogCapture& log, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  auto lines = log.Lines();
  while (lines.size() < n && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
    lines = log.Lines();
  }
  return lines;
}

// Makes every thread started meanwhile ask for a stack larger than the address space, so that
// starting one fails as it does when the system has no thread left to give.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 47);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

// Stands in for the local sshd: greets every connection with its version line, as sshd does, and
// keeps it open until destroyed.
class GreetingServer {
 public:
  static constexpr std::string_view kGreeting = "SSH-2.0-test\r\n";

  GreetingServer() : listener_(Listen()), thread_([this] { Serve(); }) {}
  ~GreetingServer() {
    listener_->Close();
    thread_.join();
  }
  GreetingServer(const GreetingServer&) = delete;
  GreetingServer& operator=(const GreetingServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }

 private:
  static std::unique_ptr<platform::TcpListener> Listen() {
    auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error("listen: " + listener.error().text());
    return std::move(*listener);
  }

  void Serve() {
    while (auto conn = listener_->Accept()) {
      (void)(*conn)->Write(kGreeting);
      connections_.push_back(std::move(*conn));
    }
  }

  std::unique_ptr<platform::TcpListener> listener_;
  std::vector<std::unique_ptr<platform::TcpStream>> connections_;
  std::thread thread_;
};

class Inbound : public ::testing::Test {
 protected:
  ~Inbound() override { Stop(); }

  // acceptInbound runs once go has fired, when given.
  void Start(const InboundLimits& limits, const base::Signal* go = nullptr) {
    auto pair = ConnectYamux();
    relay_ = std::move(pair.relay);
    conn_ = std::move(pair.agent);
    accepting_ = std::thread([this, limits, go] {
      if (go != nullptr) go->Wait();
      ended_ = acceptInbound(conn_, limits);
    });
  }

  // Drops the connection and waits until acceptInbound has returned.
  void Stop() {
    if (!conn_) return;
    (void)conn_->Close();
    if (accepting_.joinable()) accepting_.join();
    relay_->Close();
    conn_.reset();
  }

  // A stream from the relay with bytes written on it, unless the agent refused it first; a read
  // tells which.
  std::unique_ptr<base::Stream> Open(std::string_view bytes) {
    auto stream = relay_->OpenStream(kOpenLimit);
    if (!stream) throw std::runtime_error("open: " + stream.error().text());
    if (!bytes.empty()) (void)(*stream)->Write(bytes);
    return std::move(*stream);
  }

  // An SSH session through the agent, held open; null when the agent refused it.
  std::unique_ptr<base::Stream> OpenSession() {
    auto session = Open(Envelope("ssh_request"));
    const std::string first = NextRead(*session);
    if (first == kResetByAgent) return nullptr;
    EXPECT_EQ(first, GreetingServer::kGreeting);
    return session;
  }

  // Opens streams of an unknown type until one is served, which the agent shows by closing it;
  // false when none is within 10 s.
  bool ServedAgain() {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (NextRead(*Open(Envelope("probe"))) == "EOF") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  GreetingServer sshd_;
  test_support::ScopedEnv ssh_address_{"VELTO_SSH_ADDR", sshd_.address()};
  std::unique_ptr<transport::yamux::Session> relay_;
  std::shared_ptr<transport::DeviceConn> conn_;
  std::thread accepting_;
  base::Error ended_;
};

TEST_F(Inbound, StreamsBeyondTheLimitWaitForATaskWithoutAThreadEach) {
  constexpr std::size_t kLimit = 8;
  constexpr std::size_t kWaiting = 32;
  Start({.max_streams = kLimit, .envelope_read = 60s});
  // From here on the agent's own threads for the connection exist; a thread waits for work.
  ASSERT_EQ(NextRead(*Open(Envelope("probe"))), "EOF");
  const int before = Threads();

  LogCapture log;
  // Each announces an envelope and never sends it: a task taken by one stays busy.
  std::vector<std::unique_ptr<base::Stream>> held;
  for (std::size_t i = 0; i < kLimit; ++i) held.push_back(Open(LengthPrefix(100)));
  // These come whole, but find every task busy.
  std::vector<std::unique_ptr<base::Stream>> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) waiting.push_back(Open(Envelope("probe")));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(Threads() - before, static_cast<int>(kLimit - 1));

  // Once the streams held end, the waiting ones are served, late but every one of them.
  for (auto& stream : held) stream->Abort();
  for (std::size_t i = 0; i < kWaiting; ++i)
    EXPECT_EQ(NextRead(*waiting[i]), "EOF") << "stream " << i;
  EXPECT_TRUE(LinesWith(log, "refused").empty());
}

TEST_F(Inbound, AStreamNoThreadCanStartForIsRefusedAndTheAgentGoesOn) {
  Start({});
  // The session keeps the only task thread busy.
  const auto session = OpenSession();
  ASSERT_TRUE(session);

  LogCapture log;
  {
    NoNewThreads none;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NextRead(*Open(Envelope("probe"))), kResetByAgent);
  }
  ASSERT_TRUE(ServedAgain());
  const auto refusals = LinesWith(log, "refused");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_TRUE(refusals[0].starts_with("[agent] inbound stream refused: cannot start a thread: "))
      << refusals[0];

  // A session that gets a task thread but not the second thread it needs ends without a byte.
  {
    NoNewThreads none;
    std::string first = kResetByAgent.data();
    // Until the thread that served the last stream waits for the next.
    while (first == kResetByAgent) first = NextRead(*Open(Envelope("ssh_request")));
    EXPECT_EQ(first, "EOF");
  }
  const auto failures = LinesWith(log, "ssh session failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("[agent] ssh session failed: cannot start a thread: "))
      << failures[0];
}

TEST_F(Inbound, WithoutItsTimerThreadTheInboundSideEndsAndNotTheProcess) {
  base::Signal go;
  Start({}, &go);
  {
    NoNewThreads none;
    go.Fire();
    accepting_.join();
  }
  EXPECT_TRUE(ended_.text().starts_with("accept inbound: cannot start a thread: "))
      << ended_.text();
}

TEST_F(Inbound, AStreamWithoutItsEnvelopeInTimeIsAborted) {
  constexpr auto kLimit = 300ms;
  Start({.max_streams = 8, .envelope_read = kLimit});
  const std::pair<const char*, std::string> cases[] = {
      {"nothing sent", ""},
      {"half the length", LengthPrefix(40).substr(0, 2)},
      {"the length alone", LengthPrefix(40)},
      {"part of the envelope", LengthPrefix(40) + R"({"type":"ht)"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    const auto stream = Open(bytes);
    EXPECT_EQ(NextRead(*stream), kResetByAgent);
    // The stream is aborted first, then the task logs why.
    EXPECT_EQ(WaitForLines(log, 1),
              std::vector<std::string>{"[agent] inbound read: no envelope within 300ms"});
  }
}

TEST_F(Inbound, TheEnvelopeLimitEndsWithTheEnvelope) {
  constexpr auto kLimit = 300ms;
  Start({.max_streams = 8, .envelope_read = kLimit});
  auto session = Open(Envelope("ssh_request"));
  std::this_thread::sleep_for(3 * kLimit);  // a quiet session, well past the envelope's limit
  // An aborted stream would report its reset before any data left unread.
  EXPECT_EQ(NextRead(*session), GreetingServer::kGreeting);
}

TEST_F(Inbound, ARestartDropsTheConnectionOnceTheRelayHasTheAnswerOrAfterTwoSeconds) {
  for (const bool relay_ends_its_side : {true, false}) {
    SCOPED_TRACE(relay_ends_its_side ? "the relay ends its side" : "the relay keeps its side open");
    Start({});
    auto stream = Open(
        Envelope("batch_command", base::json::Value::object({{"operation", "agent-restart"}})));
    auto answer = relay::ReadMsg(*stream);
    ASSERT_TRUE(answer) << answer.error().text();
    if (relay_ends_its_side) {
      ASSERT_TRUE(stream->Close());
    }
    EXPECT_TRUE(conn_->Done().WaitFor(10s));
    Stop();
    EXPECT_TRUE(ended_.text().starts_with("accept inbound: ")) << ended_.text();
  }
}

TEST_F(Inbound, ValuesFromTheRelayAreQuotedInTheLog) {
  Start({});
  const std::pair<std::string, std::string> cases[] = {
      {"x\n2026/01/01 00:00:00 heartbeat ok", R"("x\n2026/01/01 00:00:00 heartbeat ok")"},
      {"HTTP_REQUEST", R"("HTTP_REQUEST")"},
      {"\x1b[2J", R"("\x1b[2J")"},
  };
  for (const auto& [type, quoted] : cases) {
    SCOPED_TRACE(base::Quote(type));
    LogCapture log;
    EXPECT_EQ(NextRead(*Open(Envelope(type))), "EOF");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[agent] unknown inbound type: " + quoted});
  }
}

}  // namespace
}  // namespace velto::agent
