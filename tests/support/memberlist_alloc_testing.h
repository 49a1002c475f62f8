// Test support: the bytes the process holds from operator new, and the most it held since a mark.
// Linked into a test program, it replaces the global operator new and delete.
#pragma once

#include <cstddef>

namespace ow::lib::memberlist::testing {

size_t AllocatedBytes();
// Starts a new peak at the current level.
void ResetAllocationPeak();
// The highest level since ResetAllocationPeak.
size_t AllocationPeak();

}  // namespace ow::lib::memberlist::testing
