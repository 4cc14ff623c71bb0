#include "sshclient/forward.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/tcp_pair.h"

namespace velto::sshclient {
namespace {

using test_support::AtEnd;
using test_support::ConnectedPair;
using test_support::ReadExactly;

// A listener, a tunnel (near end handed to the forwarder, far end playing the relay), and the
// forwarder running on a thread of its own.
struct Forwarding {
  std::unique_ptr<platform::TcpListener> listener =
      platform::TcpListener::Listen("127.0.0.1", 0).value();
  test_support::TcpPair tunnel = ConnectedPair();
  Forwarded forwarded;  // read once returned
  std::atomic<bool> returned = false;
  std::jthread task{[this] {
    forwarded = ForwardOneConnection(*listener, *tunnel.near);
    returned = true;
  }};

  std::unique_ptr<platform::TcpStream> Connect() {
    return platform::DialTcp("127.0.0.1:" + std::to_string(listener->port()),
                             std::chrono::seconds(5))
        .value();
  }
};

TEST(ForwardOneConnection, CopiesBothWays) {
  Forwarding f;
  auto client = f.Connect();
  ASSERT_TRUE(client->Write("SSH-2.0-client\r\n"));
  EXPECT_EQ(ReadExactly(*f.tunnel.far, 16), "SSH-2.0-client\r\n");
  ASSERT_TRUE(f.tunnel.far->Write("SSH-2.0-server\r\n"));
  EXPECT_EQ(ReadExactly(*client, 16), "SSH-2.0-server\r\n");

  // The client leaves; the forwarder finishes once the relay connection ends too.
  client.reset();
  f.tunnel.far->Abort();
  f.task.join();
  EXPECT_TRUE(f.forwarded.connected);
  EXPECT_EQ(f.forwarded.from_tunnel, 16u);
}

TEST(ForwardOneConnection, LeavesTheTunnelOpenWhenTheLocalSideEnds) {
  Forwarding f;
  auto client = f.Connect();
  ASSERT_TRUE(client->Write("bye"));
  ASSERT_TRUE(client->Close());
  EXPECT_EQ(ReadExactly(*f.tunnel.far, 3), "bye");
  // The local connection is closed by the forwarder once its copy ends...
  EXPECT_TRUE(AtEnd(*client));
  // ...while the relay stream stays writable from our side until its connection is closed.
  ASSERT_TRUE(f.tunnel.near->Write("still here"));
  EXPECT_EQ(ReadExactly(*f.tunnel.far, 10), "still here");
  f.tunnel.far->Abort();
}

TEST(ForwardOneConnection, DeliversEverythingBeforeClosingWhenTheTunnelEnds) {
  Forwarding f;
  auto client = f.Connect();
  const std::string output(256 * 1024, 'x');
  ASSERT_TRUE(f.tunnel.far->Write(output));
  ASSERT_TRUE(f.tunnel.far->Close());
  auto all = base::ReadAll(*client, output.size() + 1);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, output);
  f.task.join();
}

TEST(ForwardOneConnection, EndsWhenTheListenerIsClosedBeforeAnyConnection) {
  Forwarding f;
  f.listener->Close();
  // It returns without a connection and without the tunnel ending...
  EXPECT_TRUE(test_support::PollUntil([&] { return f.returned.load(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(f.forwarded.connected);
  // ...and leaves the tunnel open both ways: the tunnel ends with its relay connection.
  ASSERT_TRUE(f.tunnel.near->Write("still here"));
  EXPECT_EQ(ReadExactly(*f.tunnel.far, 10), "still here");
  ASSERT_TRUE(f.tunnel.far->Write("back"));
  EXPECT_EQ(ReadExactly(*f.tunnel.near, 4), "back");
}

}  // namespace
}  // namespace velto::sshclient
