// The portable kernels: the reference for the NEON twins.
#include <cmath>
#include <cstdint>

#include "image_constants.h"
#include "srlite_image/image_kernels.h"

namespace srlite_image {
namespace {

// Sums are in Q20, and kHalf makes the final shift round to nearest. With neutral chroma (128), y
// = 16 gives 524288 >> 20 = 0 and y = 235 gives 267822986 >> 20 = 255.
void i420_rgb_row(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
  for (int x = 0; x < width; ++x) {
    // Luma below 16 counts as 16, which the NEON twin gets from a saturating subtraction.
    const int32_t yy = (y[x] > 16 ? y[x] : 16) - 16;
    const int32_t uu = u[x / 2] - 128, vv = v[x / 2] - 128;
    const int32_t base = kYGain * yy + kHalf;
    rgb[3 * x + 0] = clamp_u8((base + kVToR * vv) >> 20);
    rgb[3 * x + 1] = clamp_u8((base - kUToG * uu - kVToG * vv) >> 20);
    rgb[3 * x + 2] = clamp_u8((base + kUToB * uu) >> 20);
  }
}

void yuv_pack_row(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) {
    dst[3 * x + 0] = y[x];
    dst[3 * x + 1] = u[x / 2];
    dst[3 * x + 2] = v[x / 2];
  }
}

void u8_to_f32(const uint8_t* src, float* dst, int count) {
  for (int i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]);
}

// Truncation towards zero into int32, saturating outside its range (NaN: 0),
// as the vector conversion does.
int32_t truncate_saturating(float v) {
  if (!(v == v)) return 0;
  // 2^31 is exact as a float but INT32_MAX is not, so the limit is tested with >=. The lower limit
  // -2^31 fits int32 and may be converted. Casting a value outside the range would be undefined.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void f32_to_u8(const float* src, uint8_t* dst, int count) {
  const int groups = count / 8 * 8;
  for (int i = 0; i < groups; ++i) dst[i] = clamp_u8(truncate_saturating(src[i]));
  // 300.7 becomes 300 and then 44 here, while in a group of 8 it becomes 255; -1.0 becomes 255
  // here and 0 there.
  for (int i = groups; i < count; ++i)
    dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(truncate_saturating(src[i])));
}

void hpass(const uint8_t* src, int32_t* dst, int width, const int32_t* even, int even_off,
           const int32_t* odd, int odd_off) {
  auto at = [&](int i) { return static_cast<int32_t>(src[i < 0 ? 0 : i >= width ? width - 1 : i]); };
  for (int m = 0; m < width; ++m) {
    int32_t e = 0, o = 0;
    for (int k = 0; k < 8; ++k) {
      e += even[k] * at(m + even_off + k);
      o += odd[k] * at(m + odd_off + k);
    }
    dst[2 * m] = e;
    dst[2 * m + 1] = o;
  }
}

void vpass(const int32_t* const* rows, const int32_t* taps, uint8_t* dst, int count) {
  for (int i = 0; i < count; ++i) {
    // int32 is wide enough for the luma taps: positive ones sum to 2587 and negative ones to -539,
    // so hpass yields -137445 to 659685 and this sum peaks at 2587 * 659685 + 539 * 137445 =
    // 1780687950.
    int32_t s = 0;
    for (int k = 0; k < 8; ++k) s += taps[k] * rows[k][i];
    // Two passes of gain 2048 scale by 2^22. A flat area of 200 arrives as 200 * 2^22 and comes
    // out as 200.
    dst[i] = s < 0 ? 0 : clamp_u8((s + (1 << 21)) >> 22);
  }
}

int32_t dot(const int32_t* c, int32_t r, int32_t g, int32_t b) {
  return c[0] * r + c[1] * g + c[2] * b + c[3];
}

void split_row(const uint8_t* rgba, float* luma, int32_t* dr, int32_t* dg, int32_t* db,
               uint8_t* alpha2, int width) {
  for (int x = 0; x < width; ++x) {
    const int32_t r = rgba[4 * x], g = rgba[4 * x + 1], b = rgba[4 * x + 2];
    // The shift drops the fraction before the conversion, so luma is a whole number, 16 for black
    // and 235 for white.
    luma[x] = static_cast<float>(dot(kCoefY, r, g, b) >> 20);
    // The weights of each difference sum to zero, so a grey pixel leaves just the constant. It
    // offsets the 16 in luma once combine_row adds the gain: 16 * 1220542 = 19528672.
    dr[2 * x] = dr[2 * x + 1] = dot(kCoefDR, r, g, b);
    dg[2 * x] = dg[2 * x + 1] = dot(kCoefDG, r, g, b);
    db[2 * x] = db[2 * x + 1] = dot(kCoefDB, r, g, b);
    alpha2[2 * x] = alpha2[2 * x + 1] = rgba[4 * x + 3];
  }
}

void combine_row(uint8_t* rgba, const float* luma, int luma_step, int phase, const int32_t* dr,
                 const int32_t* dg, const int32_t* db, const uint8_t* alpha, int width) {
  for (int x = 0; x < width; ++x) {
    float y = luma[x * luma_step + phase];
    y = y < 0.0f ? 0.0f : y > 255.0f ? 255.0f : y;  // (NaN stays, and rounds to 0 below)
    // Halves round away from zero, which the NEON twin has to match.
    const int32_t q = static_cast<int32_t>(std::round(y == y ? y : 0.0f)) * kYGain;
    // No half is added before this shift, so the result rounds down.
    rgba[4 * x + 0] = clamp_u8((dr[x] + q) >> 20);
    rgba[4 * x + 1] = clamp_u8((dg[x] + q) >> 20);
    rgba[4 * x + 2] = clamp_u8((db[x] + q) >> 20);
    rgba[4 * x + 3] = alpha[x];
  }
}

// Entries are matched by position. i420_rgb_row and yuv_pack_row have the same signature, so
// swapping them would still compile.
const ImageKernels kTable = {i420_rgb_row, yuv_pack_row, u8_to_f32, f32_to_u8,
                             hpass,        vpass,        split_row, combine_row};

}  // namespace

const ImageKernels& image_kernels_c() { return kTable; }

#if !defined(__aarch64__)
// The NEON source defines this function under the opposite condition, which leaves one definition
// per build.
const ImageKernels& image_kernels() { return kTable; }
#endif

}  // namespace srlite_image
