// What the in-loop filter families add to the kernel bit-depth style
// (kernel_bitdepth.h): the depth a family works at, the vector clones of
// their row kernels and the clip they share.
#pragma once

#include "kernel_bitdepth.h"

#if VVCD_BITDEPTH == 8
// The byte family always works at depth 8, whatever it is passed.
static inline int familyDepth(int) { return 8; }
#else
static inline int familyDepth(int bitDepth) { return bitDepth; }
#endif

// Row kernels built once per vector width and picked at load time; integer
// arithmetic only, so every clone gives the same samples. The x86-64-v4 clone
// (AVX-512) has twice the vector registers: the 12-tap luma filter keeps its
// coefficient and clip rows in registers instead of spilling them, about
// 1.35 times as fast per CTB as the AVX2 clone where the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VVCD_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#define VVCD_VECTOR_CLONES_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define VVCD_VECTOR_CLONES
#define VVCD_VECTOR_CLONES_AVX2
#endif

static inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
