/*
 * Sends batch payloads through HandleBatchCommand over a connected pair of sockets and checks what
 * comes out: the answer frame, the log lines and the restart requests. The table tests go through
 * Handle, which runs the handler on the near end and then reads the far end. The tests that look
 * at the connection from inside the restart callback, or abort it first, build their own pair.
 * Service scans are steered through VELTO_SERVICES, so the expected lists do not depend on what
 * else runs on the machine.
 */
#include "batch/handler.h"

#include <gtest/gtest.h>

#include "support/http_service.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tcp_pair.h"

namespace velto::batch {
namespace {

using test_support::AtEnd;
using test_support::ConnectedPair;
using test_support::HttpService;
using test_support::LogCapture;
using test_support::OnlyTheseServices;
using test_support::ReadFrameBody;
using test_support::ScopedEnv;
using test_support::ServeJson;
using Lines = std::vector<std::string>;

struct Exchange {
  std::string answer;
  Lines log;
  int restarts = 0;
};

// The handler has returned before anything is read, on the same thread, so its answer has to wait
// in the connection until then.
Exchange Handle(std::string_view payload) {
  auto pair = ConnectedPair();
  // Capturing starts before the call, and the lines are copied out while the capture is still
  // alive.
  LogCapture log;
  Exchange result;
  HandleBatchCommand(*pair.near, payload, [&] { ++result.restarts; });
  result.answer = ReadFrameBody(*pair.far);
  // Having read one frame, the far end must be at its end: a second answer, or a connection left
  // open, fails here.
  EXPECT_TRUE(AtEnd(*pair.far)) << payload;
  result.log = log.Lines();
  return result;
}

TEST(Batch, OperationsAreAnsweredOnceAndLogged) {
  // The operation is echoed as it was sent, but the log quotes it when it is unknown. Keys match
  // in any case ("Operation"), values do not ("HEARTBEAT-CHECK"). The payload null counts as an
  // object without fields, so it ends as an unknown operation rather than an invalid payload. In
  // the last row the \n is a JSON escape, and the log prints it as an escape again, so a name
  // cannot begin a log line of its own.
  const struct {
    const char* payload;
    const char* answer;
    const char* log;
  } cases[] = {
      {R"({"operation":"heartbeat-check","timeoutS":30})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success"},
      {R"({"operation":"heartbeat-check","timeoutS":0})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success"},
      {R"({"timeoutS":-5,"Operation":"heartbeat-check","extra":[1]})",
       R"({"operation":"heartbeat-check","status":"success","message":"agent is healthy"})",
       "[batch] heartbeat-check: success"},
      {R"({"operation":"HEARTBEAT-CHECK"})",
       R"({"operation":"HEARTBEAT-CHECK","status":"error","message":"unknown operation: HEARTBEAT-CHECK"})",
       R"([batch] "HEARTBEAT-CHECK": error)"},
      {R"({"operation":""})",
       R"({"operation":"","status":"error","message":"unknown operation: "})",
       R"([batch] "": error)"},
      {"null", R"({"operation":"","status":"error","message":"unknown operation: "})",
       R"([batch] "": error)"},
      {R"({"operation":"<x&y>"})",
       R"({"operation":"\u003cx\u0026y\u003e","status":"error","message":"unknown operation: \u003cx\u0026y\u003e"})",
       R"([batch] "<x&y>": error)"},
      {R"({"operation":"x\n2026/01/01 00:00:00 [batch] heartbeat-check: success"})",
       R"({"operation":"x\n2026/01/01 00:00:00 [batch] heartbeat-check: success","status":"error","message":"unknown operation: x\n2026/01/01 00:00:00 [batch] heartbeat-check: success"})",
       R"([batch] "x\n2026/01/01 00:00:00 [batch] heartbeat-check: success": error)"},
  };
  for (const auto& c : cases) {
    const Exchange got = Handle(c.payload);
    EXPECT_EQ(got.answer, c.answer) << c.payload;
    // The whole list is compared, so an extra log line fails as well as a wrong one.
    EXPECT_EQ(got.log, Lines{c.log}) << c.payload;
    EXPECT_EQ(got.restarts, 0) << c.payload;
  }
}

TEST(Batch, UnreadablePayloadsAreAnsweredInvalid) {
  // Broken JSON leaves the operation empty even if its name could be read, as in the second row. A
  // field of the wrong type does not stop the decoding: with "timeoutS":1.5 in front,
  // "service-scan" is still read and answered.
  const struct {
    const char* payload;
    const char* operation;  // what was read of it
    // The reason goes to the log; the answer just says "invalid payload".
    const char* error;
  } cases[] = {
      {"", "", "unexpected end of JSON input"},
      {R"({"operation":"heartbeat-check")", "", "unexpected end of JSON input"},
      {R"("heartbeat-check")", "", "json: cannot unmarshal string into an object"},
      {"[1,2]", "", "json: cannot unmarshal array into an object"},
      {R"({"operation":7})", "",
       R"(json: cannot unmarshal number into field "operation" of type string)"},
      {R"({"operation":"heartbeat-check","timeoutS":"30"})", "heartbeat-check",
       R"(json: cannot unmarshal string into field "timeoutS" of type int64)"},
      {R"({"timeoutS":1.5,"operation":"service-scan"})", "service-scan",
       R"(json: cannot unmarshal number 1.5 into field "timeoutS" of type int64)"},
      {R"({"operation":"agent-restart","timeoutS":true})", "agent-restart",
       R"(json: cannot unmarshal bool into field "timeoutS" of type int64)"},
  };
  for (const auto& c : cases) {
    const Exchange got = Handle(c.payload);
    EXPECT_EQ(got.answer,
              fmt::format(R"({{"operation":"{}","status":"error","message":"invalid payload"}})",
                          c.operation))
        << c.payload;
    EXPECT_EQ(got.log, Lines{std::string("[batch] unmarshal request: ") + c.error}) << c.payload;
    // Matters most for the agent-restart row: the operation is recognized and named in the answer,
    // yet a bad timeout keeps it from running.
    EXPECT_EQ(got.restarts, 0) << c.payload;
  }
}

TEST(Batch, RestartIsRequestedAfterTheAnswerHasGone) {
  auto pair = ConnectedPair();
  LogCapture log;
  std::string answer_seen_by_then;
  bool closed_by_then = false;
  int restarts = 0;
  // The callback reads the far end itself. Were the restart requested before the answer was sent,
  // there would be nothing to read, because the handler would still be waiting for this callback
  // to return.
  HandleBatchCommand(*pair.near, R"({"operation":"agent-restart","timeoutS":10})", [&] {
    ++restarts;
    answer_seen_by_then = ReadFrameBody(*pair.far);
    closed_by_then = AtEnd(*pair.far);
  });
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(answer_seen_by_then,
            R"({"operation":"agent-restart","status":"success","message":"restart initiated"})");
  EXPECT_TRUE(closed_by_then);
  EXPECT_EQ(log.Lines(), Lines{"[batch] agent-restart: success"});

  // Without a callback the answer is the same and nothing else happens.
  auto quiet = ConnectedPair();
  HandleBatchCommand(*quiet.near, R"({"operation":"agent-restart"})", {});
  EXPECT_EQ(ReadFrameBody(*quiet.far), answer_seen_by_then);
}

TEST(Batch, ServiceScanListsWhatRuns) {
  {
    // A scan that finds nothing still answers with "data":[]. The block ends this override before
    // the next one is set.
    ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(""));
    const Exchange got = Handle(R"({"operation":"service-scan"})");
    EXPECT_EQ(
        got.answer,
        R"({"operation":"service-scan","status":"success","message":"scan complete","data":[]})");
    EXPECT_EQ(got.log, Lines{"[batch] service-scan: success"});
  }
  HttpService ollama;
  ServeJson(ollama, "/api/version", 200, R"({"version":"0.5.1"})");
  ollama.Start();
  // The port is known once the service has started, so the list is built after Start.
  ScopedEnv env("VELTO_SERVICES", OnlyTheseServices(fmt::format("ollama:{}", ollama.port())));
  const Exchange got = Handle(R"({"operation":"service-scan"})");
  EXPECT_EQ(
      got.answer,
      fmt::format(R"({{"operation":"service-scan","status":"success","message":"scan complete",)"
                  R"("data":[{{"name":"ollama","port":{}}}]}})",
                  ollama.port()));
}

TEST(Batch, AFailedAnswerIsLoggedBeforeTheResultLine) {
  auto pair = ConnectedPair();
  pair.near->Abort();  // the connection is being torn down under the handler
  LogCapture log;
  int restarts = 0;
  HandleBatchCommand(*pair.near, R"({"operation":"agent-restart"})", [&] { ++restarts; });
  // The result line tells how the operation went, not whether the answer arrived, so it says
  // success even after the failed write.
  EXPECT_EQ(log.Lines(), (Lines{"[batch] write response: use of closed network connection",
                                "[batch] agent-restart: success"}));
  EXPECT_EQ(restarts, 1);

  auto invalid = ConnectedPair();
  invalid.near->Abort();
  LogCapture quiet;
  HandleBatchCommand(*invalid.near, "{", {});
  // For an unreadable payload the failed write adds no line: the unmarshal error is all that is
  // logged.
  EXPECT_EQ(quiet.Lines(), Lines{"[batch] unmarshal request: unexpected end of JSON input"});
}

}  // namespace
}  // namespace velto::batch
