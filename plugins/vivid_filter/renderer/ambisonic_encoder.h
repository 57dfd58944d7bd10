// Adds a mono source into a planar ambisonic mix (ACN, SN3D) from its direction
// relative to the listener, with per-channel smoothing of coefficient changes.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "ramp_processor.h"

namespace avs3renderer {

class AmbisonicEncoder {
 public:
  AmbisonicEncoder(int order, int frames);

  void UpdateEncoderOrder(int order);

  // Planar output: channel c starts at output + c * frames. `direction` is in
  // the renderer's frame (+x left, +y up, +z front); its length is the distance.
  void Process(const float* input, float* output, int num_output_channels, int frames,
               const Eigen::Vector3f& direction, float gain);
  // The same with one pointer per output channel.
  void Process(const float* input, float* const* outputs, int num_output_channels, int frames,
               const Eigen::Vector3f& direction, float gain);

  int order;
  int num_channels;
  int frames;
  std::vector<float> ramp_values;
  std::vector<float> coefficients;
  std::vector<RampProcessor> ramps;

 private:
  // Per channel, set up with the order: where its ramp ends in the block,
  // its target, and where its constant part starts.
  std::vector<int> ramp_ends;
  std::vector<float> targets;
  std::vector<float*> channel_starts;

  template <typename ChannelOut>
  void encode(const float* input, ChannelOut channel, int num_output_channels, int frames,
              const Eigen::Vector3f& direction, float gain);
};

}  // namespace avs3renderer
