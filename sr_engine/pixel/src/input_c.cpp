// Portable input kernels: Y of the stage-1 picture into the networks' input
// tensors, and the fold of a bordered input into two channel groups.
#include <cstring>

#include "kernels_c.h"
#include "layout.h"
#include "mirror_border.h"

namespace srqiv {
namespace pixel {
namespace {

// T is the type of one value, and its size tells the mirror step how wide an element is. Picture
// rows go in first, at their place inside the border.
template <class T>
void y_to_plane(T* tensor, const T* stage1, int w, int h, int s, int p) {
    for (int y = 0; y < h; ++y) {
        const T* src = stage_row(stage1, s, y);
        T* dst = tensor + bordered_offset(w, p, 0, y);
        // Steps over whole pixels and keeps the first value of each, which is Y.
        for (int x = 0; x < w; ++x) dst[x] = src[kPixelValues * x];
    }
    // Has to follow the loop, since the border is built from picture values already in the tensor.
    mirror_border_c<sizeof(T)>(reinterpret_cast<uint8_t*>(tensor), w, h, p);
}

}  // namespace

void y_to_plane_half_c(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p) {
    y_to_plane(tensor, stage1, w, h, s, p);
}

void y_to_plane_byte_c(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p) {
    y_to_plane(tensor, stage1, w, h, s, p);
}

void y_to_blocks_half_c(uint16_t* tensor, const uint16_t* stage1, int w, int h, int s, int p) {
    // Integer division drops an odd last column or row: w = 5 gives two blocks, reading columns 0
    // to 3.
    const int bw = w / 2, bh = h / 2;
    // Distance between planes in values, borders included: 480 x 270 blocks with border 8 give 496
    // * 286 = 141856.
    const size_t plane = bordered_size(bw, bh, p);
    for (int i = 0; i < bh; ++i) {
        const uint16_t* top = stage_row(stage1, s, 2 * i);
        const uint16_t* bottom = stage_row(stage1, s, 2 * i + 1);
        const size_t at = bordered_offset(bw, p, 0, i);
        for (int j = 0; j < bw; ++j) {
            // Block j covers pixels 2j and 2j + 1 of both rows; with four values per pixel, j = 3
            // reads values 24 and 28.
            tensor[at + j] = top[kPixelValues * 2 * j];
            tensor[plane + at + j] = top[kPixelValues * (2 * j + 1)];
            tensor[2 * plane + at + j] = bottom[kPixelValues * 2 * j];
            tensor[3 * plane + at + j] = bottom[kPixelValues * (2 * j + 1)];
        }
    }
    // Each plane has its own border, so each is mirrored separately.
    for (int q = 0; q < 4; ++q)
        mirror_border_c<2>(reinterpret_cast<uint8_t*>(tensor + q * plane), bw, bh, p);
}

void y_to_blocks_byte_c(uint8_t* tensor, const uint8_t* stage1, int w, int h, int s, int p) {
    const int bw = w / 2, bh = h / 2;
    for (int i = 0; i < bh; ++i) {
        const uint8_t* top = stage_row(stage1, s, 2 * i);
        const uint8_t* bottom = stage_row(stage1, s, 2 * i + 1);
        // The offset counts positions, and each position holds four bytes here.
        uint8_t* dst = tensor + 4 * bordered_offset(bw, p, 0, i);
        for (int j = 0; j < bw; ++j, dst += 4) {
            dst[0] = top[kPixelValues * 2 * j];
            dst[1] = top[kPixelValues * (2 * j + 1)];
            dst[2] = bottom[kPixelValues * 2 * j];
            dst[3] = bottom[kPixelValues * (2 * j + 1)];
        }
    }
    // One pass with 4-byte elements moves the channels of a position together.
    mirror_border_c<4>(tensor, bw, bh, p);
}

// The caller must keep second_row + rows within the source rows, as no bound is tested here. With
// rows = 286 and second_row = 270, source rows 270 to 285 land in both channel groups, which is
// the overlap.
void fold_planes_c(uint8_t* tensor, const uint8_t* source, int source_row_length, int positions,
                   int rows, int second_row) {
    for (int k = 0; k < rows; ++k) {
        const uint8_t* top = source + static_cast<size_t>(k) * source_row_length;
        const uint8_t* bottom = source + static_cast<size_t>(second_row + k) * source_row_length;
        uint8_t* dst = tensor + 2 * static_cast<size_t>(k) * positions;
        for (int j = 0; j < positions; ++j) {
            dst[2 * j] = top[j];
            dst[2 * j + 1] = bottom[j];
        }
    }
}

void fold_positions_c(uint8_t* tensor, const uint8_t* source, int source_row_length,
                      int positions, int rows, int second_row) {
    // Source rows advance by source_row_length, tensor rows by positions, so the tensor is packed
    // even if the source rows are longer.
    const size_t src_row_bytes = 4 * static_cast<size_t>(source_row_length);
    for (int k = 0; k < rows; ++k) {
        const uint8_t* top = source + k * src_row_bytes;
        const uint8_t* bottom = source + (second_row + k) * src_row_bytes;
        uint8_t* dst = tensor + 8 * static_cast<size_t>(k) * positions;
        for (int j = 0; j < positions; ++j) {
            // Bytes 0 to 3 of a tensor position come from the upper row, bytes 4 to 7 from the
            // lower one.
            std::memcpy(dst + 8 * j, top + 4 * j, 4);
            std::memcpy(dst + 8 * j + 4, bottom + 4 * j, 4);
        }
    }
}

}  // namespace pixel
}  // namespace srqiv
