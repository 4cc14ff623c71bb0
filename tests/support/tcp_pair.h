#pragma once
// Two ends of one loopback TCP connection: a real byte stream for exercising stream handlers.
#include <memory>
#include <string>

#include "platform/net.h"

namespace velto::test_support {

struct TcpPair {
  std::unique_ptr<platform::TcpStream> near;  // the end handed to the code under test
  std::unique_ptr<platform::TcpStream> far;   // the peer's end
};

TcpPair ConnectedPair();

// The body of the next relay message on stream, as its exact bytes; a marker text when the
// stream ends before a whole message.
std::string ReadFrameBody(base::Stream& stream);

// The next n bytes of stream; a marker text when it ends or fails first.
std::string ReadExactly(base::Stream& stream, std::size_t n);

// True when the peer has closed its sending direction and nothing is left to read.
bool AtEnd(base::Stream& stream);

}  // namespace velto::test_support
