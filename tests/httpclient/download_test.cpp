/*
 * Drives Download against local HTTP and HTTPS servers and checks what reaches the sink, how
 * progress is reported and which stage an error names. RecordingSink notes the head and body it is
 * given, and ChoosySink builds on it to refuse or stop early. Large bodies follow a pattern
 * computed from the offset, so they are verified without being stored. Handlers run on server
 * threads and refer to locals of the test, so those locals must outlive the server or release its
 * handlers first.
 */
#include "httpclient/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "httpclient/https_service.h"
#include "httpclient/silent_service.h"
#include "support/http_service.h"
#include "support/temp_dir.h"

namespace velto::httpclient {
namespace {

using namespace std::chrono_literals;
using fixtures::HttpsService;
using fixtures::SilentService;
using test_support::HttpService;
using Stage = DownloadError::Stage;

std::string Url(const HttpService& service, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(service.port()) + path;
}

// Offset 25 gives 25 % 23 = 2, the letter c. The period of 23 does not divide the 64 KiB chunk
// size: 65536 % 23 is 9, so a lost or repeated chunk shifts the letters and is noticed.
char PatternByte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

// Keeps what a download hands over: the status, a short body, and how the body came in pieces.
class RecordingSink : public DownloadSink {
 public:
  // keep limits only how much of the body is stored; the pattern check still looks at the pieces
  // beyond it.
  explicit RecordingSink(std::size_t keep = 1024) : keep_(keep) {}

  base::Status OnHead(long status, std::optional<std::uint64_t> length) override {
    // Counted, not just flagged, so that a second head, such as that of a redirect, would show.
    ++heads;
    this->status = status;
    this->length = length;
    return base::Ok();
  }
  base::Result<Next> OnBody(std::string_view piece) override {
    largest_piece = std::max(largest_piece, piece.size());
    // received is both the position in the body and the byte count. The increment stands behind
    // &&, so counting ends at the first byte off the pattern, and received is the full size only
    // while pattern_intact holds.
    for (const char c : piece) pattern_intact = pattern_intact && c == PatternByte(received++);
    // Stores only what still fits: with a limit of 1024 and 1000 bytes kept, 24 more are taken.
    // The min keeps the unsigned subtraction from wrapping below zero.
    body.append(piece.substr(0, keep_ - std::min(keep_, body.size())));
    return Next::More;
  }

  int heads = 0;
  long status = 0;
  std::optional<std::uint64_t> length;
  std::string body;
  std::uint64_t received = 0;
  std::size_t largest_piece = 0;
  bool pattern_intact = true;

 private:
  std::size_t keep_;
};

TEST(Download, HandsALargeBodyOverPieceByPieceWithItsProgress) {
  constexpr std::uint64_t kSize = 32 << 20;
  // Writes the chunk that starts at offset, cut short at the end of the body. The 32 MiB come to
  // 512 full chunks; another size would need the cut for its last one.
  const auto provide = [](std::size_t offset, httplib::DataSink& sink) {
    char chunk[64 * 1024];
    for (std::size_t i = 0; i < sizeof chunk; ++i) chunk[i] = PatternByte(offset + i);
    return sink.write(chunk, std::min<std::size_t>(sizeof chunk, kSize - offset));
  };
  HttpService service;
  service.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kSize, "application/zip",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
  });
  service.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       // Without a declared length the end has to be signalled:
                                       // once offset reaches kSize, done() is called and true is
                                       // returned without writing.
                                       if (offset == kSize) sink.done();
                                       return offset == kSize || provide(offset, sink);
                                     });
  });
  service.Start();
  // The same bytes are sent both ways; only the sized answer lets the client know a total.
  const struct {
    const char* path;
    std::optional<std::uint64_t> total;
  } cases[] = {{"/sized", kSize}, {"/chunked", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink;
    std::uint64_t last_received = 0;
    bool progress_in_order = true;
    std::optional<std::uint64_t> last_total;
    const auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      // Strictly greater, starting from 0: a report of zero bytes or a repeated count fails the
      // test.
      progress_in_order = progress_in_order && received > last_received;
      last_received = received;
      last_total = total;
    };
    const auto got = Download({.url = Url(service, c.path), .progress = progress}, sink);
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(sink.heads, 1);
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.length, c.total);
    EXPECT_EQ(sink.received, kSize);
    EXPECT_TRUE(sink.pattern_intact);
    // Handed on as it arrives: never more than a receive buffer's worth at once.
    EXPECT_LE(sink.largest_piece, 256u * 1024);
    EXPECT_TRUE(progress_in_order);
    EXPECT_EQ(last_received, kSize);
    EXPECT_EQ(last_total, c.total);
  }
}

// Refuses the head, or has had enough after the first piece.
class ChoosySink : public RecordingSink {
 public:
  // RefuseHead and RefuseBody end the download with the sink's own error, while EnoughAtOnce ends
  // it early as a success.
  enum class Mode { RefuseHead, RefuseBody, EnoughAtOnce };
  explicit ChoosySink(Mode mode) : mode_(mode) {}
  base::Status OnHead(long status, std::optional<std::uint64_t> length) override {
    (void)RecordingSink::OnHead(status, length);
    // The head has already been recorded at this point, so a refused download still shows its
    // status and a count of one.
    if (mode_ == Mode::RefuseHead) return base::Failf("HTTP {} refused", status);
    return base::Ok();
  }
  base::Result<Next> OnBody(std::string_view piece) override {
    (void)RecordingSink::OnBody(piece);
    // The piece is recorded before the refusal, which is why the disk full row still expects the
    // body "not here".
    if (mode_ == Mode::RefuseBody) return base::Fail("disk full");
    return Next::Enough;
  }

 private:
  Mode mode_;
};

TEST(Download, TheSinkHearsOnlyTheFinalAnswerAndDecidesHowItEnds) {
  HttpService service;
  service.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    // The redirect carries a body of its own so that a client passing it on would be caught by the
    // body and head checks.
    res.set_redirect("/missing", 302);
    res.set_content("a redirect's own body", "text/plain");
  });
  service.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  service.server().Get("/empty",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  service.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // Never calls done(), so only the client can end this answer. The first chunk starts at offset
    // 0 and is all a, hence the 1024 letters expected below.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      const std::string chunk(4096, PatternByte(offset));
      return sink.write(chunk.data(), chunk.size());
    });
  });
  service.Start();
  using Mode = ChoosySink::Mode;
  const struct {
    const char* path;
    std::optional<Mode> mode;  // none: a sink that takes everything
    long status;
    std::string body;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"/moved", std::nullopt, 404, "not here", ""},
      {"/empty", std::nullopt, 204, "", ""},
      {"/moved", Mode::RefuseHead, 404, "", "HTTP 404 refused"},
      {"/missing", Mode::RefuseBody, 404, "not here", "disk full"},
      {"/endless", Mode::EnoughAtOnce, 200, std::string(1024, 'a'), ""},  // the first KiB kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.path << " " << (c.mode ? static_cast<int>(*c.mode) : -1));
    std::unique_ptr<RecordingSink> sink =
        c.mode ? std::make_unique<ChoosySink>(*c.mode) : std::make_unique<RecordingSink>();
    const auto got = Download({.url = Url(service, c.path)}, *sink);
    EXPECT_EQ(sink->heads, 1);
    EXPECT_EQ(sink->status, c.status);
    EXPECT_EQ(sink->body, c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().error.text();
    } else {
      ASSERT_FALSE(got);
      // Tells an ending chosen by the sink from one caused by the network, which is reported under
      // another stage.
      EXPECT_EQ(got.error().stage, Stage::Sink);
      EXPECT_EQ(got.error().error.text(), c.error);
    }
  }
}

// Holds the handlers of a test server until released, at the latest when it goes away.
class Gate {
 public:
  // Lets waiting handlers go even when a failed assertion leaves the test early; otherwise the
  // server would have to wait for them.
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard lock(mutex_);
    // Set under the lock, so that a waiter cannot check the flag, miss the notification and then
    // go to sleep.
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The condition covers a gate opened before the wait as well as spurious wakeups. The 60
    // seconds are a last resort, well above the 20 the test allows a download.
    changed_.wait_for(lock, 60s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(Download, AServerThatGoesQuietEndsTheDownloadAtTheStallLimit) {
  const SilentService silent;
  HttpService service;
  Gate gate;  // declared after the service: opened before the service waits for its handlers
  service.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    // Promises 1000 bytes but sends 11 and then waits at offset 11. The client therefore has the
    // head and a first piece before the silence begins.
    res.set_content_provider(1000, "application/zip",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) gate.Wait();
                               return sink.write("first bytes", 11);
                             });
  });
  service.Start();
  const struct {
    std::string url;
    // The silent service never sends a head, so the stall falls into the request; the other server
    // stalls within the body.
    Stage stage;
  } cases[] = {{silent.url(), Stage::Request}, {Url(service, "/stalls"), Stage::Body}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingSink sink;
    const auto started = std::chrono::steady_clock::now();
    const auto got = Download({.url = c.url, .stall_timeout = 2s}, sink);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().stage, c.stage);
    EXPECT_EQ(got.error().error.text(), "no data received for 2s");
    EXPECT_TRUE(got.error().error.Is(base::ErrorKind::Timeout));
    // Loose enough for a slow machine, yet shorter than the gate's 60 seconds, so the stall limit
    // and not the released handler must have ended the download.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST(Download, HttpsTrustsTheGivenCaAloneAndIsNeverRedirectedToPlainHttp) {
  const velto::testing::TestCA ca("velto release CA");
  const velto::testing::TestCA stranger("some other CA");
  const auto identity = ca.Issue(velto::testing::CertSpec::Server({"localhost"}, {"127.0.0.1"}));
  const test_support::TempDir files;
  const std::string ca_file = files.Write("ca.pem", ca.cert_pem()).string();
  const std::string stranger_file = files.Write("stranger.pem", stranger.cert_pem()).string();

  HttpService plain;
  // Atomic because the handler increments it on a server thread while the test reads it on its
  // own.
  std::atomic<int> plain_requests = 0;
  plain.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_requests;
    res.set_content("over plain http", "text/plain");
  });
  plain.Start();
  const HttpsService direct(identity,
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const auto redirect_to = [&](const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  // The target has to be running first, because its URL, port included, becomes part of this
  // canned answer.
  const HttpsService to_https(identity, redirect_to(direct.url("/")));
  const HttpsService to_plain(identity, redirect_to(Url(plain, "/x")));

  const struct {
    std::string url;
    std::string ca_file;
    bool succeeds;
    // Has a default so that rows which only expect some failure can leave the text out.
    std::string error = {};  // when it says more than libcurl
  } cases[] = {
      {direct.url("/"), ca_file, true},
      {to_https.url("/"), ca_file, true},
      {direct.url("/"), stranger_file, false},
      {direct.url("/"), "", false},  // the system's roots know nothing of the test CA
      {to_plain.url("/"), ca_file, false,
       "redirected to plain http (" + Url(plain, "/x") + "), which is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.url << " trusting " << c.ca_file);
    RecordingSink sink;
    const auto got = Download({.url = c.url, .ca_file = c.ca_file}, sink);
    if (c.succeeds) {
      ASSERT_TRUE(got) << got.error().error.text();
      EXPECT_EQ(sink.status, 200);
      EXPECT_EQ(sink.body, "ok");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().stage, Stage::Request);
      // Certificate failures are worded by libcurl, so for those rows only the stage is checked.
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().error.text(), c.error);
      }
      // Even the redirect to plain http reaches the client as a complete answer, but its head must
      // not be passed to the sink.
      EXPECT_EQ(sink.heads, 0);
    }
  }
  // Checked after all the rows: the redirect is refused before any request goes to the plain
  // server, not after its answer has come.
  EXPECT_EQ(plain_requests, 0);
}

}  // namespace
}  // namespace velto::httpclient
