// The NEON forms of the H.266 kernels and when the table set-up may take them.
//
// A family's NEON form is its own template source (`<family>_neon_tmpl.cpp`),
// compiled once per sample size like the portable one and exporting
// `VVCD_BD_FN(<fill>_neon)`, a function that writes its routines over the
// portable slots. The table set-up fills the portable kernels first, then
// calls the NEON fill when vvcd_neon_usable() holds. On aarch64 every NEON
// routine takes its slot. On x86 the routines are the same sources built
// through SIMDe for AVX2; there a fill writes only the slots whose benchmark
// (plugins/vvc/simd/bench) shows the SIMDe form faster than the portable
// kernel with its compiler clones, unless asked for every slot (the checks
// compare every NEON routine with its portable twin on both machines).
#pragma once

#include "orvia_common/cpu_level.h"

// VVCD_NEON_FORMS 0 (CMake option ORVIA_VVC_NEON OFF): the decoder's tables
// keep their portable kernels on every machine, so that a benchmark can time
// the chosen tables against the portable ones; the checks still get every
// NEON form.
#ifndef VVCD_NEON_FORMS
#define VVCD_NEON_FORMS 1
#endif

#if defined(__aarch64__) || defined(__ARM_NEON)
#define VVCD_NEON_NATIVE 1
#else
#define VVCD_NEON_NATIVE 0
#endif

// The helpers below are file-local (static): the NEON sources that include
// this header are compiled for AVX2 on x86, and a shared inline copy could be
// the one the linker keeps for the portable table set-up too.

// Whether the NEON forms can run on this CPU (within the level cap,
// ORVIA_CPU_LEVEL).
static inline bool vvcd_neon_usable() {
#if VVCD_NEON_NATIVE
    return true;
#elif defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2") && orvia::cpuLevelAllows(orvia::CpuLevel::kAvx2);
#else
    return false;
#endif
}

// What a NEON fill writes: the slots this machine runs faster in their NEON
// form (the decoder's tables), or every slot that has one (the checks).
enum class VvcdNeonSlots { Faster, All };

// What the decoder's table set-ups (the `*_InitKernels` and `*_Init`
// functions) ask the NEON fills for. Faster is the release's choice; a check
// of whole decodes sets All before it creates a decoder, so that every slot
// runs its NEON form (through SIMDe on x86). Internal to the static kernel
// libraries: the shipped plug-in exports none of it.
inline VvcdNeonSlots vvcdDecoderNeonSlots = VvcdNeonSlots::Faster;

// Whether a slot takes its NEON form: always on aarch64 and for the checks;
// on x86 where `fasterThroughSimde` (the benchmark's verdict, stated beside
// the slot in the fill) says so.
static inline bool vvcd_neon_take(VvcdNeonSlots which, bool fasterThroughSimde) {
    if (!VVCD_NEON_FORMS && which == VvcdNeonSlots::Faster) return false;
    return VVCD_NEON_NATIVE || which == VvcdNeonSlots::All || fasterThroughSimde;
}
