/*
 * Checks the handshake that opens an ssh tunnel over a relay stream and the wording of its
 * failures. A connected TCP pair stands for the stream: DialTunnel works on the near end while a
 * thread plays the relay on the far end, reading the framed request and sending raw bytes back.
 * Those bytes may be a good acknowledgement, a refusal, a broken frame or nothing. Further tests
 * cover what is left on the stream afterwards and a stream that is already dead.
 */
#include "sshclient/tunnel.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/tcp_pair.h"

namespace velto::sshclient {
namespace {

using test_support::ConnectedPair;
using test_support::ReadFrameBody;

struct RefusalCase {
  std::string relay_text;
  std::string want;
};

TEST(SshTunnelError, ChoosesTheMessageByTheFirstMatchingRule) {
  // The order of the rules decides when a text fits several. "not online, access denied" is
  // reported as not online, and "access denied and not found" as denied. "device is not in the
  // same org" and "device not approved" count as denied without containing those words. Matching
  // is case-sensitive, so "Not Found" falls through to the general message.
  const std::vector<RefusalCase> cases = {
      {"device box is not online",
       "device \"b\\\"ox\" is not online\n\nRun on the target machine:\n  velto up"},
      {"start it with velto up",
       "device \"b\\\"ox\" is not online\n\nRun on the target machine:\n  velto up"},
      {"not online, access denied",
       "device \"b\\\"ox\" is not online\n\nRun on the target machine:\n  velto up"},
      {"access denied: device x is not in the same org",
       "SSH access denied: access denied: device x is not in the same org\n\n"
       "Check device enrollment status in the dashboard."},
      {"device is not in the same org",
       "SSH access denied: device is not in the same org\n\nCheck device enrollment status in the "
       "dashboard."},
      {"device not approved",
       "SSH access denied: device not approved\n\nCheck device enrollment status in the "
       "dashboard."},
      {"access denied and not found",
       "SSH access denied: access denied and not found\n\nCheck device enrollment status in the "
       "dashboard."},
      {"device box not found",
       "device \"b\\\"ox\" not found — verify the device slug with: velto devices"},
      {"Not Found", "tunnel error: Not Found"},
      {"Access Denied", "tunnel error: Access Denied"},
      {"relay overloaded", "tunnel error: relay overloaded"},
      {"", "tunnel error: "},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.relay_text);
    // The device name contains a double quote, which must come out escaped where the message
    // quotes the name. The denied and general messages do not include it.
    EXPECT_EQ(sshTunnelError("b\"ox", c.relay_text).text(), c.want);
  }
}

// The relay's side of one dial: reads the request, answers with raw bytes, then closes.
struct DialOutcome {
  std::string request;
  base::Status result;
};

DialOutcome DialAgainst(const std::string& answer) {
  auto pair = ConnectedPair();
  std::string request;
  // The relay needs its own thread because each side waits for the other: DialTunnel blocks until
  // the answer comes, and the answer is sent only after the request has been read. Closing after
  // the answer turns a short one into an end of stream instead of an endless wait.
  std::thread relay([&] {
    request = ReadFrameBody(*pair.far);
    (void)pair.far->Write(answer);
    (void)pair.far->Close();
  });
  auto result = DialTunnel(*pair.near, "d-1234", "box");
  // request is written by the relay thread, so it may be read only after the join.
  relay.join();
  return {request, result};
}

// Puts a four-byte length, highest byte first, in front of the body. The 11 bytes of {"ok":true}
// get the prefix 0, 0, 0, 11.
std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         std::string(body);
}

TEST(DialTunnel, SendsTheDialRequestWithSortedKeys) {
  const auto outcome = DialAgainst(Frame(R"({"ok":true,"error":""})"));
  // The comparison is on the exact text, so key order matters: "payload" comes before "type".
  EXPECT_EQ(outcome.request, R"({"payload":{"deviceId":"d-1234"},"type":"ssh_dial"})");
  EXPECT_TRUE(outcome.result) << outcome.result.error().text();
}

struct AckCase {
  std::string answer;  // raw bytes from the relay
  std::string want;    // "" for success, else the error text
};

TEST(DialTunnel, TurnsTheAcknowledgementIntoAnOutcome) {
  // A missing "ok" counts as false, so {} is a refusal with no text. A stream that ends before the
  // first byte gives "EOF". Six bytes hold the length and only 2 of the 11 body bytes, which gives
  // "unexpected EOF".
  const std::vector<AckCase> cases = {
      {Frame(R"({"OK":true})"), ""},
      {Frame(R"({"ok":true,"extra":[1,2]})"), ""},
      {Frame(R"({"ok":false,"error":"device box not found"})"),
       "device \"box\" not found — verify the device slug with: velto devices"},
      {Frame(R"({"error":"busy"})"), "tunnel error: busy"},
      {Frame(R"({})"), "tunnel error: "},
      {"", "read ack: EOF"},
      {Frame(R"({"ok":true})").substr(0, 6), "read ack: unexpected EOF"},
      {Frame(R"({"ok":"yes"})"),
       "read ack: json: cannot unmarshal string into field \"ok\" of type bool"},
  };
  for (const AckCase& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto outcome = DialAgainst(c.answer);
    if (c.want.empty()) {
      EXPECT_TRUE(outcome.result) << outcome.result.error().text();
    } else {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().text(), c.want);
    }
  }
}

TEST(DialTunnel, LeavesTheBytesAfterTheAckToTheCaller) {
  auto pair = ConnectedPair();
  std::thread relay([&] {
    ReadFrameBody(*pair.far);
    (void)pair.far->Write(Frame(R"({"ok":true})") + "SSH-2.0-server\r\n");
  });
  ASSERT_TRUE(DialTunnel(*pair.near, "d-1", "box"));
  relay.join();
  // ReadFull fills the string to its size, and the banner is 16 bytes long with its line ending.
  std::string banner(16, '\0');
  ASSERT_TRUE(base::ReadFull(*pair.near, banner));
  EXPECT_EQ(banner, "SSH-2.0-server\r\n");
}

TEST(DialTunnel, ReportsAStreamThatCannotBeWritten) {
  auto pair = ConnectedPair();
  pair.near->Abort();
  auto result = DialTunnel(*pair.near, "d-1", "box");
  ASSERT_FALSE(result);
  // The prefix shows that the failure came from sending the request; a failure while waiting for
  // the answer begins with "read ack: ".
  EXPECT_TRUE(result.error().text().starts_with("ssh_dial: ")) << result.error().text();
}

}  // namespace
}  // namespace velto::sshclient
