#pragma once
// yamux: many byte streams over one reliable connection (for the agent: the WebSocket to the
// relay). Each stream has its own receive window, so a slow reader holds back only its own
// sender and memory stays bounded; pings keep the connection alive and detect a dead peer.
// The client role is the agent's; the server role serves tests and tools.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/stream.h"
#include "base/sync.h"
#include "transport/device_conn.h"

namespace velto::transport::yamux {

struct Config {
  // Streams the peer opened that we have not accepted yet; more are refused. The same number
  // bounds our own opens the peer has not acknowledged yet (further opens wait).
  std::size_t accept_backlog = 256;
  // Streams the peer may have open at once; a stream it opens beyond this is reset at once. A
  // stream counts from its SYN until it has ended both ways (or was reset) and its handle is gone.
  std::size_t max_inbound_streams = kMaxIncomingStreams;
  bool keep_alive = true;
  std::chrono::milliseconds keep_alive_interval{30'000};
  // A write to the connection stalled this long, or a ping unanswered this long, ends the session.
  std::chrono::milliseconds write_timeout{10'000};
  // How much a stream's peer may send ahead of our reader (at least 256 KiB).
  std::uint32_t max_stream_window = 256 * 1024;
  // The peer must acknowledge a stream we open within this time, or the session ends.
  std::chrono::milliseconds stream_open_timeout{75'000};
  // After we end our direction, the peer must end its own within this time, or the stream is reset.
  std::chrono::milliseconds stream_close_timeout{300'000};
};

enum class Role { Client, Server };

// The failures of a session and its streams that callers tell apart, each said once here.
inline const base::Error ErrSessionShutdown("session shutdown",
                                            base::ErrorKind::Closed);  // we ended the session
inline const base::Error ErrStreamReset("stream reset by peer",
                                        base::ErrorKind::Reset);  // the peer sent RST
inline const base::Error ErrStreamAborted("stream aborted",
                                          base::ErrorKind::Closed);  // we aborted the stream
inline const base::Error ErrStreamClosed("stream closed",
                                         base::ErrorKind::Closed);  // written after our FIN
inline const base::Error ErrRemoteGoAway(
    "remote end is not accepting connections");  // the peer sent GoAway
inline const base::Error ErrKeepAliveTimeout("keepalive timeout", base::ErrorKind::Timeout);
inline const base::Error ErrWriteTimeout("connection write timeout", base::ErrorKind::Timeout);
inline const base::Error ErrPeerClosed("connection closed by the peer");
// Prefix of every failure that ends the session because the peer broke the protocol.
inline constexpr std::string_view kProtocolErrorPrefix = "yamux protocol error: ";

class Core;

class Session {
 public:
  // Takes the connection over and starts the session's reader, control-writer and timer threads.
  // With an unusable config, or when its threads cannot start, the connection is closed and the
  // session does not start.
  static base::Result<std::unique_ptr<Session>> Start(std::unique_ptr<base::Stream> conn, Role role,
                                                      const Config& config);
  // Closes the session and waits for its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream, waiting at most timeout while too many of our opens are unacknowledged.
  base::Result<std::unique_ptr<base::Stream>> OpenStream(std::chrono::milliseconds timeout);
  // Blocks until the peer opens a stream; fails once the session has ended.
  base::Result<std::unique_ptr<base::Stream>> AcceptStream();
  // Tells the peer to open no more streams; streams it opens from now on are refused.
  base::Status GoAway();
  // Round trip of one ping; fails after the write time limit.
  base::Result<std::chrono::nanoseconds> Ping();
  // Ends the session at once (no GoAway): the connection is closed and every stream fails.
  void Close();

  // Fires once when the session has ended, for any reason.
  const base::Signal& Done() const;
  // Why the session ended; meaningful once Done has fired.
  base::Error Error() const;

 private:
  explicit Session(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
  // Joined when the session goes, after the destructor has closed it: closing is what ends them.
  std::jthread reader_;
  std::jthread control_writer_;
  std::jthread timer_;
};

}  // namespace velto::transport::yamux
