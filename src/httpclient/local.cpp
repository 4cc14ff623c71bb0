#include "httpclient/local.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "buildinfo/settings.h"
#include "httpclient/curl.h"

namespace velto::httpclient {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using base::Status;

constexpr int kMaxRedirects = 10;
// A redirect's own body is drained up to this size to keep its connection; beyond it the
// connection is given up rather than read to the end.
constexpr std::size_t kRedirectBodyDrain = 2 * 1024;
constexpr long kReceiveBuffer = 64 * 1024;
// Enough for a busy web front end's parallel requests: with fewer than the requests in flight,
// a handle dropped on return makes a later request connect anew, nearly one connection per request.
constexpr std::size_t kIdleHandlesPerOrigin = 32;
constexpr auto kIdleTimeout = 90s;

using base::EqualFold;

// A client keeps its connections open between transfers, so idle clients are idle
// connections. Clients are pooled because libcurl does not support one connection cache shared
// by threads that run transfers at the same time.
class HandlePool {
 public:
  static HandlePool& Instance() {
    // Never destroyed: stream tasks may still be running while the process exits.
    static HandlePool* const pool = new HandlePool;
    return *pool;
  }

  // A client that last talked to origin when one is idle, else a fresh one (null when out of
  // memory).
  std::unique_ptr<Client> Take(const std::string& origin) {
    {
      std::lock_guard lock(mutex_);
      DropExpiredLocked();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin != origin) continue;
        std::unique_ptr<Client> client = std::move(it->client);
        idle_.erase(std::next(it).base());
        return client;
      }
    }
    return Client::New();
  }

  void Put(const std::string& origin, std::unique_ptr<Client> client) {
    std::lock_guard lock(mutex_);
    idle_.push_back({origin, std::move(client), std::chrono::steady_clock::now()});
    const auto same_origin = [&](const Idle& idle) { return idle.origin == origin; };
    if (static_cast<std::size_t>(std::ranges::count_if(idle_, same_origin)) >
        kIdleHandlesPerOrigin) {
      idle_.erase(std::ranges::find_if(idle_, same_origin));
    }
  }

 private:
  struct Idle {
    std::string origin;
    std::unique_ptr<Client> client;
    std::chrono::steady_clock::time_point since;
  };

  HandlePool() = default;

  void DropExpiredLocked() {
    const auto oldest_kept = std::chrono::steady_clock::now() - kIdleTimeout;
    while (!idle_.empty() && idle_.front().since < oldest_kept) idle_.pop_front();
  }

  std::mutex mutex_;
  std::deque<Idle> idle_;  // oldest first
};

// A pooled client for the length of one request.
class Lease {
 public:
  explicit Lease(std::string origin)
      : origin_(std::move(origin)), client_(HandlePool::Instance().Take(origin_)) {}
  ~Lease() {
    if (client_) HandlePool::Instance().Put(origin_, std::move(client_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Client* get() const { return client_.get(); }

 private:
  std::string origin_;
  std::unique_ptr<Client> client_;
};

std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// "scheme://host:port" of url, lower-case; empty when it does not parse.
std::string Origin(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  const auto scheme = UrlPart(parsed.get(), CURLUPART_SCHEME);
  const auto host = UrlPart(parsed.get(), CURLUPART_HOST);
  const auto port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return {};
  std::string origin = *scheme + "://" + *host + ":" + *port;
  std::ranges::transform(origin, origin.begin(),
                         [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
  return origin;
}

Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CurlUrl parsed(curl_url());
  if (!parsed) return base::Fail("out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::Failf("failed to parse Location header {}: {}", base::Quote(location),
                       curl_url_strerror(rc));
  }
  return UrlPart(parsed.get(), CURLUPART_URL).value_or(location);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  const auto it = std::ranges::find_if(
      headers, [&](const auto& field) { return EqualFold(field.first, name); });
  return it == headers.end() ? nullptr : &it->second;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  const std::string* value = FindHeader(headers, name);
  return value != nullptr && !value->empty();
}

bool IsFieldValue(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Fields the client derives from the request itself.
bool IsClientManaged(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer");
}

bool SendsEmptyBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool Is3xx(long status) { return status >= 300 && status < 400; }

// A redirect that asks for the same method and body again.
bool KeepsBody(long status) { return status == 307 || status == 308; }

// Pulls a streamed body from its stream as libcurl asks for it, never beyond its length.
class BodyReader {
 public:
  explicit BodyReader(const StreamedBody& body) : body_(body) {}

  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* self) {
    return static_cast<BodyReader*>(self)->Read(std::span(buffer, size * count));
  }

  std::int64_t length() const { return body_.length; }
  // Why the body ended before its length, once it did.
  const std::optional<std::string>& cut() const { return cut_; }

 private:
  std::size_t Read(std::span<char> buffer) {
    const std::int64_t left = body_.length - sent_;
    if (left <= 0) return 0;
    auto n = body_.from->Read(buffer.first(static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), left))));
    if (!n) {
      cut_ = fmt::format("request body ended after {} of {} bytes: {}", sent_, body_.length,
                         n.error().text());
      // Returning 0 would end the body early but let the request stand as if complete.
      return CURL_READFUNC_ABORT;
    }
    sent_ += static_cast<std::int64_t>(*n);
    return *n;
  }

  StreamedBody body_;
  std::int64_t sent_ = 0;
  std::optional<std::string> cut_;
};

// One request of a redirect chain.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body;  // null once a redirect dropped it
  BodyReader* streamed;     // the same for a streamed body, which replaces body
  Headers headers;
  std::string referer;  // the previous hop's URL
};

// Every hop stays on the request's origin, so credentials and the referrer go along unchanged.
Hop NextHop(const Hop& hop, long status, std::string url) {
  Hop next = hop;
  if (!KeepsBody(status)) {
    if (hop.method != "GET" && hop.method != "HEAD") next.method = "GET";
    next.body = nullptr;
    next.streamed = nullptr;
  }
  next.referer = hop.url;
  next.url = std::move(url);
  return next;
}

// "Get", "Post": how errors name the request's method.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Errors name the request's original method whichever hop failed.
std::unexpected<Error> RequestError(const std::string& method, const std::string& url,
                                    std::string_view cause) {
  return base::Failf("{} {}: {}", ErrorOp(method), base::Quote(url), cause);
}

// Follows one response through libcurl's callbacks: its head, then its body, which goes to the sink
// for a final response and is drained for a redirect that is followed.
class Transfer {
 public:
  // url: where this hop went; origin: the only origin redirects are followed to; resendable:
  // whether the hop's body could be sent again, which a 307 or 308 asks for.
  Transfer(LocalResponseSink& sink, const std::string& url, const std::string& origin,
           bool resendable)
      : sink_(sink), url_(url), origin_(origin), resendable_(resendable) {}

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->Header(std::string_view(data, size * count));
    return size * count;
  }
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->Body(std::string_view(data, size * count));
  }

  void BeforeWait() {
    if (state_ == State::Delivering) sink_.OnWait();
  }
  bool delivered() const { return state_ == State::Delivering; }
  bool redirected() const { return state_ == State::Redirected; }
  long status() const { return status_; }
  // Where a followed redirect leads, or why its Location is unusable.
  const Result<std::string>& target() const { return target_; }

 private:
  enum class State { ReadingHead, Delivering, Redirected };

  void Header(std::string_view line) {
    if (state_ != State::ReadingHead) return;  // trailers
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      StartResponse(line);
    } else if (line.empty()) {
      EndOfHead();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = base::TrimSpace(line.substr(colon + 1));
      if (EqualFold(name, "Location") && location_.empty()) location_ = value;
      if (EqualFold(name, "Content-Type") && !content_type_) content_type_ = value;
    }
  }

  void StartResponse(std::string_view status_line) {
    status_ = 0;
    location_.clear();
    content_type_.reset();
    const auto space = status_line.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view code = status_line.substr(space + 1, 3);
    std::from_chars(code.data(), code.data() + code.size(), status_);
  }

  void EndOfHead() {
    if (status_ >= 100 && status_ < 200 && status_ != 101)
      return;  // interim answer; the real one follows
    if (IsRedirect(status_) && !location_.empty() && (resendable_ || !KeepsBody(status_))) {
      target_ = ResolveLocation(url_, location_);
      if (!target_ || Origin(*target_) == origin_) {
        state_ = State::Redirected;
        return;
      }
    }
    state_ = State::Delivering;
    sink_.OnHead({status_, content_type_.value_or(""), Is3xx(status_) ? location_ : std::string()});
  }

  std::size_t Body(std::string_view piece) {
    if (state_ == State::Delivering)
      return sink_.OnBody(piece) ? piece.size() : CURL_WRITEFUNC_ERROR;
    drained_ += piece.size();
    return drained_ <= kRedirectBodyDrain ? piece.size() : CURL_WRITEFUNC_ERROR;
  }

  LocalResponseSink& sink_;
  const std::string& url_;
  const std::string& origin_;
  const bool resendable_;
  State state_ = State::ReadingHead;
  long status_ = 0;
  std::string location_;
  Result<std::string> target_;
  std::optional<std::string> content_type_;
  std::size_t drained_ = 0;
};

CurlList BuildHeaderList(const Hop& hop, bool sends_body) {
  CurlList list;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is how libcurl is told to send a field with an empty value.
    Append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  // "Name:" removes a field libcurl would add on its own; the services see only what was asked.
  if (!FindHeader(hop.headers, "Accept")) Append(list, "Accept:");
  if (!FindHeader(hop.headers, "Expect")) Append(list, "Expect:");
  if (sends_body && !FindHeader(hop.headers, "Content-Type")) Append(list, "Content-Type:");
  if (!hop.referer.empty() && !FindHeader(hop.headers, "Referer"))
    Append(list, "Referer: " + hop.referer);
  return list;
}

bool SendsBody(const Hop& hop) {
  if (hop.method == "HEAD") return false;
  return hop.streamed != nullptr ||
         (hop.body != nullptr && (!hop.body->empty() || SendsEmptyBody(hop.method)));
}

void SetBody(CURL* handle, const Hop& hop) {
  if (hop.streamed == nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.body->data());
    return;
  }
  // With its size given, libcurl declares the Content-Length instead of sending chunks.
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(hop.streamed->length()));
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &BodyReader::OnRead);
  curl_easy_setopt(handle, CURLOPT_READDATA, hop.streamed);
}

void SetMethod(CURL* handle, const Hop& hop) {
  if (hop.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  }
  const bool sends_body = SendsBody(hop);
  if (sends_body) {
    SetBody(handle, hop);
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  const char* implied = sends_body ? "POST" : "GET";
  if (hop.method != implied) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
}

// Runs one request of the chain; redirects are followed by the caller so that each hop gets the
// method and body its redirect status calls for.
CURLcode Perform(Client& client, const Hop& hop, bool negotiate_gzip, Transfer& transfer,
                 char (&error_buffer)[CURL_ERROR_SIZE], std::stop_token stop) {
  static const std::string user_agent = fmt::format("velto/{}", buildinfo::kVersion);
  CURL* handle = client.handle();
  curl_easy_reset(handle);  // keeps the handle's open connections
  const CurlList headers = BuildHeaderList(hop, SendsBody(hop));
  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (negotiate_gzip) curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  SetMethod(handle, hop);
  error_buffer[0] = '\0';
  const CURLcode rc = client.Perform(std::move(stop), [&transfer] { transfer.BeforeWait(); });
  // The handle goes back to the pool: it must not keep pointers into this call.
  curl_easy_reset(handle);
  return rc;
}

}  // namespace

bool IsHttpToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

Status SendLocal(const LocalRequest& request, LocalResponseSink& sink) {
  std::optional<BodyReader> streamed;
  if (request.streamed_body) streamed.emplace(*request.streamed_body);
  Hop hop{request.method, request.url, &request.body, streamed ? &*streamed : nullptr, {}, {}};
  for (const auto& [name, value] : request.headers) {
    if (!IsHttpToken(name)) {
      return RequestError(hop.method, hop.url,
                          fmt::format("invalid header field name {}", base::Quote(name)));
    }
    if (!IsFieldValue(value)) {
      return RequestError(hop.method, hop.url,
                          fmt::format("invalid header field value for {}", base::Quote(name)));
    }
    if (!IsClientManaged(name)) hop.headers.emplace_back(name, value);
  }
  const bool negotiate_gzip = request.method != "HEAD" &&
                              !HasHeader(hop.headers, "Accept-Encoding") &&
                              !HasHeader(hop.headers, "Range");

  const std::string origin = Origin(request.url);
  const Lease handle(origin);
  if (handle.get() == nullptr) return RequestError(hop.method, hop.url, "out of memory");
  for (int redirects = 0;; ++redirects) {
    Transfer transfer(sink, hop.url, origin, hop.streamed == nullptr);
    char error_buffer[CURL_ERROR_SIZE];
    const CURLcode rc =
        Perform(*handle.get(), hop, negotiate_gzip, transfer, error_buffer, request.stop);
    if (transfer.delivered() && rc == CURLE_OK) return base::Ok();
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) {
      return RequestError(request.method, hop.url, "stopped");
    }
    if (streamed && streamed->cut()) return RequestError(request.method, hop.url, *streamed->cut());
    if (transfer.delivered() || !transfer.redirected()) {
      const std::string cause = error_buffer[0] != '\0' ? error_buffer
                                : rc != CURLE_OK        ? curl_easy_strerror(rc)
                                                        : "no response";
      return RequestError(request.method, hop.url, cause);
    }
    const auto& next = transfer.target();
    if (!next) return RequestError(request.method, hop.url, next.error().text());
    if (redirects == kMaxRedirects) {
      return RequestError(request.method, *next,
                          fmt::format("stopped after {} redirects", kMaxRedirects));
    }
    hop = NextHop(hop, transfer.status(), *next);
  }
}

}  // namespace velto::httpclient
