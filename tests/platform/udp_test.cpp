#include "platform/udp.h"

#include <thread>

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string Text(std::span<const std::byte> bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Waits for the next datagram on socket and returns it.
std::string ReceiveOne(UdpSocket& socket) {
  std::array<std::byte, 2048> buffer;
  while (true) {
    auto ready = socket.Wait(5s, false);
    EXPECT_TRUE(ready) << ready.error().text();
    if (!ready || !ready->readable) return "<nothing>";
    auto n = socket.Receive(buffer);
    EXPECT_TRUE(n) << n.error().text();
    if (n && *n) return Text(std::span(buffer).first(**n));
  }
}

TEST(Udp, DatagramsKeepTheirBoundaries) {
  auto listener = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  const std::uint16_t port = (*listener)->local().Port();
  ASSERT_NE(port, 0);
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client) << client.error().text();
  EXPECT_EQ((*client)->remote().Port(), port);
  for (std::string_view datagram : {"first", "", "third datagram"}) ASSERT_TRUE((*client)->Send(Bytes(datagram)));
  EXPECT_EQ(ReceiveOne(**listener), "first");
  EXPECT_EQ(ReceiveOne(**listener), "");
  EXPECT_EQ(ReceiveOne(**listener), "third datagram");
  std::array<std::byte, 16> buffer;
  auto none = (*listener)->Receive(buffer);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Udp, WakeEndsAWaitFromAnotherThread) {
  auto listener = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto quiet = (*listener)->Wait(20ms, false);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->readable || quiet->woken);

  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->Wake();
  });
  auto woken = (*listener)->Wait(-1ns, false);  // without Wake this would never return
  waker.join();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(woken->woken);
  EXPECT_FALSE(woken->readable);

  // Wakes before the wait are not lost, and several collapse into one.
  (*listener)->Wake();
  (*listener)->Wake();
  auto pending = (*listener)->Wait(5s, false);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->woken);
  auto drained = (*listener)->Wait(0ns, true);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(drained->woken);
  EXPECT_TRUE(drained->writable);
}

TEST(Udp, ClosedPortIsReportedAsRefused) {
  std::uint16_t port = 0;
  {
    auto gone = UdpSocket::Listen("127.0.0.1", 0);
    ASSERT_TRUE(gone);
    port = (*gone)->local().Port();
  }
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(Bytes("anyone?")));
  auto ready = (*client)->Wait(5s, false);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->readable);
  std::array<std::byte, 16> buffer;
  auto refused = (*client)->Receive(buffer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::Refused)) << refused.error().text();
}

TEST(Udp, BadAddressesSayWhy) {
  auto no_port = UdpSocket::Dial("localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "dial udp: address localhost: missing port in address");
  auto unknown = UdpSocket::Dial("no-such-host.invalid:7443");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("dial udp no-such-host.invalid:7443: lookup no-such-host.invalid: "))
      << unknown.error().text();
}

}  // namespace
}  // namespace velto::platform
