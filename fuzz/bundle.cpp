// The credential bundle as a damaged store file may hold it. What decodes encodes and decodes
// again to the same bundle.
#include "byte_stream.h"
#include "keystore/keystore.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bundle = keystore::UnmarshalBundle(fuzz::AsText(data, size));
  if (!bundle) return 0;
  const std::string stored = keystore::MarshalBundle(*bundle);
  auto again = keystore::UnmarshalBundle(stored);
  if (!again || keystore::MarshalBundle(*again) != stored) __builtin_trap();
  return 0;
}
