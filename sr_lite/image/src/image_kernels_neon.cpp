// NEON twins of the portable kernels: 8 or 16 pixels per step with widening
// to 16 and 32 bits, and the portable code for the tails.
#include <arm_neon.h>

#include "image_constants.h"
#include "srlite_image/image_kernels.h"

namespace srlite_image {
namespace {

// The portable table, used for the pixels left over after the vector loops and for rows too short
// for them.
const ImageKernels& c() { return image_kernels_c(); }

// R, G, B of 8 pixels from the I420 luma (8 samples) and chroma (4 samples
// each, repeated over pixel pairs).
void i420_rgb_row(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* rgb, int width) {
  int x = 0;
  const int32x4_t gain = vdupq_n_s32(kYGain), half = vdupq_n_s32(kHalf);
  for (; x + 8 <= width; x += 8) {
    // Saturating at 0 equals max(y, 16) - 16 in the portable kernel.
    const uint8x8_t y8 = vqsub_u8(vld1_u8(y + x), vdup_n_u8(16));
    // Copying sample by sample touches just the four chroma values these pixels need. An 8-byte
    // load at u + x / 2 would run past the end of the chroma row in the last group.
    uint8_t us[8], vs[8];
    for (int i = 0; i < 8; ++i) {
      us[i] = u[(x + i) / 2];
      vs[i] = v[(x + i) / 2];
    }
    const int16x8_t y16 = vreinterpretq_s16_u16(vmovl_u8(y8));
    // Chroma becomes signed, -128 to 127, which needs the 16-bit lanes.
    const int16x8_t u16 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(us))), vdupq_n_s16(128));
    const int16x8_t v16 = vsubq_s16(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(vs))), vdupq_n_s16(128));
    int32x4_t r[2], g[2], b[2];
    for (int h = 0; h < 2; ++h) {
      const int32x4_t yy = h ? vmovl_high_s16(y16) : vmovl_s16(vget_low_s16(y16));
      const int32x4_t uu = h ? vmovl_high_s16(u16) : vmovl_s16(vget_low_s16(u16));
      const int32x4_t vv = h ? vmovl_high_s16(v16) : vmovl_s16(vget_low_s16(v16));
      const int32x4_t base = vmlaq_s32(half, yy, gain);
      r[h] = vshrq_n_s32(vmlaq_n_s32(base, vv, kVToR), 20);
      g[h] = vshrq_n_s32(vmlsq_n_s32(vmlsq_n_s32(base, uu, kUToG), vv, kVToG), 20);
      b[h] = vshrq_n_s32(vmlaq_n_s32(base, uu, kUToB), 20);
    }
    uint8x8x3_t out;
    // After the shift by 20 a value lies within -2048 to 2047, so the first narrowing changes
    // nothing and the second does the clamping to 0..255.
    out.val[0] = vqmovun_s16(vcombine_s16(vqmovn_s32(r[0]), vqmovn_s32(r[1])));
    out.val[1] = vqmovun_s16(vcombine_s16(vqmovn_s32(g[0]), vqmovn_s32(g[1])));
    out.val[2] = vqmovun_s16(vcombine_s16(vqmovn_s32(b[0]), vqmovn_s32(b[1])));
    vst3_u8(rgb + 3 * x, out);
  }
  // x is a multiple of 8 here and therefore even, so the tail starts on a chroma pair and u + x /
  // 2 is its first sample.
  if (x < width) c().i420_rgb_row(y + x, u + x / 2, v + x / 2, rgb + 3 * x, width - x);
}

void yuv_pack_row(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int width) {
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const uint8x8_t u8 = vld1_u8(u + x / 2), v8 = vld1_u8(v + x / 2);
    uint8x16x3_t out;
    out.val[0] = vld1q_u8(y + x);
    // Zipping the samples with themselves repeats each one: u0 u0 u1 u1 and so on. The first zip
    // reads just the low half, and the combine is there to fill a 16-byte register.
    out.val[1] = vzip1q_u8(vcombine_u8(u8, u8), vcombine_u8(u8, u8));
    out.val[2] = vzip1q_u8(vcombine_u8(v8, v8), vcombine_u8(v8, v8));
    vst3q_u8(dst + 3 * x, out);
  }
  if (x < width) c().yuv_pack_row(y + x, u + x / 2, v + x / 2, dst + 3 * x, width - x);
}

void u8_to_f32(const uint8_t* src, float* dst, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const uint16x8_t w = vmovl_u8(vld1_u8(src + i));
    vst1q_f32(dst + i, vcvtq_f32_u32(vmovl_u16(vget_low_u16(w))));
    vst1q_f32(dst + i + 4, vcvtq_f32_u32(vmovl_high_u16(w)));
  }
  if (i < count) c().u8_to_f32(src + i, dst + i, count - i);
}

void f32_to_u8(const float* src, uint8_t* dst, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    // This conversion truncates towards zero, saturates and turns NaN into 0, the behaviour
    // truncate_saturating reproduces.
    const int32x4_t a = vcvtq_s32_f32(vld1q_f32(src + i));
    const int32x4_t b = vcvtq_s32_f32(vld1q_f32(src + i + 4));
    // Two saturating steps: 70000 becomes 32767 and then 255, and negatives become 0.
    vst1_u8(dst + i, vqmovun_s16(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b))));
  }
  // The tail keeps the low bits, as the portable tail does.
  if (i < count) c().f32_to_u8(src + i, dst + i, count - i);
}

// Sum of 8 taps over 8 shifted windows of src, for 8 consecutive outputs.
inline void taps8(const uint8_t* s, const int32_t* t, int32x4_t* lo, int32x4_t* hi) {
  // Lane j collects t[k] * s[j + k], so a call reads s[0 .. 14]. The range of the vector loop in
  // hpass has to keep all 15 bytes inside the row.
  int32x4_t a = vdupq_n_s32(0), b = vdupq_n_s32(0);
  for (int k = 0; k < 8; ++k) {
    const int16x8_t w = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(s + k)));
    a = vmlaq_n_s32(a, vmovl_s16(vget_low_s16(w)), t[k]);
    b = vmlaq_n_s32(b, vmovl_high_s16(w), t[k]);
  }
  *lo = a;
  *hi = b;
}

void hpass(const uint8_t* src, int32_t* dst, int width, const int32_t* even, int even_off,
           const int32_t* odd, int odd_off) {
  // Outputs whose windows stay inside the row run 8 at a time; the edges
  // (and short rows) go through the portable code on a clamped copy.
  const int lo_off = even_off < odd_off ? even_off : odd_off;
  // The smaller offset decides where the left edge ends and the larger one where the right edge
  // begins. The smaller must not be positive, or first would be negative.
  const int hi_off = even_off > odd_off ? even_off : odd_off;
  const int first = -lo_off;                 // first m with m + lo_off >= 0
  // With the luma offsets -4 and -3 and width 32, first is 4 and last is 19. The vector loop runs
  // at m = 4 and 12, and positions 0 to 3 and 20 to 31 go through edge.
  const int last = width - (hi_off + 8 + 8);  // m + 7 + hi_off + 7 < width for the 8 outputs
  // For the luma offsets this is the case for widths below 17.
  if (first > last) {
    c().hpass(src, dst, width, even, even_off, odd, odd_off);
    return;
  }
  // Left edge: m < first.
  int32_t tmp[2 * 16];
  // edge fills n + (hi_off - lo_off) + 8 bytes, 25 for a full luma chunk. Larger chunks or offsets
  // further apart need this size, and tmp for larger chunks, checked again.
  uint8_t window[40];
  auto edge = [&](int m0, int n) {
    // A copy of positions m0 + lo_off .. m0 + n + hi_off + 7, clamped.
    const int start = m0 + lo_off, len = n + (hi_off - lo_off) + 8;
    for (int i = 0; i < len; ++i) {
      const int p = start + i;
      window[i] = src[p < 0 ? 0 : p >= width ? width - 1 : p];
    }
    // window[0] stands for position m0 + lo_off, so each phase is indexed by its distance from
    // lo_off. Clamping is already done in the copy.
    for (int m = 0; m < n; ++m) {
      int32_t e = 0, o = 0;
      for (int k = 0; k < 8; ++k) {
        e += even[k] * window[m + even_off - lo_off + k];
        o += odd[k] * window[m + odd_off - lo_off + k];
      }
      tmp[2 * m] = e;
      tmp[2 * m + 1] = o;
    }
    for (int i = 0; i < 2 * n; ++i) dst[2 * m0 + i] = tmp[i];
  };
  for (int m = 0; m < first; m += 16) edge(m, first - m < 16 ? first - m : 16);
  int m = first;
  for (; m <= last; m += 8) {
    int32x4x2_t e, o;
    taps8(src + m + even_off, even, &e.val[0], &e.val[1]);
    taps8(src + m + odd_off, odd, &o.val[0], &o.val[1]);
    // The interleaving store writes even and odd outputs alternately, e0 o0 e1 o1, so eight
    // positions fill 16 values in two stores.
    int32x4x2_t z0, z1;
    z0.val[0] = e.val[0];
    z0.val[1] = o.val[0];
    z1.val[0] = e.val[1];
    z1.val[1] = o.val[1];
    vst2q_s32(dst + 2 * m, z0);
    vst2q_s32(dst + 2 * m + 8, z1);
  }
  // Continues where the vector loop stopped, which may be well before the true edge; inner
  // positions get the same result from the copy.
  for (; m < width; m += 16) edge(m, width - m < 16 ? width - m : 16);
}

void vpass(const int32_t* const* rows, const int32_t* taps, uint8_t* dst, int count) {
  int i = 0;
  const int32x4_t round = vdupq_n_s32(1 << 21);
  for (; i + 8 <= count; i += 8) {
    int32x4_t a = vdupq_n_s32(0), b = vdupq_n_s32(0);
    for (int k = 0; k < 8; ++k) {
      a = vmlaq_n_s32(a, vld1q_s32(rows[k] + i), taps[k]);
      b = vmlaq_n_s32(b, vld1q_s32(rows[k] + i + 4), taps[k]);
    }
    // Negative sums give 0 (the narrowing saturates them), the others round.
    a = vshrq_n_s32(vaddq_s32(vmaxq_s32(a, vdupq_n_s32(0)), round), 22);
    b = vshrq_n_s32(vaddq_s32(vmaxq_s32(b, vdupq_n_s32(0)), round), 22);
    vst1_u8(dst + i, vqmovun_s16(vcombine_s16(vqmovn_s32(a), vqmovn_s32(b))));
  }
  if (i < count) {
    // The portable kernel indexes from 0, so each row pointer is moved on to the first remaining
    // column.
    const int32_t* rest[8];
    for (int k = 0; k < 8; ++k) rest[k] = rows[k] + i;
    c().vpass(rest, taps, dst + i, count - i);
  }
}

// The same sum as the portable dot for four pixels. Integer arithmetic makes the order of the
// additions irrelevant to the result.
inline int32x4_t dot4(const int32_t* cf, int32x4_t r, int32x4_t g, int32x4_t b) {
  int32x4_t s = vdupq_n_s32(cf[3]);
  s = vmlaq_n_s32(s, r, cf[0]);
  s = vmlaq_n_s32(s, g, cf[1]);
  return vmlaq_n_s32(s, b, cf[2]);
}

void split_row(const uint8_t* rgba, float* luma, int32_t* dr, int32_t* dg, int32_t* db,
               uint8_t* alpha2, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const uint8x8x4_t px = vld4_u8(rgba + 4 * x);
    const uint16x8_t r16 = vmovl_u8(px.val[0]), g16 = vmovl_u8(px.val[1]), b16 = vmovl_u8(px.val[2]);
    for (int h = 0; h < 2; ++h) {
      const int32x4_t r = vreinterpretq_s32_u32(h ? vmovl_high_u16(r16) : vmovl_u16(vget_low_u16(r16)));
      const int32x4_t g = vreinterpretq_s32_u32(h ? vmovl_high_u16(g16) : vmovl_u16(vget_low_u16(g16)));
      const int32x4_t b = vreinterpretq_s32_u32(h ? vmovl_high_u16(b16) : vmovl_u16(vget_low_u16(b16)));
      const int o = x + 4 * h;
      // The shift must come before the conversion, or luma would keep a fraction the portable
      // kernel drops.
      vst1q_f32(luma + o, vcvtq_f32_s32(vshrq_n_s32(dot4(kCoefY, r, g, b), 20)));
      int32x4x2_t d;
      // With both halves equal, the interleaving store writes d0 d0 d1 d1, which is the horizontal
      // doubling.
      d.val[0] = d.val[1] = dot4(kCoefDR, r, g, b);
      vst2q_s32(dr + 2 * o, d);
      d.val[0] = d.val[1] = dot4(kCoefDG, r, g, b);
      vst2q_s32(dg + 2 * o, d);
      d.val[0] = d.val[1] = dot4(kCoefDB, r, g, b);
      vst2q_s32(db + 2 * o, d);
    }
    uint8x8x2_t a;
    a.val[0] = a.val[1] = px.val[3];
    vst2_u8(alpha2 + 2 * x, a);
  }
  // The pointers advance at different rates per pixel: 4 bytes of rgba, 1 luma value, 2
  // differences and 2 alpha bytes.
  if (x < width)
    c().split_row(rgba + 4 * x, luma + x, dr + 2 * x, dg + 2 * x, db + 2 * x, alpha2 + 2 * x,
                  width - x);
}

void combine_row(uint8_t* rgba, const float* luma, int luma_step, int phase, const int32_t* dr,
                 const int32_t* dg, const int32_t* db, const uint8_t* alpha, int width) {
  int x = 0;
  const int32x4_t gain = vdupq_n_s32(kYGain);
  for (; x + 8 <= width; x += 8) {
    uint16x8_t ch[3];
    for (int h = 0; h < 2; ++h) {
      const int o = x + 4 * h;
      float32x4_t y;
      if (luma_step == 2) {
        // Loads eight values from the start of the pair and separates the two rows. Adding phase
        // to the address instead would read one value past the end for phase 1.
        const float32x4x2_t pair = vld2q_f32(luma + 2 * o);
        y = phase ? pair.val[1] : pair.val[0];
      } else {
        y = vld1q_f32(luma + o);
      }
      // NaN passes through both limits and becomes 0 in the conversion below, as in the portable
      // kernel.
      y = vminq_f32(vmaxq_f32(y, vdupq_n_f32(0.0f)), vdupq_n_f32(255.0f));
      // Rounds to nearest with halves away from zero, like std::round: 2.5 gives 3.
      const int32x4_t q = vmulq_s32(vcvtaq_s32_f32(y), gain);
      const int32x4_t r = vshrq_n_s32(vaddq_s32(vld1q_s32(dr + o), q), 20);
      const int32x4_t g = vshrq_n_s32(vaddq_s32(vld1q_s32(dg + o), q), 20);
      const int32x4_t b = vshrq_n_s32(vaddq_s32(vld1q_s32(db + o), q), 20);
      const int32x4_t parts[3] = {r, g, b};
      for (int k = 0; k < 3; ++k) {
        const uint16x4_t n = vqmovun_s32(parts[k]);
        // The first pass writes both halves so that the register is fully defined; the second
        // keeps the low half and replaces the high one.
        ch[k] = h ? vcombine_u16(vget_low_u16(ch[k]), n) : vcombine_u16(n, n);
      }
    }
    uint8x8x4_t out;
    // Negatives were already cut to 0 by the narrowing above; this one limits the top to 255.
    for (int k = 0; k < 3; ++k) out.val[k] = vqmovn_u16(ch[k]);
    out.val[3] = vld1_u8(alpha + x);
    vst4_u8(rgba + 4 * x, out);
  }
  // phase is passed on instead of being added to the pointer, because the portable kernel adds it
  // itself.
  if (x < width)
    c().combine_row(rgba + 4 * x, luma + x * luma_step, luma_step, phase, dr + x, dg + x, db + x,
                    alpha + x, width - x);
}

// Must list the kernels in the order of the ImageKernels members, as the portable table does.
const ImageKernels kTable = {i420_rgb_row, yuv_pack_row, u8_to_f32, f32_to_u8,
                             hpass,        vpass,        split_row, combine_row};

}  // namespace

const ImageKernels& image_kernels_neon() { return kTable; }
#if defined(__aarch64__)
const ImageKernels& image_kernels() { return kTable; }
#endif

}  // namespace srlite_image
