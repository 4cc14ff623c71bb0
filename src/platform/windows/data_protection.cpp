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
  if (out.pbData != nullptr && out.cbData > 0) bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (out.pbData != nullptr) LocalFree(out.pbData);
  return bytes;
}

DATA_BLOB InputBlob(std::string_view data) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(data.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return in;
}

}  // namespace

base::Result<std::string> Protect(std::string_view data) {
  DATA_BLOB in = InputBlob(data);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return base::Fail(SystemMessage(GetLastError()));
  }
  return BlobBytes(out);
}

base::Result<std::string> Unprotect(std::string_view blob) {
  DATA_BLOB in = InputBlob(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return base::Fail(SystemMessage(GetLastError()));
  }
  return BlobBytes(out);
}

}  // namespace velto::platform
