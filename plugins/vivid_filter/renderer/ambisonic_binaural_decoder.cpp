/*
 * Turns blocks of ambisonic channels into two ear signals by FFT convolution with the HRIR set,
 * adding the result to the caller's buffers. The constructor prepares one convolver per HRIR
 * channel and, when the response fits in a block, a smaller complex transform that takes channels
 * in pairs. The whole-signal Process overloads clear the output if asked, then go through
 * decodeAll, which picks one of these two routes. What rings past a block is kept per ear and
 * added to the next one, so blocks must arrive in order. Work buffers are members, so calls on one
 * instance must not overlap.
 */
#include "ambisonic_binaural_decoder.h"

#include <pffft.h>

#include <algorithm>

#include "vector_clones.h"

namespace avs3renderer {
namespace {


// The smallest transform length the real FFT takes (a multiple of 32 whose
// only prime factors are 2, 3 and 5) not below `needed`.
size_t supportedFftSize(size_t needed) {
  // Ends for any practical size, since 32 times a power of two always qualifies. With 512 frames
  // and 256 taps, 767 points are needed and 768 (2^8 * 3) is returned.
  for (size_t n = 32;; n += 32) {
    size_t m = n;
    for (size_t p : {2u, 3u, 5u}) {
      while (m % p == 0) m /= p;
    }
    if (m == 1 && n >= needed) return n;
  }
}

// z = a + i b as interleaved pairs over n samples (b null: zeros).
ORVIA_CLONES_AVX2 void interleave(const float* __restrict a, const float* __restrict b, float* __restrict z,
                                    size_t n) {
  if (b) {
    for (size_t i = 0; i < n; ++i) {
      z[2 * i] = a[i];
      z[2 * i + 1] = b[i];
    }
  } else {
    // The zeros must be written: decodeBlock reuses z for pair after pair, and a skipped write
    // would leave the previous pair's b in the imaginary parts.
    for (size_t i = 0; i < n; ++i) {
      z[2 * i] = a[i];
      z[2 * i + 1] = 0.0f;
    }
  }
}

}  // namespace

// The block length is fixed here: the size of channel_output is what later calls compare their
// frame count with.
AmbisonicBinauralDecoderImpl::AmbisonicBinauralDecoderImpl(size_t sample_rate, size_t frames,
                                                           size_t order_)
    : order(order_), channel_output(frames, 0.0f) {
  hrir = std::make_unique<SadieSphericalHarmonicHrir>(order, sample_rate);
  fft = std::make_shared<FftManager>(frames);
  even_spectrum.assign(fft->fft_size, 0.0f);
  odd_spectrum.assign(fft->fft_size, 0.0f);
  for (int e = 0; e < 2; ++e) {
    ear_time[e].assign(fft->fft_size, 0.0f);
    ear_tail[e].assign(frames, 0.0f);
  }
  // Built even when the block transform is used, because decoding a single channel goes through
  // these convolvers in either case.
  for (size_t i = 0; i < hrir->GetNumChannels(); ++i) {
    auto conv = std::make_unique<StaticConvolver>(frames, hrir->GetNumSamples(), fft);
    conv->SetKernel(hrir->GetHrirOfChannel(i).data(), hrir->GetNumSamples());
    convolvers.push_back(std::move(conv));
  }
  const size_t taps = hrir->GetNumSamples();
  // With taps <= frames a block rings on for at most frames - 1 samples, so its response is over
  // before the next block ends and one saved tail per ear is enough.
  const size_t n = frames > 0 && taps > 0 && taps <= frames ? supportedFftSize(frames + taps - 1) : 0;
  if (n > 0) {
    block_fft = std::unique_ptr<PFFFT_Setup, void (*)(PFFFT_Setup*)>(
        pffft_new_setup(static_cast<int>(n), PFFFT_COMPLEX), pffft_destroy_setup);
  }
  // Without a setup (n is 0, or the library refused the size) block_fft stays null and decodeAll
  // keeps to the convolvers.
  if (block_fft) {
    block_fft_size = n;
    // Channels of each mirror class two by two, in ascending order; a class
    // of odd count leaves its last channel alone.
    const size_t channels = std::min((order + 1) * (order + 1), hrir->GetNumChannels());
    // The value `channels` stands for "none", being one past the last valid index.
    size_t left_over[2] = {channels, channels};
    // At order 1 the even class is 0, 2, 3 and the odd class is 1: 0 and 2 pair up, 3 and 1 are
    // left over and form a mixed pair, so four channels need two forward transforms.
    for (bool odd : {false, true}) {
      size_t pending = channels;
      for (size_t c = 0; c < channels; ++c) {
        if (isMirrorOdd(c) != odd) continue;
        if (pending == channels) {
          pending = c;
        } else {
          block_pairs.push_back({pending, c, odd, false});
          pending = channels;
        }
      }
      left_over[odd ? 1 : 0] = pending;
    }
    if (left_over[0] != channels && left_over[1] != channels) {
      // Here a is the even channel and b the odd one, hence odd = false.
      block_pairs.push_back({left_over[0], left_over[1], false, true});
    } else {
      for (bool odd : {false, true}) {
        const size_t c = left_over[odd ? 1 : 0];
        if (c != channels) block_pairs.push_back({c, c, odd, false});
      }
    }
    block_input.assign(2 * n, 0.0f);
    block_spectrum.assign(2 * n, 0.0f);
    // Resizing the shared spectra is harmless to the convolver route, which no longer runs once
    // block_fft is set.
    even_spectrum.assign(2 * n, 0.0f);
    odd_spectrum.assign(2 * n, 0.0f);
    for (int e = 0; e < 2; ++e) {
      ear_time[e].assign(2 * n, 0.0f);
      block_tail[e].assign(n - frames, 0.0f);
    }
    // A forward and a backward pass together multiply by n; putting 1/n into the kernels cancels
    // that at no cost per block.
    const float scale = 1.0f / static_cast<float>(n);
    // The transform of re + i im (either may be null: zeros), scaled.
    auto kernelOf = [&](const float* re, const float* im) {
      std::fill(block_input.begin(), block_input.end(), 0.0f);
      for (size_t i = 0; i < taps; ++i) {
        block_input[2 * i] = re ? re[i] : 0.0f;
        block_input[2 * i + 1] = im ? im[i] : 0.0f;
      }
      AlignedFloatVector kernel(2 * n, 0.0f);
      // The bins come out in the library's internal order, which the convolve call expects, so
      // kernels and input must both be made by this unordered transform.
      pffft_transform(block_fft.get(), block_input.data(), kernel.data(), nullptr, PFFFT_FORWARD);
      for (float& v : kernel) v *= scale;
      return kernel;
    };
    AlignedFloatVector negated(taps);
    for (const ChannelPair& p : block_pairs) {
      const AlignedFloatVector& ha = hrir->GetHrirOfChannel(p.a);
      const AlignedFloatVector& hb = hrir->GetHrirOfChannel(p.b);
      for (size_t i = 0; i < taps; ++i) negated[i] = -hb[i];
      if (p.mixed) {
        // h_a, and -i h_b for the other class.
        block_kernels.push_back(kernelOf(ha.data(), nullptr));
        block_other_kernels.push_back(kernelOf(nullptr, negated.data()));
      } else {
        // h_a - i h_b (h_a alone for a lone channel).
        block_kernels.push_back(kernelOf(ha.data(), p.b == p.a ? nullptr : negated.data()));
        // An empty entry keeps both kernel lists indexed by pair.
        block_other_kernels.emplace_back();
      }
    }
    // decodeBlock rewrites just the first 2 * frames floats, so the padding behind them must be
    // zero from here on; anything left there would be convolved as signal.
    std::fill(block_input.begin(), block_input.end(), 0.0f);
  }
}

// Needs block_fft set and frames equal to the constructed length, both checked by decodeAll. Ears
// are added to, at every stride-th float.
template <typename ChannelIn>
void AmbisonicBinauralDecoderImpl::decodeBlock(ChannelIn channel, size_t frames, float* left, float* right,
                                               size_t stride) {
  const size_t n = block_fft_size;
  float* even = even_spectrum.data();
  float* odd = odd_spectrum.data();
  std::fill(even, even + 2 * n, 0.0f);
  std::fill(odd, odd + 2 * n, 0.0f);
  float* z = block_input.data();  // samples from frames on stay zero
  float* spectrum = block_spectrum.data();
  for (size_t p = 0; p < block_pairs.size(); ++p) {
    const ChannelPair& pair = block_pairs[p];
    if (pair.b == pair.a) {
      ORVIA_CLONE_AVX2(interleave)(channel(pair.a), nullptr, z, frames);
    } else {
      ORVIA_CLONE_AVX2(interleave)(channel(pair.a), channel(pair.b), z, frames);
    }
    pffft_transform(block_fft.get(), z, spectrum, nullptr, PFFFT_FORWARD);
    pffft_zconvolve_accumulate(block_fft.get(), spectrum, block_kernels[p].data(), pair.odd ? odd : even, 1.0f);
    // The first product put a * h_a in the real part of a's class; this one puts b * h_b in the
    // real part of the other. The cross terms are imaginary and get dropped after the inverse.
    if (pair.mixed) {
      pffft_zconvolve_accumulate(block_fft.get(), spectrum, block_other_kernels[p].data(), pair.odd ? even : odd,
                                 1.0f);
    }
  }
  // Left hears every channel as it is, right the odd ones negated.
  float* l = ear_time[0].data();
  float* r = ear_time[1].data();
  // The transform is linear, so the ears can be mixed as spectra, leaving two inverse transforms
  // however many channels there are.
  for (size_t k = 0; k < 2 * n; ++k) {
    l[k] = even[k] + odd[k];
    r[k] = even[k] - odd[k];
  }
  float* ears[2] = {left, right};
  const size_t overhang = n - frames;
  for (int e = 0; e < 2; ++e) {
    float* t = ear_time[e].data();
    pffft_transform(block_fft.get(), t, t, nullptr, PFFFT_BACKWARD);
    // The real parts are the ear's samples.
    float* tail = block_tail[e].data();
    float* out = ears[e];
    // With 512 frames and n = 768, samples 0 to 255 also take the old tail, 256 to 511 do not, and
    // 512 to 767 become the new tail. The old tail must be read before it is overwritten.
    for (size_t i = 0; i < overhang; ++i) out[i * stride] += t[2 * i] + tail[i];
    for (size_t i = overhang; i < frames; ++i) out[i * stride] += t[2 * i];
    for (size_t i = frames; i < n; ++i) tail[i - frames] = t[2 * i];
  }
}

void AmbisonicBinauralDecoderImpl::decodeChannel(size_t c, const float* in, size_t frames,
                                                 float* left, float* right, size_t stride) {
  // Each convolver consumes exactly one block of the length it was made for;
  // any other length (or a channel the set does not have) adds nothing.
  if (frames != channel_output.size() || c >= convolvers.size()) return;
  // One convolution serves both ears, which differ only in sign.
  convolvers[c]->Process(in, channel_output.data());
  const float* y = channel_output.data();
  for (size_t i = 0; i < frames; ++i) left[i * stride] += y[i];
  if (isMirrorOdd(c)) {
    for (size_t i = 0; i < frames; ++i) right[i * stride] -= y[i];
  } else {
    for (size_t i = 0; i < frames; ++i) right[i * stride] += y[i];
  }
}

template <typename ChannelIn>
void AmbisonicBinauralDecoderImpl::decodeAll(ChannelIn channel, size_t frames, float* left, float* right,
                                             size_t stride) {
  // Each convolver consumes exactly one block of the length it was made for;
  // any other length adds nothing.
  if (frames != channel_output.size()) return;
  if (block_fft) {
    decodeBlock(channel, frames, left, right, stride);
    return;
  }
  const size_t n = fft->fft_size;
  std::fill(even_spectrum.begin(), even_spectrum.end(), 0.0f);
  std::fill(odd_spectrum.begin(), odd_spectrum.end(), 0.0f);
  // The input must supply this many channels, at most (order + 1)^2; fewer are read if the HRIR
  // set is smaller.
  const size_t channels = std::min((order + 1) * (order + 1), convolvers.size());
  for (size_t c = 0; c < channels; ++c) {
    convolvers[c]->AccumulateSpectrum(channel(c), isMirrorOdd(c) ? odd_spectrum.data() : even_spectrum.data(), 1.0f);
  }
  // Left hears every channel as it is, right the odd ones negated.
  float* l = ear_time[0].data();
  float* r = ear_time[1].data();
  const float* ev = even_spectrum.data();
  const float* od = odd_spectrum.data();
  for (size_t k = 0; k < n; ++k) {
    l[k] = ev[k] + od[k];
    r[k] = ev[k] - od[k];
  }
  float* ears[2] = {left, right};
  for (int e = 0; e < 2; ++e) {
    float* t = ear_time[e].data();
    fft->TimeFromFreqDomain(t, t, static_cast<int>(n));
    float* tail = ear_tail[e].data();
    float* out = ears[e];
    // Overlap-add: the first half plus the saved half of the previous block goes out, and only
    // then is the second half saved in its place.
    for (size_t i = 0; i < frames; ++i) out[i * stride] += t[i] + tail[i];
    std::copy(t + frames, t + 2 * frames, tail);
  }
}

void AmbisonicBinauralDecoderImpl::Process(const float* input, size_t frames, float* output,
                                           bool accumulate) {
  // Decoding only ever adds, so replacing the output means clearing it first. A block of the wrong
  // length therefore yields silence here, or leaves the output as it was when accumulating.
  if (!accumulate) std::fill(output, output + 2 * frames, 0.0f);
  decodeAll([&](size_t c) { return input + c * frames; }, frames, output, output + 1, 2);
}

void AmbisonicBinauralDecoderImpl::Process(const float* input, size_t frames, float* const* output,
                                           bool accumulate) {
  if (!accumulate) {
    std::fill(output[0], output[0] + frames, 0.0f);
    std::fill(output[1], output[1] + frames, 0.0f);
  }
  decodeAll([&](size_t c) { return input + c * frames; }, frames, output[0], output[1], 1);
}

void AmbisonicBinauralDecoderImpl::Process(const float* const* input, size_t frames,
                                           float* const* output, bool accumulate) {
  if (!accumulate) {
    std::fill(output[0], output[0] + frames, 0.0f);
    std::fill(output[1], output[1] + frames, 0.0f);
  }
  decodeAll([&](size_t c) { return input[c]; }, frames, output[0], output[1], 1);
}

void AmbisonicBinauralDecoderImpl::Process(const float* input, size_t frames, size_t channel,
                                           float** output, int num_output_channels) {
  // There is no accumulate flag: the caller clears the output before the first channel. These
  // calls neither use nor update the per-ear tails of the whole-signal overloads.
  if (num_output_channels > 1) {
    decodeChannel(channel, input, frames, output[0], output[1], 1);
    return;
  }
  // The left ear takes every channel unnegated, so no mirror test is needed, and output[1] is not
  // touched.
  if (frames != channel_output.size() || channel >= convolvers.size()) return;
  convolvers[channel]->Process(input, channel_output.data());
  for (size_t i = 0; i < frames; ++i) output[0][i] += channel_output[i];
}

}  // namespace avs3renderer
