// The mirrored border around a plane: every border column repeats the picture
// column at the same distance from the edge (the edge column itself first),
// then every border row repeats a whole row the same way. `N` is the size of
// one position in bytes (one value of a plane, or the k values of an
// interleaved position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace srqiv {
namespace pixel {

// Border rows from the finished picture rows (their border columns included).
inline void mirror_rows(uint8_t* plane, size_t row_bytes, int H, int p) {
    auto row = [&](int r) { return plane + static_cast<size_t>(r) * row_bytes; };
    for (int k = 0; k < p; ++k) {
        std::memcpy(row(p - 1 - k), row(p + k), row_bytes);
        std::memcpy(row(p + H + k), row(p + H - 1 - k), row_bytes);
    }
}

// Border columns of one picture row; `row` points at the row's first border
// position.
template <size_t N>
inline void mirror_columns_of_row_c(uint8_t* row, int W, int p) {
    for (int k = 0; k < p; ++k) {
        std::memcpy(row + N * (p - 1 - k), row + N * (p + k), N);
        std::memcpy(row + N * (p + W + k), row + N * (p + W - 1 - k), N);
    }
}

template <size_t N>
inline void mirror_border_c(uint8_t* plane, int W, int H, int p) {
    const size_t row_bytes = N * static_cast<size_t>(W + 2 * p);
    for (int r = p; r < p + H; ++r) mirror_columns_of_row_c<N>(plane + r * row_bytes, W, p);
    mirror_rows(plane, row_bytes, H, p);
}

}  // namespace pixel
}  // namespace srqiv
