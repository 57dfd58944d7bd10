// Addressing shared by the resampling, region and detection executions.
#pragma once

#include <cstddef>

namespace hnq {

// Index of the plane of batch n and channel block c in an NC4HW4 tensor of
// batch N: the back end keeps all batches inside each channel block.
inline size_t nc4PlaneIndex(int n, int c, int N) { return size_t(c) * size_t(N) + size_t(n); }

}  // namespace hnq
