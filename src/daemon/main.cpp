/*
 * Passes the command line to the daemon and returns its exit status.
 */
#include "daemon/daemon.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  return velto::daemon::Main(velto::platform::CommandLineArguments(argc, argv));
}
