// The vector steps inside the resize and RGBA helpers, exported on their own
// for callers that build their own passes: the horizontal and vertical 2x
// passes of the luma and chroma resizes, the loads and tap sums they are made
// of, and the split of RGBA pixels into widened channels and their luma and
// colour differences. Coefficients come from the context (InitLanczos), as
// vectors of four equal lanes. On x86 the same source runs through SIMDe's
// NEON intrinsics.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "srlite_image/image_helpers.h"

// Luma horizontal pass of one row of n = 16 * groups + rest bytes into 2n
// int32: dst[2m] and dst[2m + 1] are the row's two phases at m - 1/4 and
// m + 1/4 (taps summing to 2048), positions outside the row taken from the
// nearest edge sample. Reads only src[0 .. n - 1].
void HResizeLanczos2x_NEON(_StLanczos* ctx, const uint8_t* src, int32_t* dst, int groups, int rest);
// Vertical pass: dst[i] = sum over k < 8 of taps[k] * rows[k][i] scaled by
// 2^-22 (negative sums 0, otherwise rounded to nearest, at most 255) for
// i < 16 * groups + rest.
void VResizeLanczos2x_NEON(_StLanczos* ctx, const int32_t* const* rows, const int16_t* taps, uint8_t* dst,
                           int groups, int rest);
// The chroma resize's horizontal pass (4-tap even and 5-tap odd phase), as
// HResizeLanczos2x_NEON.
void H_uv_NEON(_StLanczos* ctx, const uint8_t* src, int32_t* dst, int groups, int rest);
// The chroma resize's vertical pass for input row m from rows[k] = the
// horizontal pass of rows m - 2 + k (k < 5): output row 2m at dst (4-tap
// phase), output row 2m + 1 at dst + second (5-tap phase), each of
// 16 * groups + rest bytes, rounded as VResizeLanczos2x_NEON.
void V_uv_NEON(_StLanczos* ctx, const int32_t* const* rows, uint8_t* dst, int groups, int rest, int second);

// v[k] = src[k .. k + 3] widened to int32, k < 8 (reads src[0 .. 10]).
void NEON_LOAD(_StLanczos* ctx, const uint8_t* src, int32x4_t* v);
// The luma taps t over those vectors: *even = sum t[k] v[k] and
// *odd = sum t[7 - k] v[k]. With src = row + m - 4, lane j of *even is
// output 2(m + j) of the horizontal pass and lane j of *odd output
// 2(m + j) - 1.
void NEON_CAL(_StLanczos* ctx, const int32x4_t* v, int32x4_t* even, int32x4_t* odd);
// v[k] = src[k .. k + 3] widened to int32, k < 5 (reads src[0 .. 7]).
void NEON_LOAD_UV(_StLanczos* ctx, const uint8_t* src, int32x4_t* v);
// The chroma taps over those vectors: *even = sum over k < 4 of c4[k] v[k],
// *odd = sum over k < 5 of c5[k] v[k]. With src = row + m - 2, lane j holds
// outputs 2(m + j) and 2(m + j) + 1.
void NEON_CAL_UV(_StLanczos* ctx, const int32x4_t* v, int32x4_t* even, int32x4_t* odd);

// Eight RGBA pixels: R, G and B widened to int32 (val[0] pixels 0-3, val[1]
// pixels 4-7), A as bytes.
void u8_4x_to_RGBs32_Au8_NEON_8LEN(const uint8_t* rgba, int32x4x2_t* r, int32x4x2_t* g, int32x4x2_t* b,
                                   uint8x8_t* a);
// For four pixels: the luma (Q20 sum shifted down by 20, as float), or one
// colour difference in Q20.
void RGBA2RGBA_CAL_dY_NEON(_StLanczos* ctx, float32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b);
void RGBA2RGBA_CAL_dR_NEON(_StLanczos* ctx, int32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b);
void RGBA2RGBA_CAL_dG_NEON(_StLanczos* ctx, int32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b);
void RGBA2RGBA_CAL_dB_NEON(_StLanczos* ctx, int32x4_t* out, int32x4_t r, int32x4_t g, int32x4_t b);
