/*
 * Runs one HTTP request to completion through libcurl and keeps the answer's body in memory, up to
 * a cap. Send builds a fresh client, sets the transfer up from the Request, drives it, and then
 * turns libcurl's result code and the body sink's state into a Response or an error. Client pairs
 * an easy handle with a multi handle so that a stop request can interrupt a wait. CheckUrl only
 * parses and connects to nothing.
 */
#include "httpclient/httpclient.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "httpclient/curl.h"

namespace velto::httpclient {
namespace {

struct BodySink {
  std::string body;
  std::size_t max;
  bool keep_prefix;
  bool too_large = false;
};

// With max 10 and 8 bytes held, a piece of 5 leaves room for 2. Without keep_prefix nothing of it
// is kept and the request fails; with it, 2 bytes are appended and the short return ends the
// transfer. A body of exactly max bytes passes either way.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // The body never grows past max, so this subtraction cannot wrap.
  const std::size_t take = std::min(n, sink->max - sink->body.size());
  if (take < n && !sink->keep_prefix) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, take);
  return take == n ? n : 0;  // 0 stops the transfer once the prefix is complete
}

// Tells the write error AppendBody causes on purpose from a real failure.
bool Cut(const BodySink& sink) { return sink.keep_prefix && sink.body.size() == sink.max; }

void SetOptions(CURL* h, const Request& request) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method != "GET") {
    // libcurl keeps this pointer without copying, so the request must outlive the transfer. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  if (request.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (request.decode_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
}

}  // namespace

CurlHandle NewHandle() {
  static std::once_flag once;
  // Concurrent first callers wait here until the global setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlHandle(curl_easy_init());
}

void Append(CurlList& list, const std::string& line) {
  // A failed append returns null and leaves the old list intact. On success grown already contains
  // the old nodes, so ownership is released first; reset alone would free them.
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str())) {
    (void)list.release();
    list.reset(grown);
  }
}

std::unique_ptr<Client> Client::New() {
  CurlHandle easy = NewHandle();
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return nullptr;
  return std::unique_ptr<Client>(new Client(std::move(easy), std::move(multi)));
}

CURLcode Client::Perform(std::stop_token stop, const std::function<void()>& before_wait) {
  if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  const CURLcode result = Drive(stop, before_wait);
  curl_multi_remove_handle(multi_.get(), easy_.get());
  return result;
}

CURLcode Client::Drive(const std::stop_token& stop, const std::function<void()>& before_wait) {
  CURLM* multi = multi_.get();
  // A wakeup sent just before the poll still makes that poll return at once, so a stop between the
  // loop's test and the wait is not lost.
  const std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  while (!stop.stop_requested()) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    int queued = 0;
    // Read before running is tested, since a transfer that has just finished leaves its result
    // here.
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    if (running == 0)
      return CURLE_FAILED_INIT;  // ended without a word: never seen, but no endless loop
    if (before_wait) before_wait();
    // libcurl bounds the wait by its own timers; the second is only a ceiling.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_ABORTED_BY_CALLBACK;
}

base::Result<Response> Send(const Request& request) {
  const std::string where = fmt::format("{} {}: ", request.method, base::Quote(request.url));
  const std::unique_ptr<Client> client = Client::New();
  if (!client) return base::Fail(where + "cannot create an HTTP client");
  CurlList headers;
  for (const auto& [name, value] : request.headers) Append(headers, name + ": " + value);
  BodySink sink{{}, request.max_body, request.keep_prefix};
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = client->handle();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  SetOptions(h, request);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = client->Perform(request.stop);
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested())
    return base::Fail(where + "stopped");
  if (sink.too_large)
    return base::Failf("{}response body larger than {} bytes", where, request.max_body);
  // Stopping the transfer once the prefix is complete is how a long answer ends.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && Cut(sink))) {
    return base::Fail(
        where + (error[0] != 0 ? error : curl_easy_strerror(rc)),
        rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout : base::ErrorKind::Generic);
  }
  Response response;
  // An HTTP error status such as 404 still counts as success; callers must look at status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

base::Status CheckUrl(const std::string& url) {
  const CurlUrl handle(curl_url());
  if (!handle) return base::Fail("out of memory");
  // Without flags a scheme is required, so "example.com/x" is refused.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return base::Failf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  }
  return base::Ok();
}

}  // namespace velto::httpclient
