// The control plane's answer to an enrollment.
#include "byte_stream.h"
#include "enroll/enroll_internal.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)enroll::internal::DecodeResponse(fuzz::AsText(data, size));
  return 0;
}
