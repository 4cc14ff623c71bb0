// config.json as a damaged or hand-edited file may hold it. What decodes encodes and decodes
// again to the same record.
#include "byte_stream.h"
#include "config/config_internal.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = config::internal::Decode(fuzz::AsText(data, size));
  if (!config) return 0;
  auto again = config::internal::Decode(config::internal::Encode(*config));
  if (!again || !(*again == *config)) __builtin_trap();
  return 0;
}
