/*
 * Copies the login flags, defaults included, into the enrollment options and returns the result of
 * Enroll, which writes to standard output.
 */
#include <iostream>

#include "cmd/actions.h"
#include "cmd/flags.h"
#include "enroll/enroll.h"

namespace velto::cmd {

base::Status RunLogin(const Args&) {
  enroll::Options options;
  options.control_url = login_flags.url;
  options.relay = login_flags.relay;
  options.org = login_flags.org;
  options.name = login_flags.name;
  options.token = login_flags.token;
  return enroll::Enroll(options, std::cout);
}

}  // namespace velto::cmd
