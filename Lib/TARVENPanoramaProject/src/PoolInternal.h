#pragma once
// Seams of the worker pool for its tests (not exported).
#include <cstdint>

namespace tarven_panorama::pool_test {

// Processor count to use instead of the machine's (a negative value: the machine's).
void SetProcessorCount(int count);
// Worker starts after the first `allowed` fail as a refused thread creation would (a negative
// value: none fail).
void SetAllowedThreadStarts(int allowed);
// Threads the pool owns now.
uint32_t OwnedThreads();

}  // namespace tarven_panorama::pool_test
