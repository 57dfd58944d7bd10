#include "ambisonic_encoder.h"

#include <algorithm>
#include <cmath>

#include "spherical_harmonics.h"

namespace avs3renderer {
namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
// One clone per vector width, picked at load time; neither contracts to fused
// multiply-adds, so every clone gives the same floats.
#define VIVID_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VIVID_VECTOR_CLONES
#endif

// out[c][i] += gains[c] * in[i] for i < n and every channel c < count, four
// channels to one pass over the input. Channels never overlap each other or
// the input.
VIVID_VECTOR_CLONES void addScaled(const float* __restrict in, int n, float* const* out, const float* gains,
                                   int count) {
  int c = 0;
  for (; c + 4 <= count; c += 4) {
    float* __restrict o0 = out[c];
    float* __restrict o1 = out[c + 1];
    float* __restrict o2 = out[c + 2];
    float* __restrict o3 = out[c + 3];
    const float g0 = gains[c], g1 = gains[c + 1], g2 = gains[c + 2], g3 = gains[c + 3];
    for (int i = 0; i < n; ++i) {
      const float x = in[i];
      o0[i] += g0 * x;
      o1[i] += g1 * x;
      o2[i] += g2 * x;
      o3[i] += g3 * x;
    }
  }
  for (; c < count; ++c) {
    float* __restrict o = out[c];
    const float g = gains[c];
    for (int i = 0; i < n; ++i) o[i] += g * in[i];
  }
}

}  // namespace

AmbisonicEncoder::AmbisonicEncoder(int order_, int frames_)
    : order(order_), num_channels((order_ + 1) * (order_ + 1)), frames(frames_),
      ramp_values(static_cast<size_t>(std::max(frames_, 0))),
      coefficients(static_cast<size_t>(num_channels), 0.0f),
      ramps(static_cast<size_t>(num_channels), RampProcessor(kRampFixedSlope)),
      ramp_ends(static_cast<size_t>(num_channels), 0),
      targets(static_cast<size_t>(num_channels), 0.0f),
      channel_starts(static_cast<size_t>(num_channels), nullptr) {}

void AmbisonicEncoder::UpdateEncoderOrder(int order_) {
  order = order_;
  num_channels = (order_ + 1) * (order_ + 1);
  coefficients.resize(static_cast<size_t>(num_channels), 0.0f);
  ramps.assign(static_cast<size_t>(num_channels), RampProcessor(kRampFixedSlope));
  ramp_ends.resize(static_cast<size_t>(num_channels), 0);
  targets.resize(static_cast<size_t>(num_channels), 0.0f);
  channel_starts.resize(static_cast<size_t>(num_channels), nullptr);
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
  // Ramps first, channel by channel; from the end of the longest ramp on,
  // every channel takes its target, all channels in one pass.
  int longest = 0;
  for (int c = 0; c < channels; ++c) {
    RampProcessor& ramp = ramps[static_cast<size_t>(c)];
    ramp.scale = attenuation * gain;
    ramp.SetTargetValue(coefficients[static_cast<size_t>(c)]);
    const int k = ramp.GetRampValue(ramp_values, block);
    float* __restrict out = channel(c);
    const float* __restrict in = input;
    const float* __restrict ramped = ramp_values.data();
    for (int i = 0; i < k; ++i) out[i] += ramped[i] * in[i];
    ramp_ends[static_cast<size_t>(c)] = k;
    longest = std::max(longest, k);
  }
  for (int c = 0; c < channels; ++c) {
    float* __restrict out = channel(c);
    const float target = ramps[static_cast<size_t>(c)].target;
    for (int i = ramp_ends[static_cast<size_t>(c)]; i < longest; ++i) out[i] += target * input[i];
    targets[static_cast<size_t>(c)] = target;
    channel_starts[static_cast<size_t>(c)] = out + longest;
  }
  addScaled(input + longest, block - longest, channel_starts.data(), targets.data(), channels);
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
