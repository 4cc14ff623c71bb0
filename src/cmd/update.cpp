#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunUpdate(const Args&) { return base::Fail("velto update is not available in this build yet"); }

}  // namespace velto::cmd
