// Explicit weighted-prediction parameters, per list and reference index.
#pragma once

#include <cstdint>

namespace vvc {

struct WeightComponent {
  uint8_t presentFlag = 0;  // luma_weight_lX_flag / chroma_weight_lX_flag
  int32_t log2Denom = 0;
  int32_t weight = 1;       // as parsed (1 << denom without a flag)
  int32_t offset = 0;       // as parsed
  // Derived for the block decoder.
  int32_t w = 0;
  int32_t o = 0;
  int32_t shift = 0;
  int32_t round = 0;
};

struct WeightEntry {
  WeightComponent comp[3];  // luma, Cb, Cr
};

constexpr int kMaxWeightEntries = 16;
using WeightTable = WeightEntry[2][kMaxWeightEntries];

}  // namespace vvc
