// The NEON kernel table.
#include "kernels_neon.h"

namespace srqiv {
namespace pixel {
namespace {

// Fills the entries of the portable table with their NEON kernels and hands the result out by
// reference through pixel_kernels_neon(), which builds it on first use.
PixelKernels make_neon() {
    // Empty braces zero the table first, so an entry without an assignment below would be a null
    // pointer.
    PixelKernels k{};
    k.y_to_plane_half = y_to_plane_half_neon;
    k.y_to_blocks_half = y_to_blocks_half_neon;
    k.planes4_half_to_stage2 = planes4_half_to_stage2_neon;
    k.planes16_half_to_stage2 = planes16_half_to_stage2_neon;
    k.y_to_plane_byte = y_to_plane_byte_neon;
    k.y_to_blocks_byte = y_to_blocks_byte_neon;
    k.bytes4_to_stage2 = bytes4_to_stage2_neon;
    k.bytes16_to_stage2 = bytes16_to_stage2_neon;
    k.unfold_bytes32_to_stage2 = unfold_bytes32_to_stage2_neon;
    k.unfold_bytes8_to_stage2 = unfold_bytes8_to_stage2_neon;
    k.fold_planes = fold_planes_neon;
    k.fold_positions = fold_positions_neon;
    return k;
}

}  // namespace

const PixelKernels& pixel_kernels_neon() {
    static const PixelKernels kernels = make_neon();
    return kernels;
}

}  // namespace pixel
}  // namespace srqiv
