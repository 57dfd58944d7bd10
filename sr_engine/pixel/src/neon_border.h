// The mirrored border with NEON bodies: border columns are reversed copies of
// the picture's edge columns, 16 or 8 bytes of positions at a time. A border
// wider than the picture reads border positions that are written in the same
// pass, so it takes the portable per-position order.
#pragma once

#include <arm_neon.h>

#include "mirror_border.h"

namespace srqiv {
namespace pixel {

// Reverses the order of the N-byte positions in a vector.
template <size_t N>
inline uint8x16_t reverse_positions(uint8x16_t v);
template <>
inline uint8x16_t reverse_positions<1>(uint8x16_t v) {
    v = vrev64q_u8(v);
    return vextq_u8(v, v, 8);
}
template <>
inline uint8x16_t reverse_positions<2>(uint8x16_t v) {
    uint16x8_t r = vrev64q_u16(vreinterpretq_u16_u8(v));
    return vreinterpretq_u8_u16(vextq_u16(r, r, 4));
}
template <>
inline uint8x16_t reverse_positions<4>(uint8x16_t v) {
    uint32x4_t r = vrev64q_u32(vreinterpretq_u32_u8(v));
    return vreinterpretq_u8_u32(vextq_u32(r, r, 2));
}

template <size_t N>
inline uint8x8_t reverse_positions(uint8x8_t v);
template <>
inline uint8x8_t reverse_positions<1>(uint8x8_t v) {
    return vrev64_u8(v);
}
template <>
inline uint8x8_t reverse_positions<2>(uint8x8_t v) {
    return vreinterpret_u8_u16(vrev64_u16(vreinterpret_u16_u8(v)));
}
template <>
inline uint8x8_t reverse_positions<4>(uint8x8_t v) {
    return vreinterpret_u8_u32(vrev64_u32(vreinterpret_u32_u8(v)));
}

template <size_t N>
inline void mirror_columns_of_row_neon(uint8_t* row, int W, int p) {
    if (p > W) {
        mirror_columns_of_row_c<N>(row, W, p);
        return;
    }
    // Reads stay inside the picture and writes inside the borders, so the
    // order of the steps does not matter.
    constexpr int q = 16 / N, d = 8 / N;
    int k = 0;
    for (; k + q <= p; k += q) {
        vst1q_u8(row + N * (p - k - q), reverse_positions<N>(vld1q_u8(row + N * (p + k))));
        vst1q_u8(row + N * (p + W + k), reverse_positions<N>(vld1q_u8(row + N * (p + W - k - q))));
    }
    if (k + d <= p) {
        vst1_u8(row + N * (p - k - d), reverse_positions<N>(vld1_u8(row + N * (p + k))));
        vst1_u8(row + N * (p + W + k), reverse_positions<N>(vld1_u8(row + N * (p + W - k - d))));
        k += d;
    }
    for (; k < p; ++k) {
        std::memcpy(row + N * (p - 1 - k), row + N * (p + k), N);
        std::memcpy(row + N * (p + W + k), row + N * (p + W - 1 - k), N);
    }
}

template <size_t N>
inline void mirror_border_neon(uint8_t* plane, int W, int H, int p) {
    const size_t row_bytes = N * static_cast<size_t>(W + 2 * p);
    for (int r = p; r < p + H; ++r) mirror_columns_of_row_neon<N>(plane + r * row_bytes, W, p);
    mirror_rows(plane, row_bytes, H, p);
}

}  // namespace pixel
}  // namespace srqiv
