/*
 * Holds the portable widening loop and a one-entry kernel table that switches to NEON on aarch64.
 */
#include "widen.h"

namespace kcheck {

void widen_plane_c(uint16_t* dst, ptrdiff_t dst_stride, const uint8_t* src, ptrdiff_t src_stride,
                   int w, int h, int shift) {
    for (int y = 0; y < h; ++y, dst += dst_stride, src += src_stride)
        for (int x = 0; x < w; ++x) dst[x] = static_cast<uint16_t>(src[x] << shift);
}

static WidenKernels make_widen_kernels() {
    WidenKernels k{widen_plane_c};
#if defined(__aarch64__)
    k.widen_plane = widen_plane_neon;
#endif
    return k;
}

const WidenKernels& widen_kernels() {
    // Initialisation of a function-local static is thread-safe, so concurrent first callers share
    // one finished table.
    static const WidenKernels kernels = make_widen_kernels();
    return kernels;
}

}  // namespace kcheck
