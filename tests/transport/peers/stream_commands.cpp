#include "transport/peers/stream_commands.h"

#include <fmt/format.h>

#include "transport/peers/pattern.h"

namespace velto::peers {

base::Status WritePattern(base::Stream& stream, std::uint64_t seed, std::size_t n) {
  Pattern pattern(seed);
  std::string chunk;
  for (std::size_t left = n; left > 0;) {
    chunk.resize(std::min<std::size_t>(left, 48 * 1024));
    pattern.Fill(chunk);
    if (auto written = stream.Write(chunk); !written) return written;
    left -= chunk.size();
  }
  return base::Ok();
}

base::Result<std::string> ReadDigest(base::Stream& stream) {
  Sha256 hash;
  std::size_t total = 0;
  char buffer[32 * 1024];
  while (true) {
    auto n = stream.Read(buffer);
    if (!n) {
      if (n.error().Is(base::ErrorKind::EndOfStream))
        return fmt::format("{} {}", total, hash.HexDigest());
      return std::unexpected(n.error());
    }
    hash.Add(std::string_view(buffer, *n));
    total += *n;
  }
}

base::Result<std::string> ReadLine(base::Stream& stream) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = stream.Read(std::span<char>(&c, 1));
    if (!n) return std::unexpected(n.error());
    if (c == '\n') return line;
    line += c;
  }
}

base::Result<std::string> Ask(base::Stream& stream, std::string_view command) {
  if (auto sent = stream.Write(std::string(command) + "\n"); !sent)
    return std::unexpected(sent.error());
  return ReadLine(stream);
}

base::Result<std::string> Upload(base::Stream& stream, std::uint64_t seed, std::size_t n) {
  if (auto sent = stream.Write("sink\n"); !sent) return std::unexpected(sent.error());
  if (auto sent = WritePattern(stream, seed, n); !sent) return std::unexpected(sent.error());
  if (auto closed = stream.Close(); !closed) return std::unexpected(closed.error());
  return ReadLine(stream);
}

base::Result<std::string> Download(base::Stream& stream, std::uint64_t seed, std::size_t n) {
  if (auto sent = stream.Write(fmt::format("source {} {}\n", n, seed)); !sent)
    return std::unexpected(sent.error());
  auto digest = ReadDigest(stream);
  (void)stream.Close();
  return digest;
}

base::Status EchoBack(base::Stream& stream) {
  char buffer[32 * 1024];
  auto copied = base::Copy(stream, stream, buffer);
  if (!copied.end) return copied.end;
  return stream.Close();
}

}  // namespace velto::peers
