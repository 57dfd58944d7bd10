/*
 * Turns each new target into a per-sample step and a count, which GetRampValue then consumes block
 * by block.
 */
#include "ramp_processor.h"

#include <algorithm>
#include <cmath>

namespace avs3renderer {

RampProcessor::RampProcessor(RampMode mode) : ramp_mode(mode) {}

void RampProcessor::SetTargetValue(float value) {
  const float v = value * scale;
  if (!initialised) {
    current = v;
    initialised = true;
  }
  target = v;
  if (ramp_mode == kRampFixedSlope) {
    step = v > current ? 1.0f / 2048.0f : -1.0f / 2048.0f;
    remaining = static_cast<int>(std::fabs(v - current) * 2048.0f);
  } else if (ramp_mode == kRampSpread) {
    // A change of 20.48 steps by 0.002. Below 10.24 the step would fall under 0.001, so the
    // minimum slope applies and the ramp gets shorter.
    step = (v - current) / 10240.0f;
    remaining = 10240;
    if (std::fabs(step) < 0.001f) {
      step = step > 0.0f ? 0.001f : -0.001f;
      remaining = static_cast<int>(std::fabs(v - current) / 0.001f);
    }
  }
}

int RampProcessor::GetRampValue(std::vector<float>& out, int n) {
  if (remaining < 1) return 0;
  const int k = std::min(n, remaining);
  for (int i = 0; i < k; ++i) {
    // Writing before stepping continues from the last level. With 1024 samples remaining, blocks
    // of 256 ramp for four calls, then 0 is returned.
    out[i] = current;
    current += step;
  }
  remaining -= k;
  return k;
}

}  // namespace avs3renderer
