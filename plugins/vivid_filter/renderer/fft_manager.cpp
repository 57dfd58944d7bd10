/*
 * Turns blocks of samples into spectra, multiplies spectra and turns them back, all with one PFFFT
 * real setup of fixed size. Transforms and convolution work in PFFFT's internal bin order, while
 * the magnitude and phase helpers work in the canonical order, so a spectrum has to be reordered
 * on the way in and out of them. The padding, output and work buffers are shared between calls, so
 * one object must not run two transforms at once.
 */
#include "fft_manager.h"

#include <pffft.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace avs3renderer {
namespace {

// The smallest power of two not below v, on 32 bits (0 for 0).
uint32_t nextPowerOfTwo(uint32_t v) {
  if (v == 0) return 0;
  // Stepping down first keeps exact powers unchanged: 256 becomes 255 and returns to 256, while
  // 480 becomes 479, fills to 511 and gives 512.
  --v;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

}  // namespace

// Doubling leaves room for the tail of a convolution: 480 frames give 2 * 512 = 1024 points. The
// floor of 32 is the smallest real transform PFFFT accepts with SIMD. The scale and the buffers
// read fft_size, so it must stay the first member declared. Up to 16384 points work_buffer is null
// and PFFFT takes its scratch space from the stack.
FftManager::FftManager(size_t frames)
    : fft_size(std::max<size_t>(2u * nextPowerOfTwo(static_cast<uint32_t>(frames)), 32)),
      frames_per_buffer(frames),
      inverse_fft_scale(1.0f / static_cast<float>(fft_size)),
      zeropad_buffer(fft_size, 0.0f),
      time_buffer(fft_size, 0.0f),
      setup(pffft_new_setup(static_cast<int>(fft_size), PFFFT_REAL)),
      work_buffer(fft_size > 16384
                      ? static_cast<float*>(pffft_aligned_malloc(2 * fft_size * sizeof(float)))
                      : nullptr) {}

FftManager::~FftManager() {
  pffft_destroy_setup(setup);
  pffft_aligned_free(work_buffer);
}

void FftManager::FreqFromTimeDomain(const AlignedFloatVector& time, AlignedFloatVector* freq) {
  FreqFromTimeDomain(time.data(), freq->data(), static_cast<int>(time.size()));
}

void FftManager::FreqFromTimeDomain(const float* time, float* freq, int time_size) {
  if (static_cast<size_t>(time_size) != fft_size) {
    // Only the first frames_per_buffer entries are ever overwritten, so the tail keeps the zeros
    // from construction. The input must hold that many samples whatever time_size says.
    std::copy(time, time + frames_per_buffer, zeropad_buffer.begin());
    pffft_transform(setup, zeropad_buffer.data(), freq, work_buffer, PFFFT_FORWARD);
  } else {
    // PFFFT reads the caller's memory directly here, so it must have SIMD alignment.
    pffft_transform(setup, time, freq, work_buffer, PFFFT_FORWARD);
  }
}

void FftManager::TimeFromFreqDomain(const AlignedFloatVector& freq, AlignedFloatVector* time) {
  TimeFromFreqDomain(freq.data(), time->data(), static_cast<int>(time->size()));
}

void FftManager::TimeFromFreqDomain(const float* freq, float* time, int time_size) {
  if (static_cast<size_t>(time_size) == fft_size) {
    pffft_transform(setup, freq, time, work_buffer, PFFFT_BACKWARD);
  } else {
    // The inverse always writes fft_size samples, so a shorter destination is served through
    // time_buffer and the samples past frames_per_buffer are dropped.
    pffft_transform(setup, freq, time_buffer.data(), work_buffer, PFFFT_BACKWARD);
    std::copy(time_buffer.begin(), time_buffer.begin() + static_cast<std::ptrdiff_t>(frames_per_buffer), time);
  }
}

// A forward and inverse pair multiplies the signal by fft_size, which this undoes. Spectra from
// FreqDomainConvolution already carry the factor and must not be scaled again.
void FftManager::ApplyReverseFftScaling(AlignedFloatVector* time) {
  for (float& v : *time) v *= inverse_fft_scale;
}

void FftManager::GetCanonicalFormatFreqBuffer(const AlignedFloatVector& in, AlignedFloatVector* out) {
  GetCanonicalFormatFreqBuffer(in.data(), out->data());
}
void FftManager::GetCanonicalFormatFreqBuffer(const float* in, float* out) {
  // PFFFT reorders out of place, so in and out must be different buffers.
  pffft_zreorder(setup, in, out, PFFFT_FORWARD);
}
void FftManager::GetPffftFormatFreqBuffer(const AlignedFloatVector& in, AlignedFloatVector* out) {
  GetPffftFormatFreqBuffer(in.data(), out->data());
}
void FftManager::GetPffftFormatFreqBuffer(const float* in, float* out) {
  pffft_zreorder(setup, in, out, PFFFT_BACKWARD);
}

// Produces frames_per_buffer + 1 magnitudes. DC and Nyquist are purely real and share the first
// pair, so they are handled outside the loop.
void FftManager::MagnitudeFromCanonicalFreqBuffer(const AlignedFloatVector& freq,
                                                  AlignedFloatVector* magnitude) {
  float* m = magnitude->data();
  m[0] = std::fabs(freq[0]);
  for (size_t k = 1; k < frames_per_buffer; ++k) {
    const float re = freq[2 * k], im = freq[2 * k + 1];
    m[k] = std::sqrt(re * re + im * im);
  }
  m[frames_per_buffer] = std::fabs(freq[1]);
}

void FftManager::CanonicalFreqBufferFromMagnitudeAndPhase(const AlignedFloatVector& magnitude,
                                                          const AlignedFloatVector& phase,
                                                          AlignedFloatVector* canonical) {
  float* c = canonical->data();
  c[0] = magnitude[0];
  c[1] = -magnitude[frames_per_buffer];
  // The phases at index 0 and frames_per_buffer are not read, since the two real bins have no
  // angle to apply.
  for (size_t k = 1; k < frames_per_buffer; ++k) {
    c[2 * k] = magnitude[k] * std::cos(phase[k]);
    c[2 * k + 1] = magnitude[k] * std::sin(phase[k]);
  }
}

// Takes precomputed sines and cosines, avoiding trigonometric calls per bin. The offset picks a
// window in longer tables: with offset 10, bin 3 reads entry 13, so both tables need phase_offset
// + frames_per_buffer entries.
void FftManager::CanonicalFreqBufferFromMagnitudeAndSinCosPhase(
    size_t phase_offset, const AlignedFloatVector& magnitude, const AlignedFloatVector& sin_phase,
    const AlignedFloatVector& cos_phase, AlignedFloatVector* canonical) {
  float* c = canonical->data();
  c[0] = magnitude[0];
  c[1] = -magnitude[frames_per_buffer];
  for (size_t k = 1; k < frames_per_buffer; ++k) {
    c[2 * k] = magnitude[k] * cos_phase[phase_offset + k];
    c[2 * k + 1] = magnitude[k] * sin_phase[phase_offset + k];
  }
}

void FftManager::FreqDomainConvolution(const AlignedFloatVector& a, const AlignedFloatVector& b,
                                       AlignedFloatVector* out) {
  FreqDomainConvolution(a.data(), b.data(), out->data());
}

// Adds to out, so the caller clears it before the first product of a sum. The 1/N factor is
// applied here, and the inverse transform can follow without further scaling.
void FftManager::FreqDomainConvolution(const float* a, const float* b, float* out) {
  pffft_zconvolve_accumulate(setup, a, b, out, inverse_fft_scale);
}

}  // namespace avs3renderer
