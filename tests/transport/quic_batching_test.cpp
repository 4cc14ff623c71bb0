// How the QUIC engine batches and wakes: packets cut into segmented sends (Outbox), datagrams taken
// in batches (Inbox), streams' bytes shared out round robin (SendQueue), and who wakes whom
// (IoWakeups, WaiterWakes, FlowGauge).
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/udp.h"
#include "transport/peers/pattern.h"
#include "transport/quic/flow_gauge.h"
#include "transport/quic/inbox.h"
#include "transport/quic/io_wakeups.h"
#include "transport/quic/outbox.h"
#include "transport/quic/send_queue.h"
#include "transport/quic/waiter_wakes.h"

namespace velto::transport::quic {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t KiB = 1024;
constexpr std::size_t kMaxPacket = 1472;

// ---- Outbox ----

// A packet whose bytes tell which packet it is, so a lost, doubled or reordered one shows.
std::string PacketBytes(std::size_t index, std::size_t size) {
  return peers::PatternBytes(1000 + index, size);
}

// Commits packets of the given sizes, each written over the slot's full room first (a slot too
// small for the largest packet is a heap overflow under ASan).
void CommitAll(Outbox& out, const std::vector<std::size_t>& sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_FALSE(out.full());
    std::fill_n(out.Slot(), out.max_packet(), std::uint8_t{0xee});
    const std::string bytes = PacketBytes(i, sizes[i]);
    std::copy(bytes.begin(), bytes.end(), out.Slot());
    out.Commit(sizes[i]);
  }
}

// The kernel's side of a segmented send, where it cannot be had on demand: a send buffer that takes
// only so many datagrams per call (then is full), or refuses a call outright. It checks each call
// as the kernel would (equal segments but a shorter last one) and cuts it into datagrams.
struct ScriptedSocket {
  std::vector<std::optional<std::size_t>> script;  // per call: datagrams taken; nullopt: refused
  std::size_t calls = 0;
  std::vector<std::string> datagrams;  // what went out, in order
  std::vector<std::size_t> runs;       // datagrams offered per call

  base::Result<std::size_t> SendSegments(std::span<const std::byte> data, std::size_t segment) {
    EXPECT_GT(segment, 0u);
    const std::size_t count = (data.size() + segment - 1) / segment;
    runs.push_back(count);
    const auto step = calls < script.size() ? script[calls] : std::optional<std::size_t>(count);
    ++calls;
    if (!step) return base::Fail("send: operation not permitted");
    const std::size_t take = std::min(*step, count);
    for (std::size_t i = 0; i < take; ++i) {
      const auto datagram = data.subspan(i * segment, std::min(segment, data.size() - i * segment));
      datagrams.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    }
    return take;
  }
};

// A socket pair on loopback: a connected sender and a listener that receives what it sends.
struct Loopback {
  Loopback() {
    auto bound = platform::UdpSocket::Listen("127.0.0.1", 0);
    EXPECT_TRUE(bound) << bound.error().text();
    if (!bound) return;
    auto dialed =
        platform::UdpSocket::Dial("127.0.0.1:" + std::to_string((*bound)->local().Port()));
    EXPECT_TRUE(dialed) << dialed.error().text();
    if (!dialed) return;
    listener = std::move(*bound);
    sender = std::move(*dialed);
  }
  bool Readable() {
    auto ready = listener->Wait(5s, false);
    return ready && ready->readable;
  }
  std::unique_ptr<platform::UdpSocket> listener;
  std::unique_ptr<platform::UdpSocket> sender;
};

std::vector<std::string> PacketsOf(const std::vector<std::size_t>& sizes) {
  std::vector<std::string> packets;
  for (std::size_t i = 0; i < sizes.size(); ++i) packets.push_back(PacketBytes(i, sizes[i]));
  return packets;
}

TEST(QuicOutbox, FlushCutsPacketsIntoRunsOfOneSegmentSizeEndedByAShorterOne) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> runs;  // packets per segmented send
  };
  const Case cases[] = {
      {{1200, 1200, 1200}, {3}},
      {{1200, 1200, 800, 1200}, {3, 1}},       // a shorter packet ends its run
      {{800, 1200, 1200}, {1, 2}},             // a longer one starts a new run
      {{1200, 1200, 1200, 800, 800}, {4, 1}},  // only one shorter packet per run
      {{1472, 1200, 1200, 1200}, {2, 2}},      // an MTU probe among ordinary packets
      {{60}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    Outbox out(8, kMaxPacket);
    CommitAll(out, c.sizes);
    ScriptedSocket socket;
    std::optional<base::Error> error;
    EXPECT_TRUE(out.Flush(socket, error));
    EXPECT_FALSE(error);
    EXPECT_EQ(socket.runs, c.runs);
    EXPECT_EQ(socket.datagrams, PacketsOf(c.sizes));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(out.bytes(), 0u);
  }
}

TEST(QuicOutbox, AFullSocketKeepsTheRestForTheNextFlushAndARefusedSendIsDroppedOnce) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t capacity = 1 + random() % 16;
    std::vector<std::size_t> sizes;
    const std::size_t n = 1 + random() % capacity;
    for (std::size_t i = 0; i < n; ++i) {
      const auto kind = random() % 6;
      sizes.push_back(kind == 0 ? kMaxPacket : kind == 1 ? 700 + random() % 500 : 1200);
    }
    Outbox out(capacity, kMaxPacket);
    CommitAll(out, sizes);
    EXPECT_EQ(out.full(), n == capacity);
    ScriptedSocket socket;
    for (int i = 0; i < 12; ++i) {
      if (random() % 4 == 0) {
        socket.script.push_back(std::nullopt);
      } else {
        socket.script.push_back(random() % 3);  // 0: full at once
      }
    }
    std::optional<base::Error> error;
    int flushes = 0;
    while (!out.Flush(socket, error)) {
      ASSERT_LT(++flushes, 100);
      EXPECT_FALSE(out.empty());  // kept for the next one
    }
    EXPECT_TRUE(out.empty());
    // In order, each once; a refused call loses exactly the first packet it was offered.
    std::vector<std::string> expected;
    std::size_t next = 0;
    bool refused = false;
    for (std::size_t call = 0; call < socket.calls; ++call) {
      const auto step =
          call < socket.script.size() ? socket.script[call] : std::optional(socket.runs[call]);
      const std::size_t take = step ? std::min(*step, socket.runs[call]) : 0;
      for (std::size_t i = 0; i < take; ++i)
        expected.push_back(PacketBytes(next + i, sizes[next + i]));
      next += step ? take : 1;
      refused = refused || !step;
    }
    EXPECT_EQ(next, n);
    EXPECT_EQ(socket.datagrams, expected);
    EXPECT_EQ(error.has_value(), refused);
    if (error) {
      EXPECT_EQ(error->text(), "send: operation not permitted");
    }
  }
}

TEST(QuicOutbox, PacketsArriveThroughARealSocketAsTheyWereBuilt) {
  Loopback loopback;
  ASSERT_TRUE(loopback.sender);
  const std::vector<std::size_t> sizes = {1200, 1200, 1200, 1200, 700, 1200,
                                          1200, 1472, 1300, 500,  1200};
  Outbox out(16, kMaxPacket);
  CommitAll(out, sizes);
  std::optional<base::Error> error;
  ASSERT_TRUE(out.Flush(*loopback.sender, error));
  ASSERT_FALSE(error) << error->text();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(loopback.Readable()) << "datagram " << i;
    std::string datagram(kMaxPacket + 100, '\0');
    auto n = loopback.listener->Receive(std::as_writable_bytes(std::span(datagram)));
    ASSERT_TRUE(n && *n) << "datagram " << i;
    datagram.resize(**n);
    EXPECT_EQ(datagram, PacketBytes(i, sizes[i])) << "datagram " << i;
  }
}

// ---- Inbox ----

TEST(QuicInbox, TakesWaitingDatagramsInOrderABatchAtATime) {
  Loopback loopback;
  ASSERT_TRUE(loopback.sender);
  constexpr std::size_t kSlot = 1000;
  const std::vector<std::size_t> sizes = {1000, 20, 999, 1500, 1, 700, 1000, 300, 64, 1000};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string bytes = PacketBytes(i, sizes[i]);
    ASSERT_TRUE(loopback.sender->Send(std::as_bytes(std::span(bytes))));
  }
  Inbox inbox(4, kSlot);
  std::optional<base::Error> error;
  std::size_t next = 0;
  std::size_t total = 0;
  while (next < sizes.size()) {
    ASSERT_TRUE(loopback.Readable());
    inbox.Fill(*loopback.listener, error);
    ASSERT_FALSE(error) << error->text();
    ASSERT_GT(inbox.count(), 0u);
    ASSERT_LE(inbox.count(), 4u);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < inbox.count(); ++i, ++next) {
      const auto datagram = inbox.Datagram(i);
      // Longer than a slot: cut, never spilled into the next one.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(datagram.data()), datagram.size()),
                PacketBytes(next, sizes[next]).substr(0, kSlot));
      bytes += datagram.size();
    }
    EXPECT_EQ(inbox.bytes_in(), bytes);
    total += bytes;
    inbox.Clear();
    EXPECT_EQ(inbox.bytes_in(), 0u);
  }
  EXPECT_EQ(next, sizes.size());
  EXPECT_EQ(total, 1000u + 20 + 999 + 1000 + 1 + 700 + 1000 + 300 + 64 + 1000);
}

// ---- SendQueue ----

class QuicSendQueue : public ::testing::Test {
 protected:
  std::shared_ptr<StreamState> Stream(std::int64_t id, std::string_view data = {},
                                      bool closed = false) {
    auto stream = std::make_shared<StreamState>(id, pool_);
    stream->sending.Append(data);
    stream->write_closed = closed;
    return stream;
  }
  void Queue(const std::shared_ptr<StreamState>& stream) {
    if (!stream->queued) queue_.Add(stream);
  }

  // Plays ngtcp2's part in one packet: takes up to room bytes of what the next stream offers, and
  // the FIN only with the last of them. Returns the stream served (-1: none).
  std::int64_t Packet(std::size_t room, bool credit = true) {
    StreamState* stream = queue_.Next(credit);
    if (stream == nullptr) return -1;
    std::array<ngtcp2_vec, 2> vecs{};
    const StreamOffer offer = Offer(*stream, vecs);
    std::size_t offered = 0;
    std::size_t taken = 0;
    std::string& got = received_[stream->id];
    for (std::size_t i = 0; i < offer.vecs; ++i) {
      offered += vecs[i].len;
      const std::size_t take = std::min(vecs[i].len, room - taken);
      got.append(reinterpret_cast<const char*>(vecs[i].base), take);
      taken += take;
    }
    const bool fin = offer.fin && taken == offered;
    if (fin) ++fins_[stream->id];
    const std::int64_t id = stream->id;
    if (auto writer = queue_.Sent(taken, fin)) woken_.push_back(writer->id);
    return id;
  }

  ChunkPool pool_;  // before the streams that draw on it
  SendQueue queue_;
  std::map<std::int64_t, std::string> received_;
  std::map<std::int64_t, int> fins_;
  std::vector<std::int64_t> woken_;
};

TEST_F(QuicSendQueue, StreamsTakeTurnsAndEveryByteGoesOutOnceInOrder) {
  const std::string a = peers::PatternBytes(1, 40 * KiB);
  const std::string b = peers::PatternBytes(2, 9 * KiB);
  const std::string c = peers::PatternBytes(3, 20 * KiB);
  auto sa = Stream(0, a, true);
  auto sb = Stream(4, b, false);
  auto sc = Stream(8, c, true);
  for (auto& s : {sa, sb, sc}) Queue(s);
  std::vector<std::int64_t> order;
  for (std::int64_t id; (id = Packet(3000)) >= 0;) order.push_back(id);
  EXPECT_EQ(received_[0], a);
  EXPECT_EQ(received_[4], b);
  EXPECT_EQ(received_[8], c);
  EXPECT_EQ(fins_,
            (std::map<std::int64_t, int>{{0, 1}, {8, 1}}));  // only for the closed ones, once
  EXPECT_TRUE(sa->fin_sent);
  EXPECT_FALSE(sb->fin_sent);
  // 3000 bytes a packet: 14 packets of a, 4 of b, 7 of c, taking turns while they have data.
  EXPECT_EQ(order,
            (std::vector<std::int64_t>{0, 4, 8, 0, 4, 8, 0, 4, 8, 0, 4, 8, 0, 8, 0, 8, 0, 8,  //
                                       0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(queue_.empty());
  EXPECT_FALSE(sa->queued || sb->queued || sc->queued);
}

TEST_F(QuicSendQueue, ASmallMessageDoesNotWaitBehindABulkTransfer) {
  auto bulk = Stream(0, peers::PatternBytes(1, 1024 * KiB));
  Queue(bulk);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Packet(1200), 0);
  auto small = Stream(4, "GET / HTTP/1.1\r\n\r\n", true);
  Queue(small);
  EXPECT_EQ(Packet(1200), 0);  // the bulk stream was ahead of it in the round
  EXPECT_EQ(Packet(1200), 4);
  EXPECT_EQ(received_[4], "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(fins_[4], 1);
  EXPECT_EQ(Packet(1200), 0);
  EXPECT_EQ(queue_.size(), 1u);
}

TEST_F(QuicSendQueue, BlockedStreamsKeepTheirPlaceUntilRetried) {
  auto a = Stream(0, std::string(5000, 'a'));
  auto b = Stream(4, std::string(5000, 'b'));
  Queue(a);
  Queue(b);
  a->flow_blocked = true;
  EXPECT_EQ(Packet(1000), 4);
  EXPECT_EQ(Packet(1000), 4);
  b->flow_blocked = true;
  EXPECT_EQ(Packet(1000), -1);
  EXPECT_EQ(queue_.size(), 2u);
  queue_.RetryBlocked();
  EXPECT_EQ(Packet(1000), 0);
  EXPECT_EQ(Packet(1000), 4);
}

TEST_F(QuicSendQueue, WithoutConnectionCreditOnlyABareFinGoesOut) {
  auto data = Stream(0, "payload");
  auto fin_only = Stream(4, "", true);
  Queue(data);
  Queue(fin_only);
  EXPECT_EQ(Packet(1000, false), 4);
  EXPECT_EQ(fins_[4], 1);
  EXPECT_FALSE(fin_only->queued);
  EXPECT_EQ(Packet(1000, false), -1);
  EXPECT_TRUE(data->queued);
  EXPECT_EQ(Packet(1000, true), 0);
  EXPECT_EQ(received_[0], "payload");
}

TEST_F(QuicSendQueue, StreamsThatCanNoLongerSendLeaveTheQueueAndMayComeBack) {
  struct Case {
    const char* name;
    void (*end)(StreamState&);
  };
  const Case cases[] = {
      {"closed", [](StreamState& s) { s.closed = true; }},
      {"aborted", [](StreamState& s) { s.aborted = true; }},
      {"reset", [](StreamState& s) { s.write_reset = true; }},
      {"nothing left", [](StreamState& s) { s.sending.Clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gone = Stream(0, "never sent");
    auto other = Stream(4, "sent");
    Queue(gone);
    Queue(other);
    c.end(*gone);
    EXPECT_EQ(Packet(1000), 4);
    EXPECT_FALSE(gone->queued);
    EXPECT_TRUE(queue_.empty());
    EXPECT_EQ(received_.count(0), 0u);
    received_.clear();
  }
}

TEST_F(QuicSendQueue, FinGoesOnlyWithTheLastByte) {
  // More chunks than one offer holds: the first offers cannot carry the FIN.
  const std::string data = peers::PatternBytes(9, 3 * ChunkPool::kChunk + 100);
  auto s = Stream(0, data, true);
  Queue(s);
  std::array<ngtcp2_vec, 2> vecs{};
  EXPECT_FALSE(Offer(*s, vecs).fin);
  while (Packet(ChunkPool::kChunk) >= 0) {
  }
  EXPECT_EQ(received_[0], data);
  EXPECT_EQ(fins_[0], 1);
  EXPECT_TRUE(s->fin_sent);
}

TEST_F(QuicSendQueue, AWaitingWriterIsHandedBackOnceWhenItsBytesWentOutEvenIfTheStreamLeft) {
  auto s = Stream(0, std::string(10000, 'x'));
  s->notify_sent_at = 6000;
  Queue(s);
  std::weak_ptr<StreamState> weak = s;
  s.reset();  // only the queue holds it now
  for (int i = 0; i < 5; ++i) Packet(1000);
  EXPECT_TRUE(woken_.empty());
  Packet(1000);  // 6000 sent
  EXPECT_EQ(woken_, std::vector<std::int64_t>{0});
  Packet(1000);
  EXPECT_EQ(woken_.size(), 1u);
  // The wake at the very end, when the stream leaves the queue with it.
  auto last = weak.lock();
  ASSERT_TRUE(last);
  last->notify_sent_at = 10000;
  last.reset();
  StreamState* front = nullptr;
  while ((front = queue_.Next(true)) != nullptr) {
    std::array<ngtcp2_vec, 2> vecs{};
    const StreamOffer offer = Offer(*front, vecs);
    std::size_t all = 0;
    for (std::size_t i = 0; i < offer.vecs; ++i) all += vecs[i].len;
    auto writer = queue_.Sent(all, false);
    if (writer) {
      EXPECT_TRUE(queue_.empty());
      EXPECT_EQ(writer->sending.sent(), 10000u);  // alive, though nothing else holds it
      writer.reset();
      EXPECT_TRUE(weak.expired());
    }
  }
}

// ---- IoWakeups ----

TEST(QuicIoWakeups, ManyRequestsBetweenTwoTurnsWakeTheIoThreadOnce) {
  IoWakeups wakeups;
  int wakes = 0;
  for (int i = 0; i < 10; ++i) wakes += wakeups.Request();
  EXPECT_EQ(wakes, 1);
  wakeups.TurnStarted();
  // In its turn it sees everything before it sleeps: nobody needs to wake it.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(wakeups.Request());
  wakeups.TurnEnded(UINT64_MAX);
  EXPECT_TRUE(wakeups.Request());
  EXPECT_FALSE(wakeups.Request());
}

TEST(QuicIoWakeups, ReadingWakesTheIoThreadOnceEnoughWasReadSinceItsLastTurn) {
  IoWakeups wakeups;
  int wakes = 0;
  for (int i = 0; i < 7; ++i) wakes += wakeups.Consumed(16 * KiB);
  EXPECT_EQ(wakes, 0);  // 112 KiB: the window update can wait for the next packet
  EXPECT_TRUE(wakeups.Consumed(16 * KiB));
  EXPECT_FALSE(wakeups.Consumed(16 * KiB));  // already on its way
  wakeups.TurnStarted();
  wakeups.TurnEnded(UINT64_MAX);
  for (int i = 0; i < 7; ++i) wakes += wakeups.Consumed(16 * KiB);
  EXPECT_EQ(wakes, 0);  // counted afresh from that turn
  // A wake asked for by something else covers the reading too.
  EXPECT_TRUE(wakeups.Request());
  EXPECT_FALSE(wakeups.Consumed(64 * KiB));
}

TEST(QuicIoWakeups, OnlyASmallMessageWithNothingElseWaitingIsSentByItsWriter) {
  struct Case {
    std::size_t unsent;
    std::size_t queued_streams;
    bool outbox_empty;
    bool itself;
  };
  const Case cases[] = {
      {100, 1, true, true},           {16 * KiB, 1, true, true},
      {16 * KiB + 1, 1, true, false},  // bulk: the I/O thread paces it
      {100, 2, true, false},           // another stream waits: round robin is the I/O thread's
      {100, 1, false, false},          // packets from a turn still wait for the socket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.unsent << " " << c.queued_streams << " " << c.outbox_empty);
    EXPECT_EQ(IoWakeups::WriterSendsItself(c.unsent, c.queued_streams, c.outbox_empty), c.itself);
  }
}

TEST(QuicIoWakeups, AfterAWriterSentItselfTheIoThreadIsWokenOnlyForWhatItWouldMiss) {
  IoWakeups wakeups;
  wakeups.TurnStarted();
  wakeups.TurnEnded(5000);  // asleep until ngtcp2's clock reads 5000
  using After = IoWakeups::AfterWriterSent;
  struct Case {
    const char* name;
    After left;
    bool wake;
  };
  const Case cases[] = {
      {"all done, timer after its wake-up", {true, false, false, 6000}, false},
      {"all done, timer at its wake-up", {true, false, false, 5000}, false},
      {"all done, no timer", {true, false, false, UINT64_MAX}, false},
      {"a timer before its wake-up", {true, false, false, 4999}, true},
      {"the socket was full", {false, false, false, UINT64_MAX}, true},
      {"more streams to send", {true, true, false, UINT64_MAX}, true},
      {"an error or the end", {true, false, true, UINT64_MAX}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(wakeups.NeededAfter(c.left), c.wake) << c.name;
  // A turn that comes straight back (a full batch) misses no timer.
  wakeups.TurnStarted();
  wakeups.TurnEnded(0);
  EXPECT_FALSE(wakeups.NeededAfter({true, false, false, 0}));
}

// ---- WaiterWakes ----

WaiterWakes::Clock::time_point fake_now;
WaiterWakes::Clock::time_point FakeNow() { return fake_now; }

class QuicWaiterWakes : public ::testing::Test {
 protected:
  std::shared_ptr<StreamState> Known(std::int64_t id) {
    auto stream = std::make_shared<StreamState>(id, pool_);
    streams_.emplace(id, stream);
    return stream;
  }
  static void Receive(StreamState& stream, std::size_t n) {
    const std::string data(n, 'd');
    stream.received.Push(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  // Ends the turn: the ids to wake, in order.
  std::vector<std::int64_t> TurnEnd(bool in_flow, std::chrono::nanoseconds* sleep = nullptr) {
    const auto limit = wakes_.WakeLazyReaders(in_flow, streams_);
    if (sleep != nullptr) *sleep = limit;
    std::vector<std::shared_ptr<StreamState>> due;
    wakes_.TakeDue(due);
    std::vector<std::int64_t> ids;
    for (auto& stream : due) {
      EXPECT_FALSE(stream->wake_pending);
      ids.push_back(stream->id);
    }
    return ids;
  }

  ChunkPool pool_;
  StreamMap streams_;
  WaiterWakes wakes_{&FakeNow};
};

TEST_F(QuicWaiterWakes, EachStreamIsWokenOnceAtTheTurnsEndAndAgainInTheNext) {
  auto a = Known(0);
  auto b = Known(4);
  StreamState forgotten(8, pool_);  // ngtcp2 no longer knows it
  for (int i = 0; i < 3; ++i) {
    wakes_.AtTurnEnd(*a, streams_);
    wakes_.AtTurnEnd(*b, streams_);
    wakes_.AtTurnEnd(forgotten, streams_);
  }
  EXPECT_EQ(TurnEnd(false), (std::vector<std::int64_t>{0, 4}));
  EXPECT_EQ(TurnEnd(false), std::vector<std::int64_t>{});
  wakes_.AtTurnEnd(*b, streams_);
  EXPECT_EQ(TurnEnd(false), std::vector<std::int64_t>{4});
}

TEST_F(QuicWaiterWakes, InFullFlowAReaderWaitsForEnoughDataOrAMoment) {
  auto trickle = Known(0);
  auto bulk = Known(4);
  auto ending = Known(8);
  fake_now = {};
  Receive(*trickle, 1400);
  wakes_.DataArrived(*trickle, streams_);
  Receive(*bulk, 64 * KiB);
  wakes_.DataArrived(*bulk, streams_);
  Receive(*ending, 1400);
  wakes_.AtTurnEnd(*ending, streams_);  // with its FIN: the end wakes at once
  std::chrono::nanoseconds sleep{};
  EXPECT_EQ(TurnEnd(true, &sleep), (std::vector<std::int64_t>{4, 8}));
  EXPECT_EQ(sleep, 1ms);  // the I/O thread comes back for the trickle
  fake_now += 400us;
  Receive(*trickle, 1400);
  wakes_.DataArrived(*trickle, streams_);  // still counted from its first bytes
  EXPECT_EQ(TurnEnd(true, &sleep), std::vector<std::int64_t>{});
  EXPECT_EQ(sleep, 600us);
  fake_now += 600us;
  EXPECT_EQ(TurnEnd(true, &sleep), std::vector<std::int64_t>{0});
  EXPECT_LT(sleep, 0ns);
  EXPECT_EQ(TurnEnd(true, &sleep), std::vector<std::int64_t>{});
}

TEST_F(QuicWaiterWakes, OutOfFlowEveryReaderIsWokenAtTheTurnsEnd) {
  auto a = Known(0);
  fake_now = {};
  Receive(*a, 10);
  wakes_.DataArrived(*a, streams_);
  std::chrono::nanoseconds sleep{};
  EXPECT_EQ(TurnEnd(false, &sleep), std::vector<std::int64_t>{0});
  EXPECT_LT(sleep, 0ns);
  EXPECT_FALSE(a->lazy_wake_pending);
}

// ---- FlowGauge ----

TEST(QuicFlowGauge, ABulkTransferIsInFlowAnExchangeOfSmallMessagesNever) {
  FlowGauge chat;
  for (int turn = 0; turn < 100; ++turn) {
    chat.TurnStarted(1 * KiB);
    chat.Sending(2 * KiB);
    EXPECT_FALSE(chat.flowing()) << turn;
  }
  FlowGauge transfer;
  transfer.TurnStarted(2 * KiB);
  transfer.Sending(16 * KiB);
  EXPECT_TRUE(transfer.flowing());
  // A few quiet turns let it fade; a wait that ran out ends it at once.
  int turns = 0;
  for (; transfer.flowing(); ++turns) transfer.TurnStarted(0);
  EXPECT_GE(turns, 1);
  EXPECT_LE(turns, 3);
  transfer.TurnStarted(30 * KiB);
  EXPECT_TRUE(transfer.flowing());
  transfer.WentQuiet();
  EXPECT_FALSE(transfer.flowing());
}

}  // namespace
}  // namespace velto::transport::quic
