// The kernel tables: portable everywhere, NEON on aarch64.
#include "srqiv/pixel_kernels.h"

#include "kernels_c.h"

namespace srqiv {
namespace pixel {
namespace {

// Builds the table of portable conversion kernels and decides which table callers get. The
// preprocessor makes that choice in pixel_kernels(): aarch64 builds receive the NEON table and
// others this one, with no processor check at run time.
PixelKernels make_portable() {
    PixelKernels k{};
    k.y_to_plane_half = y_to_plane_half_c;
    k.y_to_blocks_half = y_to_blocks_half_c;
    k.planes4_half_to_stage2 = planes4_half_to_stage2_c;
    k.planes16_half_to_stage2 = planes16_half_to_stage2_c;
    k.y_to_plane_byte = y_to_plane_byte_c;
    k.y_to_blocks_byte = y_to_blocks_byte_c;
    k.bytes4_to_stage2 = bytes4_to_stage2_c;
    k.bytes16_to_stage2 = bytes16_to_stage2_c;
    k.unfold_bytes32_to_stage2 = unfold_bytes32_to_stage2_c;
    k.unfold_bytes8_to_stage2 = unfold_bytes8_to_stage2_c;
    k.fold_planes = fold_planes_c;
    k.fold_positions = fold_positions_c;
    return k;
}

}  // namespace

const PixelKernels& pixel_kernels_c() {
    // Built on the first call, under C++'s thread-safe static initialisation, so the returned
    // reference stays valid for later callers.
    static const PixelKernels kernels = make_portable();
    return kernels;
}

const PixelKernels& pixel_kernels() {
#if defined(__aarch64__)
    return pixel_kernels_neon();
#else
    return pixel_kernels_c();
#endif
}

}  // namespace pixel
}  // namespace srqiv
