#include "ambisonic_encoder.h"

#include <algorithm>
#include <cmath>

#include "spherical_harmonics.h"

namespace avs3renderer {

AmbisonicEncoder::AmbisonicEncoder(int order_, int frames_)
    : order(order_), num_channels((order_ + 1) * (order_ + 1)), frames(frames_),
      ramp_values(static_cast<size_t>(std::max(frames_, 0))),
      coefficients(static_cast<size_t>(num_channels), 0.0f),
      ramps(static_cast<size_t>(num_channels), RampProcessor(kRampFixedSlope)) {}

void AmbisonicEncoder::UpdateEncoderOrder(int order_) {
  order = order_;
  num_channels = (order_ + 1) * (order_ + 1);
  coefficients.resize(static_cast<size_t>(num_channels), 0.0f);
  ramps.assign(static_cast<size_t>(num_channels), RampProcessor(kRampFixedSlope));
}

template <typename ChannelOut>
void AmbisonicEncoder::encode(const float* input, ChannelOut channel, int num_output_channels,
                              int block, const Eigen::Vector3f& direction, float gain) {
  ramp_values.resize(static_cast<size_t>(block), 0.0f);
  const float r = direction.norm();
  const Eigen::Vector3f unit = direction.squaredNorm() > 0.0f ? Eigen::Vector3f(direction / r)
                                                             : direction;
  // The renderer's front, left and up are the ambisonic X, Y and Z.
  RealSphericalHarmonics(order, unit.z(), unit.x(), unit.y(), coefficients.data());
  // Nothing is attenuated inside distance 1; beyond it the level falls as 1/r.
  const float attenuation = r > 0.0f ? std::min(1.0f, 1.0f / r) : 1.0f;
  const int channels = std::min(num_output_channels, num_channels);
  for (int c = 0; c < channels; ++c) {
    RampProcessor& ramp = ramps[static_cast<size_t>(c)];
    ramp.scale = attenuation * gain;
    ramp.SetTargetValue(coefficients[static_cast<size_t>(c)]);
    const int k = ramp.GetRampValue(ramp_values, block);
    float* __restrict out = channel(c);
    const float* __restrict in = input;
    const float* __restrict ramped = ramp_values.data();
    for (int i = 0; i < k; ++i) out[i] += ramped[i] * in[i];
    const float target = ramp.target;
    for (int i = k; i < block; ++i) out[i] += target * in[i];
  }
}

void AmbisonicEncoder::Process(const float* input, float* output, int num_output_channels,
                               int block, const Eigen::Vector3f& direction, float gain) {
  encode(input, [&](int c) { return output + static_cast<size_t>(c) * block; },
         num_output_channels, block, direction, gain);
}

void AmbisonicEncoder::Process(const float* input, float* const* outputs, int num_output_channels,
                               int block, const Eigen::Vector3f& direction, float gain) {
  encode(input, [&](int c) { return outputs[c]; }, num_output_channels, block, direction, gain);
}

}  // namespace avs3renderer
