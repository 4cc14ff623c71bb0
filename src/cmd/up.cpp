#include "agent/run.h"
#include "cmd/actions.h"
#include "cmd/flags.h"

namespace velto::cmd {

base::Status RunUp(const Args&) { return agent::RunAgent(up_flags.log_file); }

}  // namespace velto::cmd
