/*
 * Puts an Engine, which runs the QUIC connection on a thread of its own, behind the Connection and
 * DeviceConn interfaces. Dial makes the socket, the engine and a Connection, whose constructor
 * starts the I/O thread, and then waits for the handshake. Later calls are forwarded to the
 * engine, and the streams it yields come back wrapped in handles. WrapQUIC hides a Connection
 * behind DeviceConn, for callers that treat all transports alike.
 */
#include "transport/quic/connection.h"

#include "base/text.h"
#include "platform/net.h"
#include "platform/udp.h"
#include "transport/quic/engine.h"
#include "transport/stream_handle.h"

namespace velto::transport::quic {
namespace {

using base::Result;
using base::Status;

// A stream handed to the application. Dropping it without Close resets what was not sent and
// stops what was not read.
using QuicStream = StreamHandle<Engine, StreamState>;

Result<std::unique_ptr<base::Stream>> Handle(const std::shared_ptr<Engine>& engine,
                                             Result<std::shared_ptr<StreamState>> state) {
  if (!state) return std::unexpected(state.error());
  return std::make_unique<QuicStream>(engine, std::move(*state));
}

// Owns the Connection, so destroying this object also closes the engine and joins its thread.
class quicConn final : public DeviceConn {
 public:
  explicit quicConn(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

  Result<std::unique_ptr<base::Stream>> AcceptStream() override {
    return connection_->AcceptStream();
  }
  Result<std::unique_ptr<base::Stream>> OpenStreamSync(std::chrono::milliseconds timeout) override {
    return connection_->OpenStreamSync(timeout);
  }
  Status Close() override {
    // CloseWithError returns nothing, so Close reports success in every case.
    connection_->CloseWithError(0, "");
    return base::Ok();
  }
  const base::Signal& Done() const override { return connection_->Done(); }

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace

// The thread runs on a bare pointer, so engine_ must be declared before io_thread_: it is then set
// before the thread starts and destroyed only after the join.
Connection::Connection(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), io_thread_([engine = engine_.get()] { engine->Run(); }) {}

Connection::~Connection() {
  // Returns once the I/O thread has ended the connection; io_thread_ then joins it.
  engine_->Close(0, "");
}

Result<std::unique_ptr<base::Stream>> Connection::AcceptStream() {
  return Handle(engine_, engine_->Accept());
}

Result<std::unique_ptr<base::Stream>> Connection::OpenStreamSync(
    std::chrono::milliseconds timeout) {
  return Handle(engine_, engine_->Open(Clock::now() + timeout));
}

void Connection::CloseWithError(std::uint64_t code, std::string_view reason) {
  engine_->Close(code, reason);
}

const base::Signal& Connection::Done() const { return engine_->done(); }

base::Error Connection::EndReason() const { return engine_->end_reason(); }

Result<std::unique_ptr<Connection>> Dial(std::string_view address, const tls::ClientConfig& config,
                                         std::chrono::milliseconds timeout, const Timers& timers,
                                         std::stop_token stop) {
  // Taken first, so name lookup and socket set-up count against the timeout: if they use 1 of 3
  // seconds, the handshake has 2 left.
  const auto deadline = Clock::now() + timeout;
  const std::string prefix = "quic dial " + std::string(address) + ": ";
  if (config.alpn.empty()) return base::Fail(prefix + "no application protocol (ALPN) configured");
  auto host_port = platform::SplitHostPort(address);
  if (!host_port) return base::Wrap(prefix, host_port.error());
  tls::ClientConfig session_config = config;
  // Without a configured name the dialled host is used; the change goes into a copy, as config
  // belongs to the caller.
  if (session_config.server_name.empty()) session_config.server_name = host_port->first;

  auto socket = platform::UdpSocket::Dial(address);
  if (!socket) return std::unexpected(socket.error());
  auto engine = Engine::Create(std::move(*socket), session_config, timers);
  if (!engine) return base::Wrap(prefix, engine.error());
  std::unique_ptr<Connection> connection(new Connection(std::move(*engine)));
  auto handshake = connection->engine_->WaitForHandshake(deadline, stop);
  // An error means that the handshake failed, true that it is complete, and false that the wait
  // ended first.
  if (handshake && *handshake) return connection;
  // Ends the attempt (telling the server, if it answered) before the error goes back.
  connection.reset();
  if (!handshake) return base::Wrap(prefix, handshake.error());
  // A stop and a passed deadline both arrive as false, so the token tells them apart; a requested
  // stop wins when both apply.
  if (stop.stop_requested()) return base::Fail(prefix + "stopped", base::ErrorKind::Closed);
  return base::Fail(prefix + "timeout: no handshake within " + base::FormatDuration(timeout),
                    base::ErrorKind::Timeout);
}

std::unique_ptr<DeviceConn> WrapQUIC(std::unique_ptr<Connection> connection) {
  return std::make_unique<quicConn>(std::move(connection));
}

}  // namespace velto::transport::quic
