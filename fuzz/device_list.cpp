// The control plane's device list, as velto ssh reads it.
#include "byte_stream.h"
#include "sshclient/resolve_internal.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sshclient::internal::DecodeDeviceList(fuzz::AsText(data, size));
  return 0;
}
