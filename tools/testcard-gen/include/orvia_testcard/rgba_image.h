// A picture in memory: rows of 8-bit R, G, B, A values, the first row first,
// with no padding between rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvia_testcard {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 values

    uint8_t* pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* pixel(int x, int y) const {
        return &rgba[(static_cast<size_t>(y) * width + x) * 4];
    }
};

}  // namespace orvia_testcard
