#include "platform/data_protection.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "platform/windows/text.h"

namespace velto::platform {
namespace {

// Copies the system's output buffer into memory we own and releases the buffer. An output of
// zero length, or without a buffer, is empty.
std::string BlobBytes(DATA_BLOB& out) {
  std::string bytes;
  if (out.pbData != nullptr && out.cbData > 0)
    bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) LocalFree(out.pbData);
  return bytes;
}

// Runs CryptProtectData or CryptUnprotectData (call) on data; both are called without
// description, entropy, prompt or flags.
template <class Call>
base::Result<std::string> Transform(std::string_view data, Call call) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(data.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  DATA_BLOB out{};
  if (!call(&in, &out)) return base::Fail(SystemMessage(GetLastError()));
  return BlobBytes(out);
}

}  // namespace

base::Result<std::string> Protect(std::string_view data) {
  return Transform(data, [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, 0, out);
  });
}

base::Result<std::string> Unprotect(std::string_view blob) {
  return Transform(blob, [](DATA_BLOB* in, DATA_BLOB* out) {
    return CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr, 0, out);
  });
}

}  // namespace velto::platform
