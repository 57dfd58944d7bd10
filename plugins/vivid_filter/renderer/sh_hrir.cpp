/*
 * Unpacks the embedded response sets into a map at load time, then serves one order's set at the
 * requested sample rate. Constructing a SadieSphericalHarmonicHrir picks the set by name, copies
 * or resamples each channel, and records the sizes that the getters return. The map is filled
 * during static initialisation, so static constructors in other source files must not rely on it.
 */
#include "sh_hrir.h"

#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" const unsigned char vivid_sh_hrir_sets[];
extern "C" const unsigned long vivid_sh_hrir_sets_size;

namespace avs3renderer {
namespace {

// The blob has no header, so this length and the channel counts alone locate each response. The
// full data is 203 * 256 * 4 = 207872 bytes.
constexpr size_t kTaps = 256;

// The embedded sets: 203 runs of 256 little-endian floats, order 1 to order 7.
std::unordered_map<std::string, std::vector<std::vector<float>>> buildAssets() {
  std::unordered_map<std::string, std::vector<std::vector<float>>> assets;
  size_t offset = 0;
  for (int order = 1; order <= 7; ++order) {
    const size_t channels = static_cast<size_t>((order + 1) * (order + 1));
    std::vector<std::vector<float>> set(channels, std::vector<float>(kTaps));
    for (auto& channel : set) {
      for (float& v : channel) {
        // Leaves only the innermost loop; with data too short, the remaining samples keep their
        // initial zeros.
        if (offset + 4 > vivid_sh_hrir_sets_size) break;
        const unsigned char* b = vivid_sh_hrir_sets + offset;
        // Assembling the bytes by value makes the result independent of the host's byte order.
        const uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        std::memcpy(&v, &u, 4);
        offset += 4;
      }
    }
    assets.emplace("Order" + std::to_string(order) + ".hrir", std::move(set));
  }
  return assets;
}

const std::unordered_map<std::string, std::vector<std::vector<float>>> kAssets = buildAssets();

}  // namespace

const std::unordered_map<std::string, std::vector<std::vector<float>>>& HrtfAssets::kAssetMap = kAssets;

void LogE(const std::string& text) {
  // The text goes through a fixed format, so percent signs in it are printed as they are.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

SadieSphericalHarmonicHrir::SadieSphericalHarmonicHrir(size_t order, size_t rate) : sample_rate(rate) {
  static const std::vector<std::string> kNames = {"Order1.hrir", "Order2.hrir", "Order3.hrir",
                                                  "Order4.hrir", "Order5.hrir", "Order6.hrir",
                                                  "Order7.hrir"};
  // Orders outside 1..7 name no set and end in the fatal path below.
  const std::string name = order >= 1 && order <= kNames.size() ? kNames[order - 1] : std::string();
  // Must run before the two sizes below are read from hrirs. Order 3 selects Order3.hrir and
  // yields 16 channels.
  CreateShHrirsFromAssets(name, rate, static_cast<int>(order), &hrirs);
  num_channels = hrirs.size();
  num_samples = hrirs.empty() ? 0 : hrirs[0].size();
}

const AlignedFloatVector& SadieSphericalHarmonicHrir::GetHrirOfChannel(size_t channel) const {
  // An index past the last channel throws std::out_of_range.
  return hrirs.at(channel);
}

void SadieSphericalHarmonicHrir::CreateShHrirsFromAssets(const std::string& name, size_t rate,
                                                         int order,
                                                         std::vector<AlignedFloatVector>* out) {
  const auto it = HrtfAssets::kAssetMap.find(name);
  if (it == HrtfAssets::kAssetMap.end()) {
    LogE("HRIR is nullptr");
    // Ends the whole process, so callers get no error to handle.
    std::exit(-1);
  }
  const auto& set = it->second;
  const size_t length = set[0].size();
  const size_t channels = static_cast<size_t>((order + 1) * (order + 1));
  std::vector<AlignedFloatVector> copies(channels);
  for (size_t c = 0; c < channels && c < set.size(); ++c) copies[c].assign(set[c].begin(), set[c].end());
  // The stored sets are already at this rate and skip the resampler.
  if (rate == 48000) {
    *out = std::move(copies);
    return;
  }
  const double ratio = static_cast<double>(rate) / 48000.0;
  // Rounds down to whole samples: at 44100 the ratio is 0.91875, and 256 samples become 235.2,
  // kept as 235.
  const size_t resampled = static_cast<size_t>(std::floor(ratio * static_cast<double>(length)));
  out->assign(channels, AlignedFloatVector(resampled, 0.0f));
  // Each channel is converted on its own as a mono signal, with the same ratio and length, so the
  // channels stay aligned in time.
  for (size_t c = 0; c < channels; ++c) {
    SRC_DATA data{};
    data.data_in = copies[c].data();
    data.input_frames = static_cast<long>(copies[c].size());
    data.data_out = (*out)[c].data();
    data.output_frames = static_cast<long>(resampled);
    data.src_ratio = ratio;
    src_simple(&data, SRC_SINC_BEST_QUALITY, 1);  // frames it does not write stay 0
  }
}

}  // namespace avs3renderer
