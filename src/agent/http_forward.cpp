#include "agent/http_forward.h"

#include "agent/http_forward_internal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "httpclient/local.h"
#include "relay/frame.h"
#include "relay/messages.h"
#include "services/ports.h"

namespace velto::agent {

using httpclient::IsHttpToken;
using httpclient::LocalRequest;
using httpclient::LocalResponseHead;
using httpclient::LocalResponseSink;
using internal::RequestHead;

namespace {

namespace json = base::json;
using base::Result;
using base::Status;
using base::Stream;

constexpr std::size_t kBodyReadChunk = 64 * 1024;

// First letter and every letter after a "-" upper-case, the others lower-case. A name that is no
// token stays as it is; the client refuses it when sending.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsHttpToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Names equal after canonicalisation collapse into one field.
Result<std::map<std::string, std::string>> ReadHeaders(const json::Object& object) {
  json::Value value;
  if (auto read = object.Read("headers", value); !read) return std::unexpected(read.error());
  std::map<std::string, std::string> headers;
  if (value.is_null()) return headers;
  if (!value.is_object()) {
    return base::Failf("json: cannot unmarshal {} into field \"headers\" of type map[string]string",
                       value.type_name());
  }
  for (const auto& [name, field] : value.items()) {
    if (!field.is_string()) {
      return base::Failf("json: cannot unmarshal {} into field \"headers\" of type string",
                         field.type_name());
    }
    headers[CanonicalHeaderName(name)] = field.get<std::string>();
  }
  return headers;
}

}  // namespace

namespace internal {

Result<RequestHead> ParseRequestHead(std::string_view payload) {
  auto object = json::Object::Parse(payload);
  if (!object) return std::unexpected(object.error());
  RequestHead head;
  for (const Status& read :
       {object->Read("method", head.method), object->Read("service", head.service),
        object->Read("path", head.path), object->Read("bodyLength", head.body_length)}) {
    if (!read) return std::unexpected(read.error());
  }
  auto headers = ReadHeaders(*object);
  if (!headers) return std::unexpected(headers.error());
  head.headers = std::move(*headers);
  if (head.method.empty()) head.method = "GET";
  return head;
}

}  // namespace internal

using internal::ParseRequestHead;

namespace {

std::unexpected<base::Error> BodyTooLarge() {
  return base::Failf(
      "request body too large: the agent forwards bodies of unknown length of at most 64 MiB ({} "
      "bytes)",
      kMaxRequestBody);
}

// Above its threshold a body is read while the request is sent.
bool IsStreamed(std::int64_t length) { return length > kMaxHeldRequestBody; }

// The held body behind the envelope: "bodyLength" bytes, failing when the stream ends or fails
// first, so that a cut-off upload never reaches the service as a complete one; for a negative
// length everything up to the end of the stream, failing above the cap. Memory grows with the
// bytes that arrive: a length alone reserves nothing.
Result<std::string> ReadBody(Stream& stream, std::int64_t length) {
  const auto limit = static_cast<std::size_t>(length >= 0 ? length : kMaxRequestBody + 1);
  std::string body;
  std::array<char, kBodyReadChunk> chunk;
  while (body.size() < limit) {
    auto n = stream.Read(std::span(chunk).first(std::min(chunk.size(), limit - body.size())));
    if (!n && length >= 0) {
      return base::Failf("request body ended after {} of {} bytes: {}", body.size(), length,
                         n.error().text());
    }
    if (!n) break;
    body.append(chunk.data(), *n);
  }
  if (body.size() > static_cast<std::size_t>(kMaxRequestBody)) return BodyTooLarge();
  return body;
}

// The local URL is "http://localhost:<port>" followed by the path, so anything but a path there
// could name another host ("@host/") or another port.
Status CheckPath(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return base::Ok();
  return base::Failf("path {} must begin with \"/\"", base::Quote(path));
}

// The URL as sent: spaces and bytes beyond ASCII percent-encoded; control characters and broken
// escapes in the path refused.
Result<std::string> WireURL(std::string_view url) {
  const std::size_t path_end = url.find_first_of("?#");
  const auto is_hex = [&](std::size_t i) {
    return i < url.size() && std::isxdigit(static_cast<unsigned char>(url[i]));
  };
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f)
      return base::Failf("parse {}: invalid control character in URL", base::Quote(url));
    if (c == '%' && i < path_end && !(is_hex(i + 1) && is_hex(i + 2))) {
      return base::Failf("parse {}: invalid URL escape {}", base::Quote(url),
                         base::Quote(url.substr(i, 3)));
    }
    if (c == ' ' || c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<LocalRequest> BuildRequest(const RequestHead& head, std::string_view url, std::string body) {
  if (!IsHttpToken(head.method)) return base::Failf("invalid method {}", base::Quote(head.method));
  if (auto path = CheckPath(head.path); !path) return std::unexpected(path.error());
  auto wire_url = WireURL(url);
  if (!wire_url) return std::unexpected(wire_url.error());
  return LocalRequest{head.method,
                      std::move(*wire_url),
                      {head.headers.begin(), head.headers.end()},
                      std::move(body),
                      {}};
}

// Passes the local answer on: the framed response head, then the body as raw bytes as it arrives.
// What arrives in small pieces is held until the service goes quiet, the answer ends or a piece
// does not fit: on every transport each write is a packet or a frame of its own, so a short answer
// leaves in one, together with the stream's end.
class RelaySink : public LocalResponseSink {
 public:
  explicit RelaySink(Stream& stream) : stream_(stream) {}

  // Only Content-Type is passed on, and the Location of a redirect the client did not follow.
  void OnHead(const LocalResponseHead& head) override {
    held_ = relay::EncodeUncappedFrame(
        relay::HttpResponseHead{head.status, head.content_type, head.location}.Encode());
  }

  bool OnBody(std::string_view piece) override {
    if (held_.size() + piece.size() <= kMaxHeld) {
      held_ += piece;
      return true;
    }
    wrote_ = true;
    return Flush() && stream_.Write(piece).has_value();
  }

  // Write errors are left alone here and in Finish: the relay stopped reading or the connection is
  // gone, the next write fails alike, and nothing else could be told.
  void OnWait() override { (void)Flush(); }

  // The answer is complete: what is held goes out with the stream's end.
  void Finish() { (void)stream_.WriteLast(std::exchange(held_, std::string())); }

  // Whether any of the answer reached the stream; until then an error record can still take its
  // place.
  bool wrote() const { return wrote_; }

 private:
  // Pieces are copied behind one another up to this size; a larger one is written as it is.
  static constexpr std::size_t kMaxHeld = 16 * 1024;

  bool Flush() {
    if (held_.empty()) return true;
    wrote_ = true;
    return stream_.Write(std::exchange(held_, std::string())).has_value();
  }

  Stream& stream_;
  std::string held_;
  bool wrote_ = false;
};

// text without the part of each quoted value from a "?" or "#" on: the query or fragment of a URL
// may carry credentials, which have no place in a log. Quote escapes the quotes inside a value, so
// the first unescaped one ends it.
std::string WithoutQueries(std::string_view text) {
  std::string out;
  bool quoted = false;
  bool dropping = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\' && i + 1 < text.size()) {
      if (!dropping) out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      dropping = false;
    } else if (quoted && (c == '?' || c == '#')) {
      dropping = true;
    }
    if (!dropping) out += c;
  }
  return out;
}

// Writes the error record {"error": message}, closes the stream and logs logged: the message with
// the values that came from outside quoted, so that none can start a log line of its own.
void AnswerError(Stream& stream, std::string_view message, std::string_view logged) {
  (void)relay::WriteUncappedMsg(stream, relay::HttpError{std::string(message)}.Encode());
  (void)stream.Close();
  base::log::Printf("[agent] http error: {}", WithoutQueries(logged));
}

// An answer that broke off after part of it went out: the stream is reset, so the relay cannot take
// what arrived for the whole answer.
void AbortAnswer(Stream& stream, std::string_view message) {
  base::log::Printf("[agent] http error: {} (answer cut short)", WithoutQueries(message));
  stream.Abort();
}

// The local request's own stop: the agent's, or the relay giving the stream up.
class RequestStop {
 public:
  RequestStop(const std::stop_token& agent, const std::stop_token& given_up)
      : on_agent_(agent, Callback{source_}), on_given_up_(given_up, Callback{source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Callback {
    std::stop_source& source;
    void operator()() const { source.request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Callback> on_agent_;
  std::stop_callback<Callback> on_given_up_;
};

std::string BusyMessage(std::string_view service, std::size_t share) {
  return fmt::format(
      "{} is busy: {} requests to it are waiting for its answers already; try again later", service,
      share);
}

}  // namespace

void handleHTTPRequest(Stream& stream, std::string_view payload, std::stop_token stop) {
  handleHTTPRequest(stream, payload, services::PortForService, std::move(stop), nullptr);
}

void handleHTTPRequest(Stream& stream, std::string_view payload, const PortLookup& port_for,
                       std::stop_token stop, ServiceShares* shares) {
  auto head = ParseRequestHead(payload);
  if (!head) return writeHTTPError(stream, "bad request envelope: " + head.error().text());
  const int port = port_for(head->service);
  if (port == 0) {
    return AnswerError(stream, "unknown service: " + head->service,
                       "unknown service: " + base::Quote(head->service));
  }
  const auto share = shares != nullptr ? shares->Take(head->service) : std::nullopt;
  if (shares != nullptr && !share) {
    return AnswerError(stream, BusyMessage(head->service, shares->per_service()),
                       BusyMessage(base::Quote(head->service), shares->per_service()));
  }
  const std::string url = fmt::format("http://localhost:{}{}", port, head->path);
  const std::string request_line = fmt::format("{} {} (bodyLen={})", base::Quote(head->method),
                                               base::Quote(url), head->body_length);
  base::log::Printf("[agent] http_request {}", WithoutQueries(request_line));

  const bool streamed = IsStreamed(head->body_length);
  auto body = streamed ? Result<std::string>() : ReadBody(stream, head->body_length);
  if (!body) return writeHTTPError(stream, body.error().text());
  auto request = BuildRequest(*head, url, std::move(*body));
  if (!request) return writeHTTPError(stream, "build request: " + request.error().text());
  if (streamed) request->streamed_body = httpclient::StreamedBody{&stream, head->body_length};
  // A read of the body blocks inside the client, where the stop cannot reach it; a stop ends the
  // relay connection this stream belongs to, so abandoning the stream loses nothing.
  const std::stop_callback abandon(stop, [&stream, streamed] {
    if (streamed) stream.Abort();
  });
  const RequestStop request_stop(stop, stream.GivenUp());
  request->stop = request_stop.token();
  RelaySink sink(stream);
  if (auto sent = httpclient::SendLocal(*request, sink); !sent) {
    if (stream.GivenUp().stop_requested() && !stop.stop_requested()) {
      base::log::Printf("[agent] http_request {} given up by the relay",
                        WithoutQueries(request_line));
      return stream.Abort();
    }
    if (sink.wrote()) return AbortAnswer(stream, "local request: " + sent.error().text());
    return writeHTTPError(stream, "local request: " + sent.error().text());
  }
  sink.Finish();
}

void writeHTTPError(Stream& stream, std::string_view message) {
  AnswerError(stream, message, message);
}

}  // namespace velto::agent
