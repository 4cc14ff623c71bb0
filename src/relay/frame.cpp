/*
 * Moves JSON messages over a stream as length-prefixed frames. Writing encodes the value, puts the
 * length in front and sends both together; reading takes the header, checks the announced length,
 * collects the body and parses it as an object. The size cap binds reading and the plain write,
 * not the uncapped pair.
 */
#include "relay/frame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace velto::relay {

using base::Result;
using base::Status;

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kBodyChunk = 16 * 1024;

Result<std::string> ReadBody(base::Stream& stream) {
  std::array<char, kHeaderSize> header;
  if (auto read = base::ReadFull(stream, header); !read) return std::unexpected(read.error());
  std::uint32_t length = 0;
  // Most significant byte first: 0, 0, 1, 2 gives 258. Without the unsigned cast a byte of 0x80 or
  // more could sign-extend and spoil the higher bits.
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  if (length > kMaxMessageSize) return base::Fail("message too large");
  // The buffer grows with the bytes that arrive, never with the announced length alone.
  std::string body;
  std::array<char, kBodyChunk> chunk;
  while (body.size() < length) {
    // Asks for no more than the body still lacks, so bytes after the frame stay in the stream.
    auto n = stream.Read(std::span(chunk).first(std::min(chunk.size(), length - body.size())));
    if (!n) {
      if (!body.empty() && n.error().Is(base::ErrorKind::EndOfStream)) {
        return base::UnexpectedEof();
      }
      return std::unexpected(n.error());
    }
    body.append(chunk.data(), *n);
  }
  return body;
}

// One write for the whole frame: on every transport a write is a packet or a frame of its own.
std::string Frame(const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  frame.reserve(kHeaderSize + body.size());
  frame += body;
  return frame;
}

}  // namespace

Status WriteMsg(base::Stream& stream, const base::json::Value& value) {
  const std::string body = base::json::Encode(value);
  // Checked before the first byte goes out, so a refused message leaves the stream in step.
  if (body.size() > kMaxMessageSize) return base::Fail("message too large");
  return stream.Write(Frame(body));
}

std::string EncodeUncappedFrame(const base::json::Value& value) {
  return Frame(base::json::Encode(value));
}

Status WriteUncappedMsg(base::Stream& stream, const base::json::Value& value) {
  return stream.Write(EncodeUncappedFrame(value));
}

Result<base::json::Object> ReadMsg(base::Stream& stream) {
  auto body = ReadBody(stream);
  if (!body) return std::unexpected(body.error());
  return base::json::Object::Parse(*body);
}

}  // namespace velto::relay
