/*
 * Serves one fixed answer over TLS from a background thread. The constructor loads the
 * certificate, opens the listener and then starts Serve, which accepts connections one at a time
 * and hands each to ServeOne. There a Session performs the handshake, reads the request head and
 * sends the answer, while GnuTLS moves its encrypted bytes through Push and Pull to the TcpStream.
 * The thread uses the listener and the credentials until it ends, so the destructor must stop and
 * join it before releasing them.
 */
#include "httpclient/https_service.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace velto::httpclient::fixtures {
namespace {

// Only there so a broken client cannot hang a test.
constexpr auto kGuard = std::chrono::seconds(20);
// A request head longer than this is not one of ours.
constexpr std::size_t kMaxHead = 16 * 1024;

// Hands GnuTLS's outgoing bytes to the stream. A successful Write is reported as the full size; on
// failure errno is set because GnuTLS consults it, and EPIPE, unlike EAGAIN or EINTR, does not
// make it try again.
ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
  if (!static_cast<platform::TcpStream*>(ptr)->Write({static_cast<const char*>(data), size})) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// The counterpart for incoming bytes. End of stream must be returned as 0, which GnuTLS takes as
// the peer closing, while other failures become -1 with an errno that is not retried.
ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto got = static_cast<platform::TcpStream*>(ptr)->Read({static_cast<char*>(data), size});
  if (got) return static_cast<ssize_t>(*got);
  if (got.error().Is(base::ErrorKind::EndOfStream)) return 0;
  errno = EIO;
  return -1;
}

void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Borrows the string's bytes without copying, so the text must outlive the datum. The const_cast
// is needed because gnutls_datum_t has a non-const pointer even for input that is only read.
gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// A server session over one connection, deinitialised on every path.
class Session {
 public:
  Session(platform::TcpStream& conn, gnutls_certificate_credentials_t credentials) {
    Check(gnutls_init(&session_, GNUTLS_SERVER), "session");
    // GnuTLS keeps this address and passes it back to Push and Pull, so the stream must outlive
    // the session.
    gnutls_transport_set_ptr(session_, &conn);
    gnutls_transport_set_push_function(session_, Push);
    gnutls_transport_set_pull_function(session_, Pull);
    Check(gnutls_set_default_priority(session_), "priority");
    Check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials), "credentials");
  }
  ~Session() { gnutls_deinit(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Handshake() {
    int rc;
    // Non-fatal codes such as GNUTLS_E_AGAIN or a warning alert mean the handshake can continue,
    // so only success or a fatal error leaves the loop.
    do rc = gnutls_handshake(session_);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc >= 0;
  }

  // Reads up to the blank line that ends a request head; false when the client went away first.
  bool ReadHead() {
    std::string head;
    char buffer[1024];
    // The whole text is searched each time, since the blank line may be split across two records.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      const ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // A head that reaches the limit is refused even if its blank line has arrived: 16000 bytes
    // followed by a full read of 1024 give 17024, above 16384.
    return head.size() < kMaxHead;
  }

  void Answer(const std::string& answer) {
    if (gnutls_record_send(session_, answer.data(), answer.size()) >= 0)
      gnutls_bye(session_, GNUTLS_SHUT_WR);
  }

 private:
  gnutls_session_t session_ = nullptr;
};

}  // namespace

HttpsService::HttpsService(const velto::testing::Issued& identity, std::string answer)
    : answer_(std::move(answer)) {
  gnutls_global_init();
  Check(gnutls_certificate_allocate_credentials(&credentials_), "server credentials");
  const gnutls_datum_t cert = Datum(identity.cert_pem);
  const gnutls_datum_t key = Datum(identity.key_pem);
  Check(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_PEM),
        "server key");
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  listener_ = std::move(*listener);
  // Started last, because Serve uses the listener and the credentials at once.
  thread_ = std::thread([this] { Serve(); });
}

HttpsService::~HttpsService() {
  // Closing the listener makes Accept fail, which ends Serve. A connection still being served is
  // finished first, and only after the join may the credentials it uses be freed.
  listener_->Close();
  thread_.join();
  gnutls_certificate_free_credentials(credentials_);
  gnutls_global_deinit();
}

std::string HttpsService::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(listener_->port()) + path;
}

// The deadline set here is one point in time for the whole connection, handshake included, and is
// not renewed by each read. A failed Accept is the loop's only exit.
void HttpsService::Serve() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) return;
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + kGuard);
    ServeOne(**conn);
  }
}

void HttpsService::ServeOne(platform::TcpStream& conn) {
  try {
    Session session(conn, credentials_);
    // A client that rejects the certificate makes Handshake return false; it gets no answer, and
    // the loop moves on to the next connection.
    if (session.Handshake() && session.ReadHead()) session.Answer(answer_);
  } catch (const std::runtime_error&) {
    // A session that cannot be set up is a connection the client sees closed.
  }
}

}  // namespace velto::httpclient::fixtures
