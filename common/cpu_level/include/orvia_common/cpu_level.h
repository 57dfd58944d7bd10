// How far the run-time choices of x86 kernel forms may reach.
//
// Kernels that come in several x86 forms pick one when they first run: GCC's
// compiler clones (ORVIA_CLONES_AVX2 and ORVIA_CLONES_AVX512 below, chosen by
// the loader) and hand-written target("...") forms chosen by a processor
// check. A machine runs only the widest form it has, so the checks of the
// other forms cap the level with the environment variable ORVIA_CPU_LEVEL,
// set before the process starts and read once:
//   portable  the x86-64 baseline forms (SSE2) and every clone's `default`;
//   avx2      at most SSE4, AVX, AVX2 and FMA;
//   avx512    at most AVX-512 F, BW, CD, DQ and VL (no VNNI);
//   vnni      every form the processor has (the same as unset).
// A cap only narrows: a form still needs the processor to have its
// instructions. A value not in this list stops the process (a mistyped level
// would otherwise check the widest forms again and look like a pass).
//
// Everything here is file-local (static): sources compiled for wider
// instruction sets include it too, and a shared inline copy could be the one
// the linker keeps for baseline code.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvia {

enum class CpuLevel : int { kPortable = 0, kAvx2 = 1, kAvx512 = 2, kAvx512Vnni = 3 };

namespace cpu_level_detail {
static inline CpuLevel readCap() {
    const char* v = std::getenv("ORVIA_CPU_LEVEL");
    if (v == nullptr || *v == '\0') return CpuLevel::kAvx512Vnni;
    static const struct {
        const char* name;
        CpuLevel level;
    } kNames[] = {{"portable", CpuLevel::kPortable},
                  {"avx2", CpuLevel::kAvx2},
                  {"avx512", CpuLevel::kAvx512},
                  {"vnni", CpuLevel::kAvx512Vnni}};
    for (const auto& n : kNames)
        if (std::strcmp(v, n.name) == 0) return n.level;
    std::fprintf(stderr, "ORVIA_CPU_LEVEL=%s: not one of portable, avx2, avx512, vnni\n", v);
    std::abort();
}
}  // namespace cpu_level_detail

// The level the run-time choices may reach at most.
static inline CpuLevel cpuLevelCap() {
    static const CpuLevel cap = cpu_level_detail::readCap();
    return cap;
}

// Whether forms of `level` may be chosen (the processor must still have them).
static inline bool cpuLevelAllows(CpuLevel level) { return int(level) <= int(cpuLevelCap()); }

// Whether a cap below the widest level is set.
static inline bool cpuLevelCapped() { return cpuLevelCap() != CpuLevel::kAvx512Vnni; }

// The widest level this processor has.
static inline CpuLevel machineCpuLevel() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl");
    if (avx512 && __builtin_cpu_supports("avx512vnni")) return CpuLevel::kAvx512Vnni;
    if (avx512) return CpuLevel::kAvx512;
    if (__builtin_cpu_supports("avx2")) return CpuLevel::kAvx2;
#endif
    return CpuLevel::kPortable;
}

}  // namespace orvia

// Compiler clones: a kernel written once and built for the baseline, AVX2
// and, with ORVIA_CLONES_AVX512, x86-64-v4 (AVX-512 doubles the vector
// registers as well as their width: worth it where a loop otherwise spills,
// not for narrow loops that never start). Clang and the sanitizer builds take
// the baseline form alone.
//
// The loader's choice ignores ORVIA_CPU_LEVEL (it is made before any code of
// the program runs), so code that takes a cloned kernel's address for a
// table, or calls one, goes through ORVIA_CLONE_AVX2(fn) or
// ORVIA_CLONE_AVX512(fn) (matching the definition's macro; `fn` a function
// or a constant function pointer): unset, that is `fn` itself; under a cap,
// the clone of the capped level, picked by its symbol. It names symbols local
// to the object that defines `fn`, so it is used in that source only; a
// kernel that other sources call keeps its clones file-local and gives them a
// public entry that calls ORVIA_CLONE_AVX2(clones)(...).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ORVIA_CLONES_AVX2 __attribute__((target_clones("avx2", "default")))
#define ORVIA_CLONES_AVX512 __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

namespace orvia::clones_detail {
// The clone `F.<suffix>` that GCC emits beside the loader's choice `F`.
#define ORVIA_CLONE_SYMBOL_(name, suffix)                                          \
    template <auto F>                                                              \
    static inline decltype(F) name() {                                             \
        decltype(F) p;                                                             \
        __asm__("lea %p1." suffix "(%%rip), %0" : "=r"(p) : "X"(F));               \
        return p;                                                                  \
    }
ORVIA_CLONE_SYMBOL_(cloneDefault, "default")
ORVIA_CLONE_SYMBOL_(cloneAvx2, "avx2")
ORVIA_CLONE_SYMBOL_(cloneX86v4, "arch_x86_64_v4")
#undef ORVIA_CLONE_SYMBOL_

template <auto F>
static inline decltype(F) pickAvx2() {
    if (!::orvia::cpuLevelCapped()) return F;
    if (::orvia::cpuLevelAllows(::orvia::CpuLevel::kAvx2) && __builtin_cpu_supports("avx2"))
        return cloneAvx2<F>();
    return cloneDefault<F>();
}

template <auto F>
static inline decltype(F) pickAvx512() {
    if (!::orvia::cpuLevelCapped()) return F;
    if (::orvia::cpuLevelAllows(::orvia::CpuLevel::kAvx512) && __builtin_cpu_supports("x86-64-v4"))
        return cloneX86v4<F>();
    return pickAvx2<F>();
}
}  // namespace orvia::clones_detail

#define ORVIA_CLONE_AVX2(...) (::orvia::clones_detail::pickAvx2<__VA_ARGS__>())
#define ORVIA_CLONE_AVX512(...) (::orvia::clones_detail::pickAvx512<__VA_ARGS__>())
#else
#define ORVIA_CLONES_AVX2
#define ORVIA_CLONES_AVX512
#define ORVIA_CLONE_AVX2(...) (__VA_ARGS__)
#define ORVIA_CLONE_AVX512(...) (__VA_ARGS__)
#endif
