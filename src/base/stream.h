#pragma once
// A blocking, full-duplex byte stream: one thread may read while another writes.
#include <cstddef>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::base {

class Stream {
 public:
  virtual ~Stream() = default;

  // Blocks until at least one byte is available; returns how many were read (never 0). At the
  // end of the peer's sending direction it fails with ErrorKind::EndOfStream.
  virtual Result<std::size_t> Read(std::span<char> buffer) = 0;

  // Blocks until every byte is accepted by the transport.
  virtual Status Write(std::string_view data) = 0;

  // Ends our sending direction only; reading goes on until the peer ends its side.
  virtual Status Close() = 0;

  // Write, then Close, in one step where the transport can carry the end with the last bytes.
  virtual Status WriteLast(std::string_view data);

  // Abandons the stream in both directions at once; pending reads and writes fail promptly.
  // Safe to call from any thread, also more than once.
  virtual void Abort() = 0;

  // Stop is requested once the peer has given the stream up (reset it, or asked us to stop
  // sending) or the connection under it has ended: whoever works for the stream can stop then,
  // also while it is busy elsewhere and neither reads nor writes. Callbacks run on the transport's
  // thread and must neither block nor call into the stream. Streams that cannot tell never stop.
  virtual std::stop_token GivenUp() const { return {}; }
};

// The failures every stream reports the same way, whatever carries it; callers test the kind.
std::unexpected<Error> EndOfStream();    // "EOF": the peer ended its sending direction
std::unexpected<Error> UnexpectedEof();  // "unexpected EOF": the stream ended inside an item
std::unexpected<Error> UseOfClosed();  // "use of closed network connection": closed or aborted here
std::unexpected<Error> IoTimeout();    // "i/o timeout": a deadline passed

// Fills buffer completely. End of stream before the first byte is EndOfStream, after it
// UnexpectedEnd.
Status ReadFull(Stream& stream, std::span<char> buffer);

// Reads until the peer ends its sending direction, or until max bytes (then fails).
Result<std::string> ReadAll(Stream& stream, std::size_t max);

struct Copied {
  std::size_t bytes = 0;  // written to dst, also when the copy failed later
  Status end;             // Ok when src ended; else the read or write that failed
};

// Copies src to dst until src ends or a read or write fails.
Copied Copy(Stream& dst, Stream& src, std::span<char> buffer);

}  // namespace velto::base
