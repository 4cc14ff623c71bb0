// WebSocket framing (RFC 6455 section 5) on the client side: masked frames out, unmasked frames
// in, control frames answered as they come.
#include "transport/websocket.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <gnutls/crypto.h>

namespace velto::transport {

using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kProtocolError = 1002;
// Stands for a close frame without a code. It never goes on the wire: HandleClose answers such a
// frame with an empty payload.
constexpr std::uint16_t kNoStatus = 1005;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kReadBuffer = 64 * 1024;

// Masks n bytes of in into out, eight at a time where it can.
void Mask(const std::array<char, 4>& key, const char* in, char* out, std::size_t n) {
  std::uint64_t key64 = 0;
  // Filling the word byte by byte in memory order gives the same mask on little-endian and
  // big-endian machines.
  for (std::size_t i = 0; i < sizeof key64; ++i) reinterpret_cast<char*>(&key64)[i] = key[i % 4];
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // memcpy because the payload need not be aligned: in out_ it starts after a header of 6, 8 or
    // 14 bytes.
    std::uint64_t word = 0;
    std::memcpy(&word, in + i, 8);
    word ^= key64;
    std::memcpy(out + i, &word, 8);
  }
  // i is a multiple of 8 here, so key[i % 4] starts again at key[0]: with n = 11 the loop above
  // masks bytes 0 to 7 and this one masks bytes 8 to 10 with key[0] to key[2].
  for (; i < n; ++i) out[i] = static_cast<char>(in[i] ^ key[i % 4]);
}

std::uint64_t BigEndian(const char* p, int bytes) {
  std::uint64_t value = 0;
  // The cast keeps a byte such as 0xE8 from being sign-extended over the bytes already shifted in:
  // 03 E8 gives 3 * 256 + 232 = 1000.
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<std::uint8_t>(p[i]);
  return value;
}

// Leaves gaps at 1004 to 1006 and at 1015 to 2999. An endpoint must not put 1005, 1006 or 1015
// into a close frame, so receiving one is a protocol error.
bool ValidReceivedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// Codes without a name here, such as 1014 or 3000 to 4999, yield an empty string, and CloseText
// then shows the number alone.
std::string_view CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    default:
      return "";
  }
}

// For code 1001 and the reason "bye" this gives "websocket: close 1001 (going away): bye".
std::string CloseText(std::uint16_t code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (const auto name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

// High byte first, as BigEndian reads it back: 1000 is 0x03E8 and becomes the bytes 03 E8.
std::string ClosePayload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// The transport ended without a close frame; any other failure of the transport stays as it is.
Error TransportEnd(const Error& error) {
  if (!error.Is(ErrorKind::EndOfStream)) return error;
  return Error("websocket: close 1006 (abnormal closure): unexpected EOF",
               ErrorKind::UnexpectedEnd);
}

}  // namespace

WebSocketStream::WebSocketStream(std::unique_ptr<base::Stream> transport, std::string subprotocol,
                                 std::string already_read)
    : transport_(std::move(transport)), subprotocol_(std::move(subprotocol)), in_(kReadBuffer) {
  // The size of in_ is the room Need can fill, not the amount of data, which in_end_ marks; so it
  // may grow here but is never cut below kReadBuffer.
  if (already_read.size() > in_.size()) in_.resize(already_read.size());
  std::copy(already_read.begin(), already_read.end(), in_.begin());
  in_end_ = already_read.size();
}

// ---- reading ----

Result<std::size_t> WebSocketStream::Read(std::span<char> buffer) {
  // Returns before a frame is read, so an empty buffer neither blocks nor reports the end of the
  // stream.
  if (buffer.empty()) return 0;
  // A loop, because NextFrame also succeeds after a ping, a pong or an empty data frame, and all
  // of these leave payload_left_ at 0.
  while (payload_left_ == 0) {
    if (read_end_) return std::unexpected(*read_end_);
    if (auto next = NextFrame(); !next) {
      // Kept for good: later reads repeat this result instead of parsing on after a close or a
      // failure.
      read_end_ = next.error();
      return std::unexpected(*read_end_);
    }
  }
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), payload_left_));
  // Buffered bytes must go first, or the payload would come out of order. n is already capped by
  // payload_left_, so the next frame's header stays in in_.
  if (in_pos_ < in_end_) {
    n = std::min(n, in_end_ - in_pos_);
    std::copy_n(in_.data() + in_pos_, n, buffer.data());
    in_pos_ += n;
  } else {
    // Straight into the caller's buffer: large messages pass without a copy of ours.
    auto got = transport_->Read(buffer.first(n));
    if (!got) {
      read_end_ = TransportEnd(got.error());
      return std::unexpected(*read_end_);
    }
    n = *got;
  }
  payload_left_ -= n;
  return n;
}

// Makes n bytes available at in_pos_.
Status WebSocketStream::Need(std::size_t n) {
  // Only makes the bytes available; callers advance in_pos_ themselves. They ask for at most 125
  // bytes, far less than in_ holds, so once the unread bytes are moved to the front there is room
  // to read into.
  if (in_end_ - in_pos_ >= n) return base::Ok();
  std::copy(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
            in_.begin() + static_cast<std::ptrdiff_t>(in_end_), in_.begin());
  in_end_ -= in_pos_;
  in_pos_ = 0;
  while (in_end_ < n) {
    auto got = transport_->Read(std::span<char>(in_).subspan(in_end_));
    if (!got) return std::unexpected(TransportEnd(got.error()));
    in_end_ += *got;
  }
  return base::Ok();
}

// Reads frames until a data frame begins (payload_left_ set) or the stream ends.
Status WebSocketStream::NextFrame() {
  if (auto got = Need(2); !got) return got;
  const auto b0 = static_cast<std::uint8_t>(in_[in_pos_]);
  const auto b1 = static_cast<std::uint8_t>(in_[in_pos_ + 1]);
  const bool fin = (b0 & 0x80) != 0;
  const std::uint8_t opcode = b0 & 0x0f;
  if ((b0 & 0x70) != 0)
    return FailRead("reserved bits set, but no extension was negotiated", kProtocolError);
  if ((b1 & 0x80) != 0) return FailRead("the server masked a frame", kProtocolError);
  const std::uint8_t len7 = b1 & 0x7f;
  // 126 and 127 announce that the real length follows in 2 or 8 bytes: a frame of 300 bytes has
  // len7 126 and then 01 2C.
  const int extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  // Counts from the frame's first byte again, since in_pos_ has not moved yet. Need may shift the
  // buffer, so b0 and b1 are copies, not pointers into in_.
  if (auto got = Need(2 + static_cast<std::size_t>(extra)); !got) return got;
  const std::uint64_t length = extra == 0 ? len7 : BigEndian(in_.data() + in_pos_ + 2, extra);
  if (length >> 63) return FailRead("frame length out of range", kProtocolError);
  in_pos_ += 2 + static_cast<std::size_t>(extra);

  // Control frames may come between the fragments of a message, so this branch leaves in_message_
  // and payload_left_ alone.
  if (opcode >= kClose) {
    if (!fin || length > kMaxControlPayload)
      return FailRead("fragmented or oversized control frame", kProtocolError);
    if (auto got = Need(static_cast<std::size_t>(length)); !got) return got;
    const std::string payload(in_.data() + in_pos_, static_cast<std::size_t>(length));
    in_pos_ += static_cast<std::size_t>(length);
    return HandleControl(opcode, payload);
  }
  if (opcode == kContinuation && !in_message_)
    return FailRead("continuation frame outside a message", kProtocolError);
  if ((opcode == kText || opcode == kBinary) && in_message_) {
    return FailRead("new message before the previous one ended", kProtocolError);
  }
  if (opcode != kContinuation && opcode != kText && opcode != kBinary) {
    return FailRead(fmt::format("unknown opcode {}", opcode), kProtocolError);
  }
  // A text frame without FIN sets this, a ping in between keeps it, and the continuation frame
  // with FIN clears it.
  in_message_ = !fin;
  payload_left_ = length;
  return base::Ok();
}

Status WebSocketStream::HandleControl(std::uint8_t opcode, std::string_view payload) {
  switch (opcode) {
    // The pong repeats the ping's payload, as the RFC asks. Its result is dropped, so a failed
    // write does not end reading.
    case kPing:
      (void)SendControl(kPong, payload);
      return base::Ok();
    case kPong:
      return base::Ok();
    case kClose:
      return HandleClose(payload);
    default:
      return FailRead(fmt::format("unknown control opcode {}", opcode), kProtocolError);
  }
}

// Answers the server's close with the same code; a normal closure is the end of the stream.
Status WebSocketStream::HandleClose(std::string_view payload) {
  std::uint16_t code = kNoStatus;
  // One byte cannot hold a code. An empty payload is allowed and leaves kNoStatus.
  if (payload.size() == 1) return FailRead("close frame with a one-byte payload", kProtocolError);
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>(BigEndian(payload.data(), 2));
    if (!ValidReceivedCloseCode(code))
      return FailRead(fmt::format("invalid close code {}", code), kProtocolError);
  }
  (void)SendControl(kClose, code == kNoStatus ? std::string() : ClosePayload(code));
  if (code == kNormalClosure || code == kNoStatus) return base::EndOfStream();
  return Fail(CloseText(code, payload.size() > 2 ? payload.substr(2) : std::string_view()));
}

// The read fails even when no close frame goes out because ours was already sent.
Status WebSocketStream::FailRead(std::string text, std::uint16_t close_code) {
  (void)SendControl(kClose, ClosePayload(close_code));
  return Fail("websocket: " + text, ErrorKind::Protocol);
}

// ---- writing ----

Status WebSocketStream::Write(std::string_view data) {
  // Comes before the close_sent_ check, so an empty write succeeds even after Close().
  if (data.empty()) return base::Ok();
  std::lock_guard lock(write_mu_);
  if (close_sent_) return Fail("websocket: close sent", ErrorKind::Closed);
  return WriteFrameLocked(kBinary, data);
}

// Calling this again, or after the server's close was answered, sends nothing and still succeeds.
Status WebSocketStream::Close() { return SendControl(kClose, ClosePayload(kNormalClosure)); }

// Takes no lock, so it does not wait for a Write that is blocked while holding write_mu_.
void WebSocketStream::Abort() { transport_->Abort(); }

// Control frames may go out between data messages, never inside one (every data message is a
// single frame). Nothing follows a close.
Status WebSocketStream::SendControl(std::uint8_t opcode, std::string_view payload) {
  // The reading thread sends pongs and close answers while another thread may be in Write; the
  // lock keeps their frames from mixing in out_ and on the transport.
  std::lock_guard lock(write_mu_);
  if (close_sent_) return base::Ok();
  // Set before the write, so even a close frame that fails to go out ends our sending side.
  close_sent_ = opcode == kClose;
  return WriteFrameLocked(opcode, payload);
}

// The caller must hold write_mu_, because every frame is built in the shared out_.
Status WebSocketStream::WriteFrameLocked(std::uint8_t opcode, std::string_view payload) {
  std::array<char, 4> key{};
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size()); rc < 0) {
    return Failf("websocket: no random mask: {}", gnutls_strerror(rc));
  }
  out_.clear();
  out_.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else {
    // 70000 bytes do not fit 0xffff, so they take the marker 127 and the eight bytes 00 00 00 00
    // 00 01 11 70.
    const int bytes = n <= 0xffff ? 2 : 8;
    out_.push_back(static_cast<char>(0x80 | (bytes == 2 ? 126 : 127)));
    for (int i = bytes - 1; i >= 0; --i)
      out_.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  }
  out_.append(key.data(), key.size());
  const std::size_t header = out_.size();
  out_.resize(header + n);
  Mask(key, payload.data(), out_.data() + header, n);
  return transport_->Write(out_);
}

}  // namespace velto::transport
