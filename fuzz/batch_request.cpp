// The payload of a "batch_command" envelope.
#include "batch/handler_internal.h"
#include "byte_stream.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh request for each input keeps runs independent; a decoding error is an acceptable
  // result here.
  batch::internal::BatchCommandRequest request;
  (void)batch::internal::DecodeRequest(fuzz::AsText(data, size), request);
  return 0;
}
