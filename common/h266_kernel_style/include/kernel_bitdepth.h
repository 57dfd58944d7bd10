// The one bit-depth style of the VVC kernels (see README.md beside this
// header): each kernel family is one template source compiled once per
// sample size, with VVCD_BITDEPTH 8 (byte samples, names ending in _8bit) and
// VVCD_BITDEPTH 10 (16-bit samples, names ending in _10bit). A source names
// its exported kernels and table fills with VVCD_BD_FN and its samples with
// `pixel`; the table set-up picks the _8bit or the _10bit names once.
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

// The depth a kernel works at: fixed at 8 for the byte family (its bitDepth
// argument is ignored), read from the low byte of bitDepth for the 16-bit one.
inline int vvcd_depth(int bitDepth) {
#if VVCD_BITDEPTH == 8
    (void)bitDepth;
    return 8;
#else
    return bitDepth & 0xff;
#endif
}

// The largest sample value at that depth.
inline int vvcd_max_sample(int bitDepth) { return (1 << vvcd_depth(bitDepth)) - 1; }

inline int vvcd_clip_sample(int v, int maxVal) { return v < 0 ? 0 : (v > maxVal ? maxVal : v); }

}  // namespace
