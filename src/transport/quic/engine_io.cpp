// The I/O side of the QUIC engine: its thread's loop (datagrams in and out, timers, the end of the
// connection) and ngtcp2's callbacks, which run inside it.
#include "transport/quic/engine.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "transport/device_conn.h"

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

// A writer sends a message this small itself when nothing else waits to be sent: one thread
// hand-off less on the way out, which is most of a round trip on loopback.
constexpr std::size_t kDirectSendLimit = 16 * KiB;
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
// A transfer in full flow sends datagrams in a trickle of small bursts (the sender's pacing, the
// peer's ACKs to ours), and waking the I/O thread and the stream's reader for each costs them a
// switch each way, most of a transfer's CPU time. While bytes keep moving (this many in and out
// over the last few turns, the count decaying by a quarter each turn; an exchange of small
// messages stays far below), the I/O thread lets datagrams gather for a moment before it looks
// again, and wakes a reader once this much waits for it or its first bytes have waited this long.
// Work from other threads still ends the pause at once; the end of a stream, a reset and the end
// of the connection wake a reader at once. ngtcp2's timers wait through the pause: it is far below
// the ACK delay we advertise and any loss timer.
constexpr std::size_t kFlowingBytes = 16 * KiB;
constexpr auto kGather = 300us;
constexpr std::size_t kReaderWakeBytes = 64 * KiB;
constexpr auto kReaderWakeDelay = 1ms;

template <class Duration>
ngtcp2_duration Nanos(Duration d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_path PathOf(const platform::UdpSocket& socket) {
  auto addr = [](const platform::SocketAddress& a) {
    return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<std::byte*>(a.storage.data())),
                       static_cast<ngtcp2_socklen>(a.length)};
  };
  return ngtcp2_path{addr(socket.local()), addr(socket.remote()), nullptr};
}

bool Random(std::uint8_t* out, std::size_t size) { return gnutls_rnd(GNUTLS_RND_RANDOM, out, size) == 0; }

// What a turn of the I/O loop may send in one go.
std::size_t SendQuantum(ngtcp2_conn* conn) {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  const double per_millisecond = stat.pacing_rate * 1e6;  // the rate is in bytes per nanosecond
  return std::max(stat.send_quantum, static_cast<std::size_t>(std::min(per_millisecond, double{kMaxSendQuantum})));
}

std::string AlertName(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : fmt::format("alert {}", alert);
}

}  // namespace

// Packets on their way to the socket, end to end in one buffer. Built and sent with the mutex
// held, so packets leave in the order ngtcp2 numbered them whichever thread sends them.
struct Engine::Outbox {
  explicit Outbox(std::size_t max_packet) : max_packet(max_packet), bytes(kBatch * max_packet) {}

  bool empty() const { return sizes.empty(); }
  bool full() const { return sizes.size() == kBatch; }
  std::size_t count() const { return sizes.size(); }
  std::uint8_t* Slot() { return bytes.data() + used; }
  void Commit(std::size_t size) {
    sizes.push_back(size);
    used += size;
  }

  // Sends in order, each run of equal-sized packets (and the shorter one that ends it) in one
  // call; stops when the socket is full (false) and keeps the rest. A packet the system refuses is
  // dropped like a lost one; the first such error is kept.
  bool Flush(platform::UdpSocket& socket, std::optional<Error>& error) {
    while (flushed < sizes.size()) {
      const std::size_t segment = sizes[flushed];
      std::size_t end = flushed + 1;
      std::size_t run_bytes = segment;
      for (; end < sizes.size() && sizes[end] <= segment; ++end) {
        run_bytes += sizes[end];
        if (sizes[end] < segment) {
          ++end;
          break;
        }
      }
      auto sent = socket.SendSegments(std::as_bytes(std::span(bytes.data() + flushed_bytes, run_bytes)), segment);
      if (!sent && !error) error = sent.error();
      const std::size_t done = sent ? *sent : 1;
      for (std::size_t i = 0; i < done; ++i) flushed_bytes += sizes[flushed++];
      if (sent && flushed < end) return false;
    }
    sizes.clear();
    used = flushed = flushed_bytes = 0;
    return true;
  }

  const std::size_t max_packet;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> sizes;
  std::size_t used = 0;           // bytes of the packets in sizes
  std::size_t flushed = 0;        // packets already sent
  std::size_t flushed_bytes = 0;  // their bytes
};

// Datagrams received outside the mutex and fed to ngtcp2 under it.
struct Engine::Inbox {
  // Takes what is waiting, up to a batch.
  void Fill(platform::UdpSocket& socket, std::optional<Error>& error) {
    auto n = socket.ReceiveMany(std::as_writable_bytes(std::span(bytes)), kMaxDatagram, sizes);
    if (!n) {
      if (!error) error = n.error();
      return;
    }
    count = *n;
  }
  std::span<const std::uint8_t> Datagram(std::size_t i) const { return {bytes.data() + i * kMaxDatagram, sizes[i]}; }
  std::size_t bytes_in() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += sizes[i];
    return total;
  }
  void Clear() { count = 0; }

  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kBatch * kMaxDatagram);
  std::array<std::size_t, kBatch> sizes{};
  std::size_t count = 0;
};

// ngtcp2's callbacks. They run inside ngtcp2 calls, so always with mu_ held.
struct Engine::Callbacks {
  static Engine& Of(void* user_data) { return *static_cast<Engine*>(user_data); }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Engine*>(ref->user_data)->conn_; }

  // Confirmed rather than completed: the server confirms only after it has checked our
  // certificate, so a refused certificate fails the dial instead of the first stream.
  static int HandshakeConfirmed(ngtcp2_conn* conn, void* user_data) {
    Engine& engine = Of(user_data);
    engine.handshake_done_ = true;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (remote != nullptr && remote->max_idle_timeout > 0) {
      const std::chrono::nanoseconds theirs(remote->max_idle_timeout);
      if (engine.silence_limit_ == 0ns || theirs < engine.silence_limit_) engine.silence_limit_ = theirs;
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
                            const std::uint8_t* data, std::size_t size, void* user_data, void* stream_data) {
    auto* stream = static_cast<StreamState*>(stream_data);
    if (stream == nullptr || stream->released || stream->aborted) {
      // Nobody will read it: give the credit straight back.
      ngtcp2_conn_extend_max_stream_offset(conn, id, size);
      ngtcp2_conn_extend_max_offset(conn, size);
      return 0;
    }
    stream->received.Push(data, size);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
      stream->fin_received = true;
      Of(user_data).WakeWaiters(*stream);
    } else {
      Of(user_data).DataArrived(*stream);
    }
    return 0;
  }

  static int AckedStreamDataOffset(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t size, void*,
                                   void* stream_data) {
    if (auto* stream = static_cast<StreamState*>(stream_data)) stream->sending.AckedUpTo(offset + size);
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                         void* stream_data) {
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

  static int StreamReset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t error_code, void* user_data,
                         void* stream_data) {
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

  static void Rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { Random(dest, size); }

  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*) {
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
                                               const tls::ClientConfig& config, const Timers& timers) {
  std::shared_ptr<Engine> engine(new Engine(std::move(socket)));
  if (auto ready = engine->Setup(config, timers); !ready) return std::unexpected(ready.error());
  return engine;
}

Status Engine::Setup(const tls::ClientConfig& config, const Timers& timers) {
  // No GNUTLS_ENABLE_EARLY_DATA: 0-RTT stays off.
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT); rc < 0) return Fail(std::string("tls: ") + gnutls_strerror(rc));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Fail("tls: cannot set the session up for QUIC");
  if (auto configured = tls::ConfigureClientSession(session_, config, "%DISABLE_TLS13_COMPAT_MODE"); !configured) {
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
  if (!Random(dcid.data, dcid.datalen) || !Random(scid.data, scid.datalen)) return Fail("no random numbers");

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
  if (int rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                      nullptr, this);
      rc != 0) {
    return Fail(std::string("quic: ") + ngtcp2_strerror(rc));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (timers.keep_alive_period > 0ms) ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(timers.keep_alive_period));
  outbox_ = std::make_unique<Outbox>(settings.max_tx_udp_payload_size);
  return base::Ok();
}

ngtcp2_tstamp Engine::Now() { return Nanos(Clock::now().time_since_epoch()); }

void Engine::Run() {
  Inbox inbox;
  std::optional<Error> receive_error;
  std::vector<std::shared_ptr<StreamState>> to_wake;
  std::vector<std::shared_ptr<StreamState>> given_up;
  std::size_t flow = 0;  // bytes in and out over the last few turns, decaying
  while (true) {
    bool ended = false;
    bool waiting_to_send = false;
    bool gather = false;
    std::chrono::nanoseconds timeout{};
    {
      std::lock_guard lock(mu_);
      in_io_turn_ = true;
      io_requested_ = false;
      consumed_since_io_ = 0;
      flow = flow - flow / 4 + inbox.bytes_in();
      if (receive_error && !socket_error_) socket_error_ = std::move(receive_error);
      receive_error.reset();
      // Until the handshake is done a socket error (an ICMP "port unreachable") means nobody is
      // there; later ones are treated like lost packets.
      if (socket_error_ && !handshake_done_) End(*socket_error_);
      socket_error_.reset();
      if (!end_reason_ && PeerSilentTooLong()) End(Error("timeout: no recent network activity", ErrorKind::Timeout));
      ProcessInbox(inbox);
      if (!end_reason_ && close_request_) {
        WriteClose(*close_request_);
        End(Error("connection closed", ErrorKind::Closed));
      }
      if (!end_reason_) HandleExpiry();
      if (!end_reason_ && outbox_->empty()) WritePackets();
      // A full batch means more may be ready to go: come straight back.
      const bool batch_full = outbox_->full();
      flow += outbox_->used;
      const bool in_flow = flow >= kFlowingBytes;
      waiting_to_send = !outbox_->Flush(*socket_, socket_error_);
      ended = end_reason_.has_value();
      timeout = batch_full ? 0ns : TimeUntilExpiry();
      if (const auto silence = TimeUntilSilenceLimit(); silence >= 0ns && (timeout < 0ns || silence < timeout)) {
        timeout = silence;
      }
      io_deadline_ = batch_full ? 0 : ngtcp2_conn_get_expiry(conn_);
      if (const auto lazy = WakeLazyWaiters(in_flow && !ended); lazy >= 0ns && (timeout < 0ns || lazy < timeout)) {
        timeout = lazy;
      }
      gather = in_flow && !batch_full && !waiting_to_send;
      in_io_turn_ = false;
      to_wake.swap(to_wake_);
      for (auto& stream : to_wake) stream->wake_pending = false;
      given_up.swap(to_give_up_);
    }
    for (auto& stream : to_wake) stream->changed.notify_all();
    to_wake.clear();
    TellGivenUp(given_up);
    if (ended) break;
    if (gather) {
      (void)socket_->Wait(kGather, false, false);
      timeout = 0ns;
    }
    auto ready = socket_->Wait(timeout, waiting_to_send);
    if (!ready) {
      receive_error = ready.error();
      continue;
    }
    if (ready->readable) inbox.Fill(*socket_, receive_error);
    if (!ready->readable && !ready->woken) flow = 0;
  }
  {
    std::lock_guard lock(mu_);
    given_up.swap(to_give_up_);
    for (auto& [id, stream] : streams_) given_up.push_back(stream);
    accept_queue_.clear();
    send_queue_.clear();
    to_wake_lazily_.clear();
    streams_.clear();
  }
  TellGivenUp(given_up);
  done_.Fire();
}

void Engine::ProcessInbox(Inbox& inbox) {
  const ngtcp2_path path = PathOf(*socket_);
  bool heard = false;
  for (std::size_t i = 0; i < inbox.count; ++i) {
    if (end_reason_) break;
    const ngtcp2_pkt_info info{};
    const auto datagram = inbox.Datagram(i);
    const int rc = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram.data(), datagram.size(), Now());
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

StreamState* Engine::NextSendable() {
  // Stream data needs connection credit; a bare FIN does not, and must not wait behind data.
  const bool credit = ngtcp2_conn_get_max_data_left(conn_) > 0;
  for (auto it = send_queue_.begin(); it != send_queue_.end();) {
    StreamState& stream = **it;
    const bool has_data = stream.sending.unsent_bytes() > 0;
    const bool fin_pending = stream.write_closed && !stream.fin_sent;
    if (stream.closed || stream.aborted || stream.write_reset || (!has_data && !fin_pending)) {
      stream.queued = false;
      it = send_queue_.erase(it);
      continue;
    }
    if (stream.flow_blocked || (has_data && !credit)) {
      ++it;
      continue;
    }
    if (it != send_queue_.begin()) {
      auto chosen = std::move(*it);
      send_queue_.erase(it);
      send_queue_.push_front(std::move(chosen));
    }
    return &stream;
  }
  return nullptr;
}

void Engine::Sent(StreamState& stream, std::size_t bytes, bool fin) {
  stream.sending.MarkSent(bytes);
  if (fin && stream.sending.unsent_bytes() == 0) stream.fin_sent = true;
  if (stream.sending.sent() >= stream.notify_sent_at) {
    stream.notify_sent_at = UINT64_MAX;
    WakeWaiters(stream);
  }
  // Round robin: the stream goes to the back if it has more.
  auto front = std::move(send_queue_.front());
  send_queue_.pop_front();
  if (stream.sending.unsent_bytes() > 0 || (stream.write_closed && !stream.fin_sent)) {
    send_queue_.push_back(std::move(front));
  } else {
    stream.queued = false;
  }
}

void Engine::WritePackets() {
  Outbox& out = *outbox_;
  // Room for the largest datagram: ngtcp2 sizes ordinary packets to the path itself, and needs the
  // room for its path MTU probes.
  const std::size_t room = out.max_packet;
  const std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t limit = std::min(kBatch, std::max<std::size_t>(1, SendQuantum(conn_) / payload));
  const ngtcp2_tstamp now = Now();
  ngtcp2_path_storage path;
  ngtcp2_path_storage_zero(&path);
  ngtcp2_pkt_info info{};
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  // Streams blocked by the peer's window are tried again each turn rather than waiting for a
  // callback: that is also how a reset that ngtcp2 made on the peer's STOP_SENDING comes to light.
  for (auto& stream : send_queue_) stream->flow_blocked = false;
  while (out.count() < limit) {
    StreamState* stream = NextSendable();
    std::int64_t id = -1;
    std::size_t nvecs = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream != nullptr) {
      id = stream->id;
      nvecs = stream->sending.Unsent(vecs);
      std::size_t offered = 0;
      for (std::size_t i = 0; i < nvecs; ++i) offered += vecs[i].len;
      if (stream->write_closed && offered == stream->sending.unsent_bytes()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &path.path, &info, out.Slot(), room, &accepted, flags,
                                                     id, vecs.data(), nvecs, now);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:  // the packet has room for more
          Sent(*stream, static_cast<std::size_t>(accepted), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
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
    if (stream != nullptr && accepted >= 0) {
      Sent(*stream, static_cast<std::size_t>(accepted), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
    }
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
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &path.path, &info, out.Slot(), out.max_packet, &error, Now());
  if (n > 0) out.Commit(static_cast<std::size_t>(n));
}

void Engine::FailConnection(int library_error) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_default(&error);
  if (library_error == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    WriteClose(error);
    End(TlsError());
    return;
  }
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, library_error, nullptr, 0);
  WriteClose(error);
  End(Error(ngtcp2_strerror(library_error)));
}

bool Engine::PeerSilentTooLong() const {
  return handshake_done_ && silence_limit_ > 0ns && platform::WakefulClock::now() - last_heard_ >= silence_limit_;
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
  if (!in_io_turn_) RequestIo();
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
    return Error(fmt::format("the peer closed the connection (application error {:#x}{})", error.error_code, because));
  }
  // CRYPTO_ERROR: the peer's TLS stack turned us down with this alert.
  if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    return Error(fmt::format("tls: the server refused the handshake: {}{}",
                             AlertName(error.error_code - NGTCP2_CRYPTO_ERROR), because),
                 ErrorKind::TLSRefused);
  }
  return Error(fmt::format("the peer closed the connection (transport error {:#x}{})", error.error_code, because));
}

Error Engine::TlsError() {
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status == 0) {
    return Error("tls: handshake failed: " + AlertName(ngtcp2_conn_get_tls_alert(conn_)), ErrorKind::TLSRefused);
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
  if (end_reason_ || !outbox_->empty() || send_queue_.size() > 1 || stream.sending.unsent_bytes() > kDirectSendLimit) {
    RequestIo();
    return;
  }
  WritePackets();
  const bool flushed = outbox_->Flush(*socket_, socket_error_);
  // The I/O thread must hear of anything left, of errors, and of timers now due before the one
  // it sleeps towards (loss detection for what just went out).
  if (!flushed || !send_queue_.empty() || socket_error_ || end_reason_ || ngtcp2_conn_get_expiry(conn_) < io_deadline_) {
    RequestIo();
  }
}

void Engine::DropReceived(StreamState& stream) {
  // ngtcp2 counted these bytes as delivered; the connection's window must get them back.
  const std::size_t dropped = stream.received.Clear();
  if (dropped > 0 && !end_reason_) ngtcp2_conn_extend_max_offset(conn_, dropped);
}

void Engine::WakeWaiters(StreamState& stream) {
  if (!in_io_turn_) {
    stream.changed.notify_all();
    return;
  }
  const auto it = streams_.find(stream.id);
  if (stream.wake_pending || it == streams_.end()) return;
  stream.wake_pending = true;
  to_wake_.push_back(it->second);
}

void Engine::DataArrived(StreamState& stream) {
  if (stream.received.size() >= kReaderWakeBytes) {
    WakeWaiters(stream);
    return;
  }
  const auto it = streams_.find(stream.id);
  if (stream.lazy_wake_pending || stream.wake_pending || it == streams_.end()) return;
  if (to_wake_lazily_.empty()) lazy_since_ = Clock::now();
  stream.lazy_wake_pending = true;
  to_wake_lazily_.push_back(it->second);
}

std::chrono::nanoseconds Engine::WakeLazyWaiters(bool in_flow) {
  if (to_wake_lazily_.empty()) return -1ns;
  const auto waited = Clock::now() - lazy_since_;
  if (in_flow && waited < kReaderWakeDelay) return kReaderWakeDelay - waited;
  for (auto& stream : to_wake_lazily_) {
    stream->lazy_wake_pending = false;
    WakeWaiters(*stream);
  }
  to_wake_lazily_.clear();
  return -1ns;
}

void Engine::RequestIo() {
  if (io_requested_) return;
  io_requested_ = true;
  socket_->Wake();
}

}  // namespace velto::transport::quic
