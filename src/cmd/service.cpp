#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunServiceStart(const Args&) {
  return base::Fail("velto service start is not available in this build yet");
}

base::Status RunServiceStop(const Args&) {
  return base::Fail("velto service stop is not available in this build yet");
}

base::Status RunServiceStatus(const Args&) {
  return base::Fail("velto service status is not available in this build yet");
}

}  // namespace velto::cmd
