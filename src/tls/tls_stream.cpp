/*
 * Runs a GnuTLS client session over another byte stream. Connect builds the object and performs
 * the handshake; Read and Write then exchange plain bytes with the session, which calls back into
 * Push, Pull and PullTimeout to move the protected bytes over the transport. When the transport
 * fails, the callback keeps its error in read_error_ or write_error_, and TlsFailure returns that
 * in place of the library's generic one. Write and Close share write_mu_ and closed_, while Read
 * and Abort take no lock.
 */
#include "tls/tls_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velto::tls {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

bool Retry(int code) { return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED; }

// What the certificate check found wrong, in the TLS stack's words.
std::string VerificationProblem(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  gnutls_datum_t text{};
  if (status == 0 ||
      gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) < 0)
    return {};
  // The library allocated text, so it is copied before gnutls_free releases it.
  std::string problem(reinterpret_cast<const char*>(text.data), text.size);
  gnutls_free(text.data);
  while (problem.ends_with(' ')) problem.pop_back();
  return problem;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<base::Stream> transport) : transport_(std::move(transport)) {}

TlsStream::~TlsStream() {
  // Runs before the members are destroyed, so the session does not outlive the transport that its
  // callbacks use.
  if (session_ != nullptr) gnutls_deinit(session_);
}

Result<std::unique_ptr<TlsStream>> TlsStream::Connect(std::unique_ptr<base::Stream> transport,
                                                      const ClientConfig& config) {
  std::unique_ptr<TlsStream> stream(new TlsStream(std::move(transport)));
  if (auto done = stream->Handshake(config); !done) return std::unexpected(done.error());
  return stream;
}

Status TlsStream::Handshake(const ClientConfig& config) {
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT); rc < 0)
    return Fail(std::string("tls: ") + gnutls_strerror(rc));
  if (auto configured = ConfigureClientSession(session_, config); !configured) return configured;
  // The callbacks get this pointer back, so the object must keep its address: Connect holds it by
  // unique_ptr and copying is deleted.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_push_function(session_, &TlsStream::Push);
  gnutls_transport_set_pull_function(session_, &TlsStream::Pull);
  gnutls_transport_set_pull_timeout_function(session_, &TlsStream::PullTimeout);
  gnutls_handshake_set_timeout(session_, 0);
  int rc = 0;
  // A non-fatal code, such as an interruption or a warning alert, leaves the handshake resumable,
  // so it is called again until it succeeds or fails for good.
  do {
    rc = gnutls_handshake(session_);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) return std::unexpected(TlsFailure(rc, read_error_ ? read_error_ : write_error_));
  return base::Ok();
}

Error TlsStream::TlsFailure(int code, const std::optional<Error>& transport_error) const {
  // These two codes mean that a callback failed. With any other code a stored transport error is
  // not the cause, so the library's own text is used.
  if ((code == GNUTLS_E_PUSH_ERROR || code == GNUTLS_E_PULL_ERROR) && transport_error)
    return *transport_error;
  std::string text = std::string("tls: ") + gnutls_strerror(code);
  std::string detail;
  ErrorKind kind = ErrorKind::Generic;
  if (code == GNUTLS_E_FATAL_ALERT_RECEIVED || code == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    detail = gnutls_alert_get_name(gnutls_alert_get(session_));
    kind = ErrorKind::TLSRefused;
  } else if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    detail = VerificationProblem(session_);
    kind = ErrorKind::TLSRefused;
  }
  if (!detail.empty()) {
    // The detail continues the sentence: "tls: Failed." with the detail "expired" becomes "tls:
    // Failed: expired".
    if (text.ends_with('.')) text.pop_back();
    text += ": " + detail;
  }
  return Error(std::move(text), kind);
}

Result<std::size_t> TlsStream::Read(std::span<char> buffer) {
  // This 0 is a success, whereas a 0 from the session below means the end of the stream.
  if (buffer.empty()) return 0;
  while (true) {
    const ssize_t n = gnutls_record_recv(session_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // The server's close_notify, or (as many servers do) a bare end of the TCP connection.
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return base::EndOfStream();
    if (!Retry(static_cast<int>(n)))
      return std::unexpected(TlsFailure(static_cast<int>(n), read_error_));
  }
}

Status TlsStream::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (closed_) return Fail("tls: write after close", ErrorKind::Closed);
  // One call sends at most one record, so long data takes several rounds: with records of 16384
  // bytes, 40000 go out as 16384, 16384 and 7232.
  while (!data.empty()) {
    const ssize_t n = gnutls_record_send(session_, data.data(), data.size());
    if (n < 0) {
      // GnuTLS expects an interrupted send to be repeated with the same data and size; data has
      // not been advanced yet, so it is.
      if (Retry(static_cast<int>(n))) continue;
      return std::unexpected(TlsFailure(static_cast<int>(n), write_error_));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

Status TlsStream::Close() {
  std::lock_guard lock(write_mu_);
  if (closed_) return base::Ok();
  // Set before the goodbye is sent, so even after a failed one later writes are refused and a
  // second Close returns at once.
  closed_ = true;
  int rc = 0;
  do {
    rc = gnutls_bye(session_, GNUTLS_SHUT_WR);
  } while (Retry(rc));
  if (rc < 0) return std::unexpected(TlsFailure(rc, write_error_));
  return transport_->Close();
}

// Takes no lock, so it can end a Write that is blocked in the transport while holding write_mu_.
void TlsStream::Abort() { transport_->Abort(); }

ssize_t TlsStream::Push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* stream = static_cast<TlsStream*>(self);
  auto written = stream->transport_->Write(std::string_view(static_cast<const char*>(data), size));
  if (written) return static_cast<ssize_t>(size);
  stream->write_error_ = written.error();
  // EIO makes the library report a push error, which TlsFailure replaces with write_error_; EAGAIN
  // would make Write try again.
  gnutls_transport_set_errno(stream->session_, EIO);
  return -1;
}

base::Result<std::size_t> TlsStream::Receive(std::span<char> out) {
  // Large enough for the largest record with its header and protection.
  constexpr std::size_t kReadAhead = 17 * 1024;
  if (received_begin_ == received_end_) {
    // A wish for a whole buffer or more needs no copy.
    if (out.size() >= kReadAhead) return transport_->Read(out);
    if (!received_) received_ = std::make_unique<char[]>(kReadAhead);
    auto n = transport_->Read(std::span<char>(received_.get(), kReadAhead));
    if (!n) return n;
    received_begin_ = 0;
    received_end_ = *n;
  }
  // May be less than asked for; the library then pulls again. After a transport read of 1000
  // bytes, a 5-byte header and a 900-byte body are both served from memory, and 95 bytes stay for
  // the next record.
  const std::size_t n = std::min(out.size(), received_end_ - received_begin_);
  std::memcpy(out.data(), received_.get() + received_begin_, n);
  received_begin_ += n;
  return n;
}

ssize_t TlsStream::Pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* stream = static_cast<TlsStream*>(self);
  auto n = stream->Receive(std::span<char>(static_cast<char*>(data), size));
  if (n) return static_cast<ssize_t>(*n);
  // The end of the transport is not kept as an error: the library gets 0, and Read turns what
  // follows from it into EndOfStream.
  if (n.error().Is(ErrorKind::EndOfStream)) return 0;
  stream->read_error_ = n.error();
  gnutls_transport_set_errno(stream->session_, EIO);
  return -1;
}

// The transport only blocks, so it cannot say whether data is waiting without reading it, beyond
// what was read ahead. Every wait of ours is unlimited (no handshake or record time limit is set),
// and the library then simply reads.
int TlsStream::PullTimeout(gnutls_transport_ptr_t self, unsigned int ms) {
  const auto* stream = static_cast<const TlsStream*>(self);
  return ms != 0 || stream->received_begin_ != stream->received_end_ ? 1 : 0;
}

}  // namespace velto::tls
