// Fixed-point constants shared by the portable and the NEON kernels (Q20:
// units of 2^-20).
#pragma once

#include <cstdint>

namespace srlite_image {

// I420 to RGB: 1.164, 1.596, 0.391, 0.813, 2.018 and one half.
constexpr int32_t kYGain = 1220542;
constexpr int32_t kVToR = 1673527;
constexpr int32_t kUToG = 409993;
constexpr int32_t kVToG = 852492;
constexpr int32_t kUToB = 2116026;
constexpr int32_t kHalf = 524288;

// RGB to luma and colour differences: R, G, B weights and the constant.
constexpr int32_t kCoefY[4] = {269484, 528482, 102760, 16777216};
constexpr int32_t kCoefDR[4] = {734678, -615858, -118820, -19528688};
constexpr int32_t kCoefDG[4] = {-313565, 433025, -119460, -19528672};
constexpr int32_t kCoefDB[4] = {-313172, -615764, 928936, -19528704};

// Resize taps, summing to 2048 per pass.
constexpr int32_t kLumaTapsEven[8] = {-8, 64, -188, 579, 1830, -312, 114, -31};
constexpr int32_t kLumaTapsOdd[8] = {-31, 114, -312, 1830, 579, -188, 64, -8};
constexpr int32_t kChromaTapsEven[8] = {56, 391, 1518, 83, 0, 0, 0, 0};
constexpr int32_t kChromaTapsOdd[8] = {-8, -124, 2409, -198, -31, 0, 0, 0};

inline uint8_t clamp_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace srlite_image
