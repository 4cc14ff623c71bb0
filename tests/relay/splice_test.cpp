#include "relay/splice.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/tcp_pair.h"

namespace velto::relay {
namespace {

using test_support::AtEnd;
using test_support::ConnectedPair;
using test_support::ReadExactly;
using test_support::TcpPair;

// A relay stream and a local connection, their near ends spliced on a thread of its own; the far
// ends play the relay and the local program.
struct Session {
  explicit Session(LocalEnd local_end)
      : task([this, local_end] {
          status = Splice(*relay.near, *local.near, local_end, [this] { ++ends; });
        }) {}
  ~Session() {
    relay.far->Abort();
    local.far->Abort();
  }
  TcpPair relay = ConnectedPair();
  TcpPair local = ConnectedPair();
  std::atomic<int> ends = 0;
  base::Result<Spliced> status;
  std::jthread task;
};

TEST(Splice, CopiesBothWaysAndEndsTheLocalSideWhenTheRelayEnds) {
  for (const LocalEnd local_end : {LocalEnd::CloseRelay, LocalEnd::KeepRelay}) {
    Session s(local_end);
    ASSERT_TRUE(s.relay.far->Write("to local"));
    EXPECT_EQ(ReadExactly(*s.local.far, 8), "to local");
    ASSERT_TRUE(s.local.far->Write("to relay"));
    EXPECT_EQ(ReadExactly(*s.relay.far, 8), "to relay");
    const std::string tail(256 * 1024, 'x');
    ASSERT_TRUE(s.relay.far->Write(tail));
    ASSERT_TRUE(s.relay.far->Close());
    // Everything the relay sent arrives before the local connection is dropped.
    EXPECT_EQ(base::ReadAll(*s.local.far, tail.size() + 1).value_or("<failed>"), tail);
    s.task.join();
    ASSERT_TRUE(s.status);
    EXPECT_EQ(s.status->from_relay, 8 + tail.size());
    EXPECT_EQ(s.status->from_local, 8u);
    EXPECT_EQ(s.ends, 1);
  }
}

TEST(Splice, TheLocalEndClosesTheRelayStreamOnlyWhenAsked) {
  const struct {
    LocalEnd local_end;
    bool relay_sees_end;
  } cases[] = {{LocalEnd::CloseRelay, true}, {LocalEnd::KeepRelay, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_sees_end);
    Session s(c.local_end);
    ASSERT_TRUE(s.local.far->Write("bye"));
    ASSERT_TRUE(s.local.far->Close());
    EXPECT_EQ(ReadExactly(*s.relay.far, 3), "bye");
    // The local connection is dropped as soon as its side ends.
    EXPECT_TRUE(AtEnd(*s.local.far));
    if (c.relay_sees_end) {
      EXPECT_TRUE(AtEnd(*s.relay.far));
    } else {
      ASSERT_TRUE(s.relay.near->Write("still open"));
      EXPECT_EQ(ReadExactly(*s.relay.far, 10), "still open");
    }
    EXPECT_EQ(s.ends, 1);
    // The copy from the relay goes on until the relay stream ends.
    ASSERT_TRUE(s.relay.far->Close());
    s.task.join();
    EXPECT_EQ(s.ends, 1);
  }
}

TEST(Splice, AFailingRelayStreamEndsBothDirections) {
  Session s(LocalEnd::KeepRelay);
  ASSERT_TRUE(s.local.far->Write("x"));
  EXPECT_EQ(ReadExactly(*s.relay.far, 1), "x");
  s.relay.near->Abort();
  s.task.join();
  EXPECT_TRUE(AtEnd(*s.local.far));
  EXPECT_EQ(s.ends, 1);
}

}  // namespace
}  // namespace velto::relay
