// The conversion members: the kernels of the build's architecture, and the
// checks of the fold that the kernels leave to their caller.
#include "srqiv/pixel_convert.h"

#include <android/log.h>

namespace srqiv {
namespace {

// Passes each conversion on to the kernel table that pixel::pixel_kernels() returns, with the
// arguments in the same order. Apart from fold_model_input the members check nothing, so the
// caller's buffers must already fit the sizes given. fold_model_input derives the row counts from
// the region, refuses what does not fit, and only then chooses a fold kernel.
const pixel::PixelKernels& kernels() { return pixel::pixel_kernels(); }

constexpr const char* kTag = "QIVJNI";

}  // namespace

void y_to_plane_half(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p) {
    kernels().y_to_plane_half(tensor, stage1, w, h, s, p);
}

void y_to_blocks_half(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p) {
    kernels().y_to_blocks_half(tensor, stage1, w, h, s, p);
}

void planes4_half_to_stage2(const uint16_t* output, uint16_t* stage2, int w, int h, int s, int b) {
    kernels().planes4_half_to_stage2(output, stage2, w, h, s, b);
}

void planes16_half_to_stage2(const uint16_t* output, uint16_t* stage2, int w, int h, int s, int b) {
    kernels().planes16_half_to_stage2(output, stage2, w, h, s, b);
}

void y_to_plane_byte(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p) {
    kernels().y_to_plane_byte(tensor, stage1, w, h, s, p);
}

void y_to_blocks_byte(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p) {
    kernels().y_to_blocks_byte(tensor, stage1, w, h, s, p);
}

void fold_model_input(int f, const uint8_t* source, uint8_t* tensor, int source_row_length,
                      int source_rows, int channels, int overlap_rows, const FrameRegion& region) {
    // Any factor other than 2 returns without a log entry and leaves the tensor untouched.
    if (f != 2) return;
    if (channels != 1 && channels != 4) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Unsupported in-channels: %d on SRQIVExt.\n",
                            channels);
        return;
    }
    const int W = region.width, H = region.height, P = region.border, O = overlap_rows;
    // The sums are done in 64 bits so that large region values cannot overflow before they are
    // compared with the source size.
    const int64_t positions = int64_t{W} + 2 * int64_t{P};
    // With H = 8, P = 1 and O = 2 there are 7 rows and second is 3. The halves read source rows 0
    // to 6 and 3 to 9, which needs 10 source rows, H + 2P.
    const int64_t rows = O + (int64_t{H} + 2 * int64_t{P}) / 2;
    const int64_t second = int64_t{P} + H / 2 - O;
    // The record and the source come from the same back end and agree on
    // every road; a record that does not fit the source must not make the
    // fold read past it.
    if (W < 0 || H < 0 || P < 0 || O < 0 || positions > source_row_length || second < 0 ||
        second + rows > source_rows) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "Fold of %dx%d (border %d, overlap %d) does not fit the input of "
                            "%d rows of %d.\n",
                            W, H, P, O, source_rows, source_row_length);
        return;
    }
    // Only 1 and 4 get this far: one byte per position goes to fold_planes, four bytes to
    // fold_positions.
    const pixel::FoldFn fold = channels == 1 ? kernels().fold_planes : kernels().fold_positions;
    // The checks bound positions by source_row_length, and rows and second by source_rows, so the
    // casts to int lose nothing.
    fold(tensor, source, source_row_length, static_cast<int>(positions), static_cast<int>(rows),
         static_cast<int>(second));
}

// The byte members take the border b before the stride s, the reverse of the 16-bit ones above.
void bytes4_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    kernels().bytes4_to_stage2(output, stage2, w, h, b, s);
}

void bytes16_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    kernels().bytes16_to_stage2(output, stage2, w, h, b, s);
}

void unfold_bytes32_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h, int b, int s) {
    kernels().unfold_bytes32_to_stage2(output, stage2, w, h, b, s);
}

void unfold_bytes8_to_stage2(const uint8_t* output, uint8_t* stage2, int w, int h,
                             int overlap_rows, int b, int s, const FrameRegion& region) {
    kernels().unfold_bytes8_to_stage2(output, stage2, w, h, overlap_rows, b, s, region);
}

}  // namespace srqiv
