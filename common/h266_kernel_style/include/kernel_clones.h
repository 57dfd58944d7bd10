// Kernels built once per x86 vector width and picked at load time (GCC's
// function multi-versioning). They use integer arithmetic only, so every clone
// gives the same values as the baseline one. Clang and the sanitizer builds
// take the baseline form alone.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define VVCD_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
// AVX-512 doubles the vector registers as well as their width: worth it where
// a loop otherwise spills (the 12-tap luma ALF keeps its coefficient and clip
// rows in registers), not for narrow regions whose wide loops never start.
#define VVCD_AVX512_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define VVCD_AVX2_CLONES
#define VVCD_AVX512_CLONES
#endif
