// Adds a mono source into a planar ambisonic mix (ACN, SN3D) from its direction
// relative to the listener, with per-channel smoothing of coefficient changes.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "aligned_allocator.h"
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

  // The gains of one block without applying them: per channel, the first
  // ramp value, its step, how many samples ramp (0: none) and the value after
  // the ramp. The ramps advance as Process would advance them; adding
  // start + i * step (accumulated sample by sample) for i < length and target
  // after it reproduces Process's output exactly. Channels from
  // min(num_output_channels, num_channels) on are left untouched; returns
  // that count.
  // When the longest ramp is at most max_rows samples, its values also go
  // to `rows`: row i (the channel count rounded up to a multiple of 8 floats)
  // holds every channel's value at sample i; *rows_written gets the number of
  // rows written (0 when the ramps were longer).
  int Settle(int num_output_channels, int frames, const Eigen::Vector3f& direction, float gain,
             float* starts, float* steps, int* lengths, float* targets, float* rows = nullptr, int max_rows = 0,
             int* rows_written = nullptr);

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
  // Settle's ramp values and steps, all channels side by side (padded to a
  // multiple of 8), and the ramp lengths.
  std::vector<float> advancing;
  std::vector<int> advancing_lengths;

  // Every channel's ramp (up to min(num_output_channels, num_channels),
  // which it returns) aimed at the source's harmonic at `direction` times
  // the distance attenuation and gain.
  int retarget(int num_output_channels, const Eigen::Vector3f& direction, float gain);

  template <typename ChannelOut>
  void encode(const float* input, ChannelOut channel, int num_output_channels, int frames,
              const Eigen::Vector3f& direction, float gain);
};

// Sources submitted for a block, kept with their settled gains and encoded
// only when the block is taken: then each ambisonic channel is formed in one
// pass over all sources (their contributions summed in registers, in the order
// they were added, so the result equals adding them one after the other into
// a zeroed mix).
class DeferredMix {
 public:
  DeferredMix(int num_channels, int frames, int capacity);

  // Takes a copy of the block and the encoder's gains for it; false (nothing
  // taken, encoder untouched) when all `capacity` places are in use.
  bool Add(AmbisonicEncoder& encoder, const float* samples, const Eigen::Vector3f& direction,
           float gain);
  // Channel c of the planar mix (c * frames on, for every channel c) becomes
  // what it holds (nothing unless `holds`), plus every source's contribution
  // in the order added, plus channel c of `extra` when given.
  void Encode(float* mix, bool holds, const float* extra) const;
  void Clear() { count = 0; }
  bool Empty() const { return count == 0; }

  int num_channels;
  int frames;
  int capacity;
  int count = 0;

 private:
  AlignedFloatVector samples;    // capacity x frames
  std::vector<float> starts, steps, targets;  // capacity x num_channels
  std::vector<int> lengths;      // capacity x num_channels
  std::vector<int> encoded;      // channels each source reaches
  // Per source, its ramp values when no ramp is longer than the table
  // (rows_in_table rows, each the padded channel count long); longer ramps
  // are regenerated from start and step.
  static constexpr int kRampTableRows = 128;
  size_t table_rows;
  AlignedFloatVector tables;
  std::vector<int> rows_in_table;
  // Scratch of Encode, per channel: the gains and samples of the sources
  // reaching it, each one's index into the per-channel arrays, their count
  // and where the channel's ramps end.
  mutable std::vector<float> gains;
  mutable std::vector<const float*> inputs;
  mutable std::vector<int> sources;
  mutable std::vector<int> counts;
  mutable std::vector<int> ramp_ends;
};

}  // namespace avs3renderer
