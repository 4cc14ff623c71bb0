// The payload of an "http_request" envelope: method, service, path, headers and body length.
#include "agent/http_forward_internal.h"
#include "byte_stream.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)agent::internal::ParseRequestHead(fuzz::AsText(data, size));
  return 0;
}
