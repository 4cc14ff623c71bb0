#include "agent/ssh_forward.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/sshd.h"
#include "support/tcp_pair.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::ScopedEnv;

constexpr std::size_t kNoLimit = std::size_t{1} << 30;

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Standard output of a shell command.
std::string Capture(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// The ssh client command that logs in to sshd through a relay end listening on relay_port.
std::string SshClient(const test_support::Sshd& sshd, int relay_port,
                      const std::string& remote_command) {
  return "ssh -F /dev/null -i " + sshd.client_key().string() +
         " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
         " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p " +
         std::to_string(relay_port) + " 127.0.0.1 '" + remote_command + "' 2>&1";
}

// Runs the handler on the agent's end of a real stream in a task of its own and, like the
// dispatcher, closes the stream after it returns.
class SshStream {
 public:
  explicit SshStream(std::unique_ptr<platform::TcpStream> agent_end,
                     std::unique_ptr<platform::TcpStream> relay_end)
      : agent_(std::move(agent_end)), relay_(std::move(relay_end)) {
    task_ = std::jthread([this] {
      handleSSHRequest(*agent_);
      (void)agent_->Close();
    });
  }
  SshStream() : SshStream(test_support::ConnectedPair()) {}
  ~SshStream() {
    if (relay_) relay_->Abort();  // a failed test must not leave the handler waiting
  }

  base::Stream& relay() { return *relay_; }
  void Join() { task_.join(); }

 private:
  explicit SshStream(test_support::TcpPair pair)
      : SshStream(std::move(pair.near), std::move(pair.far)) {}
  std::unique_ptr<platform::TcpStream> agent_;
  std::unique_ptr<platform::TcpStream> relay_;
  std::jthread task_;
};

const std::vector<std::string> kSessionLines = {"[agent] ssh session started",
                                                "[agent] ssh session ended"};

TEST(SshForward, ALoginReachesTheRealSshServerThroughTheStream) {
  test_support::Sshd sshd;
  ScopedEnv address("VELTO_SSH_ADDR", Loopback(sshd.port()));
  LogCapture log;
  // The ssh client itself is the relay end of the stream.
  auto relay_listener = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(relay_listener);
  std::jthread agent([&] {
    auto accepted = (*relay_listener)->Accept();
    ASSERT_TRUE(accepted);
    handleSSHRequest(**accepted);
  });
  const std::string output =
      Capture(SshClient(sshd, (*relay_listener)->port(), "echo logged in as $(id -un)"));
  agent.join();
  EXPECT_EQ(output, "logged in as " + Capture("id -un"));
  EXPECT_EQ(log.Lines(), kSessionLines);
}

// A server that echoes what it reads until the peer ends, and reports when it saw that end.
class EchoServer {
 public:
  EchoServer() : listener_(std::move(*platform::TcpListener::Listen("127.0.0.1", 0))) {
    task_ = std::jthread([this] {
      auto conn = listener_->Accept();
      if (!conn) return;
      char buffer[1024];
      (void)base::Copy(**conn, **conn, buffer);
      saw_end_.Fire();
    });
  }
  ~EchoServer() { listener_->Close(); }
  int port() const { return listener_->port(); }
  bool SawEnd() const { return saw_end_.WaitFor(60s); }

 private:
  std::unique_ptr<platform::TcpListener> listener_;
  base::Signal saw_end_;
  std::jthread task_;
};

TEST(SshForward, BytesFlowBothWaysUntilTheRelayEndsTheSession) {
  EchoServer server;
  ScopedEnv address("VELTO_SSH_ADDR", Loopback(server.port()));
  LogCapture log;
  SshStream stream;
  ASSERT_TRUE(stream.relay().Write("ping"));
  std::string echoed(4, '\0');
  ASSERT_TRUE(base::ReadFull(stream.relay(), echoed));
  EXPECT_EQ(echoed, "ping");  // no header of the agent's before the server's bytes

  ASSERT_TRUE(stream.relay().Close());
  EXPECT_TRUE(server.SawEnd());
  EXPECT_TRUE(test_support::AtEnd(stream.relay()));
  stream.Join();
  EXPECT_EQ(log.Lines(), kSessionLines);
}

TEST(SshForward, TheServerEndingFirstEndsTheStream) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::jthread server([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write("SSH-2.0-banner\r\n"));
    // Leaving without a word: the stream must end although the relay's side is still open.
  });
  ScopedEnv address("VELTO_SSH_ADDR", Loopback((*listener)->port()));
  LogCapture log;
  SshStream stream;
  EXPECT_EQ(base::ReadAll(stream.relay(), kNoLimit).value_or("<failed>"), "SSH-2.0-banner\r\n");
  EXPECT_EQ(log.Lines(), kSessionLines);
  ASSERT_TRUE(stream.relay().Close());
  stream.Join();
}

TEST(SshForward, AnUnreachableServerGetsNoBytesOnTheStream) {
  const std::string refused = Loopback(test_support::UnusedPort());
  const std::pair<std::string, std::string> cases[] = {
      {refused,
       "[agent] ssh dial " + refused + ": dial tcp " + refused + ": connect: connection refused"},
      {" " + refused, "[agent] ssh dial  " + refused + ": "},  // used exactly as given
      {"no-port", "[agent] ssh dial no-port: "},
  };
  for (const auto& [value, line] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv address("VELTO_SSH_ADDR", value);
    LogCapture log;
    SshStream stream;
    stream.Join();
    EXPECT_TRUE(test_support::AtEnd(stream.relay()));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].starts_with(line)) << log.Lines()[0];
  }
}

TEST(SshForward, WithoutAnAddressTheLocalPort22IsUsed) {
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    ScopedEnv address("VELTO_SSH_ADDR", value ? value : "");
    if (!value) unsetenv("VELTO_SSH_ADDR");
    LogCapture log;
    SshStream stream;
    // Either a server runs on port 22 here and sends its banner first, or the dial fails.
    char first[4];
    const bool banner = base::ReadFull(stream.relay(), first).has_value();
    stream.relay().Abort();
    stream.Join();
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    if (banner) {
      EXPECT_EQ(std::string_view(first, 4), "SSH-");
      EXPECT_EQ(lines.front(), kSessionLines.front());
    } else {
      EXPECT_TRUE(lines.front().starts_with("[agent] ssh dial localhost:22: ")) << lines.front();
    }
  }
}

}  // namespace
}  // namespace velto::agent
