#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace velto::test_support {
namespace {

std::atomic<std::size_t> g_largest{0};

}  // namespace

void ResetLargestAllocation() { g_largest = 0; }

std::size_t LargestAllocation() { return g_largest; }

}  // namespace velto::test_support

// The program's own allocation functions: new records the size and both use malloc and free, so
// memory from either side of a library boundary is released the way it was obtained.
void* operator new(std::size_t size) {
  std::size_t seen = velto::test_support::g_largest.load(std::memory_order_relaxed);
  while (size > seen && !velto::test_support::g_largest.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t) noexcept { std::free(p); }
