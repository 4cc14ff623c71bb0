#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunInstall(const Args&) { return base::Fail("velto install is not available in this build yet"); }

base::Status RunUninstall(const Args&) { return base::Fail("velto uninstall is not available in this build yet"); }

}  // namespace velto::cmd
