// One real FFT shared by the convolvers of a decoder, with zero-filling of short
// blocks, scaling and conversions between the FFT's internal spectrum layout and
// the canonical one (DC, Nyquist, then re/im of bins 1, 2, ...).
#pragma once

#include <cstddef>

#include "aligned_allocator.h"

struct PFFFT_Setup;

namespace avs3renderer {

class FftManager {
 public:
  explicit FftManager(size_t frames_per_buffer);
  ~FftManager();
  FftManager(const FftManager&) = delete;
  FftManager& operator=(const FftManager&) = delete;

  // Forward transform into the internal layout; a time signal shorter than the
  // FFT is zero-filled (its first frames_per_buffer samples are used).
  void FreqFromTimeDomain(const AlignedFloatVector& time, AlignedFloatVector* freq);
  void FreqFromTimeDomain(const float* time, float* freq, int time_size);
  // Unscaled inverse; a time signal shorter than the FFT gets the first
  // frames_per_buffer samples.
  void TimeFromFreqDomain(const AlignedFloatVector& freq, AlignedFloatVector* time);
  void TimeFromFreqDomain(const float* freq, float* time, int time_size);
  void ApplyReverseFftScaling(AlignedFloatVector* time);

  void GetCanonicalFormatFreqBuffer(const AlignedFloatVector& in, AlignedFloatVector* out);
  void GetCanonicalFormatFreqBuffer(const float* in, float* out);
  void GetPffftFormatFreqBuffer(const AlignedFloatVector& in, AlignedFloatVector* out);
  void GetPffftFormatFreqBuffer(const float* in, float* out);

  void MagnitudeFromCanonicalFreqBuffer(const AlignedFloatVector& freq, AlignedFloatVector* magnitude);
  void CanonicalFreqBufferFromMagnitudeAndPhase(const AlignedFloatVector& magnitude,
                                                const AlignedFloatVector& phase,
                                                AlignedFloatVector* canonical);
  void CanonicalFreqBufferFromMagnitudeAndSinCosPhase(size_t phase_offset,
                                                      const AlignedFloatVector& magnitude,
                                                      const AlignedFloatVector& sin_phase,
                                                      const AlignedFloatVector& cos_phase,
                                                      AlignedFloatVector* canonical);

  // out += a * b / N, bin by bin, on internal-layout spectra.
  void FreqDomainConvolution(const AlignedFloatVector& a, const AlignedFloatVector& b,
                             AlignedFloatVector* out);
  void FreqDomainConvolution(const float* a, const float* b, float* out);

  size_t fft_size;
  size_t frames_per_buffer;
  float inverse_fft_scale;
  AlignedFloatVector zeropad_buffer;
  AlignedFloatVector time_buffer;
  PFFFT_Setup* setup;
  float* work_buffer;  // only for very large transforms
};

}  // namespace avs3renderer
