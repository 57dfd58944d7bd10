// What the in-loop filter families add to the kernel bit-depth style
// (kernel_bitdepth.h): the depth a family works at and the clip they share;
// their row kernels take the vector clones of orvia_common/cpu_level.h.
#pragma once

#include "kernel_bitdepth.h"
#include "orvia_common/cpu_level.h"

#if VVCD_BITDEPTH == 8
// The byte family always works at depth 8, whatever it is passed.
static inline int familyDepth(int) { return 8; }
#else
static inline int familyDepth(int bitDepth) { return bitDepth; }
#endif

static inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
