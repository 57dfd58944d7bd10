// Ambisonic signal (ACN, SN3D, orders 1 to 7) to two ear signals: each channel
// convolved with its spherical-harmonic HRIR; the left ear sums them, the right
// ear sums them with every channel of negative m negated (its mirror image).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "aligned_allocator.h"
#include "sh_hrir.h"
#include "static_convolver.h"

struct PFFFT_Setup;

namespace avs3renderer {

class AmbisonicBinauralDecoder {
 public:
  virtual ~AmbisonicBinauralDecoder() = default;
  // Planar input; interleaved stereo output (left first), 2 * frames floats.
  virtual void Process(const float* input, size_t frames, float* output, bool accumulate) = 0;
  // Planar input; planar output: output[0] left, output[1] right.
  virtual void Process(const float* input, size_t frames, float* const* output, bool accumulate) = 0;
  // One pointer per input channel; planar output.
  virtual void Process(const float* const* input, size_t frames, float* const* output,
                       bool accumulate) = 0;
  // Decodes one channel and adds it to output (to output[0] only when
  // num_output_channels is 1 or less).
  virtual void Process(const float* input, size_t frames, size_t channel, float** output,
                       int num_output_channels) = 0;
};

class AmbisonicBinauralDecoderImpl : public AmbisonicBinauralDecoder {
 public:
  AmbisonicBinauralDecoderImpl(size_t sample_rate, size_t frames_per_buffer, size_t order);

  void Process(const float* input, size_t frames, float* output, bool accumulate) override;
  void Process(const float* input, size_t frames, float* const* output, bool accumulate) override;
  void Process(const float* const* input, size_t frames, float* const* output,
               bool accumulate) override;
  void Process(const float* input, size_t frames, size_t channel, float** output,
               int num_output_channels) override;

  size_t order;
  std::unique_ptr<SphericalHarmonicHrir> hrir;
  std::vector<std::unique_ptr<StaticConvolver>> convolvers;
  std::vector<float> channel_output;

 private:
  // All channels at once: the convolutions are summed as spectra (channels of
  // m >= 0 and m < 0 apart), so each ear takes one inverse transform instead
  // of one per channel. `channel(c)` gives channel c's samples.
  template <typename ChannelIn>
  void decodeAll(ChannelIn channel, size_t frames, float* left, float* right, size_t stride);

  // With responses no longer than a block, each block's convolution needs
  // no input history and only frames + taps - 1 points: the block forms then
  // take a transform of that size (rounded up to one the FFT supports), not
  // the convolvers' twice-the-block one. Two channels a and b of one mirror
  // class share a complex transform of a + i b; its product with the
  // transform of h_a - i h_b has h_a * a + h_b * b as its real part, so half
  // as many transforms serve all channels; when both classes leave one
  // channel over, those two share one too (a into its class through h_a, b
  // into its own through -i h_b). Null otherwise.
  std::unique_ptr<PFFFT_Setup, void (*)(PFFFT_Setup*)> block_fft{nullptr, nullptr};
  size_t block_fft_size = 0;
  struct ChannelPair {
    size_t a, b;  // b == a: a alone
    bool odd;     // the pair's mirror class (of a when mixed)
    bool mixed;   // a and b of different classes
  };
  std::vector<ChannelPair> block_pairs;
  AlignedFloatVector block_input;     // a + i b, interleaved, then zeros
  AlignedFloatVector block_spectrum;
  // Per pair, scaled for the unscaled inverse; a mixed pair's second kernel
  // (-i h_b) is in block_other_kernels at the same index.
  std::vector<AlignedFloatVector> block_kernels, block_other_kernels;
  AlignedFloatVector block_tail[2];   // per ear, the previous block's overhang

  template <typename ChannelIn>
  void decodeBlock(ChannelIn channel, size_t frames, float* left, float* right, size_t stride);

  std::shared_ptr<FftManager> fft;
  AlignedFloatVector even_spectrum, odd_spectrum;
  AlignedFloatVector ear_time[2];
  AlignedFloatVector ear_tail[2];  // the previous block's overlap, per ear

  // Channel c (its samples at `in`) convolved into channel_output, then added to
  // the ears: left[i * stride], right[i * stride].
  void decodeChannel(size_t c, const float* in, size_t frames, float* left, float* right,
                     size_t stride);
};

// Channels of negative m carry sin(|m| azimuth): odd under left-right mirroring.
inline bool isMirrorOdd(size_t acn) {
  size_t n = 0;
  while ((n + 1) * (n + 1) <= acn) ++n;
  return acn < n * n + n;
}

}  // namespace avs3renderer
