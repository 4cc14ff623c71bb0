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
  for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  if (length > kMaxMessageSize) return base::Fail("message too large");
  // The buffer grows with the bytes that arrive, never with the announced length alone.
  std::string body;
  std::array<char, kBodyChunk> chunk;
  while (body.size() < length) {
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

Status WriteFrame(base::Stream& stream, const std::string& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<char, kHeaderSize> header = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                                static_cast<char>(length >> 8), static_cast<char>(length)};
  if (auto written = stream.Write(std::string_view(header.data(), header.size())); !written) return written;
  return stream.Write(body);
}

}  // namespace

Status WriteMsg(base::Stream& stream, const base::json::Value& value) {
  const std::string body = base::json::Encode(value);
  if (body.size() > kMaxMessageSize) return base::Fail("message too large");
  return WriteFrame(stream, body);
}

Status WriteUncappedMsg(base::Stream& stream, const base::json::Value& value) {
  return WriteFrame(stream, base::json::Encode(value));
}

Result<base::json::Object> ReadMsg(base::Stream& stream) {
  auto body = ReadBody(stream);
  if (!body) return std::unexpected(body.error());
  return base::json::Object::Parse(*body);
}

}  // namespace velto::relay
