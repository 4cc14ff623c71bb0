/*
 * Hands the arguments and the ssh flags to sshclient::Run and returns its status.
 */
#include "cmd/actions.h"
#include "cmd/flags.h"
#include "sshclient/ssh.h"

namespace velto::cmd {

base::Status RunSsh(const Args& args) {
  return sshclient::Run(args, ssh_flags.user, ssh_flags.proxy);
}

}  // namespace velto::cmd
