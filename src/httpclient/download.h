#pragma once
// Streamed GETs from the release server: the answer's body is handed over piece by piece as it
// arrives, so a large download never sits whole in memory, and a server that goes quiet ends the
// download instead of holding it for ever.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::httpclient {

// Bytes of the body received so far, and its announced length when the server announced one.
using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadRequest {
  std::string url = {};  // http or https; an https download is never redirected to plain http
  // A PEM file whose certificates are trusted for https instead of the system's; empty: the
  // system's.
  std::string ca_file = {};
  std::chrono::milliseconds connect_timeout =
      std::chrono::seconds(30);  // connection and TLS handshake together
  std::chrono::milliseconds stall_timeout =
      std::chrono::seconds(60);          // no byte for this long ends the download
  std::chrono::milliseconds timeout{0};  // the whole download; 0: no limit of its own
  DownloadProgress progress = {};        // called after each piece handed to the sink
  std::stop_token stop = {};             // ends the download at once when stop is requested
};

// Receives the final answer of a download (redirects followed): its status once, then its body.
class DownloadSink {
 public:
  enum class Next { More, Enough };  // Enough ends the download early, as a success
  virtual ~DownloadSink() = default;
  // Before any of the body, with the body's announced length (none when not announced). An error
  // ends the download.
  virtual base::Status OnHead(long status, std::optional<std::uint64_t> length) = 0;
  // An error ends the download.
  virtual base::Result<Next> OnBody(std::string_view piece) = 0;
};

// Keeps the first limit bytes of a 200 answer's body and ends the download once it has them. Any
// other status fails the download at the sink; status() tells which it was.
class PrefixSink : public DownloadSink {
 public:
  explicit PrefixSink(std::size_t limit) : limit_(limit) {}
  base::Status OnHead(long status, std::optional<std::uint64_t> length) override;
  base::Result<Next> OnBody(std::string_view piece) override;
  long status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  std::size_t limit_;
  long status_ = 0;
  std::string text_;
};

// Where a download failed, so that callers word each case their own way. The error's text is the
// cause alone ("no data received for 1m0s", a connection refused, "stopped"), or the sink's error
// as the sink returned it.
struct DownloadError {
  enum class Stage {
    Request,  // no answer: the connection, the TLS handshake, the request or the wait for the head
    Body,     // the answer began but its body did not arrive whole
    Sink,     // the sink refused the head or a piece of the body
  };
  Stage stage;
  base::Error error;
};

std::expected<void, DownloadError> Download(const DownloadRequest& request, DownloadSink& sink);

}  // namespace velto::httpclient
