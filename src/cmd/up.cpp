#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunUp(const Args&) { return base::Fail("velto up is not available in this build yet"); }

}  // namespace velto::cmd
