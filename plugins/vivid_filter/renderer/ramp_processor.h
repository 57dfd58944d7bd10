// Smooths a gain towards its target so that a coefficient change never clicks.
#pragma once

#include <vector>

namespace avs3renderer {

enum RampMode : int {
  kRampFixedSlope = 0,  // 1/2048 per sample
  kRampSpread = 1,      // spread over 10240 samples (at least 0.001 per sample)
};

class RampProcessor {
 public:
  explicit RampProcessor(RampMode mode);
  RampProcessor(const RampProcessor&) = default;
  RampProcessor& operator=(const RampProcessor&) = default;

  // Takes value * scale as the new target; the first target is taken at once.
  void SetTargetValue(float value);
  // Writes up to n ramp samples into out (which must hold n) and returns how
  // many; samples after them take `target` exactly.
  int GetRampValue(std::vector<float>& out, int n);

  RampMode ramp_mode;
  bool initialised = false;
  float target = 0.0f;
  float current = 0.0f;
  float step = 0.0f;
  int remaining = 0;
  float scale = 1.0f;
};

}  // namespace avs3renderer
