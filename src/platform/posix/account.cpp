#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "platform/posix/socket.h"

namespace velto::platform {
namespace {

// A user's entry with more text than this is broken; a lookup gives up rather than grow further.
constexpr std::size_t kMaxEntrySize = 1 << 20;

base::Result<std::string> UpperCaseHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return base::Failf("host name: {}", sock::ErrorText(errno));
  std::string host(name);
  for (char& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return host;
}

base::Result<std::string> LoginName(uid_t uid) {
  // The entry's strings live in buffer, which grows until they fit.
  std::vector<char> buffer(1024);
  passwd entry{};
  passwd* found = nullptr;
  int code = 0;
  while ((code = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxEntrySize) {
    buffer.resize(buffer.size() * 2);
  }
  if (code != 0) return base::Failf("look up user id {}: {}", uid, sock::ErrorText(code));
  if (found == nullptr) return base::Failf("user id {} has no account", uid);
  return std::string(entry.pw_name);
}

}  // namespace

base::Result<std::string> CurrentAccountName() {
  auto host = UpperCaseHostName();
  if (!host) return std::unexpected(host.error());
  auto user = LoginName(::geteuid());
  if (!user) return std::unexpected(user.error());
  return *host + '\\' + *user;
}

}  // namespace velto::platform
