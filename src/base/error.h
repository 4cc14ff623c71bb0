#pragma once
// Errors are values: the text the user sees, an optional identity that callers test through any
// number of wrapping layers, and the wrapped cause.
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace velto::base {

// Identities that callers branch on. Most errors have none (Generic).
enum class ErrorKind {
  Generic,         // nothing a caller tells apart: the text says it all
  EndOfStream,     // the peer ended its sending direction before any byte of the item
  UnexpectedEnd,   // the stream ended in the middle of an item
  Closed,          // the connection or stream was closed or aborted here, by us
  Reset,           // the peer reset or abandoned the stream (it will neither send nor read more)
  Protocol,        // the peer broke the protocol: a frame or an id no correct peer sends
  Timeout,         // a deadline or time limit passed
  Refused,         // the network turned us away: connection refused, port unreachable
  TLSRefused,      // the TLS handshake was refused: a certificate not accepted, or an alert
  AlreadyRunning,  // another holder has the lock
  NotFound,        // the file or program is not there
  Reported,        // the command has told the user already; only its exit status is left to give
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
      : text_(std::move(text)), kind_(kind) {}

  // prefix + cause's text; the identity stays reachable through Is().
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True if this error or any error it wraps has the identity.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(std::move(text), kind));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace velto::base
