// Kernels built once per vector width and picked at load time (gcc on x86,
// not under the sanitizers); none contracts to fused multiply-adds, so every
// clone gives the same floats.
#pragma once

#include "orvia_common/cpu_level.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
// Kernels that also come in a 16-lane form, taken when the processor has it.
#define VIVID_WIDE_VECTORS 1
#endif
