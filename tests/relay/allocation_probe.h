#pragma once
// The largest single allocation made through operator new by any thread of the test program, so
// that a buffer sized from an announced length shows even when nothing is ever written into it.
#include <cstddef>

namespace velto::test_support {

// Forgets what was seen so far.
void ResetLargestAllocation();

// The largest size asked of operator new since the last reset.
std::size_t LargestAllocation();

}  // namespace velto::test_support
