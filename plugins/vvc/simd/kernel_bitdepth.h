// Per-bit-depth names and sample type for the kernel templates: each template
// source is compiled once with VVCD_BITDEPTH 8 (byte samples, names ending in
// _8bit) and once with VVCD_BITDEPTH 10 (16-bit samples, _10bit).
#pragma once

#include <cstdint>

#if !defined(VVCD_BITDEPTH)
#error "compile the kernel templates with VVCD_BITDEPTH set to 8 or 10"
#elif VVCD_BITDEPTH == 8
using pixel = uint8_t;
#define VVCD_BD_FN(name) name##_8bit
#elif VVCD_BITDEPTH == 10
using pixel = uint16_t;
#define VVCD_BD_FN(name) name##_10bit
#else
#error "VVCD_BITDEPTH must be 8 or 10"
#endif

namespace {

// The largest sample value: fixed at 255 for the byte family (its bitDepth
// argument is ignored), read from the low byte of bitDepth for the 16-bit one.
inline int vvcd_max_sample(int bitDepth) {
#if VVCD_BITDEPTH == 8
    (void)bitDepth;
    return 255;
#else
    return (1 << (bitDepth & 0xff)) - 1;
#endif
}

inline int vvcd_clip_sample(int v, int maxVal) { return v < 0 ? 0 : (v > maxVal ? maxVal : v); }

}  // namespace
