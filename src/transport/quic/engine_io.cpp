// The I/O side of the QUIC engine: its thread's loop (datagrams in and out, timers, the end of the
// connection) and ngtcp2's callbacks, which run inside it.
#include "transport/quic/engine.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/device_conn.h"
#include "transport/quic/flow_gauge.h"

namespace velto::transport::quic {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// The QUIC settings of a relay connection. Whatever is not set here keeps ngtcp2's default.
constexpr auto kHandshakeTimeout = 5s;
constexpr std::uint64_t kStreamWindow = 512 * KiB;
constexpr std::uint64_t kMaxStreamWindow = 6 * MiB;  // auto-tuning grows the window up to this
constexpr std::uint64_t kConnectionWindow = 768 * KiB;
constexpr std::uint64_t kMaxConnectionWindow = 15 * MiB;
constexpr std::uint64_t kIncomingBidiStreams = kMaxIncomingStreams;
// The relay has no use for unidirectional streams (their data is dropped on arrival); the same
// cap keeps it from holding more of them open than of the others.
constexpr std::uint64_t kIncomingUniStreams = kMaxIncomingStreams;

// Datagrams handled per turn of the I/O loop, each way: a segmented send takes up to 64.
constexpr std::size_t kBatch = 64;
// A turn sends the congestion controller's send quantum, but no less than a millisecond's worth at
// its pacing rate (ngtcp2 lets packets out that far ahead of their time in any case), up to this.
// BBR sizes the quantum by the lowest round trip: on a sub-millisecond path (loopback) that is ten
// datagrams a turn, and the turns' own cost then halves the rate.
constexpr std::size_t kMaxSendQuantum = 64 * KiB;
// The largest datagram we take, advertised as max_udp_payload_size: the largest UDP payload of a
// 1500-byte Ethernet frame. It keeps the receive batch small; paths rarely carry more.
constexpr std::size_t kMaxDatagram = 1472;
constexpr std::size_t kMaxVecs = 16;
// The sooner of two waits, where a negative one is no limit.
std::chrono::nanoseconds Sooner(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  if (b < 0ns) return a;
  if (a < 0ns) return b;
  return std::min(a, b);
}

template <class Duration>
ngtcp2_duration Nanos(Duration d) {
  return static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_path PathOf(const platform::UdpSocket& socket) {
  auto addr = [](const platform::SocketAddress& a) {
    return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<std::byte*>(a.storage.data())),
                       static_cast<ngtcp2_socklen>(a.length)};
  };
  return ngtcp2_path{addr(socket.local()), addr(socket.remote()), nullptr};
}

bool Random(std::uint8_t* out, std::size_t size) {
  return gnutls_rnd(GNUTLS_RND_RANDOM, out, size) == 0;
}

// What a turn of the I/O loop may send in one go.
std::size_t SendQuantum(ngtcp2_conn* conn) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  const double per_millisecond = stat.pacing_rate * 1e6;  // the rate is in bytes per nanosecond
  return std::max(stat.send_quantum,
                  static_cast<std::size_t>(std::min(per_millisecond, double{kMaxSendQuantum})));
}

std::string AlertName(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : fmt::format("alert {}", alert);
}

}  // namespace

// What only the I/O thread touches, in its turns and between them.
struct Engine::IoLoop {
  Inbox inbox{kBatch, kMaxDatagram};
  std::optional<Error> receive_error;  // the first since the last turn
  FlowGauge flow;
  std::vector<std::shared_ptr<StreamState>> to_wake;   // handed over by the turn, notified after it
  std::vector<std::shared_ptr<StreamState>> given_up;  // the same for give-ups
};

// ngtcp2's callbacks. They run inside ngtcp2 calls, so always with mu_ held.
struct Engine::Callbacks {
  static Engine& Of(void* user_data) { return *static_cast<Engine*>(user_data); }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Engine*>(ref->user_data)->conn_;
  }

  // Confirmed rather than completed: the server confirms only after it has checked our
  // certificate, so a refused certificate fails the dial instead of the first stream.
  static int HandshakeConfirmed(ngtcp2_conn* conn, void* user_data) {
    Engine& engine = Of(user_data);
    engine.handshake_done_ = true;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (remote != nullptr && remote->max_idle_timeout > 0) {
      const std::chrono::nanoseconds theirs(remote->max_idle_timeout);
      if (engine.silence_limit_ == 0ns || theirs < engine.silence_limit_)
        engine.silence_limit_ = theirs;
    }
    engine.handshake_changed_.notify_all();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    // The relay's unidirectional streams have no use here: their data is dropped on arrival.
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    Engine& engine = Of(user_data);
    auto stream = std::make_shared<StreamState>(id, engine.chunks_);
    ngtcp2_conn_set_stream_user_data(conn, id, stream.get());
    engine.streams_.emplace(id, stream);
    engine.accept_queue_.push_back(std::move(stream));
    engine.accept_changed_.notify_one();
    return 0;
  }

  static int RecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t size, void* user_data,
                            void* stream_data) {
    auto* stream = static_cast<StreamState*>(stream_data);
    if (stream == nullptr || stream->released || stream->aborted) {
      // Nobody will read it: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, id, size);
      ngtcp2_conn_extend_max_offset(conn, size);
      return 0;
    }
    stream->received.Push(data, size);
    Engine& engine = Of(user_data);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
      stream->fin_received = true;
      engine.WakeWaiters(*stream);
    } else {
      engine.waiter_wakes_.DataArrived(*stream, engine.streams_);
    }
    return 0;
  }

  static int AckedStreamDataOffset(ngtcp2_conn*, std::int64_t, std::uint64_t offset,
                                   std::uint64_t size, void*, void* stream_data) {
    if (auto* stream = static_cast<StreamState*>(stream_data))
      stream->sending.AckedUpTo(offset + size);
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                         void* user_data, void* stream_data) {
    Engine& engine = Of(user_data);
    if (auto* stream = static_cast<StreamState*>(stream_data)) {
      stream->closed = true;
      // Closed before our side was complete: the peer stopped reading (STOP_SENDING has no
      // callback of its own) or reset a stream we had reset too.
      if (!stream->fin_sent) engine.GiveUp(*stream);
      engine.WakeWaiters(*stream);
      engine.streams_.erase(id);  // may free the stream: ngtcp2 needs none of its bytes any more
    }
    // The relay may open a new stream for every one of its streams that has ended.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t error_code,
                         void* user_data, void* stream_data) {
    if (auto* stream = static_cast<StreamState*>(stream_data)) {
      stream->reset_by_peer = error_code;
      Of(user_data).DropReceived(*stream);
      Of(user_data).GiveUp(*stream);
      Of(user_data).WakeWaiters(*stream);
    }
    return 0;
  }

  static int ExtendMaxLocalStreamsBidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    Of(user_data).open_changed_.notify_all();
    return 0;
  }

  static void Rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    Random(dest, size);
  }

  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t size, void*) {
    if (!Random(cid->data, size) || !Random(token, NGTCP2_STATELESS_RESET_TOKENLEN)) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = size;
    return 0;
  }

  static ngtcp2_callbacks Table() {
    // The struct is positional in this ngtcp2 version; fields are set by name so none is missed.
    ngtcp2_callbacks table{};
    table.client_initial = ngtcp2_crypto_client_initial_cb;
    table.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    table.encrypt = ngtcp2_crypto_encrypt_cb;
    table.decrypt = ngtcp2_crypto_decrypt_cb;
    table.hp_mask = ngtcp2_crypto_hp_mask_cb;
    table.recv_stream_data = RecvStreamData;
    table.acked_stream_data_offset = AckedStreamDataOffset;
    table.stream_open = StreamOpen;
    table.stream_close = StreamClose;
    table.recv_retry = ngtcp2_crypto_recv_retry_cb;
    table.extend_max_local_streams_bidi = ExtendMaxLocalStreamsBidi;
    table.handshake_confirmed = HandshakeConfirmed;
    table.rand = Rand;
    table.get_new_connection_id = GetNewConnectionId;
    table.update_key = ngtcp2_crypto_update_key_cb;
    table.stream_reset = StreamReset;
    table.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    table.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    table.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    table.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    return table;
  }
};

Engine::Engine(std::unique_ptr<platform::UdpSocket> socket) : socket_(std::move(socket)) {}

Engine::~Engine() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
}

Result<std::shared_ptr<Engine>> Engine::Create(std::unique_ptr<platform::UdpSocket> socket,
                                               const tls::ClientConfig& config,
                                               const Timers& timers) {
  std::shared_ptr<Engine> engine(new Engine(std::move(socket)));
  if (auto ready = engine->Setup(config, timers); !ready) return std::unexpected(ready.error());
  return engine;
}

Status Engine::Setup(const tls::ClientConfig& config, const Timers& timers) {
  // No GNUTLS_ENABLE_EARLY_DATA: 0-RTT stays off.
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT); rc < 0)
    return Fail(std::string("tls: ") + gnutls_strerror(rc));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
    return Fail("tls: cannot set the session up for QUIC");
  if (auto configured = tls::ConfigureClientSession(session_, config, "%DISABLE_TLS13_COMPAT_MODE");
      !configured) {
    return std::unexpected(configured.error());
  }
  // ngtcp2's crypto helper finds the connection through the session's pointer.
  conn_ref_.get_conn = Callbacks::GetConn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  scid.datalen = 8;
  if (!Random(dcid.data, dcid.datalen) || !Random(scid.data, scid.datalen))
    return Fail("no random numbers");

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = Nanos(kHandshakeTimeout);
  settings.max_stream_window = kMaxStreamWindow;
  settings.max_window = kMaxConnectionWindow;
  // BBR (ngtcp2's v2): its CUBIC and Reno cap their window by the lowest round trip the connection
  // ever saw, so once the path's round trip rose (a roam, a busy Wi-Fi: 10 → 50 ms) what we sent
  // crawled below 1 MB/s for the rest of the connection, and random loss held them far below the
  // path's rate. BBR follows the path's recent bandwidth and round trip instead.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  // Path MTU discovery stays on (no_pmtud = 0); ngtcp2 starts at 1200-byte datagrams.

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = kIncomingBidiStreams;
  params.initial_max_streams_uni = kIncomingUniStreams;
  params.max_idle_timeout = Nanos(timers.max_idle_timeout);
  silence_limit_ = timers.max_idle_timeout;
  last_heard_ = platform::WakefulClock::now();
  params.max_udp_payload_size = kMaxDatagram;
  // max_datagram_frame_size stays 0: no datagrams.

  const ngtcp2_path path = PathOf(*socket_);
  const ngtcp2_callbacks callbacks = Callbacks::Table();
  if (int rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                      &settings, &params, nullptr, this);
      rc != 0) {
    return Fail(std::string("quic: ") + ngtcp2_strerror(rc));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (timers.keep_alive_period > 0ms)
    ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(timers.keep_alive_period));
  outbox_ = std::make_unique<Outbox>(kBatch, settings.max_tx_udp_payload_size);
  return base::Ok();
}

ngtcp2_tstamp Engine::Now() { return Nanos(Clock::now().time_since_epoch()); }

void Engine::Run() {
  IoLoop loop;
  while (true) {
    const TurnEnd turn = Turn(loop);
    for (auto& stream : loop.to_wake) stream->changed.notify_all();
    loop.to_wake.clear();
    TellGivenUp(loop.given_up);
    if (turn.ended) break;
    Sleep(loop, turn);
  }
  Finish(loop);
  done_.Fire();
}

Engine::TurnEnd Engine::Turn(IoLoop& loop) {
  std::lock_guard lock(mu_);
  io_wakeups_.TurnStarted();
  loop.flow.TurnStarted(loop.inbox.bytes_in());
  TakeSocketErrors(loop.receive_error);
  if (!end_reason_ && PeerSilentTooLong())
    End(Error("timeout: no recent network activity", ErrorKind::Timeout));
  ProcessInbox(loop.inbox);
  if (!end_reason_ && close_request_) {
    WriteClose(*close_request_);
    End(Error("connection closed", ErrorKind::Closed));
  }
  if (!end_reason_) HandleExpiry();
  if (!end_reason_ && outbox_->empty()) WritePackets();
  // A full batch means more may be ready to go: come straight back.
  const bool batch_full = outbox_->full();
  loop.flow.Sending(outbox_->bytes());
  const bool in_flow = loop.flow.flowing();
  TurnEnd turn;
  turn.waiting_to_send = !outbox_->Flush(*socket_, socket_error_);
  turn.ended = end_reason_.has_value();
  turn.timeout = SleepTime(batch_full, in_flow && !turn.ended);
  turn.gather = in_flow && !batch_full && !turn.waiting_to_send;
  io_wakeups_.TurnEnded(batch_full ? 0 : ngtcp2_conn_get_expiry(conn_));
  waiter_wakes_.TakeDue(loop.to_wake);
  loop.given_up.swap(to_give_up_);
  return turn;
}

void Engine::Sleep(IoLoop& loop, const TurnEnd& turn) {
  auto timeout = turn.timeout;
  if (turn.gather) {
    (void)socket_->Wait(FlowGauge::kGather, false, false);
    timeout = 0ns;
  }
  auto ready = socket_->Wait(timeout, turn.waiting_to_send);
  if (!ready) {
    loop.receive_error = ready.error();
    return;
  }
  if (ready->readable) loop.inbox.Fill(*socket_, loop.receive_error);
  if (!ready->readable && !ready->woken) loop.flow.WentQuiet();
}

void Engine::Finish(IoLoop& loop) {
  {
    std::lock_guard lock(mu_);
    loop.given_up.swap(to_give_up_);
    for (auto& [id, stream] : streams_) loop.given_up.push_back(stream);
    accept_queue_.clear();
    send_queue_.Clear();
    waiter_wakes_.Clear();
    streams_.clear();
  }
  TellGivenUp(loop.given_up);
}

void Engine::TakeSocketErrors(std::optional<Error>& receive_error) {
  if (receive_error && !socket_error_) socket_error_ = std::move(receive_error);
  receive_error.reset();
  // Until the handshake is done a socket error (an ICMP "port unreachable") means nobody is
  // there; later ones are treated like lost packets.
  if (socket_error_ && !handshake_done_) End(*socket_error_);
  socket_error_.reset();
}

std::chrono::nanoseconds Engine::SleepTime(bool batch_full, bool in_flow) {
  auto timeout = batch_full ? 0ns : TimeUntilExpiry();
  timeout = Sooner(timeout, TimeUntilSilenceLimit());
  return Sooner(timeout, waiter_wakes_.WakeLazyReaders(in_flow, streams_));
}

void Engine::ProcessInbox(Inbox& inbox) {
  const ngtcp2_path path = PathOf(*socket_);
  bool heard = false;
  for (std::size_t i = 0; i < inbox.count(); ++i) {
    if (end_reason_) break;
    const ngtcp2_pkt_info info{};
    const auto datagram = inbox.Datagram(i);
    const int rc =
        ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), Now());
    switch (rc) {
      case 0:
        heard = true;
        break;
      case NGTCP2_ERR_DRAINING:  // the peer closed the connection
        End(RemoteCloseError());
        break;
      case NGTCP2_ERR_DROP_CONN:
        End(Error("connection dropped"));
        break;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        End(Error("the server does not speak QUIC version 1"));
        break;
      default:
        FailConnection(rc);
    }
  }
  if (heard) last_heard_ = platform::WakefulClock::now();
  inbox.Clear();
}

void Engine::HandleExpiry() {
  const ngtcp2_tstamp now = Now();
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  const int rc = ngtcp2_conn_handle_expiry(conn_, now);
  if (rc == 0) return;
  // Both of these end the connection without a word to the peer.
  if (rc == NGTCP2_ERR_IDLE_CLOSE) {
    End(Error("timeout: no recent network activity", ErrorKind::Timeout));
  } else if (rc == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    End(Error("timeout: the handshake did not complete", ErrorKind::Timeout));
  } else {
    FailConnection(rc);
  }
}

void Engine::Sent(std::size_t bytes, bool fin) {
  if (auto writer = send_queue_.Sent(bytes, fin)) WakeWaiters(*writer);
}

void Engine::WritePackets() {
  Outbox& out = *outbox_;
  // Room for the largest datagram: ngtcp2 sizes ordinary packets to the path itself, and needs the
  // room for its path MTU probes.
  const std::size_t room = out.max_packet();
  const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t limit =
      std::min(kBatch, std::max<std::size_t>(1, SendQuantum(conn_) / payload));
  const ngtcp2_tstamp now = Now();
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  send_queue_.RetryBlocked();
  while (out.count() < limit) {
    // Each packet spends connection credit: what is left decides again which streams may send.
    StreamState* stream = send_queue_.Next(ngtcp2_conn_get_max_data_left(conn_) > 0);
    std::int64_t id = -1;
    StreamOffer offer;
    if (stream != nullptr) {
      id = stream->id;
      offer = Offer(*stream, vecs);
    }
    const std::uint32_t flags =
        NGTCP2_WRITE_STREAM_FLAG_MORE | (offer.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &path.path, &info, out.Slot(), room, &accepted, flags, id,
                                  vecs.data(), offer.vecs, now);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:  // the packet has room for more
          Sent(static_cast<std::size_t>(accepted), offer.fin);
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:  // the peer's window for this stream is full, for now
          stream->flow_blocked = true;
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:  // reset, by us or because the peer sent STOP_SENDING
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          stream->write_reset = true;
          GiveUp(*stream);
          WakeWaiters(*stream);
          continue;
        default:
          FailConnection(static_cast<int>(n));
          return;
      }
    }
    if (stream != nullptr && accepted >= 0) Sent(static_cast<std::size_t>(accepted), offer.fin);
    if (n == 0) break;  // nothing more, or congestion or pacing says wait
    out.Commit(static_cast<std::size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void Engine::WriteClose(const ngtcp2_connection_close_error& error) {
  Outbox& out = *outbox_;
  if (out.full()) return;
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, out.Slot(),
                                                            out.max_packet(), &error, Now());
  if (n > 0) out.Commit(static_cast<std::size_t>(n));
}

void Engine::FailConnection(int library_error) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (library_error == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    WriteClose(error);
    End(TlsError());
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, library_error, nullptr, 0);
  WriteClose(error);
  End(Error(ngtcp2_strerror(library_error)));
}

bool Engine::PeerSilentTooLong() const {
  return handshake_done_ && silence_limit_ > 0ns &&
         platform::WakefulClock::now() - last_heard_ >= silence_limit_;
}

std::chrono::nanoseconds Engine::TimeUntilSilenceLimit() const {
  if (!handshake_done_ || silence_limit_ == 0ns) return -1ns;
  const auto left = last_heard_ + silence_limit_ - platform::WakefulClock::now();
  return std::max(left, std::chrono::nanoseconds(0ns));
}

void Engine::GiveUp(StreamState& stream) {
  const auto it = streams_.find(stream.id);
  if (stream.give_up_pending || it == streams_.end()) return;
  stream.give_up_pending = true;
  to_give_up_.push_back(it->second);
  // Outside a turn (a writer sending by itself) the I/O thread must come and tell.
  RequestIo();
}

void Engine::TellGivenUp(std::vector<std::shared_ptr<StreamState>>& streams) {
  // Outside the mutex: a stop callback may call into the engine.
  for (auto& stream : streams) stream->given_up.request_stop();
  streams.clear();
}

std::chrono::nanoseconds Engine::TimeUntilExpiry() const {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return -1ns;
  const ngtcp2_tstamp now = Now();
  return std::chrono::nanoseconds(expiry > now ? static_cast<std::int64_t>(expiry - now) : 0);
}

void Engine::End(Error reason) {
  if (end_reason_) return;
  end_reason_ = std::move(reason);
  handshake_changed_.notify_all();
  accept_changed_.notify_all();
  open_changed_.notify_all();
  for (auto& [id, stream] : streams_) stream->changed.notify_all();
}

Error Engine::RemoteCloseError() {
  ngtcp2_connection_close_error error;
  ngtcp2_conn_get_connection_close_error(conn_, &error);
  const std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  const std::string because = reason.empty() ? "" : ": " + reason;
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return Error(fmt::format("the peer closed the connection (application error {:#x}{})",
                             error.error_code, because));
  }
  // CRYPTO_ERROR: the peer's TLS stack turned us down with this alert.
  if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    return Error(fmt::format("tls: the server refused the handshake: {}{}",
                             AlertName(error.error_code - NGTCP2_CRYPTO_ERROR), because),
                 ErrorKind::TLSRefused);
  }
  return Error(fmt::format("the peer closed the connection (transport error {:#x}{})",
                           error.error_code, because));
}

Error Engine::TlsError() {
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) {
    return Error("tls: handshake failed: " + AlertName(ngtcp2_conn_get_tls_alert(conn_)),
                 ErrorKind::TLSRefused);
  }
  gnutls_datum_t text{};
  std::string why = "certificate not trusted";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
    why.assign(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  return Error("tls: the server's certificate was refused: " + why, ErrorKind::TLSRefused);
}

void Engine::SendSoon(StreamState& stream) {
  if (end_reason_ || !IoWakeups::WriterSendsItself(stream.sending.unsent_bytes(),
                                                   send_queue_.size(), outbox_->empty())) {
    RequestIo();
    return;
  }
  WritePackets();
  IoWakeups::AfterWriterSent left;
  left.all_flushed = outbox_->Flush(*socket_, socket_error_);
  left.streams_queued = !send_queue_.empty();
  left.needs_attention = socket_error_ || end_reason_;
  left.next_timer = ngtcp2_conn_get_expiry(conn_);
  if (io_wakeups_.NeededAfter(left)) RequestIo();
}

void Engine::DropReceived(StreamState& stream) {
  // ngtcp2 counted these bytes as delivered; the connection's window must get them back.
  const std::size_t dropped = stream.received.Clear();
  if (dropped > 0 && !end_reason_) ngtcp2_conn_extend_max_offset(conn_, dropped);
}

void Engine::WakeWaiters(StreamState& stream) {
  if (io_wakeups_.in_turn()) {
    waiter_wakes_.AtTurnEnd(stream, streams_);
  } else {
    stream.changed.notify_all();
  }
}

void Engine::RequestIo() {
  if (io_wakeups_.Request()) socket_->Wake();
}

}  // namespace velto::transport::quic
