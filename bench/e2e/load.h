#pragma once
// The HTTP client side of the benchmark (libcurl, one easy handle and keep-alive connection per
// client thread): the same code measures the local service directly and through the gateway.
// Every transfer has a time limit, so that a stuck path ends as a failure rather than a hang.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

struct SlowFigures {
  int completed = 0;  // streams that got every line
  int failed = 0;
  std::string first_failure;  // what went wrong with the first stream that failed
};

// Runs streams GETs of url at once; in_flight counts those whose first body bytes arrived and
// whose last ones did not yet.
SlowFigures SlowStreams(const std::string& url, int streams, int parts, std::atomic<int>& in_flight);

}  // namespace velto::bench
