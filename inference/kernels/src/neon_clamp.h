// Lane-wise clamps of the NEON twins that give std::max / std::min's result
// (signed zeros, NaN) where vmaxq/vminq do not; the twins must match their
// portable kernels bit for bit.
#pragma once

#include <arm_neon.h>

namespace hnq::neon {

// std::max(x, lo) lane by lane.
inline float32x4_t maxLikeStd(float32x4_t x, float32x4_t lo) {
  return vbslq_f32(vcltq_f32(x, lo), lo, x);
}
// std::min(x, hi) lane by lane.
inline float32x4_t minLikeStd(float32x4_t x, float32x4_t hi) {
  return vbslq_f32(vcltq_f32(hi, x), hi, x);
}

}  // namespace hnq::neon
