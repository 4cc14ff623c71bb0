#pragma once
// Our side of the Go peer's stream commands (see peers/yamux.go): each takes a freshly opened
// stream, runs one command on it and returns what the peer answered.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"

namespace velto::peers {

// Writes n pattern bytes of seed.
base::Status WritePattern(base::Stream& stream, std::uint64_t seed, std::size_t n);
// Reads to the end of the stream; "<bytes> <sha256>" of what came.
base::Result<std::string> ReadDigest(base::Stream& stream);
// Reads one line, without its "\n".
base::Result<std::string> ReadLine(base::Stream& stream);
// Sends a command line and reads the one-line answer.
base::Result<std::string> Ask(base::Stream& stream, std::string_view command);

// "sink": sends n pattern bytes and ends; the peer answers with their digest.
base::Result<std::string> Upload(base::Stream& stream, std::uint64_t seed, std::size_t n);
// "source": the peer sends n pattern bytes and ends; returns their digest.
base::Result<std::string> Download(base::Stream& stream, std::uint64_t seed, std::size_t n);
// Sends back everything until the end, then ends (what the peer's "open" expects).
base::Status EchoBack(base::Stream& stream);

}  // namespace velto::peers
