/*
 * Moves the calling thread into a network namespace of its own, with loopback brought up. Without
 * root it first enters a user namespace, which grants the capabilities the network steps need.
 * Errors travel as text, and an empty string means success.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velto::test_support {
namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string WriteProcFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text << std::flush;
  // The flush above makes the kernel's refusal of the text show in the stream state tested here.
  return file ? "" : "cannot write " + path;
}

// Our own user and group keep their ids inside, so files and the programs we start see no change.
std::string EnterUserNamespace() {
  // Both ids are read before unshare(), since until the maps are written they would read as the
  // overflow id.
  const auto uid = std::to_string(::geteuid());
  const auto gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER) != 0) return SystemError("unshare(CLONE_NEWUSER)");
  // The order matters: without privilege, the kernel refuses gid_map until setgroups is denied.
  // User 1000 gets the map "1000 1000 1", a range of one id.
  for (const auto& [path, text] :
       {std::pair<std::string, std::string>{"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map", uid + " " + uid + " 1"},
        {"/proc/self/gid_map", gid + " " + gid + " 1"}}) {
    if (auto error = WriteProcFile(path, text); !error.empty()) return error;
  }
  return "";
}

std::string BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = SystemError("reading the flags of lo");
  } else {
    // The flags just read are kept and only IFF_UP is added.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = SystemError("bringing lo up");
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string EnterPrivateNetwork() {
  // Root may still fall back to the machine's network when loopback cannot be brought up.
  const int machine = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string error = ::geteuid() == 0 ? "" : EnterUserNamespace();
  // Loopback is touched only after unshare() has succeeded; otherwise it would be the machine's
  // own.
  if (error.empty() && ::unshare(CLONE_NEWNET) != 0)
    error = SystemError("unshare(CLONE_NEWNET)");
  else if (error.empty())
    error = BringLoopbackUp();
  if (!error.empty() && machine >= 0 && ::setns(machine, CLONE_NEWNET) != 0) {
    error += " (and the network is now unusable: " + SystemError("setns") + ")";
  }
  if (machine >= 0) ::close(machine);
  return error;
}

}  // namespace velto::test_support
