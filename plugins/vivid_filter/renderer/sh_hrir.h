// Spherical-harmonic head-related impulse responses: for each ambisonic order
// 1..7, the responses the left ear applies to each ACN channel (SN3D), at
// 48000 samples per second; the right ear is the mirror image.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "aligned_allocator.h"

namespace avs3renderer {

struct HrtfAssets {
  // "Order1.hrir" .. "Order7.hrir" -> channels of samples; built once at load.
  static const std::unordered_map<std::string, std::vector<std::vector<float>>>& kAssetMap;
};

class SphericalHarmonicHrir {
 public:
  virtual ~SphericalHarmonicHrir() = default;
  virtual const AlignedFloatVector& GetHrirOfChannel(size_t channel) const = 0;
  virtual size_t GetNumSamples() const = 0;
  virtual size_t GetNumChannels() const = 0;
};

class SadieSphericalHarmonicHrir : public SphericalHarmonicHrir {
 public:
  // The set of `order`, resampled to `sample_rate`.
  SadieSphericalHarmonicHrir(size_t order, size_t sample_rate);

  const AlignedFloatVector& GetHrirOfChannel(size_t channel) const override;
  size_t GetNumSamples() const override { return num_samples; }
  size_t GetNumChannels() const override { return num_channels; }

  // Fatal when the set is missing (the renderer only asks for orders 1 to 7).
  static void CreateShHrirsFromAssets(const std::string& name, size_t sample_rate, int order,
                                      std::vector<AlignedFloatVector>* out);

  std::vector<AlignedFloatVector> hrirs;
  size_t sample_rate;
  size_t num_channels = 0;
  size_t num_samples = 0;
};

// Writes the text and a line end to standard error.
void LogE(const std::string& text);

}  // namespace avs3renderer
