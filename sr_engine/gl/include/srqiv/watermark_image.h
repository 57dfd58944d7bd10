// The watermark drawn over the final picture: 256 x 256 texels, one byte
// each, row by row from the first row; a larger byte darkens more.
#pragma once

#include <cstdint>

namespace srqiv {

constexpr int kWatermarkSize = 256;
extern const uint8_t kWatermarkImage[kWatermarkSize * kWatermarkSize];

}  // namespace srqiv
