/*
 * Runs both ends of a TLS connection over loopback TCP with GnuTLS. The server's constructor loads
 * its credentials, opens a listener and starts a thread that serves one connection at a time,
 * while TlsRoundTrip plays the client on the caller's thread. Each end wraps its stream in a
 * Session, whose push and pull callbacks carry the TLS records. The server's greeting repeats what
 * it learned in the handshake, so a test can check the server's view from the client side.
 */
#include "tls/testkit/handshake.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <gnutls/x509.h>

namespace velto::testing {
namespace {

using base::Fail;
using base::Result;

// Long enough for any loopback handshake; only there so a broken peer cannot hang a test.
constexpr auto kGuard = std::chrono::seconds(20);

// GnuTLS calls this to send bytes. A successful Write counts as all of size sent. GnuTLS looks at
// errno after a -1, so it is set to a code that does not mean "try again".
ssize_t Push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
  auto* stream = static_cast<platform::TcpStream*>(ptr);
  if (!stream->Write({static_cast<const char*>(data), size})) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

// GnuTLS takes 0 as the end of the stream, so only EndOfStream maps to it. Other errors become
// EIO, which ends the handshake loop, whereas EAGAIN or EINTR would have it retry.
ssize_t Pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto* stream = static_cast<platform::TcpStream*>(ptr);
  auto got = stream->Read({static_cast<char*>(data), size});
  if (got) return static_cast<ssize_t>(*got);
  if (got.error().Is(base::ErrorKind::EndOfStream)) return 0;
  errno = EIO;
  return -1;
}

// A session over a TCP stream, deinitialised on every path.
class Session {
 public:
  // Keeps the address of stream for the callbacks, so the stream must outlive the session.
  Session(unsigned flags, platform::TcpStream& stream) {
    if (int rc = gnutls_init(&session_, flags); rc < 0)
      throw std::runtime_error(gnutls_strerror(rc));
    gnutls_transport_set_ptr(session_, &stream);
    gnutls_transport_set_push_function(session_, Push);
    gnutls_transport_set_pull_function(session_, Pull);
  }
  ~Session() { gnutls_deinit(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  gnutls_session_t get() const { return session_; }

  int Handshake() {
    int rc;
    // A non-fatal code, such as a warning alert, means the handshake can go on; the loop ends on
    // success or a fatal error.
    do rc = gnutls_handshake(session_);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc;
  }

  base::Status Send(const std::string& text) {
    if (text.empty()) return base::Ok();
    const ssize_t rc = gnutls_record_send(session_, text.data(), text.size());
    if (rc < 0) return Fail(gnutls_strerror(static_cast<int>(rc)));
    return base::Ok();
  }

  // Reads one byte per call, so nothing after the newline is taken. A close also ends the line:
  // "ab" and then a close gives "ab", and a close at once gives an empty line, not an error.
  Result<std::string> ReadLine() {
    std::string line;
    char c = 0;
    while (true) {
      const ssize_t rc = gnutls_record_recv(session_, &c, 1);
      // In TLS 1.3 a session ticket can arrive ahead of the data and surface as GNUTLS_E_AGAIN,
      // which is no failure.
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) continue;
      if (rc < 0) return Fail(gnutls_strerror(static_cast<int>(rc)));
      if (rc == 0 || c == '\n') break;
      line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

 private:
  gnutls_session_t session_ = nullptr;
};

// Looks at the first certificate of the chain, which is the client's own. Gives "(none)" without a
// certificate and an empty string when it cannot be parsed or has no common name.
std::string ClientCommonName(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return "(none)";
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  char name[256] = {};
  size_t size = sizeof name;
  if (gnutls_x509_crt_import(crt, &chain[0], GNUTLS_X509_FMT_DER) < 0 ||
      gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, name, &size) < 0) {
    name[0] = '\0';
  }
  gnutls_x509_crt_deinit(crt);
  return name;
}

std::string SentServerName(gnutls_session_t session) {
  char name[256] = {};
  size_t size = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(session, name, &size, &type, 0) < 0) return "";
  return name;
}

std::string SelectedProtocol(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0) return "";
  // The protocol name comes with a length and no terminating zero, so it is copied by size.
  return {reinterpret_cast<const char*>(proto.data), proto.size};
}

void CheckRc(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

TlsTestServer::TlsTestServer(TlsServerOptions options) : options_(std::move(options)) {
  gnutls_global_init();
  CheckRc(gnutls_certificate_allocate_credentials(&credentials_), "server credentials");
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(options_.identity.cert_pem.data()),
                            static_cast<unsigned>(options_.identity.cert_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(options_.identity.key_pem.data()),
                           static_cast<unsigned>(options_.identity.key_pem.size())};
  CheckRc(gnutls_certificate_set_x509_key_mem(credentials_, &cert, &key, GNUTLS_X509_FMT_PEM),
          "server key");
  const gnutls_datum_t ca{reinterpret_cast<unsigned char*>(options_.client_ca_pem.data()),
                          static_cast<unsigned>(options_.client_ca_pem.size())};
  CheckRc(gnutls_certificate_set_x509_trust_mem(credentials_, &ca, GNUTLS_X509_FMT_PEM),
          "client CA");
  // Port 0 lets the system pick a free port, so servers can run side by side; address() reports
  // the one chosen.
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error().text());
  listener_ = std::move(*listener);
  // Must come last: Serve uses the listener, the credentials and the options from the new thread
  // at once.
  thread_ = std::thread([this] { Serve(); });
}

// The order matters. Closing the listener makes Accept fail, which is how Serve ends. The
// credentials go only after the join, because a session still being served refers to them.
TlsTestServer::~TlsTestServer() {
  listener_->Close();
  thread_.join();
  gnutls_certificate_free_credentials(credentials_);
}

std::string TlsTestServer::address() const {
  return "127.0.0.1:" + std::to_string(listener_->port());
}

void TlsTestServer::Serve() {
  while (true) {
    auto conn = listener_->Accept();
    if (!conn) return;
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + kGuard);
    ServeOne(**conn);
  }
}

void TlsTestServer::ServeOne(platform::TcpStream& conn) {
  Session session(GNUTLS_SERVER, conn);
  // Every version is removed and one added back, so the handshake settles on exactly that version
  // or fails.
  const char* priority =
      options_.tls12_only ? "NORMAL:-VERS-ALL:+VERS-TLS1.2" : "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  CheckRc(gnutls_priority_set_direct(session.get(), priority, nullptr), "server priority");
  CheckRc(gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials_),
          "server credentials");
  // Requires a client certificate and has it verified against the client CA during the handshake,
  // so the greeting goes to verified clients only. The null host name skips name matching, as a
  // client has no host name to compare.
  gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_cert(session.get(), nullptr, 0);
  if (!options_.alpn.empty()) {
    const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                               static_cast<unsigned>(options_.alpn.size())};
    // Flags of 0 leave ALPN optional: without a common protocol the handshake still succeeds and
    // the greeting ends in an empty "alpn=".
    gnutls_alpn_set_protocols(session.get(), &proto, 1, 0);
  }
  // A refused client is an expected outcome in tests, so the server just moves on to the next
  // connection.
  if (session.Handshake() < 0) return;
  (void)session.Send("hello " + ClientCommonName(session.get()) +
                     " sni=" + SentServerName(session.get()) +
                     " alpn=" + SelectedProtocol(session.get()) + "\n");
  // Sends the closing alert without waiting for the client's, so a client that just drops the
  // connection does not hold up the server.
  gnutls_bye(session.get(), GNUTLS_SHUT_WR);
}

Result<RoundTrip> TlsRoundTrip(const std::string& address, const tls::ClientConfig& config,
                               const std::string& request) {
  auto conn = platform::DialTcp(address, std::chrono::seconds(5));
  if (!conn) return std::unexpected(conn.error());
  (*conn)->SetDeadline(std::chrono::steady_clock::now() + kGuard);
  Session session(GNUTLS_CLIENT, **conn);
  if (auto configured = tls::ConfigureClientSession(session.get(), config); !configured) {
    return std::unexpected(configured.error());
  }
  if (int rc = session.Handshake(); rc < 0) return Fail(gnutls_strerror(rc));
  RoundTrip result;
  result.version = gnutls_protocol_get_name(gnutls_protocol_get_version(session.get()));
  if (auto sent = session.Send(request); !sent) return std::unexpected(sent.error());
  auto line = session.ReadLine();
  if (!line) return std::unexpected(line.error());
  result.first_line = *line;
  return result;
}

}  // namespace velto::testing
