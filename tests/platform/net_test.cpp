/*
 * Runs TCP connections over the loopback address to check how streams and listeners end: by
 * half-close, refusal, deadline, abort and closing the listener. Each listener asks for port 0, so
 * the system picks a free one, and the clients dial the number it reports. Where one side must
 * block while the other acts, a second thread makes the blocking call.
 */
#include "platform/net.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

TEST(Tcp, HalfCloseKeepsTheOtherDirectionOpen) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  std::thread server([&] {
    auto conn = (*listener)->Accept();
    ASSERT_TRUE(conn);
    auto request = base::ReadAll(**conn, 1 << 20);  // until the client's half-close
    ASSERT_TRUE(request);
    ASSERT_TRUE((*conn)->Write("got " + *request));
    ASSERT_TRUE((*conn)->Close());
  });
  auto client = DialTcp("127.0.0.1:" + std::to_string((*listener)->port()), 2s);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE((*client)->Write("hello"));
  // Close ends the client's sending side alone: the server's ReadAll can now return, and its
  // answer is still read below.
  ASSERT_TRUE((*client)->Close());
  auto answer = base::ReadAll(**client, 1 << 20);
  server.join();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "got hello");
}

TEST(Tcp, RefusedDialAndBadAddressesSayWhy) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string address = "127.0.0.1:" + std::to_string((*listener)->port());
  // The address comes from a listener that really held it, so the dial meets a valid port with
  // nothing behind it.
  listener->reset();  // nothing listens there any more
  auto refused = DialTcp(address, 2s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::Refused)) << refused.error().text();
  EXPECT_EQ(refused.error().text(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_FALSE(DialTcp("no-port", 1s));
  EXPECT_FALSE(DialTcp("1:2:3", 1s));
  // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
  // dropped from the host.
  EXPECT_EQ(SplitHostPort("[::1]:22")->first, "::1");
}

TEST(Tcp, DeadlineAndAbortEndBlockedReads) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = DialTcp("127.0.0.1:" + std::to_string((*listener)->port()), 2s);
  ASSERT_TRUE(client);
  auto server_side = (*listener)->Accept();
  ASSERT_TRUE(server_side);
  char buf[16];
  (*client)->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  // The server side has sent nothing, so the deadline of 50 ms is what ends this read.
  auto timed_out = (*client)->Read(buf);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::Timeout));

  // No deadline is set on this side, so Abort must end the read from the other thread, and the
  // error is Closed and not Timeout.
  std::thread reader([&] {
    auto r = (*server_side)->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Closed));
  });
  // Gives the reader time to block, so that Abort meets a read in progress.
  std::this_thread::sleep_for(20ms);
  (*server_side)->Abort();
  reader.join();
}

TEST(Tcp, CloseWakesABlockedAccept) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  // The future lets the test wait for Accept with a limit, which joining the thread could not do.
  std::promise<Result<std::unique_ptr<TcpStream>>> accepted;
  auto outcome = accepted.get_future();
  std::jthread acceptor([&] { accepted.set_value((*listener)->Accept()); });
  std::this_thread::sleep_for(100ms);  // long enough for Accept to be waiting
  (*listener)->Close();
  const bool woken = outcome.wait_for(2s) == std::future_status::ready;
  // Otherwise a connection ends the wait, so that the thread can be joined.
  if (!woken) (void)DialTcp("127.0.0.1:" + std::to_string((*listener)->port()), 2s);
  ASSERT_TRUE(woken) << "Close left Accept blocked";
  auto conn = outcome.get();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::Closed));
  auto after = (*listener)->Accept();  // and every later one ends at once
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrorKind::Closed));
}

}  // namespace
}  // namespace velto::platform
