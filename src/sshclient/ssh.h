#pragma once
// `velto ssh <device> [-- command...]`: a shell on an enrolled device through the relay, run by
// the system's ssh against a loopback port that forwards into the tunnel.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::sshclient {

// args[0] names the device (id, slug or name); the other words are the remote command. user is
// the login name ("-l"; empty leaves it to ssh). Prints the connecting line and, once ssh has
// ended, the metrics line on standard error: standard output carries only the remote side's bytes.
// Ends with ssh's own result: an error reading "exit status N" when ssh did not exit with 0.
// proxy_url sends the WSS fallback through an HTTP proxy; empty means VELTO_PROXY (maybe empty
// too).
base::Status Run(const std::vector<std::string>& args, const std::string& user,
                 std::string_view proxy_url = {});

}  // namespace velto::sshclient
