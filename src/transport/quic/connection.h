#pragma once
// The relay connection over QUIC (RFC 9000, version 1) with mutual TLS 1.3: Dial makes the
// connection, WrapQUIC turns it into the agent's DeviceConn.
//
// Offered version: QUIC version 1 only. The ngtcp2 we build on knows version 2 only as its draft
// number (0x709a50c4), not RFC 9369's 0x6b3343cf, so version 2 is neither offered nor accepted.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"
#include "tls/credentials.h"
#include "transport/device_conn.h"

namespace velto::transport::quic {

class Engine;

// The QUIC settings in which the agent's connection and the ssh command's differ; every other
// setting is the same for both. The defaults are the agent's: it keeps its connection alive.
struct Timers {
  // Advertised; the connection ends after the smaller of both peers' values without a packet.
  std::chrono::milliseconds max_idle_timeout = std::chrono::seconds(15);
  // A PING when nothing was sent for this long; 0 sends none.
  std::chrono::milliseconds keep_alive_period = std::chrono::seconds(5);
};

// One QUIC connection, driven by an I/O thread of its own. Safe for concurrent use. Streams stay
// valid after the connection is gone; their operations then fail.
class Connection {
 public:
  // Closes with application error 0 if still open, and waits for the I/O thread.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the next bidirectional stream the peer opens.
  base::Result<std::unique_ptr<base::Stream>> AcceptStream();
  // Opens a bidirectional stream, waiting at most timeout while the peer's stream limit is reached.
  base::Result<std::unique_ptr<base::Stream>> OpenStreamSync(std::chrono::milliseconds timeout);
  // Sends CONNECTION_CLOSE with the application error code and reason and ends the connection;
  // returns once it has ended. Does nothing on an ended connection.
  void CloseWithError(std::uint64_t code, std::string_view reason);
  // Fires once when the connection has ended, for whatever reason.
  const base::Signal& Done() const;
  // Why it ended ("timeout: no recent network activity", ...); meaningful once Done fired.
  base::Error EndReason() const;

 private:
  friend base::Result<std::unique_ptr<Connection>> Dial(std::string_view, const tls::ClientConfig&,
                                                        std::chrono::milliseconds, const Timers&,
                                                        std::stop_token);
  explicit Connection(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
  // Runs the engine until the connection ends (it takes no stop request: Close ends it). Last, so
  // it is joined before the engine it runs goes.
  std::jthread io_thread_;
};

// Dials address ("host:port") over UDP and completes the QUIC and TLS handshakes within timeout.
// config.server_name defaults to the host; config.alpn must be set. Errors read
// "quic dial <address>: ..."; a stop request ends the handshake at once ("...: stopped").
base::Result<std::unique_ptr<Connection>> Dial(std::string_view address,
                                               const tls::ClientConfig& config,
                                               std::chrono::milliseconds timeout,
                                               const Timers& timers = {},
                                               std::stop_token stop = {});

// The relay connection as a DeviceConn; Close sends application error 0 with an empty reason.
std::unique_ptr<DeviceConn> WrapQUIC(std::unique_ptr<Connection> connection);

}  // namespace velto::transport::quic
