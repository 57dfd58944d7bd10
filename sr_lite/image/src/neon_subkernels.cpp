// The exported vector steps of the resize and RGBA helpers: 16 outputs per
// step with widening to 32 bits, single outputs in the tails.
#include "srlite_image/neon_subkernels.h"

#include "image_constants.h"

namespace {

using srlite_image::clamp_u8;

// The row copied with its edge samples repeated, for the vector steps whose
// taps reach past either end: window[i] = src[clamp(start + i)].
void clamped_window(const uint8_t* src, int n, int start, int len, uint8_t* window) {
  for (int i = 0; i < len; ++i) {
    const int p = start + i;
    window[i] = src[p < 0 ? 0 : p >= n ? n - 1 : p];
  }
}

// The source of a step that reads positions start .. start + len - 1: the
// row itself when they all lie inside it, else a clamped copy.
const uint8_t* step_source(const uint8_t* src, int n, int start, int len, uint8_t* window) {
  // For a row of 40 bytes and len 27, start -4 needs the copy, while start 12 ends at byte 38 and
  // uses the row directly. The result may point into window, which must hold len bytes and stay
  // unchanged while it is read.
  if (start >= 0 && start + len <= n) return src + start;
  clamped_window(src, n, start, len, window);
  return window;
}

// Edge-clamped read for the scalar tails, giving the same samples as a clamped copy.
int32_t at(const uint8_t* src, int n, int p) { return src[p < 0 ? 0 : p >= n ? n - 1 : p]; }

// Negative sums give 0, the others (sum + 2^21) >> 22, at most 255.
uint8x8_t round_narrow(int32x4_t lo, int32x4_t hi) {
  const int32x4_t half = vdupq_n_s32(1 << 21), zero = vdupq_n_s32(0);
  lo = vshrq_n_s32(vaddq_s32(vmaxq_s32(lo, zero), half), 22);
  hi = vshrq_n_s32(vaddq_s32(vmaxq_s32(hi, zero), half), 22);
  return vqmovun_s16(vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
}

// Scalar counterpart of round_narrow. The two must agree, or the columns after the last group of
// 16 would round differently.
uint8_t round_one(int32_t s) { return s < 0 ? 0 : clamp_u8((s + (1 << 21)) >> 22); }

// c[0] to c[2] are the weights and c[3] the constant, as InitLanczos lays them out, so the context
// has to be initialised first.
int32x4_t dot(const int32_t (*c)[4], int32x4_t r, int32x4_t g, int32x4_t b) {
  int32x4_t s = vld1q_s32(c[3]);
  s = vmlaq_s32(s, r, vld1q_s32(c[0]));
  s = vmlaq_s32(s, g, vld1q_s32(c[1]));
  return vmlaq_s32(s, b, vld1q_s32(c[2]));
}

}  // namespace

void NEON_LOAD(_StLanczos* /*ctx*/, const uint8_t* src, int32x4_t* v) {
  // src[0 .. 7] and src[3 .. 10]: the eight windows of four without reading
  // past src[10].
  const int16x8_t a = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(src)));
  const int16x8_t b = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(src + 3)));
  v[0] = vmovl_s16(vget_low_s16(a));
  // Rotating a by k brings src[k .. k + 3] into the low half, which works up to k = 4; the windows
  // after that need bytes beyond src[7].
  v[1] = vmovl_s16(vget_low_s16(vextq_s16(a, a, 1)));
  v[2] = vmovl_s16(vget_low_s16(vextq_s16(a, a, 2)));
  v[3] = vmovl_s16(vget_low_s16(vextq_s16(a, a, 3)));
  v[4] = vmovl_high_s16(a);
  // Lane 0 of b is src[3], so a rotation by 2 gives src[5 .. 8].
  v[5] = vmovl_s16(vget_low_s16(vextq_s16(b, b, 2)));
  v[6] = vmovl_s16(vget_low_s16(vextq_s16(b, b, 3)));
  v[7] = vmovl_high_s16(b);
}

void NEON_CAL(_StLanczos* ctx, const int32x4_t* v, int32x4_t* even, int32x4_t* odd) {
  int32x4_t e = vdupq_n_s32(0), o = vdupq_n_s32(0);
  for (int k = 0; k < 8; ++k) {
    e = vmlaq_s32(e, v[k], vld1q_s32(ctx->luma_taps[k]));
    // The odd phase uses the same taps mirrored, so the context holds one luma set. Both sums
    // share one window although the odd phase starts one sample later, which is why the odd lanes
    // lag by one position.
    o = vmlaq_s32(o, v[k], vld1q_s32(ctx->luma_taps[7 - k]));
  }
  *even = e;
  *odd = o;
}

// One 8-byte load covers all five windows, the last being src[4 .. 7].
void NEON_LOAD_UV(_StLanczos* /*ctx*/, const uint8_t* src, int32x4_t* v) {
  const int16x8_t a = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(src)));
  v[0] = vmovl_s16(vget_low_s16(a));
  v[1] = vmovl_s16(vget_low_s16(vextq_s16(a, a, 1)));
  v[2] = vmovl_s16(vget_low_s16(vextq_s16(a, a, 2)));
  v[3] = vmovl_s16(vget_low_s16(vextq_s16(a, a, 3)));
  v[4] = vmovl_high_s16(a);
}

// Both phases start at the same sample, so even and odd lanes belong to the same position and need
// no shift, unlike those of NEON_CAL.
void NEON_CAL_UV(_StLanczos* ctx, const int32x4_t* v, int32x4_t* even, int32x4_t* odd) {
  int32x4_t e = vdupq_n_s32(0), o = vdupq_n_s32(0);
  for (int k = 0; k < 4; ++k) e = vmlaq_s32(e, v[k], vld1q_s32(ctx->chroma4_taps[k]));
  for (int k = 0; k < 5; ++k) o = vmlaq_s32(o, v[k], vld1q_s32(ctx->chroma5_taps[k]));
  *even = e;
  *odd = o;
}

// Vector steps cover 16 input positions each and the scalar loop the remaining ones, so groups may
// be 0 for a short row. The output needs room for 2 * (16 * groups + rest) values.
void HResizeLanczos2x_NEON(_StLanczos* ctx, const uint8_t* src, int32_t* dst, int groups, int rest) {
  const int n = 16 * groups + rest;
  uint8_t window[32];
  for (int g = 0; g < groups; ++g) {
    const int m = 16 * g;
    // Five loads from m - 4 on: even outputs of m .. m + 15 from the first
    // four, odd outputs of m - 1 .. m + 18 from all five, shifted by one.
    const uint8_t* s = step_source(src, n, m - 4, 27, window);
    int32x4_t even[5], odd[5];
    // The fifth load is needed for a single lane: the odd output of position m + 15 is lane 0 of
    // odd[4]. It reads up to s[26], hence the 27 bytes.
    for (int j = 0; j < 5; ++j) {
      int32x4_t v[8];
      NEON_LOAD(ctx, s + 4 * j, v);
      NEON_CAL(ctx, v, &even[j], &odd[j]);
    }
    for (int j = 0; j < 4; ++j) {
      int32x4x2_t pair;
      pair.val[0] = even[j];
      // Removes the lag of the odd lanes. For m = 0, odd[0] holds outputs -1, 1, 3, 5 and odd[1]
      // starts with 7; the shift gives 1, 3, 5, 7 to go with 0, 2, 4, 6.
      pair.val[1] = vextq_s32(odd[j], odd[j + 1], 1);
      vst2q_s32(dst + 2 * (m + 4 * j), pair);
    }
  }
  for (int m = 16 * groups; m < n; ++m) {
    int32_t e = 0, o = 0;
    for (int k = 0; k < 8; ++k) {
      e += ctx->luma_taps[k][0] * at(src, n, m - 4 + k);
      // The tail addresses the odd phase directly from m - 3, so no shift is needed.
      o += ctx->luma_taps[7 - k][0] * at(src, n, m - 3 + k);
    }
    dst[2 * m] = e;
    dst[2 * m + 1] = o;
  }
}

void H_uv_NEON(_StLanczos* ctx, const uint8_t* src, int32_t* dst, int groups, int rest) {
  const int n = 16 * groups + rest;
  uint8_t window[32];
  for (int g = 0; g < groups; ++g) {
    const int m = 16 * g;
    // Four loads of 8 bytes, the last at s + 12, reach s[19].
    const uint8_t* s = step_source(src, n, m - 2, 20, window);
    for (int j = 0; j < 4; ++j) {
      int32x4_t v[5];
      int32x4x2_t pair;
      NEON_LOAD_UV(ctx, s + 4 * j, v);
      NEON_CAL_UV(ctx, v, &pair.val[0], &pair.val[1]);
      vst2q_s32(dst + 2 * (m + 4 * j), pair);
    }
  }
  // Same taps and clamping as the vector steps, one position at a time.
  for (int m = 16 * groups; m < n; ++m) {
    int32_t e = 0, o = 0;
    for (int k = 0; k < 4; ++k) e += ctx->chroma4_taps[k][0] * at(src, n, m - 2 + k);
    for (int k = 0; k < 5; ++k) o += ctx->chroma5_taps[k][0] * at(src, n, m - 2 + k);
    dst[2 * m] = e;
    dst[2 * m + 1] = o;
  }
}

// Produces one output row per call. The phase is the caller's choice through taps and the matching
// rows; the taps in the context are not used.
void VResizeLanczos2x_NEON(_StLanczos* /*ctx*/, const int32_t* const* rows, const int16_t* taps, uint8_t* dst,
                           int groups, int rest) {
  for (int g = 0; g < groups; ++g) {
    const int i = 16 * g;
    // Four sums of four lanes hold 16 columns at full int32 width until the final rounding.
    int32x4_t s[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
    for (int k = 0; k < 8; ++k)
      for (int q = 0; q < 4; ++q) s[q] = vmlaq_n_s32(s[q], vld1q_s32(rows[k] + i + 4 * q), taps[k]);
    vst1q_u8(dst + i, vcombine_u8(round_narrow(s[0], s[1]), round_narrow(s[2], s[3])));
  }
  for (int i = 16 * groups; i < 16 * groups + rest; ++i) {
    int32_t s = 0;
    for (int k = 0; k < 8; ++k) s += taps[k] * rows[k][i];
    dst[i] = round_one(s);
  }
}

void V_uv_NEON(_StLanczos* ctx, const int32_t* const* rows, uint8_t* dst, int groups, int rest, int second) {
  // second is a byte distance from the first output row to the second and must be large enough
  // that the two rows do not overlap.
  uint8_t* dst2 = dst + second;
  for (int g = 0; g < groups; ++g) {
    const int i = 16 * g;
    int32x4_t e[4], o[4];
    for (int q = 0; q < 4; ++q) e[q] = o[q] = vdupq_n_s32(0);
    for (int k = 0; k < 5; ++k)
      for (int q = 0; q < 4; ++q) {
        // Loaded once for both phases. Row 4 contributes to the odd phase alone, since the even
        // one has four taps.
        const int32x4_t x = vld1q_s32(rows[k] + i + 4 * q);
        if (k < 4) e[q] = vmlaq_s32(e[q], x, vld1q_s32(ctx->chroma4_taps[k]));
        o[q] = vmlaq_s32(o[q], x, vld1q_s32(ctx->chroma5_taps[k]));
      }
    vst1q_u8(dst + i, vcombine_u8(round_narrow(e[0], e[1]), round_narrow(e[2], e[3])));
    vst1q_u8(dst2 + i, vcombine_u8(round_narrow(o[0], o[1]), round_narrow(o[2], o[3])));
  }
  for (int i = 16 * groups; i < 16 * groups + rest; ++i) {
    int32_t e = 0, o = 0;
    for (int k = 0; k < 4; ++k) e += ctx->chroma4_taps[k][0] * rows[k][i];
    for (int k = 0; k < 5; ++k) o += ctx->chroma5_taps[k][0] * rows[k][i];
    dst[i] = round_one(e);
    dst2[i] = round_one(o);
  }
}

void u8_4x_to_RGBs32_Au8_NEON_8LEN(const uint8_t* rgba, int32x4x2_t* r, int32x4x2_t* g, int32x4x2_t* b,
                                   uint8x8_t* a) {
  const uint8x8x4_t px = vld4_u8(rgba);
  // The three outputs share one loop. Widening without sign keeps 0 to 255 intact, so the lanes
  // can then be treated as signed.
  int32x4x2_t* out[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    const uint16x8_t w = vmovl_u8(px.val[c]);
    out[c]->val[0] = vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(w)));
    out[c]->val[1] = vreinterpretq_s32_u32(vmovl_high_u16(w));
  }
  *a = px.val[3];
}

// Drops the fraction before converting, as split_row does: pure red gives 85495636 >> 20 = 81.
void RGBA2RGBA_CAL_dY_NEON(_StLanczos* ctx, float32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b) {
  *out = vcvtq_f32_s32(vshrq_n_s32(dot(ctx->coef_y, r, g, b), 20));
}

// The result stays in Q20 so that the scaled luma can be added before a single shift. Pure red
// gives 734678 * 255 - 19528688 = 167814202; adding 81 * 1220542 and shifting by 20 gives 254.
void RGBA2RGBA_CAL_dR_NEON(_StLanczos* ctx, int32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b) {
  *out = dot(ctx->coef_dr, r, g, b);
}

void RGBA2RGBA_CAL_dG_NEON(_StLanczos* ctx, int32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b) {
  *out = dot(ctx->coef_dg, r, g, b);
}

// For pure red this is -99387564; with the same scaled luma the sum is -523662, which combine_row
// clamps to 0.
void RGBA2RGBA_CAL_dB_NEON(_StLanczos* ctx, int32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b) {
  *out = dot(ctx->coef_db, r, g, b);
}
