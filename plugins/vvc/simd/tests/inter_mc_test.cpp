// Interpolation, block-copy, subblock-pair, padding and conversion kernels of
// the INTER table against references written from H.266's fractional sample
// interpolation (64-bit arithmetic, the standard's shift1 / shift2 / shift3
// and the default weighted prediction of one list). The references take the
// filters from the H.266 data files. Each case drives the table the way the
// block decoder does: slot chosen by width, phase class or alternative row,
// first pass into a buffer, second pass from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "h266_data.h"
#include "inter_kernels.h"
#include "inter_tables.h"
#include "kernel_check/kernel_check.h"

namespace {

using kcheck::Rng;

// A reference area with a margin of 8 samples on every side.
constexpr int kMargin = 8;

// The block's sample (0, 0) sits kMargin rows and columns into v, so at() takes negative
// coordinates down to -8 for filter taps left of or above the block. There is no range check: past
// the margin, x runs into the neighbouring row instead of failing.
struct Plane {
    int w, h, stride;
    std::vector<int> v;  // values of the samples
    int at(int x, int y) const { return v[static_cast<size_t>(y + kMargin) * stride + x + kMargin]; }
};

// Fills the margin with the same pattern as the block, since the taps read it too. The stride is w
// + 19, not w + 16, so a 4-wide block has rows of 23 values.
Plane make_plane(Rng& rng, int w, int h, int bd, int kind) {
    Plane p{w, h, w + 2 * kMargin + 3, {}};
    p.v.resize(static_cast<size_t>(p.stride) * (h + 2 * kMargin));
    const int maxVal = (1 << bd) - 1;
    for (size_t i = 0; i < p.v.size(); ++i) {
        // Coordinates count from the corner of the margin, not from the block.
        const int x = static_cast<int>(i % p.stride), y = static_cast<int>(i / p.stride);
        switch (kind) {
            case 0: p.v[i] = rng.range(0, maxVal); break;              // noise
            case 1: p.v[i] = ((x + y) & 1) ? maxVal : 0; break;        // checkerboard
            case 2: p.v[i] = maxVal; break;                            // flat maximum
            // Cells 3 wide and 2 high alternate between 0 and the maximum: x = 3, y = 0 gives 1
            // and the maximum, x = 3, y = 2 gives 2 and so 0.
            default: p.v[i] = (x / 3 + y / 2) & 1 ? maxVal : 0; break;  // steps
        }
    }
    return p;
}

// The layout stays that of the plane, so the same stride and margin offset address both copies.
// Pixel must be wide enough for the bit depth of the plane, because the values are narrowed
// without a check.
template <class Pixel>
std::vector<Pixel> to_pixels(const Plane& p) {
    return std::vector<Pixel>(p.v.begin(), p.v.end());
}

// Each table is flat: tap i of a phase is at phase * taps + i. Luma has 16 phases of 8 taps,
// chroma 32 phases of 4.
struct Filters {
    const std::vector<int>& fL = h266::table("fL", 16 * 8);
    const std::vector<int>& alt = h266::table("fL_hpelIfIdx1", 16 * 8);
    const std::vector<int>& affine = h266::table("fL_affine", 16 * 8);
    const std::vector<int>& fC = h266::table("fC_inter", 32 * 4);
};
// The tables are bound on the first call and shared by later ones.
const Filters& filters() {
    static const Filters f;
    return f;
}

// The first (horizontal) stage of H.266's two-dimensional interpolation at
// sample (x, y): the filter row of phase xFrac, >> shift1.
int64_t reference_first_stage(const Plane& p, int x, int y, int xFrac, const std::vector<int>& tab,
                              int taps, int bd) {
    // shift1 is 0 at 8 bits and 2 at 10 bits.
    const int64_t shift1 = std::min(4, bd - 8);
    // The tap that lies on the sample itself is number 3 of 8 or number 1 of 4, so the sum starts
    // that many samples before x.
    const int lead = taps == 8 ? 3 : 1;
    int64_t t = 0;
    for (int i = 0; i < taps; ++i) t += tab[xFrac * taps + i] * p.at(x + i - lead, y);
    // No rounding offset is added, so negative sums round down; a kernel that rounded here would
    // differ from the reference.
    return t >> shift1;
}

// H.266 luma / chroma sample interpolation at (x + frac) for a block: the
// predSample array (14-bit), 64-bit sums.
std::vector<int64_t> reference_pred(const Plane& p, int w, int h, int xFrac, int yFrac,
                                    const std::vector<int>& tabH, const std::vector<int>& tabV,
                                    int taps, int bd) {
    // The shifts bring all four cases to one 14-bit scale. At 8 bits a flat area of 255 gives 255
    // << 6 = 16320 when copied, and 255 * 64 >> 0 = 16320 when filtered, as the coefficients of a
    // phase add up to 64.
    const int64_t shift1 = std::min(4, bd - 8), shift2 = 6, shift3 = std::max(2, 14 - bd);
    const int lead = taps == 8 ? 3 : 1;
    std::vector<int64_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int64_t v;
            if (xFrac == 0 && yFrac == 0) {
                v = static_cast<int64_t>(p.at(x, y)) << shift3;
            } else if (yFrac == 0) {
                int64_t s = 0;
                for (int i = 0; i < taps; ++i) s += tabH[xFrac * taps + i] * p.at(x + i - lead, y);
                v = s >> shift1;
            } else if (xFrac == 0) {
                // A vertical-only filter works on plain samples, so it takes shift1 like the
                // horizontal one, not shift2.
                int64_t s = 0;
                for (int i = 0; i < taps; ++i) s += tabV[yFrac * taps + i] * p.at(x, y + i - lead);
                v = s >> shift1;
            } else {
                // The horizontal stage is recomputed for each of the taps rows around y, so the
                // reference needs no first-pass buffer and cannot share an addressing error with
                // the kernels.
                int64_t s = 0;
                for (int n = 0; n < taps; ++n)
                    s += tabV[yFrac * taps + n] * reference_first_stage(p, x, y + n - lead, xFrac, tabH, taps, bd);
                // First-stage values are on the 14-bit scale already, so only the second filter's
                // gain of 64 has to go, at either bit depth.
                v = s >> shift2;
            }
            out[static_cast<size_t>(y) * w + x] = v;
        }
    return out;
}

// Default weighted sample prediction of one list.
int64_t final_sample(int64_t pred, int bd) {
    // At 8 bits the shift is 6: 16320 + 32 >> 6 gives 255, while an undershoot of -100 gives -68
    // >> 6 = -2 and is clipped to 0. The bit depth must stay below 14, or shift - 1 turns
    // negative.
    const int shift = 14 - bd;
    return std::clamp<int64_t>((pred + (int64_t{1} << (shift - 1))) >> shift, 0, (1 << bd) - 1);
}

// Rounds down to a power of two, 128 giving 7. The argument must not be zero, for which
// __builtin_clz is undefined.
int log2i(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }

// One prediction fills just one of the two: tmp with 14-bit intermediates, or dst with finished
// samples. The other keeps its fill value. dst is widened to int so that both pixel types share
// this struct.
struct Out {
    std::vector<int16_t> tmp;
    std::vector<int> dst;
};

// Luma prediction of one block through the table, as the block decoder calls it.
template <class Pixel>
Out predict_luma(const VVCD_INTER_Kernels& k, const Plane& p, int w, int h, int xFrac, int yFrac,
                 bool altH, bool altV, bool final, int bd) {
    const std::vector<Pixel> pix = to_pixels<Pixel>(p);
    // Points at the block's sample (0, 0), which leaves the margin reachable at negative offsets.
    // It points into pix, so pix has to outlive the kernel calls.
    const Pixel* src = pix.data() + static_cast<size_t>(kMargin) * p.stride + kMargin;
    const int stride = p.stride;
    // The luma slots start at width 4, so K runs from 0 for 4 to 5 for 128.
    const int K = log2i(w) - 2;
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    // The alternative filter is a single row without a phase index, so altH and altV belong with
    // phase 8 only.
    const int16_t* rowH = altH ? F.altHpel : F.luma[xFrac];
    const int16_t* rowV = altV ? F.altHpel : F.luma[yFrac];
    Out o;
    // Both outputs start from a known fill, so that samples a kernel leaves unwritten tend to show
    // up as mismatches.
    o.tmp.assign(static_cast<size_t>(w) * h, 0x5555);
    std::vector<Pixel> dst(static_cast<size_t>(w) * h, static_cast<Pixel>(0x55));
    // Exactly one output pointer is null, and fin tells the kernel which one to write. The two
    // must be changed together.
    int16_t* tmp = final ? nullptr : o.tmp.data();
    Pixel* d = final ? dst.data() : nullptr;
    const int fin = final ? 1 : 0;
    // From width 16 on, the ordinary row is chosen by phase class instead of by width. The
    // alternative row has a slot for each width, and there cls has no effect.
    auto horizontal = [&](int cls) {
        return altH ? k.lumaHorAltHpel[K] : (w >= 16 ? k.lumaHorByPhase[cls] : k.lumaHorFirst[K]);
    };
    if (xFrac == 0 && yFrac == 0) {
        // The copy slots begin at width 2, one step before the luma filter slots, hence K + 1. The
        // argument before fin is 1 when the source holds samples and 0 when it holds first-pass
        // output.
        k.copyBlock[K + 1](src, stride, tmp, w, d, w, w, h, nullptr, 1, fin, bd);
    } else if (yFrac == 0) {
        horizontal(F.phaseClass[xFrac])(src, stride, tmp, w, d, w, w, h, rowH, 1, fin, bd);
    } else if (xFrac == 0) {
        (altV ? k.lumaVerOnlyAltHpel[K] : k.lumaVerOnly[K])(src, stride, tmp, w, d, w, w, h, rowV,
                                                           1, fin, bd);
    } else {
        // First-pass buffer, poisoned: rows a pass does not write must not matter.
        std::vector<int16_t> first(static_cast<size_t>(w) * (h + 7), int16_t{-32768});
        // With the alternative row in both directions, the first pass starts 2 rows above the
        // block and makes h + 5 rows. Buffer row r still stands for source row r - 3, so output
        // begins at row 1. For h = 4, rows 1 to 9 of 11 are written, and rows 0 and 10 stay
        // poisoned.
        if (altH && altV) {
            horizontal(0)(src - 2 * stride, stride, first.data() + w, w, nullptr, 0, w, h + 5, rowH,
                          1, 0, bd);
        } else {
            // An 8-tap column needs 3 rows above and 4 below, so h = 4 takes 11 rows, from source
            // row -3 to 7.
            horizontal(F.phaseClass[xFrac])(src - 3 * stride, stride, first.data(), w, nullptr, 0,
                                            w, h + 7, rowH, 1, 0, bd);
        }
        // The phase-class slots serve a second pass only when the first pass used the ordinary row
        // as well. After an alternative first pass, wide blocks go back to the slot for their
        // width. The class here comes from yFrac, whereas the first pass used xFrac.
        VVCD_INTER_FilterFn second = altV ? k.lumaVerSecondAltHpel[K]
                                     : (w >= 16 && !altH) ? k.lumaVerSecondByPhase[F.phaseClass[yFrac]]
                                                          : k.lumaVerSecond[K];
        // Row 3 of the buffer is the block's first row, so the topmost tap lands on buffer row 0.
        // The flag after rowV is 0 because the source now holds intermediates.
        second(first.data() + 3 * w, w, tmp, w, d, w, w, h, rowV, 0, fin, bd);
    }
    o.dst.assign(dst.begin(), dst.end());
    return o;
}

// The kernels store intermediates less 8192 and the reference does not, so the offset is taken off
// here: an 8-bit 255 is 16320 in the reference and 8128 in tmp. Finished samples are compared
// after rounding and clipping. The reported index is y * w + x.
void expect_matches(const Out& o, const std::vector<int64_t>& ref, bool final, int bd,
                    const std::string& what) {
    // Stops after three mismatches, so that one broken kernel does not flood the log with a whole
    // block.
    size_t bad = 0;
    for (size_t i = 0; i < ref.size() && bad < 3; ++i) {
        const int64_t want = final ? final_sample(ref[i], bd) : ref[i] - 8192;
        const int64_t got = final ? o.dst[i] : o.tmp[i];
        if (got != want) {
            ADD_FAILURE() << what << " at " << i << ": " << got << " want " << want;
            ++bad;
        }
    }
}

std::vector<int> alt_table_rows() {
    // fL with row 8 replaced by the alternative row, from the data file.
    return filters().alt;
}

// Pixel and bd have to agree, uint8_t with 8 and uint16_t with 10, because the table is set up for
// bd while the buffers are built from Pixel.
template <class Pixel>
void luma_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    // The added constant differs between the tests of this group and the bit depth is added on
    // top, so each run draws its own sequence from one base seed.
    Rng rng(kcheck::seed_from_env() + 101 + bd);
    const Filters& f = filters();
    const std::vector<int> altRows = alt_table_rows();
    int kind = 0;
    for (int log2w = 2; log2w <= 7; ++log2w) {
        const int w = 1 << log2w;
        for (int phase = 0; phase < 16; ++phase) {
            // Every phase horizontally, vertically and in both directions, the
            // other phase drawn at random; heights small except a few tall blocks.
            const int h = (phase == 5 && w <= 16) ? 128 : 4 << rng.range(0, 1);
            // Each width uses up 21 planes, 16 here and 5 below, so the pattern a phase meets
            // moves on by one per width: phase 0 gets pattern 0 at width 4, 1 at width 8, 2 at 16
            // and 3 at 32.
            const Plane p = make_plane(rng, w, h, bd, kind++ % 4);
            const int other = rng.range(1, 15);
            // The other phase is never 0, so the third pair needs two passes for each phase from 1
            // up. For phase 0 the first two pairs are plain copies and the third is vertical only.
            const int pairs[3][2] = {{phase, 0}, {0, phase}, {phase, other}};
            for (const auto& pr : pairs)
                for (int final = 0; final < 2; ++final) {
                    const std::string what = "luma " + std::to_string(bd) + "-bit " +
                                             std::to_string(w) + "x" + std::to_string(h) +
                                             " phase (" + std::to_string(pr[0]) + "," +
                                             std::to_string(pr[1]) + ") final " +
                                             std::to_string(final);
                    const std::vector<int64_t> ref =
                        reference_pred(p, w, h, pr[0], pr[1], f.fL, f.fL, 8, bd);
                    expect_matches(predict_luma<Pixel>(k, p, w, h, pr[0], pr[1], false, false,
                                                       final != 0, bd),
                                   ref, final != 0, bd, what);
                }
        }
        // Alternative half-sample row: (8, 8), (8, p), (p, 8) and single passes.
        const int p2 = rng.range(1, 15) == 8 ? 3 : rng.range(1, 7);
        const int cases[5][2] = {{8, 8}, {8, p2}, {p2, 8}, {8, 0}, {0, 8}};
        for (const auto& c : cases) {
            const int h = 4 << rng.range(0, 2);
            const Plane p = make_plane(rng, w, h, bd, kind++ % 4);
            for (int final = 0; final < 2; ++final) {
                // One table serves both directions: its row 8 is the alternative filter, and the
                // row of p2 is the ordinary one.
                const std::vector<int64_t> ref =
                    reference_pred(p, w, h, c[0], c[1], altRows, altRows, 8, bd);
                expect_matches(predict_luma<Pixel>(k, p, w, h, c[0], c[1], c[0] == 8, c[1] == 8,
                                                   final != 0, bd),
                               ref, final != 0, bd,
                               "alt " + std::to_string(w) + " (" + std::to_string(c[0]) + "," +
                                   std::to_string(c[1]) + ")");
            }
        }
    }
}

TEST(InterLuma, EightBit) { luma_all<uint8_t>(8); }
TEST(InterLuma, TenBit) { luma_all<uint16_t>(10); }

// A first-pass buffer of stride 8 filled with -32768 before the pass, which
// was asked for `rows` rows of `width` columns: the rows the pass computes
// hold want(x, row) less 8192, every other value keeps the fill. The 8-bit
// affine luma first passes compute rows 1 to rows - 2 only (the 6-tap second
// pass reads no others); every other first pass computes all rows.
template <class Want>
void expect_first_pass(const std::vector<int16_t>& first, int width, int rows, int bd, Want&& want,
                       const std::string& what, bool affineLuma = true) {
    // Goes over the whole 8 x 11 buffer even when fewer rows were asked for, so first must hold 88
    // values. Writes beside or below the requested area are caught that way, such as columns 4 to
    // 7 of a 4-wide pass.
    for (int r = 0; r < 11; ++r)
        for (int x = 0; x < 8; ++x) {
            // For an 8-bit affine luma pass of 11 rows, rows 1 to 9 count as computed, and rows 0
            // and 10 must still hold the fill.
            const bool computed = r < rows && x < width &&
                                  (!affineLuma || bd != 8 || (r >= 1 && r <= rows - 2));
            const int64_t expected = computed ? want(x, r) - 8192 : -32768;
            // A failed ASSERT leaves this helper only; the calling test goes on to its second
            // pass.
            ASSERT_EQ(first[static_cast<size_t>(r) * 8 + x], expected)
                << what << ", " << bd << "-bit, row " << r << " column " << x;
        }
}

// 4x4 affine subblocks through slots 81-84 (phases from the affine table).
template <class Pixel>
void affine_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 201 + bd);
    const std::vector<int>& tab = filters().affine;
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    // All 256 phase pairs are run, so copy, single-pass and two-pass slots are all reached.
    for (int xf = 0; xf < 16; ++xf)
        for (int yf = 0; yf < 16; ++yf) {
            const Plane p = make_plane(rng, 4, 4, bd, (xf + yf) % 4);
            const std::vector<Pixel> pix = to_pixels<Pixel>(p);
            const Pixel* src = pix.data() + static_cast<size_t>(kMargin) * p.stride + kMargin;
            const std::vector<int64_t> ref = reference_pred(p, 4, 4, xf, yf, tab, tab, 8, bd);
            for (int final = 0; final < 2; ++final) {
                Out o;
                o.tmp.assign(32, 0x5555);
                std::vector<Pixel> dst(16, 0x55);
                int16_t* tmp = final ? nullptr : o.tmp.data();
                Pixel* d = final ? dst.data() : nullptr;
                // Intermediates go out at stride 8, finished samples packed at stride 4. tmp
                // therefore needs 32 values for a 4x4 block.
                int tStride = final ? 4 : 8;
                if (xf && yf) {
                    std::vector<int16_t> first(8 * 11, int16_t{-32768});
                    // Four rows and 8 taps need 4 + 7 = 11 rows, from 3 above the block. The
                    // buffer's stride is 8 although only 4 columns are written.
                    k.lumaAffineHorFirst(src - 3 * p.stride, p.stride, first.data(), 8, nullptr, 0,
                                         4, 11, F.affine[xf], 1, 0, bd);
                    expect_first_pass(first, 4, 11, bd, [&](int x, int r) {
                        return reference_first_stage(p, x, r - 3, xf, tab, 8, bd);
                    }, "affine first pass phase " + std::to_string(xf));
                    // 24 is 3 rows of stride 8, the block's first row within the buffer.
                    k.lumaAffineVerSecond(first.data() + 24, 8, tmp, tStride, d, 4, 4, 4,
                                          F.affine[yf], 0, final, bd);
                } else if (xf) {
                    k.lumaAffineHor(src, p.stride, tmp, tStride, d, 4, 4, 4, F.affine[xf], 1, final, bd);
                } else if (yf) {
                    k.lumaAffineVerOnly(src, p.stride, tmp, tStride, d, 4, 4, 4, F.affine[yf], 1, final,
                                        bd);
                } else {
                    k.copyBlock[1](src, p.stride, tmp, tStride, d, 4, 4, 4, nullptr, 1, final, bd);
                }
                // Repack the stride-8 intermediate to 4 wide.
                std::vector<int16_t> packed(16);
                // The reference is packed 4 wide, and expect_matches uses one index for both.
                // Value 5 is row 1, column 1, which comes from tmp[9] at stride 8. In the final
                // case tmp holds only its fill and isn't compared.
                for (int i = 0; i < 16; ++i) packed[i] = o.tmp[(i / 4) * tStride + i % 4];
                o.tmp = packed;
                o.dst.assign(dst.begin(), dst.end());
                expect_matches(o, ref, final != 0, bd,
                               "affine (" + std::to_string(xf) + "," + std::to_string(yf) + ")");
            }
        }
}

TEST(InterAffine, EightBit) { affine_all<uint8_t>(8); }
TEST(InterAffine, TenBit) { affine_all<uint16_t>(10); }

// Chroma: every 1/32 phase at widths 2..64.
template <class Pixel>
void chroma_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 301 + bd);
    const std::vector<int>& tab = filters().fC;
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    int kind = 0;
    for (int log2w = 1; log2w <= 6; ++log2w) {
        // The chroma slots start at width 2, as the copy slots do, so Kc indexes both: 0 for width
        // 2, 5 for width 64. Phase classes play no part here.
        const int w = 1 << log2w, Kc = log2w - 1;
        for (int phase = 0; phase < 32; ++phase) {
            const int h = (phase == 7 && w == 2) ? 64 : 2 << rng.range(0, 2);
            const Plane p = make_plane(rng, w, h, bd, kind++ % 4);
            const std::vector<Pixel> pix = to_pixels<Pixel>(p);
            const Pixel* src = pix.data() + static_cast<size_t>(kMargin) * p.stride + kMargin;
            const int other = rng.range(1, 31);
            const int pairs[3][2] = {{phase, 0}, {0, phase}, {phase, other}};
            for (const auto& pr : pairs)
                for (int final = 0; final < 2; ++final) {
                    const int xf = pr[0], yf = pr[1];
                    Out o;
                    o.tmp.assign(static_cast<size_t>(w) * h, 0x5555);
                    std::vector<Pixel> dst(static_cast<size_t>(w) * h, 0x55);
                    int16_t* tmp = final ? nullptr : o.tmp.data();
                    Pixel* d = final ? dst.data() : nullptr;
                    if (xf && yf) {
                        // Four taps need 1 row above and 2 below, which makes h + 3 rows. The
                        // second pass therefore starts at buffer row 1.
                        std::vector<int16_t> first(static_cast<size_t>(w) * (h + 3), int16_t{-32768});
                        k.chromaHor[Kc](src - p.stride, p.stride, first.data(), w, nullptr, 0, w,
                                        h + 3, F.chroma[xf], 1, 0, bd);
                        k.chromaVerSecond[Kc](first.data() + w, w, tmp, w, d, w, w, h, F.chroma[yf],
                                              0, final, bd);
                    } else if (xf) {
                        k.chromaHor[Kc](src, p.stride, tmp, w, d, w, w, h, F.chroma[xf], 1, final, bd);
                    } else if (yf) {
                        k.chromaVerOnly[Kc](src, p.stride, tmp, w, d, w, w, h, F.chroma[yf], 1, final,
                                            bd);
                    } else {
                        k.copyBlock[Kc](src, p.stride, tmp, w, d, w, w, h, nullptr, 1, final, bd);
                    }
                    o.dst.assign(dst.begin(), dst.end());
                    expect_matches(o, reference_pred(p, w, h, xf, yf, tab, tab, 4, bd), final != 0,
                                   bd,
                                   "chroma " + std::to_string(w) + "x" + std::to_string(h) + " (" +
                                       std::to_string(xf) + "," + std::to_string(yf) + ")");
                }
        }
    }
}

TEST(InterChroma, EightBit) { chroma_all<uint8_t>(8); }
TEST(InterChroma, TenBit) { chroma_all<uint16_t>(10); }


// Block copy of every width: unchanged samples, or (s << (14 - bitDepth)) - 8192;
// nothing written beyond the block.
template <class Pixel>
void copy_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 401 + bd);
    const int maxVal = (1 << bd) - 1;
    for (int log2w = 1; log2w <= 7; ++log2w) {
        // Source and destination strides differ (w + 5 and w + 3), so a kernel that mixes them up
        // reads or writes the wrong places.
        const int w = 1 << log2w, h = 2 << rng.range(0, 3), stride = w + 5;
        std::vector<Pixel> src(static_cast<size_t>(stride) * h);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<Pixel>(i % 3 == 0 ? maxVal : (i % 3 == 1 ? 0 : rng.range(0, maxVal)));
        const int os = w + 3;
        std::vector<Pixel> dst(static_cast<size_t>(os) * h, 0x5a);
        std::vector<int16_t> tmp(static_cast<size_t>(os) * h, 0x5a5a);
        // One slot does both jobs: with the flag at 1 it copies samples, and with 0 it converts
        // them to intermediates.
        k.copyBlock[log2w - 1](src.data(), stride, nullptr, 0, dst.data(), os, w, h, nullptr, 1, 1, bd);
        k.copyBlock[log2w - 1](src.data(), stride, tmp.data(), os, nullptr, 0, w, h, nullptr, 1, 0, bd);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < os; ++x) {
                const size_t i = static_cast<size_t>(y) * os + x;
                const int s = src[static_cast<size_t>(y) * stride + x];
                if (x < w) {
                    ASSERT_EQ(dst[i], s) << w;
                    // At 10 bits the maximum 1023 becomes 1023 * 16 - 8192 = 8176, and 0 becomes
                    // -8192.
                    ASSERT_EQ(tmp[i], s * (1 << (14 - bd)) - 8192) << w;
                } else {
                    // The three columns between w and the stride must keep their fill in each row.
                    ASSERT_EQ(dst[i], 0x5a) << "copy wrote past width " << w;
                    ASSERT_EQ(tmp[i], 0x5a5a) << "conversion wrote past width " << w;
                }
            }
    }
}

TEST(InterCopy, EightBit) { copy_all<uint8_t>(8); }
TEST(InterCopy, TenBit) { copy_all<uint16_t>(10); }

// Affine subblock pairs: the left half from one source and phase, the right
// half from another, against the standard's prediction of each 4x4 subblock.
template <class Pixel>
void twins_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 501 + bd);
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    for (int c = 0; c < 40; ++c) {
        // Even cases are luma and odd ones chroma, and the kind moves on every second case, so 40
        // cases give each component each kind five times. Case 6 is luma with two passes, case 7
        // the same for chroma.
        const bool chroma = c % 2 == 1;
        const int taps = chroma ? 4 : 8, phases = chroma ? 32 : 16;
        const std::vector<int>& tab = chroma ? filters().fC : filters().affine;
        // kind 0: copy, 1: horizontal only, 2: vertical only, 3: two passes.
        const int kind = (c / 2) % 4;
        const bool oneSource = !chroma && rng.chance(50);
        // p0 is 8 wide, so a right half taken from the same source still lies inside its block. p1
        // is 4 wide, which also gives the two sources different strides, 27 and 23.
        const Plane p0 = make_plane(rng, 8, 4, bd, c % 4), p1 = make_plane(rng, 4, 4, bd, 0);
        const Plane& right = oneSource ? p0 : p1;
        int xf[2], yf[2];
        for (int i = 0; i < 2; ++i) {
            xf[i] = (kind == 1 || kind == 3) ? rng.range(1, phases - 1) : 0;
            yf[i] = (kind == 2 || kind == 3) ? rng.range(1, phases - 1) : 0;
            // The one-source slots are used with one motion for both halves, so the right phases
            // are overwritten with the left ones.
            if (oneSource && i == 1) xf[1] = xf[0], yf[1] = yf[0];
        }
        const std::vector<Pixel> pix0 = to_pixels<Pixel>(p0), pix1 = to_pixels<Pixel>(right);
        const Pixel* s0 = pix0.data() + static_cast<size_t>(kMargin) * p0.stride + kMargin;
        const Pixel* s1 = oneSource ? s0 + 4 : pix1.data() + static_cast<size_t>(kMargin) * right.stride + kMargin;
        const int st1 = right.stride;
        auto row = [&](int ph) { return chroma ? F.chroma[ph] : F.affine[ph]; };
        for (int final = 0; final < 2; ++final) {
            std::vector<int16_t> tmp(32, 0x5555);
            std::vector<Pixel> dst(32, 0x55);
            int16_t* t = final ? nullptr : tmp.data();
            Pixel* d = final ? dst.data() : nullptr;
            if (kind == 0) {
                k.subblockTwinCopy[oneSource ? 1 : 0](s0, p0.stride, s1, st1, t, 8, d, 8, 8, 4, 1, final, bd);
            } else if (kind == 1 || kind == 2) {
                // Slot numbers are positions in the whole table, and subblockTwin begins at 43.
                // Luma slots come in pairs, with the one-source form directly after the two-source
                // form: 43 and 44 for horizontal, 47 and 48 for vertical only. Chroma has one slot
                // for each kind.
                const int slot = chroma ? (kind == 1 ? 51 : 53) : (kind == 1 ? 43 : 47) + oneSource;
                const int16_t* c0 = row(kind == 1 ? xf[0] : yf[0]);
                const int16_t* c1 = row(kind == 1 ? xf[1] : yf[1]);
                k.subblockTwin[slot - 43](s0, p0.stride, s1, st1, t, 8, d, 8, 8, 4, c0, c1, 1, final, bd);
            } else {
                const int up = chroma ? 1 : 3, rows = chroma ? 7 : 11;
                std::vector<int16_t> first(8 * 11, int16_t{-32768});
                const int firstSlot = chroma ? 52 : 45 + oneSource;
                // Each source steps up by its own stride. Using one stride for both would shift
                // the right half whenever the strides differ.
                k.subblockTwin[firstSlot - 43](s0 - up * p0.stride, p0.stride, s1 - up * st1, st1,
                                               first.data(), 8, nullptr, 0, 8, rows, row(xf[0]),
                                               row(xf[1]), 1, 0, bd);
                // Buffer columns 4 to 7 belong to the right half. With one source they are columns
                // 4 to 7 of p0 too; with two they are columns 0 to 3 of the second plane.
                expect_first_pass(first, 8, rows, bd, [&](int x, int r) {
                    const Plane& pl = x < 4 ? p0 : right;
                    const int px = x < 4 || oneSource ? x : x - 4;
                    return reference_first_stage(pl, px, r - up, xf[x < 4 ? 0 : 1], tab, taps, bd);
                }, "pair first pass slot " + std::to_string(firstSlot), !chroma);
                const int secondSlot = chroma ? 54 : 49 + oneSource;
                // Both halves are now read from the one buffer, 4 columns apart at stride 8, each
                // with its own vertical phase.
                k.subblockTwin[secondSlot - 43](first.data() + 8 * up, 8, first.data() + 8 * up + 4, 8, t,
                                                8, d, 8, 8, 4, row(yf[0]), row(yf[1]), 0, final, bd);
            }
            for (int half = 0; half < 2; ++half) {
                const Plane& pl = half == 0 ? p0 : right;
                // The one-source right half starts 4 columns into the left plane.
                Plane shifted = pl;
                // Moving the flat array by 4 makes at(0, 0) return the old at(4, 0). Values at row
                // ends come from the next row, but the reference reads x up to 7 at most, which is
                // old column 11 and still within the margin.
                if (oneSource && half == 1)
                    for (size_t i = 0; i + 4 < shifted.v.size(); ++i) shifted.v[i] = pl.v[i + 4];
                const std::vector<int64_t> ref =
                    reference_pred(shifted, 4, 4, xf[half], yf[half], tab, tab, taps, bd);
                for (int i = 0; i < 16; ++i) {
                    // For the right half, i = 6 is row 1, column 2, so o = 8 + 4 + 2 = 14.
                    const size_t o = static_cast<size_t>(i / 4) * 8 + half * 4 + i % 4;
                    const int64_t want = final ? final_sample(ref[i], bd) : ref[i] - 8192;
                    const int64_t got = final ? dst[o] : tmp[o];
                    ASSERT_EQ(got, want) << (chroma ? "chroma" : "luma") << " pair kind " << kind
                                         << " one source " << oneSource << " half " << half
                                         << " final " << final;
                }
            }
        }
    }
}

TEST(InterSubblockPair, EightBit) { twins_all<uint8_t>(8); }
TEST(InterSubblockPair, TenBit) { twins_all<uint16_t>(10); }

// DMVR reference padding: every written position is the source sample at the
// clamped row and column; the border is 2 (luma) or 1 (chroma) wide, and the
// 16-bit family writes one more column on the right of luma blocks.
template <class Pixel>
void ref_pad_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    Rng rng(kcheck::seed_from_env() + 601 + bd);
    struct Case { int slot, w, h, border; };
    const Case cases[] = {{0, 15, 23, 2}, {1, 23, 15, 2}, {1, 23, 23, 2},
                          {2, 7, 11, 1}, {3, 11, 7, 1}, {3, 11, 11, 1}};
    for (const Case& c : cases) {
        // The luma destination is just wide enough. For width 15 the stride is 20: 2 columns on
        // the left, 15 samples, 2 on the right and the one extra column of the 16-bit family.
        const int W = c.slot % 2 ? 16 : 8, ds = c.border == 2 ? W + 12 : W / 2 + 12;
        std::vector<Pixel> src(static_cast<size_t>(136) * c.h);
        for (Pixel& v : src) v = static_cast<Pixel>(rng.range(0, (1 << bd) - 1));
        const int rows = c.h + 4;
        std::vector<Pixel> dst(static_cast<size_t>(ds) * (rows + 1), 0x5a);
        // The kernel gets the address of the block's first sample, and the border goes to negative
        // offsets from it. Two rows and two columns are kept free even where the border is only 1
        // wide.
        k.dmvrRefPad[c.slot](src.data(), 136, dst.data() + 2 * ds + 2, ds, c.w, c.h);
        const int extra = (bd == 10 && c.border == 2) ? 1 : 0;
        for (int r = -2; r < c.h + 2; ++r)
            for (int x = -2; x < ds - 2; ++x) {
                const Pixel got = dst[static_cast<size_t>(r + 2) * ds + x + 2];
                const bool inside = r >= -c.border && r < c.h + c.border && x >= -c.border &&
                                    x < c.w + c.border + extra;
                // Column 17 of a 15-wide block takes source column 14, and row -2 takes row 0.
                // Outside the border the fill must survive, which for chroma includes row -2 and
                // column -2.
                const int sr = std::clamp(r, 0, c.h - 1), sx = std::clamp(x, 0, c.w - 1);
                const Pixel want = inside ? src[static_cast<size_t>(sr) * 136 + sx] : Pixel{0x5a};
                ASSERT_EQ(got, want) << "slot " << 178 + c.slot << " row " << r << " column " << x;
            }
    }
}

TEST(InterRefPad, EightBit) { ref_pad_all<uint8_t>(8); }
TEST(InterRefPad, TenBit) { ref_pad_all<uint16_t>(10); }

// Extension rows: exactly 16, 8 or 4 values, (s << (14 - bitDepth)) - 8192.
template <class Pixel>
void to_intermediate_all(int bd) {
    VVCD_INTER_Kernels k;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&k, bd));
    // Slots 3 and 4 repeat the counts 16 and 8. At 8 bits they are given the same values in 16-bit
    // storage, so the source pointer has to change with the slot.
    const int counts[5] = {16, 8, 4, 16, 8};
    for (int slot = 0; slot < 5; ++slot) {
        std::vector<Pixel> src(20);
        std::vector<uint16_t> wide(20);
        // Both arrays receive the same values, which lets one expected result serve either source
        // type.
        for (int i = 0; i < 20; ++i) wide[i] = src[i] = static_cast<Pixel>(i % 2 ? (1 << bd) - 1 : i * 3);
        std::vector<int16_t> tmp(20, 0x5a5a);
        const bool fromWide = slot >= 3 && bd == 8;
        k.toIntermediate[slot](fromWide ? static_cast<const void*>(wide.data()) : src.data(),
                               tmp.data(), counts[slot], static_cast<unsigned>(14 - bd), bd);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(tmp[i], i < counts[slot] ? src[i] * (1 << (14 - bd)) - 8192 : 0x5a5a)
                << "slot " << 182 + slot << " value " << i;
    }
}

TEST(InterToIntermediate, EightBit) { to_intermediate_all<uint8_t>(8); }
TEST(InterToIntermediate, TenBit) { to_intermediate_all<uint16_t>(10); }

}  // namespace
