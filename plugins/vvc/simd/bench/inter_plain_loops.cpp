// Plain C loops of the inter fetch, combining and blending slots (see the
// header); this file is compiled with -O2 -fno-tree-vectorize.
#include "inter_plain_loops.h"

namespace {
// Scalar reference loops for turning predictions into samples and back. The combining loops read
// int16_t predictions packed at stride w and offset by -8192, add the offset back scaled by their
// weights, round, shift down and clip to the bit depth. plain_convert and plain_twin_hor produce
// such predictions from samples, while plain_ciip and plain_ref_pad work on samples alone. The
// templates are defined here and instantiated at the end for the two sample types.
int clip(int v, int mx) { return v < 0 ? 0 : (v > mx ? mx : v); }
}  // namespace

template <class Pixel>
void plain_bi_average(const int16_t* a, const int16_t* b, Pixel* d, int w, int h, int ds, int bd) {
    // 16384 below is the offset of both inputs, 2 * 8192. At 10 bits s1 is 4, so two inputs of
    // 7808 give (15616 + 16384 + 16) >> 5 = 1000.
    const int s1 = 14 - bd, mx = (1 << bd) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[y * ds + x] = static_cast<Pixel>(clip((a[y * w + x] + b[y * w + x] + 16384 + (1 << s1)) >> (s1 + 1), mx));
}
template <class Pixel>
void plain_bi_weighted(const int16_t* a, const int16_t* b, Pixel* d, int w, int h, int ds, int w1, int bd) {
    // The weights add up to 8, so the offset to cancel is 8 * 8192 = 65536 whatever w1 is, and 4
    // << s1 is half the divisor. At 8 bits with w1 = 5, a = 4608 (sample 200) and b = -1792
    // (sample 100): (13824 - 8960 + 65536 + 256) >> 9 = 138.
    const int s1 = 14 - bd, mx = (1 << bd) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[y * ds + x] = static_cast<Pixel>(
                clip(((8 - w1) * a[y * w + x] + w1 * b[y * w + x] + 65536 + (4 << s1)) >> (s1 + 3), mx));
}
template <class Pixel>
void plain_weighted_uni(const int16_t* p, Pixel* d, int ds, int w, int h, int wt, int off, int shift, int bd) {
    // shift must be at least 1, or the rounding term would shift by a negative count. off is added
    // after the shift and so counts in output samples: at 8 bits p = 4608, wt = 64, shift = 12 and
    // off = -10 give 200 - 10 = 190.
    const int mx = (1 << bd) - 1, rnd = 1 << (shift - 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[y * ds + x] = static_cast<Pixel>(clip(off + ((wt * (p[y * w + x] + 8192) + rnd) >> shift), mx));
}
template <class Pixel>
void plain_weighted_bi(const int16_t* a, const int16_t* b, Pixel* d, int ds, int w, int h, int w0, int osum,
                       int w1, int shift, int bd) {
    // osum is the sum of two offsets and enters at half weight, together with the rounding term.
    // It is multiplied rather than shifted because it may be negative. With shift = 13, both
    // weights 64, both inputs 4608 and osum = 6, the result is (28672 + 1638400) >> 13 = 203, that
    // is 200 + 6 / 2.
    const int mx = (1 << bd) - 1, base = osum * (1 << (shift - 1)) + (1 << (shift - 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[y * ds + x] = static_cast<Pixel>(
                clip((base + w0 * (a[y * w + x] + 8192) + w1 * (b[y * w + x] + 8192)) >> shift, mx));
}
template <class Pixel>
void plain_ciip(const Pixel* in, int is, Pixel* d, int w, int h, int ds, int wi) {
    // d is both an input and the output, so a second call blends the first result again. With wi
    // in 0..4 the result is a mean of two samples and needs no clip: wi = 3, in = 100 and d = 60
    // give 362 >> 2 = 90.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            d[y * ds + x] = static_cast<Pixel>((wi * in[y * is + x] + (4 - wi) * d[y * ds + x] + 2) >> 2);
}
template <class Pixel>
void plain_gpm(const int16_t* a, const int16_t* b, int w, int h, Pixel* d, int ds, const uint8_t* m, int step,
               int adjust, int bd) {
    const int s1 = 14 - bd, mx = (1 << bd) - 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // step may be negative to read the mask mirrored, with adjust making up the row
            // advance: w = 8 with step -1 and adjust 120 moves 112 entries per row, the same as
            // step 1 with adjust 104. The weight belongs to a and its complement to b, the reverse
            // of w1 in plain_bi_weighted.
            const int wt = m[y * (w * step + adjust) + x * step];
            d[y * ds + x] = static_cast<Pixel>(
                clip((wt * a[y * w + x] + (8 - wt) * b[y * w + x] + 65536 + (4 << s1)) >> (s1 + 3), mx));
        }
}
template <class Pixel>
void plain_convert(const Pixel* s, int ss, int16_t* t, int ts, int w, int h, int bd) {
    // At 10 bits 0 becomes -8192 and 1023 becomes 8176, so the range is centred and fits int16_t.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) t[y * ts + x] = static_cast<int16_t>((s[y * ss + x] << (14 - bd)) - 8192);
}
template <class Pixel>
void plain_twin_hor(const Pixel* s0, const Pixel* s1, int ss, int16_t* t, int h, const int16_t* c0,
                    const int16_t* c1, int bd) {
    const int sh = bd - 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 8; ++x) {
            // Two 4-wide blocks are filtered into one 8-wide row: columns 0 to 3 come from s0 with
            // c0, columns 4 to 7 from s1 with c1. The six taps sit at c[1] to c[6] and read from 2
            // samples before to 3 after.
            const Pixel* s = (x < 4 ? s0 + x : s1 + x - 4) + y * ss;
            const int16_t* c = x < 4 ? c0 : c1;
            int sum = 0;
            for (int k = 0; k < 6; ++k) sum += c[k + 1] * s[k - 2];
            t[y * 8 + x] = static_cast<int16_t>((sum >> sh) - 8192);
        }
}
template <class Pixel>
void plain_ref_pad(const Pixel* s, int ss, Pixel* d, int ds, int w, int h, int border) {
    // d points at the first inner sample, not at the start of the buffer, so border rows and
    // columns must exist in front of it. Coordinates are clamped to the block: with w = 8 and
    // border = 3, x = -3 reads column 0 and x = 10 reads column 7.
    for (int r = -border; r < h + border; ++r) {
        const int sr = r < 0 ? 0 : (r >= h ? h - 1 : r);
        for (int x = -border; x < w + border; ++x) {
            const int sx = x < 0 ? 0 : (x >= w ? w - 1 : x);
            d[r * ds + x] = s[sr * ss + sx];
        }
    }
}

// A template added to the header, or a changed signature, needs a matching entry here, or callers
// in other units fail to link.
#define PLAIN_INSTANTIATE(P)                                                                               \
    template void plain_bi_average<P>(const int16_t*, const int16_t*, P*, int, int, int, int);               \
    template void plain_bi_weighted<P>(const int16_t*, const int16_t*, P*, int, int, int, int, int);         \
    template void plain_weighted_uni<P>(const int16_t*, P*, int, int, int, int, int, int, int);              \
    template void plain_weighted_bi<P>(const int16_t*, const int16_t*, P*, int, int, int, int, int, int, int, \
                                       int);                                                                 \
    template void plain_ciip<P>(const P*, int, P*, int, int, int, int);                                      \
    template void plain_gpm<P>(const int16_t*, const int16_t*, int, int, P*, int, const uint8_t*, int, int,   \
                               int);                                                                         \
    template void plain_convert<P>(const P*, int, int16_t*, int, int, int, int);                             \
    template void plain_twin_hor<P>(const P*, const P*, int, int16_t*, int, const int16_t*, const int16_t*,  \
                                    int);                                                                    \
    template void plain_ref_pad<P>(const P*, int, P*, int, int, int, int);
PLAIN_INSTANTIATE(uint8_t)
PLAIN_INSTANTIATE(uint16_t)
