/*
 * Streams one http or https download into a sink. Download points libcurl's callbacks at a
 * Transfer, which passes the final head and then the body pieces to the sink and records why it
 * ended a transfer early. libcurl reports such endings only as general codes, so Download
 * afterwards consults those records in a fixed order to tell success from the various failures.
 * PrefixSink is a sink that keeps just the beginning of an answer.
 */
#include "httpclient/download.h"

#include "base/text.h"
#include "httpclient/curl.h"

namespace velto::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

// One download's state, shared with libcurl's callbacks.
class Transfer {
 public:
  // Holds references only, and libcurl is given this object's address: request, sink and handle
  // must outlive the transfer, and the object must stay where it is.
  Transfer(const DownloadRequest& request, DownloadSink& sink, CURL* handle)
      : request_(request), sink_(sink), handle_(handle) {}

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->Header(std::string_view(data, size * count));
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->Body(std::string_view(data, size * count));
  }
  static int OnTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    // Measures the silence since the last header or body data, not the total time, so a slow
    // download that keeps moving does not stall. A nonzero result makes libcurl abort.
    transfer->stalled_ = Clock::now() - transfer->last_byte_ >= transfer->request_.stall_timeout;
    return transfer->stalled_ ? 1 : 0;
  }

  bool head_delivered() const { return head_delivered_; }
  bool stalled() const { return stalled_; }
  bool enough() const { return enough_; }
  const std::optional<base::Error>& sink_error() const { return sink_error_; }

 private:
  // Every answer's head of the server passes here, those of the redirects followed and of interim
  // answers too; the sink hears only of the final one, once its head is complete. A proxy's answer
  // to CONNECT is kept from this callback (its "200 Connection established" says nothing of the
  // file), and the status is libcurl's own reading of the head at hand.
  std::size_t Header(std::string_view line) {
    last_byte_ = Clock::now();
    if (head_delivered_) return line.size();  // trailers
    const std::string_view text = base::TrimSpace(line);
    if (text.starts_with("HTTP/")) {
      // A new status line starts a new answer, so the mark of a redirect must not carry over to
      // the answer it led to.
      redirected_ = false;
    } else if (text.size() > 9 && base::EqualFold(text.substr(0, 9), "location:")) {
      const long status = Status();
      redirected_ = status >= 300 && status < 400;  // libcurl follows every 3xx that names a place
    } else if (const long status = text.empty() && !redirected_ ? Status() : 0; status >= 200) {
      // An empty line ends a head. For the sequence 103, 302 with a Location, 200, the first is
      // below 200 and the second is marked as redirected, so the sink hears only of 200.
      head_delivered_ = true;
      if (auto head = sink_.OnHead(status, AnnouncedLength()); !head) return Refuse(head.error());
    }
    return line.size();
  }

  long Status() const {
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::size_t Body(std::string_view piece) {
    last_byte_ = Clock::now();
    auto next = sink_.OnBody(piece);
    if (!next) return Refuse(next.error());
    // Counted after the sink has accepted the piece, so progress leaves out refused data.
    received_ += piece.size();
    if (request_.progress) request_.progress(received_, AnnouncedLength());
    enough_ = *next == DownloadSink::Next::Enough;
    // A write callback ends a transfer early by reporting an error, so even a satisfied sink ends
    // in CURLE_WRITE_ERROR; enough_ lets Download recognise that as success.
    return enough_ ? CURL_WRITEFUNC_ERROR : piece.size();
  }

  std::size_t Refuse(base::Error error) {
    // Kept here because libcurl's result code cannot carry the sink's own error.
    sink_error_ = std::move(error);
    return CURL_WRITEFUNC_ERROR;
  }

  std::optional<std::uint64_t> AnnouncedLength() const {
    curl_off_t length = -1;
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl gives -1 when the length is unknown, as with a chunked answer; 0 remains a known
    // length.
    if (length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
  }

  const DownloadRequest& request_;
  DownloadSink& sink_;
  CURL* handle_;
  // Starts at construction, so waiting for the first byte counts towards the stall limit too.
  Clock::time_point last_byte_ = Clock::now();
  std::uint64_t received_ = 0;
  bool redirected_ = false;
  bool head_delivered_ = false;
  bool stalled_ = false;
  bool enough_ = false;
  std::optional<base::Error> sink_error_;
};

// The colon belongs to the scheme passed in: without it, "http" would also match an https address.
bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() && base::EqualFold(url.substr(0, scheme.size()), scheme);
}
bool IsHttps(std::string_view url) { return HasScheme(url, "https:"); }

// The plain http address an https download was redirected to and libcurl refused, else empty:
// libcurl's own words would blame itself.
std::string RefusedDowngrade(CURL* h, const DownloadRequest& request, CURLcode rc) {
  const char* effective = nullptr;
  if (rc != CURLE_UNSUPPORTED_PROTOCOL || !IsHttps(request.url)) return {};
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr)
    return {};
  // A redirect to another refused scheme, such as ftp, ends in the same code; it yields an empty
  // string here and keeps libcurl's own message.
  return HasScheme(effective, "http:") ? effective : "";
}

void SetOptions(CURL* h, const DownloadRequest& request, Transfer& transfer, char* error) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // libcurl keeps this pointer and writes to it during the transfer, so the buffer belongs to the
  // caller and not to this function.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A release fetched over TLS must not be handed to anyone on the path through a plain redirect.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(request.url) ? "https" : "http,https");
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);  // the file only, not the system's folder as well
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  // libcurl takes 0 here as no limit, but a connect timeout of 0 as its own default.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this OnTick would not run and a stall would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnTick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

std::unexpected<DownloadError> Failed(DownloadError::Stage stage, base::Error error) {
  return std::unexpected(DownloadError{stage, std::move(error)});
}

}  // namespace

std::expected<void, DownloadError> Download(const DownloadRequest& request, DownloadSink& sink) {
  const std::unique_ptr<Client> client = Client::New();
  if (!client)
    return Failed(DownloadError::Stage::Request, base::Error("cannot create an HTTP client"));
  Transfer transfer(request, sink, client->handle());
  char error[CURL_ERROR_SIZE] = {};
  SetOptions(client->handle(), request, transfer, error);
  const CURLcode rc = client->Perform(request.stop);

  // Asked first, because a refusal by the sink reaches libcurl as a mere write error and would be
  // reported as one below.
  if (transfer.sink_error()) return Failed(DownloadError::Stage::Sink, *transfer.sink_error());
  // An HTTP error status also ends in CURLE_OK, since libcurl is not told to fail on it; judging
  // the status is up to the sink's OnHead.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.enough())) {
    if (transfer.head_delivered()) return {};
    return Failed(DownloadError::Stage::Request,
                  base::Error("the server's answer ended without a final status"));
  }
  const auto stage =
      transfer.head_delivered() ? DownloadError::Stage::Body : DownloadError::Stage::Request;
  // A stop and a stall can both surface as an aborted callback, so the causes are checked one by
  // one, the stop first. A download that finished before the stop took effect has already returned
  // as a success.
  if (request.stop.stop_requested()) return Failed(stage, base::Error("stopped"));
  if (transfer.stalled()) {
    const std::string silence = base::FormatDuration(request.stall_timeout);
    return Failed(stage, base::Error(fmt::format("no data received for {}", silence),
                                     base::ErrorKind::Timeout));
  }
  if (const std::string to = RefusedDowngrade(client->handle(), request, rc); !to.empty()) {
    return Failed(stage,
                  base::Error(fmt::format("redirected to plain http ({}), which is refused", to)));
  }
  const auto kind =
      rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout : base::ErrorKind::Generic;
  // The buffer holds the more detailed text but may be empty, in which case the general text for
  // the code is used.
  return Failed(stage, base::Error(error[0] != '\0' ? error : curl_easy_strerror(rc), kind));
}

base::Status PrefixSink::OnHead(long status, std::optional<std::uint64_t>) {
  // Stored before the check, so a refused status is recorded too.
  status_ = status;
  if (status != 200) return base::Failf("HTTP {}", status);
  return base::Ok();
}

base::Result<DownloadSink::Next> PrefixSink::OnBody(std::string_view piece) {
  // text_ does not grow beyond limit_, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a piece of 5 adds 2 and the answer is Enough.
  text_.append(piece.substr(0, limit_ - text_.size()));
  return text_.size() == limit_ ? Next::Enough : Next::More;
}

}  // namespace velto::httpclient
