/*
 * Generates HTTP load with blocking libcurl transfers and turns the outcomes into figures. Every
 * transfer goes through Handle(), which sets the shared options and routes the body to a callback
 * that counts, checks or keeps it. Small requests and slow streams run one thread per client or
 * stream, joined before results are gathered; bulk transfers run on the caller's thread. Bulk runs
 * are either of a fixed size, which must complete, or bounded by time, where running out of time
 * is the expected end.
 */
#include "bench/e2e/load.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "bench/e2e/local_service.h"
#include "bench/e2e/pattern.h"
#include "httpclient/curl.h"

namespace velto::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kBulkBuffer = 512 * 1024;
constexpr long kUploadBuffer = 2 * 1024 * 1024;

// Time limits, far above what a working path takes: a small request, a slow stream (3 s of parts,
// plus its wait for a stream), 1 GiB at no less than 5 MB/s.
constexpr long kConnectSeconds = 10;
constexpr long kSmallSeconds = 10;
constexpr long kSlowSeconds = 60;
constexpr long kBulkSeconds = 200;

using BodyCallback = std::function<bool(std::string_view)>;

// Bridges libcurl's C callback to a BodyCallback. The void pointer must come from a real
// BodyCallback object, which Handle() ensures by taking one by reference: the address of a bare
// lambda would be misread here. A false return aborts the transfer with a write error.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* callback) {
  const bool keep = (*static_cast<BodyCallback*>(callback))(std::string_view(data, size * count));
  return keep ? size * count : CURL_WRITEFUNC_ERROR;
}

// A handle for url whose body pieces go to on_body (which must outlive the transfers), each
// transfer limited to limit_seconds.
httpclient::CurlHandle Handle(const std::string& url, BodyCallback& on_body, long limit_seconds) {
  httpclient::CurlHandle handle = httpclient::NewHandle();
  if (!handle) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed because transfers run on many
  // threads at once.
  curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
  // Ignores any proxy named in the environment, which would otherwise sit in the measured path.
  curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle.get(), CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &on_body);
  curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, limit_seconds);
  return handle;
}

// The answer's status, or the transfer's error text.
std::string Outcome(CURL* handle, CURLcode rc, long& status) {
  // Stays 0 when the transfer itself failed, even if a status line had already come; SlowStreams
  // relies on this.
  status = 0;
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 ? "" : fmt::format("status {}", status);
}

double Percentile(std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// One thread's own results, so that the timed loop needs no lock.
struct ClientRun {
  std::vector<double> micros;
  std::uint64_t failures = 0;
};

void RunClient(const std::string& url, Clock::time_point start, Clock::time_point end,
               ClientRun& run) {
  Client client(url, std::chrono::seconds(kSmallSeconds));
  // A request belongs to the window by its start time: one begun just before end is still finished
  // and counted.
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const Answer answer = client.Get();
    const bool ok = answer.status == 200 && answer.bytes == kSmallBody;
    const auto done = Clock::now();
    // Failures during the warm-up are dropped too, not only timings.
    if (now < start) continue;  // warming up: connections opened, caches filled
    if (ok) {
      run.micros.push_back(std::chrono::duration<double, std::micro>(done - now).count());
    } else {
      // Failed requests add no timing, so the percentiles describe successful ones alone.
      ++run.failures;
    }
  }
}

}  // namespace

// The callback captures this and libcurl holds the callback's address, so a State must never move;
// Client keeps it on the heap for that. The handle is declared last and therefore destroyed first,
// while the callback still exists.
struct Client::State {
  std::size_t got = 0;
  BodyCallback count = [this](std::string_view piece) {
    got += piece.size();
    return true;
  };
  httpclient::CurlHandle handle;
};

Client::Client(const std::string& url, std::chrono::seconds limit)
    : state_(std::make_unique<State>()) {
  state_->handle = Handle(url, state_->count, static_cast<long>(limit.count()));
}

Client::~Client() = default;

Answer Client::Get() {
  // The callback only adds, so without this reset the second answer would also count the first
  // one's bytes.
  state_->got = 0;
  Answer answer;
  const CURLcode rc = curl_easy_perform(state_->handle.get());
  if (rc == CURLE_OK) {
    curl_easy_getinfo(state_->handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  answer.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  answer.bytes = state_->got;
  return answer;
}

RequestFigures SmallRequests(const std::string& url, int clients, std::chrono::seconds duration) {
  // The window opens half a second ahead, which gives the threads time to start and connect; a 10
  // s run thus takes about 10.5 s.
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + duration;
  // Sized in full before a thread starts, because the threads hold references to the elements and
  // growth would invalidate them.
  std::vector<ClientRun> runs(static_cast<std::size_t>(clients));
  {
    // Leaving this block joins the threads, so the merge below reads finished results without
    // locking.
    std::vector<std::jthread> threads;
    for (auto& run : runs)
      threads.emplace_back(RunClient, std::cref(url), start, end, std::ref(run));
  }
  RequestFigures figures;
  std::vector<double> all;
  for (auto& run : runs) {
    all.insert(all.end(), run.micros.begin(), run.micros.end());
    figures.failures += run.failures;
  }
  std::ranges::sort(all);
  figures.requests = all.size();
  // The planned length of the window, not the time the threads really took.
  figures.seconds = std::chrono::duration<double>(end - start).count();
  figures.p50_us = Percentile(all, 0.50);
  figures.p99_us = Percentile(all, 0.99);
  return figures;
}

namespace {

// More bytes than any path here carries in a time-bounded transfer.
constexpr std::uint64_t kEndless = std::uint64_t{1} << 40;

// Runs a prepared bulk transfer to its end or its time limit: "" when it went as it should (a
// time-bounded one by running out of time), else why not.
std::string Perform(CURL* handle, std::chrono::milliseconds limit, bool bounded) {
  // Replaces the limit that Handle() set, as both options set the same timeout.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  const CURLcode rc = curl_easy_perform(handle);
  if (bounded && rc == CURLE_OPERATION_TIMEDOUT) return "";
  // A bounded transfer names a body too large to finish, so a normal end means the path cut it
  // short or answered with something else, such as an error page.
  if (bounded && rc == CURLE_OK) return "the transfer ended before its time was up";
  long status = 0;
  return Outcome(handle, rc, status);
}

BulkFigures RunDownload(const std::string& base, std::uint64_t total,
                        std::chrono::milliseconds limit, bool bounded) {
  PatternCheck check;
  BodyCallback feed = [&](std::string_view piece) {
    check.Feed(piece);
    return true;
  };
  auto handle = Handle(fmt::format("{}/bytes?n={}", base, total), feed, kBulkSeconds);
  curl_easy_setopt(handle.get(), CURLOPT_BUFFERSIZE, kBulkBuffer);
  const auto start = Clock::now();
  std::string failure = Perform(handle.get(), limit, bounded);
  BulkFigures figures{
      check.bytes(), std::chrono::duration<double>(Clock::now() - start).count(), {}};
  // Only a fixed size run can be held to its total; a bounded one stops wherever its time ran out.
  if (failure.empty() && !bounded && check.bytes() != total) {
    failure = fmt::format("{} of {} bytes arrived", check.bytes(), total);
  }
  if (failure.empty() && !check.intact()) failure = "the bytes arrived altered";
  figures.failure = std::move(failure);
  return figures;
}

// Where the upload stands in the pattern: offset is the next byte to produce, end the declared
// length.
struct UploadSource {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};

std::size_t OnUploadRead(char* buffer, std::size_t size, std::size_t count, void* source_ptr) {
  auto& source = *static_cast<UploadSource*>(source_ptr);
  // Fills the buffer or hands over what is left: with 5 bytes remaining it returns 5, and on a
  // further call 0, which tells libcurl that the body is over.
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, source.end - source.offset));
  FillPattern(source.offset, std::span<char>(buffer, n));
  source.offset += n;
  return n;
}

BulkFigures RunUpload(const std::string& base, std::uint64_t total, std::chrono::milliseconds limit,
                      bool bounded) {
  std::string answer;
  BodyCallback keep = [&](std::string_view text) {
    answer += text;
    return true;
  };
  auto handle = Handle(base + "/sink", keep, kBulkSeconds);
  // No "Expect: 100-continue" round trip before the body.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> no_expect(
      curl_slist_append(nullptr, "Expect:"), &curl_slist_free_all);
  // libcurl keeps the pointer rather than a copy, so the list has to live until the transfer is
  // done.
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, no_expect.get());
  curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(handle.get(), CURLOPT_READFUNCTION, &OnUploadRead);
  curl_easy_setopt(handle.get(), CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  UploadSource source{0, total};
  curl_easy_setopt(handle.get(), CURLOPT_READDATA, &source);
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total));
  BulkFigures figures;
  const auto start = Clock::now();
  figures.failure = Perform(handle.get(), limit, bounded);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (bounded) return figures;
  // The text must match the /sink handler's answer exactly: for 1000 bytes, "bytes=1000 intact=1".
  // A wrong count and altered bytes both fail here, and bytes then stays 0.
  if (figures.failure.empty() && answer != fmt::format("bytes={} intact=1", total)) {
    figures.failure = fmt::format("the service took {} bytes as: {}", total, answer.substr(0, 200));
  }
  if (figures.failure.empty()) figures.bytes = total;
  return figures;
}

}  // namespace

BulkFigures Download(const std::string& base, std::uint64_t total) {
  return RunDownload(base, total, std::chrono::seconds(kBulkSeconds), false);
}

// Asks for 2^40 bytes; finishing that in 8 s would take about 137 GB/s, so the time limit comes
// first.
BulkFigures DownloadFor(const std::string& base, std::chrono::milliseconds duration) {
  return RunDownload(base, kEndless, duration, true);
}

BulkFigures Upload(const std::string& base, std::uint64_t total) {
  return RunUpload(base, total, std::chrono::seconds(kBulkSeconds), false);
}

BulkFigures UploadFor(const std::string& base, std::chrono::milliseconds duration) {
  return RunUpload(base, kEndless, duration, true);
}

SlowFigures SlowStreams(const std::string& url, int streams, int parts,
                        std::atomic<int>& in_flight) {
  std::atomic<int> completed = 0;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  {
    // Declared inside the block so that all streams are joined at its end, before failures is read
    // without its mutex.
    std::vector<std::jthread> threads;
    for (int i = 0; i < streams; ++i) {
      threads.emplace_back([&] {
        std::string body;
        BodyCallback keep = [&](std::string_view piece) {
          // Counts a stream once, at its first piece that is not empty. The decrement below tests
          // the same body, so a stream that got nothing changes the counter neither way.
          if (body.empty() && !piece.empty()) ++in_flight;
          body += piece;
          return true;
        };
        auto handle = Handle(url, keep, kSlowSeconds);
        long status = 0;
        std::string failure = Outcome(handle.get(), curl_easy_perform(handle.get()), status);
        if (!body.empty()) --in_flight;
        // The service ends each part with a newline, so 30 parts must give 30 lines; this catches
        // a stream that ended early yet looked normal to libcurl.
        if (const auto lines = std::ranges::count(body, '\n'); failure.empty() && lines != parts) {
          failure = fmt::format("{} of {} lines arrived", lines, parts);
        }
        if (failure.empty()) {
          ++completed;
          return;
        }
        const std::lock_guard lock(failures_mutex);
        // Adds the start of the body unless the status is 200, since an error answer often
        // explains itself. A transfer that broke off midway has status 0 and so shows what it had
        // received.
        failures.push_back(std::move(failure) +
                           (status == 200 || body.empty() ? "" : ": " + body.substr(0, 200)));
      });
    }
  }
  SlowFigures figures{completed.load(), static_cast<int>(failures.size()), {}};
  // The first to take the lock, which need not be the first stream started.
  if (!failures.empty()) figures.first_failure = failures.front();
  return figures;
}

}  // namespace velto::bench
