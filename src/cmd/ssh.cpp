#include "cmd/actions.h"

namespace velto::cmd {

base::Status RunSsh(const Args&) { return base::Fail("velto ssh is not available in this build yet"); }

}  // namespace velto::cmd
