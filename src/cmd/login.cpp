#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunLogin(const Args&) { return base::Fail("velto login is not available in this build yet"); }

}  // namespace velto::cmd
