#pragma once
// The HTTP client side of the benchmark (libcurl, one easy handle and keep-alive connection per
// client thread): the same code measures the local service directly and through the gateway.
// Every transfer has a time limit, so that a stuck path ends as a failure rather than a hang.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velto::bench {

struct RequestFigures {
  std::uint64_t requests = 0;  // answered with 200 and the whole body
  std::uint64_t failures = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double per_second() const { return static_cast<double>(requests) / seconds; }
};

// GETs url (kSmallBody bytes expected) from clients threads back to back for duration.
RequestFigures SmallRequests(const std::string& url, int clients, std::chrono::seconds duration);

// What became of one GET: its status (0 when none came) and body size, or why the transfer failed.
struct Answer {
  long status = 0;
  std::size_t bytes = 0;
  std::string error;       // the transfer's error text; empty when it ended normally
  bool timed_out = false;  // it ran into its time limit
};

// One client's keep-alive connection for GETs of one URL, each limited to limit.
class Client {
 public:
  Client(const std::string& url, std::chrono::seconds limit);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Answer Get();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct BulkFigures {
  std::uint64_t bytes = 0;  // that arrived intact
  double seconds = 0;
  std::string failure;  // empty when every byte arrived as sent
  double megabytes_per_second() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

// GETs base + "/bytes?n=<total>" and checks every byte.
BulkFigures Download(const std::string& base, std::uint64_t total);

// POSTs total pattern bytes to base + "/sink" in one request of declared length and checks the
// service's count and verdict.
BulkFigures Upload(const std::string& base, std::uint64_t total);

// The same two for duration only, asking for and declaring more bytes than can pass in that time:
// a transfer that ends otherwise than by running out of time failed. The download's figures count
// the bytes that arrived intact; the upload's count none, since what was sent is not what arrived
// (the service counts that: LocalService::sunk).
BulkFigures DownloadFor(const std::string& base, std::chrono::milliseconds duration);
BulkFigures UploadFor(const std::string& base, std::chrono::milliseconds duration);

struct SlowFigures {
  int completed = 0;  // streams that got every line
  int failed = 0;
  std::string first_failure;  // what went wrong with the first stream that failed
};

// Runs streams GETs of url at once; in_flight counts those whose first body bytes arrived and
// whose last ones did not yet.
SlowFigures SlowStreams(const std::string& url, int streams, int parts,
                        std::atomic<int>& in_flight);

}  // namespace velto::bench
