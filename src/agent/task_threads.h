#pragma once
// Threads for the tasks of inbound streams. A thread that finished its task waits a while for the
// next one instead of ending: on a busy connection creating and tearing down a thread per stream
// (its stack mapped, touched and unmapped) cost more CPU than forwarding the request itself.
#include <functional>

namespace velto::agent {

using Task = std::move_only_function<void()>;

// Runs task on a waiting thread, or on a new one when none waits: there is no limit on how many
// run at once. The threads are never joined; a task may still run while the process exits.
void runTask(Task task);

}  // namespace velto::agent
