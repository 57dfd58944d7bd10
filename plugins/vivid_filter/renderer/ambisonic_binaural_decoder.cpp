#include "ambisonic_binaural_decoder.h"

#include <algorithm>

namespace avs3renderer {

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
  for (size_t i = 0; i < hrir->GetNumChannels(); ++i) {
    auto conv = std::make_unique<StaticConvolver>(frames, hrir->GetNumSamples(), fft);
    conv->SetKernel(hrir->GetHrirOfChannel(i).data(), hrir->GetNumSamples());
    convolvers.push_back(std::move(conv));
  }
}

void AmbisonicBinauralDecoderImpl::decodeChannel(size_t c, const float* in, size_t frames,
                                                 float* left, float* right, size_t stride) {
  // Each convolver consumes exactly one block of the length it was made for;
  // any other length (or a channel the set does not have) adds nothing.
  if (frames != channel_output.size() || c >= convolvers.size()) return;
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
  const size_t n = fft->fft_size;
  std::fill(even_spectrum.begin(), even_spectrum.end(), 0.0f);
  std::fill(odd_spectrum.begin(), odd_spectrum.end(), 0.0f);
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
    for (size_t i = 0; i < frames; ++i) out[i * stride] += t[i] + tail[i];
    std::copy(t + frames, t + 2 * frames, tail);
  }
}

void AmbisonicBinauralDecoderImpl::Process(const float* input, size_t frames, float* output,
                                           bool accumulate) {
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
  if (num_output_channels > 1) {
    decodeChannel(channel, input, frames, output[0], output[1], 1);
    return;
  }
  if (frames != channel_output.size() || channel >= convolvers.size()) return;
  convolvers[channel]->Process(input, channel_output.data());
  for (size_t i = 0; i < frames; ++i) output[0][i] += channel_output[i];
}

}  // namespace avs3renderer
