/*
 * Builds the fill, read-to-end and copy loops on a stream's virtual Read and Write, and makes the
 * shared errors whose kind tells those loops a normal end from a failure.
 */
#include "base/stream.h"

namespace velto::base {

Status Stream::WriteLast(std::string_view data) {
  if (auto written = Write(data); !written) return written;
  return Close();
}

std::unexpected<Error> EndOfStream() { return Fail("EOF", ErrorKind::EndOfStream); }
std::unexpected<Error> UnexpectedEof() { return Fail("unexpected EOF", ErrorKind::UnexpectedEnd); }
std::unexpected<Error> UseOfClosed() {
  return Fail("use of closed network connection", ErrorKind::Closed);
}
std::unexpected<Error> IoTimeout() { return Fail("i/o timeout", ErrorKind::Timeout); }

Status ReadFull(Stream& stream, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = stream.Read(buffer.subspan(done));
    if (!n) {
      // An end after some bytes means a truncated item; with done at 0 the EndOfStream passes
      // through unchanged.
      if (n.error().Is(ErrorKind::EndOfStream) && done > 0) return UnexpectedEof();
      return std::unexpected(n.error());
    }
    done += *n;
  }
  return Ok();
}

Result<std::string> ReadAll(Stream& stream, std::size_t max) {
  std::string out;
  char buffer[16 * 1024];
  while (true) {
    auto n = stream.Read(buffer);
    if (!n) {
      if (n.error().Is(ErrorKind::EndOfStream)) return out;
      return std::unexpected(n.error());
    }
    // Tested before appending, so out never exceeds max; exactly max bytes still succeed if the
    // stream then ends.
    if (out.size() + *n > max) return Failf("more than {} bytes", max);
    out.append(buffer, *n);
  }
}

Copied Copy(Stream& dst, Stream& src, std::span<char> buffer) {
  Copied copied;
  while (true) {
    auto n = src.Read(buffer);
    if (!n) {
      if (!n.error().Is(ErrorKind::EndOfStream)) copied.end = std::unexpected(n.error());
      return copied;
    }
    if (auto w = dst.Write(std::string_view(buffer.data(), *n)); !w) {
      copied.end = std::unexpected(w.error());
      return copied;
    }
    // Counted only once the whole chunk was written, so a failed write adds nothing.
    copied.bytes += *n;
  }
}

}  // namespace velto::base
