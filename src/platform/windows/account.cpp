#include "platform/account.h"

#include <windows.h>

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"

namespace velto::platform {
namespace {

// The security identifier of the user the process runs as, in the buffer that holds it.
base::Result<std::vector<unsigned char>> TokenUser() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out()))
    return SystemError("open the process token");
  DWORD size = 0;
  GetTokenInformation(token.get(), ::TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), ::TokenUser, user.data(), size, &size)) {
    return SystemError("read the token's user");
  }
  return user;
}

}  // namespace

base::Result<std::string> CurrentAccountName() {
  auto user = TokenUser();
  if (!user) return std::unexpected(user.error());
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
  DWORD name_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use);
  std::wstring name(name_size, L'\0');
  std::wstring domain(domain_size, L'\0');
  if (name_size == 0 || !LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(),
                                           &domain_size, &use)) {
    return SystemError("look up the token's user");
  }
  // On success the sizes no longer count the closing nulls.
  name.resize(name_size);
  domain.resize(domain_size);
  return Narrow(domain) + '\\' + Narrow(name);
}

}  // namespace velto::platform
