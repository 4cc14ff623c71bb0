/*
 * Exercises UdpSocket over loopback: listeners bind to port 0, and clients dial the port the
 * system chose. Receiving takes two steps, Wait for readiness and then Receive or ReceiveMany, and
 * the latter two report an empty queue as a success with nothing in it. The tests cover datagram
 * boundaries in single and batched calls, truncation to a slot, waking a waiter from another
 * thread, and how refused ports and bad addresses are reported. Limited waits make a lost datagram
 * fail the test instead of hanging it.
 */
#include "platform/udp.h"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;

// The result only views the text, so the characters must outlive the call it is passed to.
std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

std::string Text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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
  // All three are sent before any is read, so they queue together; the empty one must neither
  // vanish nor end the sequence.
  for (std::string_view datagram : {"first", "", "third datagram"})
    ASSERT_TRUE((*client)->Send(Bytes(datagram)));
  EXPECT_EQ(ReceiveOne(**listener), "first");
  EXPECT_EQ(ReceiveOne(**listener), "");
  EXPECT_EQ(ReceiveOne(**listener), "third datagram");
  // With the queue drained, Receive succeeds without a value instead of blocking or failing.
  std::array<std::byte, 16> buffer;
  auto none = (*listener)->Receive(buffer);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Datagram i of a batch: size bytes of the value i.
std::string Datagram(std::size_t i, std::size_t size) {
  // Letters repeat after 26, so datagrams 0 and 26 are both made of 'a', but neighbours always
  // differ and a merged, lost or swapped neighbour shows.
  return std::string(size, static_cast<char>('a' + i % 26));
}

TEST(Udp, BatchesKeepEveryDatagramAndItsBoundaries) {
  struct Case {
    std::size_t segment;
    std::size_t count;
    // At most segment, because the batch is cut every segment bytes and only the remainder may be
    // shorter.
    std::size_t last;  // the last datagram's size
  };
  // One datagram; a run ended by a shorter one; more than one segmented send takes (and more than
  // one receive batch); full-sized QUIC packets of loopback's path.
  const Case cases[] = {{1200, 1, 700}, {1200, 5, 300}, {1000, 150, 1000}, {1452, 45, 1}};
  auto listener = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().text();
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string((*listener)->local().Port()));
  ASSERT_TRUE(client) << client.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} × {} bytes, the last {}", c.count, c.segment, c.last));
    std::string batch;
    for (std::size_t i = 0; i < c.count; ++i)
      batch += Datagram(i, i + 1 == c.count ? c.last : c.segment);
    // The count is in datagrams, not bytes: 4 × 1200 + 300 = 5100 bytes cut at 1200 make 5.
    auto sent = (*client)->SendSegments(Bytes(batch), c.segment);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, c.count);

    // Larger than the biggest segment, 1452, so no datagram is cut here. Datagram i of a call
    // starts at i * kSlot and is sizes[i] bytes long.
    constexpr std::size_t kSlot = 2048;
    std::vector<std::byte> slots(16 * kSlot);
    std::array<std::size_t, 16> sizes{};
    std::vector<std::string> received;
    // One call fills at most 16 slots, so the case of 150 datagrams needs at least 10 rounds.
    while (received.size() < c.count) {
      auto ready = (*listener)->Wait(5s, false);
      ASSERT_TRUE(ready && ready->readable) << "got " << received.size();
      auto n = (*listener)->ReceiveMany(slots, kSlot, sizes);
      ASSERT_TRUE(n) << n.error().text();
      for (std::size_t i = 0; i < *n; ++i)
        received.push_back(Text(std::span(slots).subspan(i * kSlot, sizes[i])));
    }
    for (std::size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(received[i], Datagram(i, i + 1 == c.count ? c.last : c.segment))
          << "datagram " << i;
    }
    // Nothing extra may be queued; the sockets are shared between cases, so a leftover would also
    // be counted in the next one.
    auto none = (*listener)->ReceiveMany(slots, kSlot, sizes);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
  }
}

TEST(Udp, ReceiveManyCutsLongDatagramsToTheirSlot) {
  auto listener = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string((*listener)->local().Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(Bytes("longer than its slot")));
  ASSERT_TRUE((*client)->Send(Bytes("short")));
  std::array<std::byte, 16> slots;
  std::array<std::size_t, 4> sizes{};
  std::size_t got = 0;
  // The two datagrams may come in one call or in two. Each round continues at the first free slot
  // of 8 bytes, and the bound keeps empty rounds from going on forever.
  for (int i = 0; i < 100 && got < 2; ++i) {
    ASSERT_TRUE((*listener)->Wait(5s, false));
    auto n = (*listener)->ReceiveMany(std::span(slots).subspan(got * 8), 8,
                                      std::span(sizes).subspan(got));
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
  }
  ASSERT_EQ(got, 2u);
  // The first datagram has 20 bytes; 8 are kept and the other 12 are dropped, not carried into the
  // next slot. The reported size is the cut one.
  EXPECT_EQ(Text(std::span(slots).first(sizes[0])), "longer t");
  EXPECT_EQ(Text(std::span(slots).subspan(8, sizes[1])), "short");
}

TEST(Udp, WakeEndsAWaitFromAnotherThread) {
  auto listener = UdpSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  // Running out of time is a success with no flag set, not an error.
  auto quiet = (*listener)->Wait(20ms, false);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->readable || quiet->woken);

  // The pause gives the main thread time to be inside Wait before the wake comes.
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    (*listener)->Wake();
  });
  auto woken = (*listener)->Wait(-1ns, false);  // without Wake this would never return
  // Joined before the assertions, because a failed one returns from the test and destroying a
  // joinable thread ends the whole program.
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
  // A zero timeout only polls. No second wake is left over, and writable is reported because the
  // second argument asks for it.
  auto drained = (*listener)->Wait(0ns, true);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(drained->woken);
  EXPECT_TRUE(drained->writable);

  // A wait that leaves datagrams for later sleeps through them, and still ends on Wake.
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string((*listener)->local().Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(Bytes("later")));
  ASSERT_EQ(ReceiveOne(**listener), "later");
  ASSERT_TRUE((*client)->Send(Bytes("waiting")));
  // Makes sure the datagram has arrived; otherwise the next wait would be quiet merely because the
  // queue was empty.
  ASSERT_TRUE((*listener)->Wait(5s, false));  // it is there
  auto leaving = (*listener)->Wait(20ms, false, false);
  ASSERT_TRUE(leaving);
  EXPECT_FALSE(leaving->readable || leaving->woken);
  (*listener)->Wake();
  auto woken_anyway = (*listener)->Wait(5s, false, false);
  ASSERT_TRUE(woken_anyway);
  EXPECT_TRUE(woken_anyway->woken);
  // Neither of the waits that ignored the datagram consumed it.
  EXPECT_EQ(ReceiveOne(**listener), "waiting");
}

TEST(Udp, ClosedPortIsReportedAsRefused) {
  // Binding and then closing a listener yields a port that was free a moment ago, so most likely
  // nobody answers on it.
  std::uint16_t port = 0;
  {
    auto gone = UdpSocket::Listen("127.0.0.1", 0);
    ASSERT_TRUE(gone);
    port = (*gone)->local().Port();
  }
  auto client = UdpSocket::Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Send(Bytes("anyone?")));
  // The send itself succeeds; the refusal comes back afterwards. Wait reports it as readable, and
  // the next receive call returns the error.
  auto ready = (*client)->Wait(5s, false);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(ready->readable);
  std::array<std::byte, 16> buffer;
  auto refused = (*client)->Receive(buffer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::Refused)) << refused.error().text();
  // The batch calls report it the same way.
  ASSERT_TRUE((*client)->Send(Bytes("anyone?")));
  ASSERT_TRUE((*client)->Wait(5s, false));
  std::array<std::size_t, 4> sizes{};
  auto refused_batch = (*client)->ReceiveMany(buffer, 4, sizes);
  ASSERT_FALSE(refused_batch);
  EXPECT_TRUE(refused_batch.error().Is(ErrorKind::Refused)) << refused_batch.error().text();
}

TEST(Udp, BadAddressesSayWhy) {
  // Without a port the address fails before any lookup, so the whole text is fixed.
  auto no_port = UdpSocket::Dial("localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().text(), "dial udp: address localhost: missing port in address");
  auto unknown = UdpSocket::Dial("no-such-host.invalid:7443");
  ASSERT_FALSE(unknown);
  // Only the beginning is compared, since the resolver's own words differ between systems. Names
  // under .invalid are reserved and never resolve.
  EXPECT_TRUE(unknown.error().text().starts_with(
      "dial udp no-such-host.invalid:7443: lookup no-such-host.invalid: "))
      << unknown.error().text();
}

}  // namespace
}  // namespace velto::platform
