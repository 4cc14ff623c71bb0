#pragma once
// A network of the test's own: a fresh network namespace in which only loopback is up, shared by
// every child started afterwards. Programs with fixed ports (the agent forwards to the well-known
// ports of local AI tools and scans them) then meet only what the test started, never a model
// server or a demo already running on this machine.
#include <string>

namespace velto::test_support {

// Moves the calling process into a new network namespace with loopback up (through a user
// namespace of its own when not root). Call it before any thread starts. Returns "" on success,
// else why the machine's network stays in use.
std::string EnterPrivateNetwork();

}  // namespace velto::test_support
