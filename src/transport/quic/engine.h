#pragma once
// The machinery behind Connection: one ngtcp2 client connection, its GnuTLS session, its UDP
// socket and the I/O thread that drives them. Internal to the QUIC transport.
//
// Locking: one mutex guards the ngtcp2 connection and every stream's state. The I/O thread holds
// it while it feeds packets to ngtcp2, handles timers and builds packets (ngtcp2 callbacks run
// then, with the mutex held); application threads hold it while they move bytes in and out of
// stream buffers and, where that changes what ngtcp2 must send, call ngtcp2 themselves and wake
// the I/O thread. Datagrams are sent with the mutex held, so they leave in the order ngtcp2
// numbered them: the I/O thread sends what it built at the end of its turn, and a writer with a
// small message and nothing else queued builds and sends its packets itself (SendSoon). Only the
// wait on the socket and the reading of datagrams happen outside the mutex; the I/O thread feeds
// what it read to ngtcp2 in its next turn.
//
// The batching and the wake-ups have types of their own: Outbox and Inbox (datagrams out and in),
// SendQueue (which stream's bytes go into the next packet), IoWakeups (when application threads
// wake the I/O thread), WaiterWakes (when the I/O thread wakes application threads) and FlowGauge
// (whether a transfer is in full flow, which makes both wait a little to do more at once).
//
// engine_io.cpp holds the I/O thread and ngtcp2's callbacks, engine_streams.cpp the
// calls of the application's threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/error.h"
#include "base/sync.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "tls/credentials.h"
#include "transport/quic/buffers.h"
#include "transport/quic/connection.h"
#include "transport/quic/inbox.h"
#include "transport/quic/io_wakeups.h"
#include "transport/quic/outbox.h"
#include "transport/quic/send_queue.h"
#include "transport/quic/stream_state.h"
#include "transport/quic/waiter_wakes.h"

namespace velto::transport::quic {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

class Engine {
 public:
  // Takes a connected socket; the handshake starts when the I/O thread runs.
  static base::Result<std::shared_ptr<Engine>> Create(std::unique_ptr<platform::UdpSocket> socket,
                                                      const tls::ClientConfig& config,
                                                      const Timers& timers);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The I/O thread's body: turns of its loop until the connection has ended; returns after
  // firing done().
  void Run();

  // Waits for the end of the handshake (true), for deadline or a stop request (false) or for the
  // connection to end (its reason).
  base::Result<bool> WaitForHandshake(Clock::time_point deadline, std::stop_token stop);

  base::Result<std::shared_ptr<StreamState>> Accept();
  base::Result<std::shared_ptr<StreamState>> Open(Clock::time_point deadline);
  // Asks the I/O thread to send CONNECTION_CLOSE and end; waits until it has.
  void Close(std::uint64_t application_error, std::string_view reason);
  const base::Signal& done() const { return done_; }
  // Why the connection ended; only meaningful once done() fired.
  base::Error end_reason() const;

  base::Result<std::size_t> Read(StreamState& stream, std::span<char> buffer);
  base::Status Write(StreamState& stream, std::string_view data);
  base::Status CloseWrite(StreamState& stream);
  // A short last write goes into the same packet as the stream's end.
  base::Status WriteLast(StreamState& stream, std::string_view data);
  void Abort(StreamState& stream);
  std::stop_token GivenUp(const StreamState& stream) const { return stream.given_up.get_token(); }
  // The application's handle is gone: reset what it did not finish sending and stop what it did
  // not read.
  void Release(StreamState& stream);

 private:
  struct Callbacks;
  struct IoLoop;
  // How a turn of the I/O loop left things, for the wait that follows it.
  struct TurnEnd {
    bool ended = false;            // the connection has ended: the loop stops
    bool waiting_to_send = false;  // the socket was full: wait until it takes more
    bool gather = false;           // a transfer in full flow: let datagrams gather before looking
    std::chrono::nanoseconds timeout{};  // until the next timer (-1: none)
  };

  Engine(std::unique_ptr<platform::UdpSocket> socket);
  base::Status Setup(const tls::ClientConfig& config, const Timers& timers);

  // The I/O thread's work with mu_ held: what was read, timers, close requests, packets to send.
  TurnEnd Turn(IoLoop& loop);
  // Its wait outside mu_: for datagrams, room to send, a wake-up or the next timer.
  void Sleep(IoLoop& loop, const TurnEnd& turn);
  // After the last turn: every stream is given up and every list emptied.
  void Finish(IoLoop& loop);

  // Steps of the I/O thread, with mu_ held.
  void TakeSocketErrors(std::optional<Error>& receive_error);
  void ProcessInbox(Inbox& inbox);
  void HandleExpiry();
  // How long the I/O thread may sleep after this turn (-1: until something happens); wakes the
  // lazy readers whose time has come.
  std::chrono::nanoseconds SleepTime(bool batch_full, bool in_flow);
  // Fills outbox_ with what ngtcp2 has to send (streams round robin); any thread, mu_ held.
  void WritePackets();
  // The front of send_queue_ went into a packet; wakes a writer that waits for it.
  void Sent(std::size_t bytes, bool fin);
  void WriteClose(const ngtcp2_connection_close_error& error);
  void FailConnection(int library_error);
  std::chrono::nanoseconds TimeUntilExpiry() const;

  // Marks the connection ended and wakes every waiter; the first reason wins.
  void End(base::Error reason);
  // The peer has been silent for the idle time-out, counted on a clock that runs on while the
  // process is suspended; checked before what was read after a wait counts as heard.
  bool PeerSilentTooLong() const;
  std::chrono::nanoseconds TimeUntilSilenceLimit() const;
  // The peer gave stream up: its waiters for that are told once the mutex is released.
  void GiveUp(StreamState& stream);
  static void TellGivenUp(std::vector<std::shared_ptr<StreamState>>& streams);
  base::Error EndedError() const;
  base::Error RemoteCloseError();
  base::Error TlsError();
  std::optional<base::Error> StreamError(const StreamState& stream) const;

  void Enqueue(StreamState& stream);
  void Consumed(StreamState& stream, std::size_t bytes);
  // stream has new data or a FIN to send: sends it from the calling thread when that is cheap,
  // otherwise wakes the I/O thread.
  void SendSoon(StreamState& stream);
  void DropReceived(StreamState& stream);
  // Wakes the I/O thread if io_wakeups_ says so.
  void RequestIo();
  // Wakes the threads waiting on stream: at once, or at the end of the I/O thread's turn.
  void WakeWaiters(StreamState& stream);
  static ngtcp2_tstamp Now();

  std::unique_ptr<platform::UdpSocket> socket_;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};

  mutable std::mutex mu_;
  ChunkPool
      chunks_;  // every stream's buffers draw on it; declared before the containers of streams
  std::condition_variable_any handshake_changed_;  // _any: a dial's stop request wakes it too
  std::condition_variable accept_changed_;
  std::condition_variable open_changed_;
  bool handshake_done_ = false;
  IoWakeups io_wakeups_;
  WaiterWakes waiter_wakes_;
  std::vector<std::shared_ptr<StreamState>> to_give_up_;
  platform::WakefulClock::time_point last_heard_;  // the last packet from the peer that ngtcp2 took
  std::chrono::nanoseconds silence_limit_{};       // the smaller of both peers' idle time-outs
  std::unique_ptr<Outbox> outbox_;
  std::optional<base::Error>
      socket_error_;  // the first send error since the I/O thread last looked
  std::optional<ngtcp2_connection_close_error> close_request_;
  std::string close_reason_;
  std::optional<base::Error> end_reason_;
  StreamMap streams_;  // those ngtcp2 still knows
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  SendQueue send_queue_;

  base::Signal done_;
};

}  // namespace velto::transport::quic
