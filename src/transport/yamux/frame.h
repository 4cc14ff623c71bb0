#pragma once
// The yamux wire format: every frame starts with a 12-byte big-endian header (version, type,
// flags, stream id, length). Data frames carry `length` bytes of payload; window updates carry the
// window increment in `length`, pings their opaque value, GoAway its reason code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velto::transport::yamux {

inline constexpr std::uint8_t kVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this receive window on both sides.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class Type : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr std::uint16_t kSyn = 1;  // opens a stream; on a ping: a request
inline constexpr std::uint16_t kAck = 2;  // accepts a stream; on a ping: the answer
inline constexpr std::uint16_t kFin = 4;  // ends the sender's direction of a stream
inline constexpr std::uint16_t kRst = 8;  // abandons a stream in both directions

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct Header {
  std::uint8_t version = kVersion;
  Type type = Type::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

using RawHeader = std::array<char, kHeaderSize>;

inline RawHeader Encode(const Header& h) {
  RawHeader raw{};
  auto put = [&raw](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
      raw[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
  };
  put(0, h.version, 1);
  put(1, static_cast<std::uint8_t>(h.type), 1);
  put(2, h.flags, 2);
  put(4, h.stream_id, 4);
  put(8, h.length, 4);
  return raw;
}

inline Header Decode(std::span<const char, kHeaderSize> raw) {
  auto get = [&raw](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
      value = value << 8 | static_cast<std::uint8_t>(raw[at + static_cast<std::size_t>(i)]);
    return value;
  };
  return Header{static_cast<std::uint8_t>(get(0, 1)), static_cast<Type>(get(1, 1)),
                static_cast<std::uint16_t>(get(2, 2)), get(4, 4), get(8, 4)};
}

}  // namespace velto::transport::yamux
