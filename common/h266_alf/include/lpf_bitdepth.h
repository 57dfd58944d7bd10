// Sample type and limits of one kernel family. A family's template source is
// compiled once with BITDEPTH 8 (byte samples, fixed depth 8) and once with
// BITDEPTH 10 (16-bit samples, depth taken from the caller).
#pragma once

#include <cstdint>

#if !defined(BITDEPTH) || (BITDEPTH != 8 && BITDEPTH != 10)
#error "compile the kernel families with BITDEPTH 8 or 10"
#endif

#if BITDEPTH == 8
using pixel = uint8_t;
#define BITFN(name) name##_8bit
// The byte family always works at depth 8, whatever it is passed.
static inline int familyDepth(int) { return 8; }
#else
using pixel = uint16_t;
#define BITFN(name) name##_10bit
static inline int familyDepth(int bitDepth) { return bitDepth; }
#endif

// Row kernels built once per vector width and picked at load time; integer
// arithmetic only, so every clone gives the same samples.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VVCD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VVCD_VECTOR_CLONES
#endif

static inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }
