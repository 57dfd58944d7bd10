// Kernel check of the INTER table: every filled slot of the decoder's table
// against the portable kernel for both bit depths, on random blocks of the
// sizes the slot serves, extreme sample values and odd strides; slots the
// portable fill leaves empty must stay empty in the decoder's table. The
// affine luma first passes (slots 82, 45, 46), whose 8-bit forms leave two of
// the rows they are asked for untouched, are held to a reference as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inter_kernels.h"
#include "inter_tables.h"
#include "kernel_neon.h"
#include "twin_check.h"

namespace {

using kcheck::Checker;
using kcheck::Rng;
using vvc_check::twin;
using vvc_check::twin_expect;
using vvc_check::twin2d;

// Rounds of random draws made by each of the four case loops in check_table. Raising it widens the
// random coverage there only: check_fetch_combine_blend walks fixed lists of sizes, and
// check_dmvr_bdof and check_interp_table have loop bounds of their own.
constexpr int kCases = 12;

// The luma first pass of a 4x4 affine subblock over samples, written here
// from the filter's definition: the 6 taps c[1..6] on columns -2..+3 around
// p, (S >> Min(4, bitDepth - 8)) - 8192.
template <class Pixel>
int16_t affine_first_pass(const Pixel* p, const int16_t* c, int bd) {
    // Index k - 3 puts tap 1 on column -2 and tap 6 on column +3, so p needs two readable samples
    // before it and three after. With taps that add up to 64, flat white gives 255 * 64 = 16320 at
    // 8 bits, where the shift is 0, and 16320 - 8192 = 8128. At 10 bits the shift is 2, and 1023 *
    // 64 = 65472 becomes 16368 - 8192 = 8176.
    int sum = 0;
    for (int k = 1; k <= 6; ++k) sum += c[k] * static_cast<int>(p[k - 3]);
    return static_cast<int16_t>((sum >> std::min(4, bd - 8)) - 8192);
}

// The rows of an 11-row affine first pass (slots 82, 45, 46) that its
// table's form computes: at 8 bits rows 1 to 9 only, the 6-tap second pass
// reading no others, so rows 0 and 10 stay untouched; at 10 bits all rows.
bool affine_first_pass_row_computed(int row, int rows, int bd) {
    // The bound follows the row count: for 11 rows at 8 bits it accepts 1 to 9. Both places that
    // build a reference for a luma first pass ask this function, so a change in the rows a kernel
    // writes has to be made here once.
    return bd != 8 || (row >= 1 && row <= rows - 2);
}

// The block a DMVR padding slot writes around its bw x bh samples: a border
// of 2 (luma, slots 0 and 1) or 1 (chroma) on every side, and one more
// column on the right in the 16-bit luma forms.
int dmvr_pad_border(int slot) { return slot < 2 ? 2 : 1; }
// Together with the border this gives the full width a kernel writes. For slot 0 with 16-bit
// samples that is 15 + 2 * 2 + 1 = 20 columns, for slot 1 it is 23 + 4 + 1 = 28; both equal the
// destination stride W + 12 used by the callers, so these rows leave no gap between them.
template <class Pixel>
int dmvr_pad_extra(int slot) { return slot < 2 && sizeof(Pixel) == 2 ? 1 : 0; }

// Values are drawn as uint16_t at depth bd and then narrowed, so one generator call serves both
// pixel types. Blocks made only of the end values come from extreme_samples instead.
template <class Pixel>
std::vector<Pixel> samples(Rng& rng, size_t n, int bd) {
    std::vector<Pixel> v(n);
    for (Pixel& p : v) p = static_cast<Pixel>(rng.sample<uint16_t>(bd));
    return v;
}

// Gives moderate values for the random rounds, well inside int16_t. The limits of the type and the
// mixes that strain 16-bit lanes are left to adversarial_intermediates. Some callers shift the
// result right by 5 to get values of gradient size.
std::vector<int16_t> intermediates(Rng& rng, size_t n) {
    std::vector<int16_t> v(n);
    for (int16_t& t : v) t = static_cast<int16_t>(rng.range(-10742, 10678));
    return v;
}

// Filter slots: kind 0 samples, 1 intermediate source. fixedW > 0 for a
// single-width slot.
template <class Pixel>
void check_filter(Checker& checker, Rng& rng, const VVCD_INTER_Kernels& portable,
                  const VVCD_INTER_Kernels& active, size_t slot, int w, const int16_t* coeff,
                  bool fromSamples, int bd) {
    // Reads the table as a flat array of function pointers so that a slot number can serve as the
    // index. That holds as long as the struct contains nothing but pointers in slot order, and the
    // slot passed in must have the VVCD_INTER_FilterFn signature. Moving a member of the table
    // would shift the meaning of the slot numbers used by these tests.
    const auto pick = [slot](const VVCD_INTER_Kernels& k) {
        return reinterpret_cast<VVCD_INTER_FilterFn const*>(&k)[slot];
    };
    // An empty slot is passed over before anything is drawn from rng. That the other table is
    // empty at the same place is tested by the pointer loop in check_table, not here.
    if (!pick(portable)) return;
    // Heights run from 1 to 17 and so include odd ones. The stride leaves at least 8 spare columns
    // and the buffer 8 spare rows; with the origin at row 4, column 4, that makes 4 readable
    // samples on each side. An 8-tap filter reaches 3 back and 4 ahead, so the last sample of the
    // block still reads inside the buffer.
    const int h = 1 + rng.range(0, 16), stride = w + 8 + rng.range(0, 5);
    const size_t n = static_cast<size_t>(stride) * (h + 8);
    const std::vector<Pixel> pix = samples<Pixel>(rng, n, bd);
    const std::vector<int16_t> mid = intermediates(rng, n);
    // The kernels take an untyped source and are told its element type by the fromSamples flag.
    // Pointer and flag have to change together: samples with the flag set, 16-bit intermediates
    // with it clear.
    const void* src = fromSamples ? static_cast<const void*>(pix.data() + 4 * stride + 4)
                                  : static_cast<const void*>(mid.data() + 4 * stride + 4);
    const int ostride = w + rng.range(0, 3);
    // The buffer ends at the last sample of the last row, not at a full stride. For w 8, ostride
    // 10 and h 3 that is 10 * 2 + 8 = 28 elements, so a kernel that writes too far in its last row
    // leaves the buffer instead of landing in row padding.
    const size_t on = static_cast<size_t>(ostride) * (h - 1) + w;
    // Each slot has two outputs: final 0 writes 16-bit intermediates through the first
    // destination, final 1 writes finished samples through the second. The destination not in use
    // is passed as null with stride 0, so a kernel that touches the wrong one does not go
    // unnoticed.
    for (int final = 0; final < 2; ++final) {
        const std::string what = "slot " + std::to_string(slot) + " w " + std::to_string(w) +
                                 " final " + std::to_string(final);
        if (final)
            twin<Pixel>(checker, portable, active, on, 0, {},
                        [&](const VVCD_INTER_Kernels& k, Pixel* dst) {
                            pick(k)(src, stride, nullptr, 0, dst, ostride, w, h, coeff,
                                    fromSamples, 1, bd);
                        },
                        what);
        else
            twin<int16_t>(checker, portable, active, on, 0, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* tmp) {
                              pick(k)(src, stride, tmp, ostride, nullptr, 0, w, h, coeff,
                                      fromSamples, 0, bd);
                          },
                          what);
    }
}

// Intermediates mixing random values with the adversarial ones: the 16-bit
// limits, black and white of both depths, the two-dimensional filter range.
std::vector<int16_t> adversarial_intermediates(Rng& rng, size_t n) {
    // Black is -8192 at both depths. White is 255 * 64 - 8192 = 8128 at 8 bits and 1023 * 16 -
    // 8192 = 8176 at 10 bits. Both whites are used at either depth, so an 8-bit run also sees a
    // value slightly above its own white, which the final clip has to bring back.
    static const int16_t kEdge[] = {-32768, 32767, -8192, 8128, 8176, 0, -25100, 25100, -1, 1};
    std::vector<int16_t> v(n);
    // The mode is drawn once for the whole block. Mode 0 takes edge values only, mode 1 black or
    // one of the two whites, mode 2 anything in the two-dimensional range, and mode 3 picks per
    // value between an edge and that range. Whole blocks of extremes matter because every lane is
    // then at its limit at the same time.
    const int mode = rng.range(0, 3);
    for (int16_t& t : v) {
        if (mode == 0 || (mode == 3 && rng.chance(50)))
            t = kEdge[rng.range(0, static_cast<int>(sizeof(kEdge) / sizeof(kEdge[0])) - 1)];
        else if (mode == 1)
            t = static_cast<int16_t>(rng.chance(50) ? -8192 : (rng.chance(50) ? 8128 : 8176));
        else
            t = static_cast<int16_t>(rng.range(-25100, 25100));
    }
    return v;
}

// Samples at 0 and the depth's largest value, or random.
template <class Pixel>
std::vector<Pixel> extreme_samples(Rng& rng, size_t n, int bd) {
    std::vector<Pixel> v(n);
    // Drawn once per block, so a block either sits entirely at 0 and the largest value (255 or
    // 1023) or is entirely random. Deciding per sample would make long runs of extremes rare.
    const bool edges = rng.chance(50);
    for (Pixel& p : v)
        p = static_cast<Pixel>(edges ? (rng.chance(50) ? 0 : (1 << bd) - 1) : rng.sample<uint16_t>(bd));
    return v;
}

// Fetch, combining and blending slots over every width and parameter they
// serve, on adversarial values, with misaligned inputs and outputs.
template <class Pixel>
void check_fetch_combine_blend(Checker& checker, Rng& rng, const VVCD_INTER_Kernels& portable,
                               const VVCD_INTER_Kernels& active, int bd) {
    // The five weights VVC allows for the second prediction in bi-prediction with CU-level
    // weights. Only w1 is passed; the first weight follows from it, as the two add up to 8. So w1
    // = 10 pairs with -2 and gives the largest intermediate products.
    static const int kBcw[] = {-2, 3, 4, 5, 10};
    // Widths 2 to 128. The combining and copy members have one entry per power of two starting at
    // 2, which is why they are indexed with log2w - 1, while the blending members that start at
    // width 4 are indexed with log2w - 2.
    for (int log2w = 1; log2w <= 7; ++log2w) {
        const int w = 1 << log2w;
        for (int h : {1, 2, 3, 4, 8, 17}) {
            if (w * h > 128 * 32) continue;
            const size_t n = static_cast<size_t>(w) * h;
            // The destination offset is in bytes but always a whole number of pixels, 0 to 3 of
            // them: up to 3 bytes at 8 bits and 6 at 10. The output therefore starts at addresses
            // a vector store may not treat as aligned.
            const size_t mis = static_cast<size_t>(rng.range(0, 3)) * sizeof(Pixel);
            const int in = rng.range(0, 1);  // misaligns the packed inputs by one value
            // One value more than the block needs, so that starting at index 1 still leaves n
            // values. The inputs are packed, with rows following each other without a gap, so only
            // the start can be misaligned.
            std::vector<int16_t> p0 = adversarial_intermediates(rng, n + 1),
                                 p1 = adversarial_intermediates(rng, n + 1);
            const int16_t* a = p0.data() + in;
            const int16_t* b = p1.data() + in;
            const int ds = w + rng.range(0, 5);
            const size_t on = static_cast<size_t>(ds) * (h - 1) + w;
            const std::string size = " " + std::to_string(w) + "x" + std::to_string(h);
            {
                twin2d<Pixel>(checker, portable, active, w, h, ds, mis,
                            [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                k.biPredAverage[log2w - 1](a, b, d, w, h, ds, bd);
                            },
                            "biPredAverage adversarial" + size);
                // The same two predictions go through each weight, so a difference at one weight
                // points to the weighting and not to the data.
                for (int w1 : kBcw)
                    twin2d<Pixel>(checker, portable, active, w, h, ds, mis,
                                [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                    k.biPredWeighted[log2w - 1](a, b, d, w, h, ds, w1, bd);
                                },
                                "biPredWeighted adversarial w1 " + std::to_string(w1) + size);
            }
            // Explicit weighting: each denominator with weights and offsets at
            // the syntax's limits (luma weight 2^denom + [-128, 127], offsets
            // scaled to the depth) and random ones.
            for (int denom = 0; denom < 8; ++denom) {
                // The shift takes the 14-bit intermediate back to bd bits and removes the weight's
                // denominator. It runs from 4 (denom 0, 10 bits) to 13 (denom 7, 8 bits). It is
                // never below 1, which keeps 1 << (log2WD - 1) valid as the rounding term.
                const int log2WD = denom + 14 - bd, one = 1 << denom;
                const int scale = 1 << (bd - 8);
                // In about three draws of ten the weight is put on a limit, otherwise it is
                // anywhere in between. At denom 7 the range is 0 to 255, at denom 0 it is -127 to
                // 128, so negative weights and a weight of zero both occur.
                const int wa = rng.chance(30) ? one + (rng.chance(50) ? -128 : 127) : one + rng.range(-128, 127);
                const int wb = rng.chance(30) ? one + (rng.chance(50) ? -128 : 127) : one + rng.range(-128, 127);
                // Offsets are given in 8-bit units and scaled to the depth: at 10 bits the factor
                // is 4 and the range -512 to 508. At 8 bits the factor is 1.
                const int oa = (rng.chance(30) ? (rng.chance(50) ? -128 : 127) : rng.range(-128, 127)) * scale;
                const int ob = (rng.chance(30) ? (rng.chance(50) ? -128 : 127) : rng.range(-128, 127)) * scale;
                twin2d<Pixel>(checker, portable, active, w, h, ds, mis,
                            [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                k.weightedUni[denom](a, d, ds, w, h, wa, oa, log2WD, 1 << (log2WD - 1), bd);
                            },
                            "weightedUni adversarial denom " + std::to_string(denom) + size);
                // Two predictions are summed, so the shift is one larger than in the single case
                // and the rounding term doubles with it. At denom 0 and 10 bits the single form
                // shifts by 4 with rounding 8, this one by 5 with rounding 16. The two offsets go
                // in already added together.
                twin2d<Pixel>(checker, portable, active, w, h, ds, mis,
                            [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                k.weightedBi[denom](a, b, d, ds, w, h, wa, oa + ob, wb, log2WD + 1,
                                                    1 << log2WD, bd);
                            },
                            "weightedBi adversarial denom " + std::to_string(denom) + size);
            }
            // Integer-position fetch: copy and conversion of samples at the
            // depth's extremes from a misaligned source.
            const int ss = w + 3 + rng.range(0, 4);
            // The extra 8 samples cover the source start, which is moved by up to 3. Source and
            // destination strides are drawn apart from each other, so a kernel that mixes them up
            // gives a different block.
            const std::vector<Pixel> pix = extreme_samples<Pixel>(rng, static_cast<size_t>(ss) * h + 8, bd);
            const Pixel* src = pix.data() + rng.range(0, 3);
            for (int final = 0; final < 2; ++final) {
                if (final)
                    twin<Pixel>(checker, portable, active, on, mis, {},
                                [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                    k.copyBlock[log2w - 1](src, ss, nullptr, 0, d, ds, w, h, nullptr, 1, 1, bd);
                                },
                                "copyBlock copy" + size);
                else
                    twin<int16_t>(checker, portable, active, on, mis, {},
                                  [&](const VVCD_INTER_Kernels& k, int16_t* t) {
                                      k.copyBlock[log2w - 1](src, ss, t, ds, nullptr, 0, w, h, nullptr, 1, 0, bd);
                                  },
                                  "copyBlock convert" + size);
            }
            // Multiples of 4 between the powers of two (slots 36 to 39).
            if (log2w >= 3 && log2w <= 6) {
                // Draws a multiple of 4 strictly between w and 2 * w: only 12 for w 8; 20, 24 or
                // 28 for w 16; up to 124 for w 64. The kernel is still the one indexed by w, the
                // power of two below, so its loop has to handle the remainder columns. The
                // destination stride equals the width here, which makes any write past a row spoil
                // the next one.
                const int wm = w + 4 * rng.range(1, w / 4 - 1 > 0 ? w / 4 - 1 : 1);
                if (wm < 2 * w) {
                    const int ssm = wm + 3;
                    const std::vector<Pixel> pm = extreme_samples<Pixel>(rng, static_cast<size_t>(ssm) * h, bd);
                    twin<int16_t>(checker, portable, active, static_cast<size_t>(wm) * h, mis, {},
                                  [&](const VVCD_INTER_Kernels& k, int16_t* t) {
                                      k.copyBlock[log2w - 1](pm.data(), ssm, t, wm, nullptr, 0, wm, h, nullptr, 1, 0, bd);
                                  },
                                  "copyBlock convert width " + std::to_string(wm));
                }
            }
            // CIIP at every weight (luma widths 4 to 64).
            if (log2w >= 2 && log2w <= 6) {
                // The inter prediction is handed over as the initial content of the destination,
                // because the kernel blends in place: it reads d and writes the result back. Both
                // tables must start from the same content, so it cannot be left to the lambda. The
                // two weights always add up to 4.
                const int is = w + rng.range(0, 3);
                const std::vector<Pixel> intra = extreme_samples<Pixel>(rng, static_cast<size_t>(is) * h + 1, bd);
                const std::vector<Pixel> inter = extreme_samples<Pixel>(rng, on, bd);
                for (int wi = 1; wi <= 3; ++wi)
                    twin<Pixel>(checker, portable, active, on, mis, inter,
                                [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                    k.ciipBlend[log2w - 2](intra.data() + in, is, d, w, h, ds, wi, 4 - wi, bd);
                                },
                                "ciipBlend adversarial w " + std::to_string(wi) + size);
            }
            // GPM: every slot over a table of 112-entry rows, read forwards or
            // backwards and top-down or bottom-up, weights at 0 and 8 too.
            if (log2w >= 2 && log2w <= 6 && h <= 16) {
                // Forty rows are enough for the tallest case: 16 rows at two mask rows each span
                // rows 0 to 30 going down, or 39 back to 9 going up. A column or row outside the
                // mask would be read if h were allowed above 16 with that step.
                std::vector<uint8_t> mask(112 * 40);
                const bool edges = rng.chance(50);
                for (uint8_t& m : mask) m = static_cast<uint8_t>(edges ? (rng.chance(50) ? 0 : 8) : rng.range(0, 8));
                for (int slot = 0; slot < 4; ++slot) {
                    // The slot number is a pair of flags. Bit 1 selects chroma-style subsampling,
                    // taking every second weight and every second row; bit 0 reads the row
                    // backwards. Slots 0 to 3 thus have steps 1, -1, 2 and -2.
                    const int unit = slot & 2 ? 2 : 1, step = unit * (slot & 1 ? -1 : 1);
                    // A row must fit into the 112 weights of a mask row. Width 64 at step 2 would
                    // need 128, so that pair is left out.
                    if (w * unit > 112) continue;
                    const bool up = rng.chance(50);
                    // The kernel gets the move that remains after it has stepped through a row,
                    // hence rowMove - w * step. For w 8, slot 3 and bottom-up: step is -2 and
                    // rowMove -224, so -208 is passed. The pointer goes from column 111 to 95
                    // along the row, and adding -208 brings it to column 111 two rows up.
                    const int rowMove = (up ? -112 : 112) * unit;
                    // A backward read starts on the last column of the mask row and a forward one
                    // on the first; in the same way a bottom-up walk starts on the last row.
                    const int col = step > 0 ? 0 : 111;
                    const int row = up ? 39 : 0;
                    const uint8_t* start = mask.data() + row * 112 + col;
                    twin<Pixel>(checker, portable, active, on, mis, {},
                                [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                    k.gpmBlend[slot](a, b, w, h, d, ds, start, step, rowMove - w * step, bd);
                                },
                                "gpmBlend adversarial slot " + std::to_string(slot) + size);
                }
            }
        }
    }
    // Affine subblock pairs at every phase pair (luma 16, chroma 32), on
    // extreme samples and adversarial intermediates, misaligned sources.
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    // The outer counter does two jobs: it refreshes the source data, and it shifts the second
    // phase against the first. The buffers are made once per round and reused for all phases and
    // slots, since the kernels only read them.
    for (int c = 0; c < 16; ++c) {
        const int stride = 24 + rng.range(0, 3);
        const std::vector<Pixel> pix = extreme_samples<Pixel>(rng, static_cast<size_t>(stride) * 20, bd);
        const std::vector<int16_t> mid = adversarial_intermediates(rng, static_cast<size_t>(stride) * 20);
        std::vector<int16_t> midc = mid;
        // Dividing by 4 maps the full 16-bit range to -8192 through 8191 and 25100 to 6275. This
        // keeps the extremes in the mix while the second pass stays within the values its 16-bit
        // arithmetic is meant for.
        for (int16_t& v : midc) v = static_cast<int16_t>(v / 4);  // the second pass's 16-bit range
        // The second source starts one row lower and 9 columns further right than the first, each
        // with its own random shift by one. The halves therefore see different data, and a kernel
        // that reads both from one source or swaps them is caught. With 20 rows and at least 24
        // columns, the taps of either source stay inside the buffer.
        const int o0 = 4 * stride + 4 + rng.range(0, 1), o1 = 5 * stride + 13 + rng.range(0, 1);
        for (int ph = 0; ph < 32; ++ph) {
            // For a fixed first phase, c moves the second one through consecutive values. Over the
            // 16 rounds each luma phase meets all 16 partners; each chroma phase meets 16 of the
            // 32, and the factor 13 spreads which ones from phase to phase.
            const int ph0 = ph % 16, ph1 = (ph * 7 + c) % 16, cph0 = ph, cph1 = (ph * 13 + c) % 32;
            for (int slot = 43; slot <= 54; ++slot) {
                const bool chroma = slot >= 51;
                // Luma has 16 phases, and from ph 16 on the formulas repeat: 16 * 7 is a multiple
                // of 16, so ph 16 would give the same pair as ph 0.
                if (!chroma && ph >= 16) continue;
                // These slots are the first of two passes. They produce the rows the vertical
                // filter needs around a 4-row subblock: 4 + 7 = 11 for luma and 4 + 3 = 7 for
                // chroma. The slots named in the next line are the second passes, which read
                // 16-bit intermediates. The rest go from samples to the result in one pass.
                const bool first = slot == 45 || slot == 46 || slot == 52;
                const bool second = slot == 49 || slot == 50 || slot == 54;
                const int rows = first ? (chroma ? 7 : 11) : 4;
                const int16_t* c0 = chroma ? F.chroma[cph0] : F.affine[ph0];
                const int16_t* c1 = chroma ? F.chroma[cph1] : F.affine[ph1];
                const void* s0 = second ? static_cast<const void*>(midc.data() + o0) : static_cast<const void*>(pix.data() + o0);
                const void* s1 = second ? static_cast<const void*>(midc.data() + o1) : static_cast<const void*>(pix.data() + o1);
                // A first pass only ever delivers intermediates, so it is run with final 0 alone.
                // All the others are run for both kinds of output.
                for (int final = 0; final < (first ? 1 : 2); ++final) {
                    const std::string what = "subblock pair slot " + std::to_string(slot) + " phases " +
                                             std::to_string(chroma ? cph0 : ph0) + "," +
                                             std::to_string(chroma ? cph1 : ph1) + " final " + std::to_string(final);
                    // One wrapper for both outputs, with the unused destination null. The output
                    // is always 8 wide with stride 8: the left 4 columns come from s0 with c0, the
                    // right 4 from s1 with c1, and the flag after the coefficients tells the
                    // kernel whether the sources hold samples.
                    auto call = [&](const VVCD_INTER_Kernels& k, int16_t* t, Pixel* d) {
                        k.subblockTwin[slot - 43](s0, stride, s1, stride, t, 8, d, 8, 8, rows, c0, c1,
                                                  second ? 0 : 1, final, bd);
                    };
                    if (final) {
                        twin<Pixel>(checker, portable, active, static_cast<size_t>(8) * rows, sizeof(Pixel), {},
                                    [&](const VVCD_INTER_Kernels& k, Pixel* d) { call(k, nullptr, d); }, what);
                    } else if (slot == 45 || slot == 46) {
                        // Luma first passes: the computed rows against the
                        // filter, the others untouched. The one-source member
                        // reads its right half 4 columns on from src0.
                        kcheck::Buffer<int16_t> want(static_cast<size_t>(8) * rows);
                        // Rows that are not computed are skipped, which leaves that part of the
                        // expected buffer as it was constructed. This is how the test asks for
                        // those rows to stay unwritten, so nothing may be stored in them here, not
                        // even zero.
                        for (int r = 0; r < rows; ++r) {
                            if (!affine_first_pass_row_computed(r, rows, bd)) continue;
                            for (int x = 0; x < 8; ++x) {
                                // Slot 45 takes columns 4 to 7 from the second source, starting
                                // again at its column 0 and using c1. Slot 46 runs on through 8
                                // columns of the first source and uses c0 for all of them,
                                // although it is handed both sources and both rows of taps. The
                                // coefficient choice below has to follow the same condition.
                                const Pixel* at = x < 4 || slot == 46 ? pix.data() + o0 + x
                                                                      : pix.data() + o1 + x - 4;
                                want[static_cast<size_t>(r) * 8 + x] =
                                    affine_first_pass(at + static_cast<size_t>(r) * stride, x < 4 || slot == 46 ? c0 : c1, bd);
                            }
                        }
                        // The luma first passes are compared with the computed reference as well
                        // as with each other. A plain comparison of the two tables would accept a
                        // mistake that both share, such as writing a row that should be left
                        // alone.
                        twin_expect<int16_t>(checker, portable, active, 2, want,
                                             [&](const VVCD_INTER_Kernels& k, int16_t* t) { call(k, t, nullptr); }, what);
                    } else {
                        twin<int16_t>(checker, portable, active, static_cast<size_t>(8) * rows, 2, {},
                                      [&](const VVCD_INTER_Kernels& k, int16_t* t) { call(k, t, nullptr); }, what);
                    }
                }
            }
        }
        // The copy slots have no phases, so they sit outside the phase loop and run once per round
        // for each output. Four rows of 8 give the 32 elements compared.
        for (int slot = 41; slot <= 42; ++slot)
            for (int final = 0; final < 2; ++final) {
                const std::string what = "subblock pair copy slot " + std::to_string(slot) + " final " + std::to_string(final);
                const void* s0 = pix.data() + o0;
                const void* s1 = pix.data() + o1;
                if (final)
                    twin<Pixel>(checker, portable, active, 32, sizeof(Pixel), {},
                                [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                                    k.subblockTwinCopy[slot - 41](s0, stride, s1, stride, nullptr, 8, d, 8, 8, 4, 1, 1, bd);
                                },
                                what);
                else
                    twin<int16_t>(checker, portable, active, 32, 2, {},
                                  [&](const VVCD_INTER_Kernels& k, int16_t* t) {
                                      k.subblockTwinCopy[slot - 41](s0, stride, s1, stride, t, 8, nullptr, 8, 8, 4, 1, 0, bd);
                                  },
                                  what);
            }
    }
    // DMVR reference padding of every slot and size, extension rows.
    for (int slot = 0; slot < 4; ++slot)
        for (int tall = 0; tall < 2; ++tall) {
            // Odd slots serve 16-wide blocks, even ones 8-wide. Luma blocks are the block plus the
            // 7 extra samples of an 8-tap filter, chroma blocks half of it plus 3. Slot 1 is thus
            // 23 wide and 15 or 23 high, and slot 3 is 11 wide and 11 or 19 high.
            const int W = slot % 2 ? 16 : 8;
            const int bw = slot < 2 ? W + 7 : W / 2 + 3;
            const int bh = slot < 2 ? (tall ? 23 : 15) : (tall ? W + 3 : W / 2 + 3);
            const int ds = slot < 2 ? W + 12 : W / 2 + 12;
            const std::vector<Pixel> ref = extreme_samples<Pixel>(rng, static_cast<size_t>(136) * bh + 2, bd);
            const int pb = dmvr_pad_border(slot), pw = bw + 2 * pb + dmvr_pad_extra<Pixel>(slot);
            // The kernel receives the address of the first inner sample and writes the border to
            // the left of it and above it as well. The checked area therefore starts pb rows and
            // pb columns earlier, and its size includes the border on both sides. Passing d itself
            // would send the top and left border outside the buffer.
            twin2d<Pixel>(checker, portable, active, pw, bh + 2 * pb, ds, sizeof(Pixel),
                          [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                              k.dmvrRefPad[slot](ref.data() + 1, 136, d + pb * ds + pb, ds, bw, bh);
                          },
                          "dmvrRefPad adversarial " + std::to_string(slot) + " height " + std::to_string(bh));
        }
    const std::vector<Pixel> row = extreme_samples<Pixel>(rng, 20, bd);
    std::vector<uint16_t> row16(20);
    // About half of the values are 0xffff, far above what the depth allows. They show whether the
    // 16-bit conversion kernels wrap the same way as the portable ones when the shifted value no
    // longer fits.
    for (uint16_t& v : row16) v = static_cast<uint16_t>(rng.chance(50) ? rng.sample<uint16_t>(bd) : 0xffff);
    // Slots 3 and 4 read 16-bit samples even when the table is built for 8 bits, so at that depth
    // they need a source of their own. At 10 bits Pixel is already 16 bits wide and one row serves
    // all five. Sixteen values are converted from an offset of one, which fits the 20 allocated.
    // The shift 14 - bd is 6 or 4.
    for (int s = 0; s < 5; ++s)
        twin<int16_t>(checker, portable, active, 16, 2, {},
                      [&](const VVCD_INTER_Kernels& k, int16_t* t) {
                          const void* in = s >= 3 && bd == 8 ? static_cast<const void*>(row16.data() + 1)
                                                             : static_cast<const void*>(row.data() + 1);
                          k.toIntermediate[s](in, t, 16, static_cast<unsigned>(14 - bd), bd);
                      },
                      "toIntermediate adversarial " + std::to_string(s));
}

// Works with three tables: the portable one, one with every NEON form, and the one the decoder
// would use. It first compares pointers slot by slot, then runs the first two tables on the same
// input. If the decoder holds only pointers found in those two, their agreement covers it too. The
// ASSERT and GTEST_SKIP macros return from the function, which is why it has to return void.
template <class Pixel>
void check_table(int bd) {
    VVCD_INTER_Kernels portable, active, decoder;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&portable, bd));
    ASSERT_TRUE(VVCD_INTER_InitKernels(&decoder, bd));
    // Every NEON form where this CPU can run them (natively or through
    // SIMDe); without them both tables would be the portable one.
    if (!VVCD_INTER_InitKernelsNeon(&active, bd)) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    vvc_check::expectNeonCoverage(portable, active, "INTER", bd);
    // Seeing the structs as arrays of pointers lets one loop visit all slots, whatever their
    // signatures. The slot count comes from the struct size divided by the pointer size, so a
    // member that is not a pointer would upset both the count and the numbering.
    const void* const* p = reinterpret_cast<const void* const*>(&portable);
    const void* const* a = reinterpret_cast<const void* const*>(&active);
    const void* const* d = reinterpret_cast<const void* const*>(&decoder);
    for (size_t s = 0; s < sizeof(portable) / sizeof(void*); ++s) {
        // With the portable slot empty, the NEON one must be empty too. The test after it accepts
        // only one of those two pointers for the decoder, so the decoder's slot then has to be
        // null as well.
        if (!p[s]) {
            EXPECT_EQ(a[s], nullptr) << "slot " << s << " filled without a portable kernel";
        }
        // The decoder runs, per slot, the portable kernel or the form checked here.
        EXPECT_TRUE(d[s] == p[s] || d[s] == a[s]) << "slot " << s << " holds an unchecked kernel";
        // Built with ORVIA_VVC_NEON OFF: the portable kernels only.
        if (!VVCD_NEON_FORMS) {
            EXPECT_EQ(d[s], p[s]) << "slot " << s << " is not the portable kernel";
        }
    }
    // The seed depends on the depth, so the two tests draw different data while each stays
    // repeatable for a given base seed. The generator is shared by everything below and by
    // check_fetch_combine_blend: adding or removing a single draw changes all later cases for the
    // same seed.
    Rng rng(kcheck::seed_from_env() + bd);
    Checker checker("INTER table, bit depth " + std::to_string(bd));
    check_fetch_combine_blend<Pixel>(checker, rng, portable, active, bd);
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    for (int c = 0; c < kCases; ++c) {
        const int ph = rng.range(1, 15), cph = rng.range(0, 31);
        // Each filter family is a run of slots for doubling widths. K counts from the narrowest: 4
        // to 128 for luma, 2 to 64 for chroma and for copies. Slot 103 + 2, for instance, is run
        // at width 16. A slot number and its width have to be raised together, as a fixed-width
        // kernel gives wrong output for any other width.
        for (int K = 0; K < 6; ++K) {
            const int w = 4 << K, wc = 2 << K;
            check_filter<Pixel>(checker, rng, portable, active, 34 + K, wc, nullptr, true, bd);
            if (K < 5) check_filter<Pixel>(checker, rng, portable, active, 55 + K, w, F.luma[ph], true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 61 + K, wc, F.chroma[cph], true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 67 + K, w, F.altHpel, true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 85 + K, w, F.luma[ph], true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 91 + K, wc, F.chroma[cph], true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 97 + K, w, F.altHpel, true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 103 + K, w, F.luma[ph], false, bd);
            check_filter<Pixel>(checker, rng, portable, active, 109 + K, wc, F.chroma[cph], false, bd);
            check_filter<Pixel>(checker, rng, portable, active, 115 + K, w, F.altHpel, false, bd);
        }
        // Completes the copy family: slots 34 to 39 were run at widths 2 to 64 in the loop above,
        // and width 128 has the slot after them. A copy uses no taps, so the coefficient pointer
        // is null.
        check_filter<Pixel>(checker, rng, portable, active, 40, 128, nullptr, true, bd);
        // Slots 73 to 76 and 77 to 80 are split by class of phase instead of by width. A kernel
        // for a class is only valid for phases of that class, so each is given one phase that
        // belongs to it. The width varies from 16 to 128, since one kernel serves them all.
        for (int cls = 0; cls < 4; ++cls) {
            static const int kPhase[4] = {1, 3, 8, 13};
            const int w = 16 << rng.range(0, 3);
            check_filter<Pixel>(checker, rng, portable, active, 73 + cls, w, F.luma[kPhase[cls]], true, bd);
            check_filter<Pixel>(checker, rng, portable, active, 77 + cls, w, F.luma[kPhase[cls]], false, bd);
        }
        // The affine slots always work on 4 columns and use the 6-tap affine filters. Slot 84 is
        // the only one of the four that reads intermediates, which the flag s != 84 expresses.
        for (int s = 81; s <= 84; ++s)
            check_filter<Pixel>(checker, rng, portable, active, s, 4, F.affine[ph], s != 84, bd);
        // Combining slots.
        const int log2w = rng.range(1, 7), w = 1 << log2w, h = 2 << rng.range(0, 3);
        const int ds = w + rng.range(0, 5);
        const std::vector<int16_t> p0 = intermediates(rng, static_cast<size_t>(w) * h),
                                   p1 = intermediates(rng, static_cast<size_t>(w) * h);
        const size_t on = static_cast<size_t>(ds) * (h - 1) + w;
        // Any second weight from -2 to 10 is drawn here, not just the five that streams can carry,
        // so the kernels have to compute with the weight and not merely recognise it.
        const int w1 = rng.range(-2, 10), denom = rng.range(0, 7), log2WD = denom + 14 - bd;
        const int wa = rng.range(-128, 127), wb = rng.range(-128, 127);
        const int oa = rng.range(-128, 127) * (1 << (bd - 8)), ob = rng.range(-128, 127) * (1 << (bd - 8));
        twin<Pixel>(checker, portable, active, on, 0, {},
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.biPredAverage[log2w - 1](p0.data(), p1.data(), d, w, h, ds, bd);
                    },
                    "biPredAverage " + std::to_string(w));
        twin<Pixel>(checker, portable, active, on, 0, {},
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.biPredWeighted[log2w - 1](p0.data(), p1.data(), d, w, h, ds, w1, bd);
                    },
                    "biPredWeighted " + std::to_string(w));
        twin<Pixel>(checker, portable, active, on, 0, {},
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.weightedUni[denom](p0.data(), d, ds, w, h, wa, oa, log2WD,
                                             1 << (log2WD - 1), bd);
                    },
                    "weightedUni " + std::to_string(denom));
        twin<Pixel>(checker, portable, active, on, 0, {},
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.weightedBi[denom](p0.data(), p1.data(), d, ds, w, h, wa, oa + ob, wb,
                                            log2WD + 1, 1 << log2WD, bd);
                    },
                    "weightedBi " + std::to_string(denom));
        // CIIP and GPM blending.
        if (log2w >= 2 && log2w <= 6) {
            const int is = w + rng.range(0, 3);
            const std::vector<Pixel> intra = samples<Pixel>(rng, static_cast<size_t>(is) * h, bd);
            // This becomes the starting content of the destination, which the blend reads before
            // overwriting it. It has the same layout as the output, so its length is the output
            // length and its stride is ds.
            const std::vector<Pixel> inter = samples<Pixel>(rng, on, bd);
            const int wi = rng.range(1, 3);
            twin<Pixel>(checker, portable, active, on, 0, inter,
                        [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                            k.ciipBlend[log2w - 2](intra.data(), is, d, w, h, ds, wi, 4 - wi, bd);
                        },
                        "ciipBlend " + std::to_string(w));
        }
        if (log2w <= 5) {
            std::vector<uint8_t> mask(112 * 112);
            for (uint8_t& m : mask) m = static_cast<uint8_t>(rng.range(0, 8));
            const int slot = rng.range(0, 3);
            // Same slot flags as in the adversarial run: bit 1 doubles the step, bit 0 reverses
            // it. Here the rows are walked from the top only, and with at most 32 columns at step
            // 2 a row uses 64 of the 112 weights.
            const int step = (slot & 2 ? 2 : 1) * (slot & 1 ? -1 : 1);
            const uint8_t* start = mask.data() + (step > 0 ? 0 : 111);
            const int rowMove = 112 * (slot & 2 ? 2 : 1);
            twin<Pixel>(checker, portable, active, on, 0, {},
                        [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                            k.gpmBlend[slot](p0.data(), p1.data(), w, std::min(h, 16), d, ds, start,
                                             step, rowMove - w * step, bd);
                        },
                        "gpmBlend " + std::to_string(slot), static_cast<size_t>(ds) * (std::min(h, 16) - 1) + w);
        }
    }
    // DMVR refinement arrays and SADs, reference padding, extension rows.
    for (int c = 0; c < kCases; ++c) {
        // A side is 8 or 16 plus 4, since the DMVR search needs 2 extra samples on each side of
        // the block. The source has 2 more rows and 5 more columns than that, as a bilinear filter
        // also reads the next sample to the right and below.
        const int w = rng.chance(50) ? 20 : 12, h = rng.chance(50) ? 20 : 12, ss = w + 5;
        const std::vector<Pixel> src = samples<Pixel>(rng, static_cast<size_t>(ss) * (h + 2), bd);
        // The first weight lies between 1 and 16, and its partner fills up to 16. A weight of 16
        // leaves 0 for the neighbour, which is the whole-sample position.
        const int16_t h0 = static_cast<int16_t>(16 - rng.range(0, 15)),
                      v0 = static_cast<int16_t>(16 - rng.range(0, 15));
        const int16_t chf[2] = {h0, static_cast<int16_t>(16 - h0)},
                      cvf[2] = {v0, static_cast<int16_t>(16 - v0)};
        const size_t n = static_cast<size_t>(w) * h;
        twin<int16_t>(checker, portable, active, n, 0, {},
                      [&](const VVCD_INTER_Kernels& k, int16_t* d) {
                          k.dmvrBilinear2D(src.data(), ss, d, w, h, chf, cvf, bd);
                      },
                      "dmvrBilinear 2D");
        std::vector<int16_t> t(static_cast<size_t>(ss) * (h + 1));
        for (int16_t& v : t) v = static_cast<int16_t>(rng.range(0, 1023));
        // The three one-dimensional kernels differ in direction and source: 0 is vertical over
        // 16-bit values, 1 horizontal over samples and 2 vertical over samples. So only s == 1
        // gets the horizontal weights, and only s == 0 reads t, whose values stay within 10 bits
        // like the output of a first pass.
        for (int s = 0; s < 3; ++s)
            twin<int16_t>(checker, portable, active, n, 0, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* d) {
                              const void* in = s == 0 ? static_cast<const void*>(t.data())
                                                      : static_cast<const void*>(src.data());
                              k.dmvrBilinear[s](in, ss, d, w, h, s == 1 ? chf : cvf, c & 1, 0, bd);
                          },
                          "dmvrBilinear " + std::to_string(s + 1));
        twin<int16_t>(checker, portable, active, n, 0, {},
                      [&](const VVCD_INTER_Kernels& k, int16_t* d) {
                          k.dmvrIntegerFetch(src.data(), ss, d, w, h, chf, 1, 0, bd);
                      },
                      "dmvrIntegerFetch");
        const int sw = rng.chance(50) ? 16 : 8, sh = rng.chance(50) ? 16 : 8, st = sw + 4;
        // Ten-bit searches may read one list in place in its reference rows:
        // the second array then has a stride of its own.
        const int stb = bd > 8 ? st + rng.range(0, 40) : st;
        // Four rows beyond the block height leave room for the column form, which evaluates
        // several vertical positions in one call. The arrays have different strides at 10 bits, so
        // a kernel that steps both pointers by the same amount would give a different sum.
        std::vector<int16_t> a(static_cast<size_t>(st) * (sh + 4)), b(static_cast<size_t>(stb) * (sh + 4));
        for (int16_t& v : a) v = static_cast<int16_t>(rng.range(0, 1023));
        for (int16_t& v : b) v = static_cast<int16_t>(rng.range(0, 1023));
        // Index 1 is the 8-wide kernel and index 0 the 16-wide one. The column kernels use the
        // same order within each pair.
        const int wi = sw == 8;
        EXPECT_EQ(portable.dmvrSad[wi](a.data(), st, b.data(), stb, sw, sh),
                  active.dmvrSad[wi](a.data(), st, b.data(), stb, sw, sh)) << "dmvrSad";
        for (int s = 0; s < 4; s += 2) {
            // Both result arrays start at zero. That matters because some of these kernels add to
            // the counters instead of setting them. All five entries are compared for both pairs,
            // so for the pair that fills only four the fifth has to remain zero in both arrays.
            uint32_t cp[5] = {}, ca[5] = {};
            portable.dmvrSadColumn[s + wi](a.data() + 1, st, b.data() + 3, stb, sw, sh, cp);
            active.dmvrSadColumn[s + wi](a.data() + 1, st, b.data() + 3, stb, sw, sh, ca);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(cp[i], ca[i]) << "dmvrSadColumn " << s + wi;
        }
        // Padding of a luma or chroma DMVR reference block.
        const int slot = rng.range(0, 3), W = slot % 2 ? 16 : 8;
        // Slot 0 is used at 15 by 23, slot 1 at 23 by 15 or 23 by 23. Chroma blocks are square in
        // these rounds: 7 by 7 for slot 2 and 11 by 11 for slot 3.
        const int bw = slot < 2 ? W + 7 : W / 2 + 3, bh = slot < 2 ? (W == 16 && rng.chance(50) ? 15 : 23) : bw;
        const int ds = slot < 2 ? W + 12 : W / 2 + 12;
        const std::vector<Pixel> ref = samples<Pixel>(rng, static_cast<size_t>(136) * bh + 1, bd);
        const int pb = dmvr_pad_border(slot), pw = bw + 2 * pb + dmvr_pad_extra<Pixel>(slot);
        twin2d<Pixel>(checker, portable, active, pw, bh + 2 * pb, ds, 0,
                      [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                          k.dmvrRefPad[slot](ref.data(), 136, d + pb * ds + pb, ds, bw, bh);
                      },
                      "dmvrRefPad " + std::to_string(slot));
        for (int s = 0; s < 5; ++s)
            twin<int16_t>(checker, portable, active, 16, 0, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* t) {
                              k.toIntermediate[s](ref.data(), t, 16, static_cast<unsigned>(14 - bd), bd);
                          },
                          "toIntermediate " + std::to_string(s));
    }
    // Affine subblock pairs (slots 41-54): two 4-wide halves from two sources
    // (or one 8-wide source), each with its own coefficient row.
    for (int c = 0; c < kCases; ++c) {
        const int stride = 24 + rng.range(0, 3);
        const std::vector<Pixel> pix = samples<Pixel>(rng, static_cast<size_t>(stride) * 20, bd);
        const std::vector<int16_t> mid = intermediates(rng, static_cast<size_t>(stride) * 20);
        // Fixed origins that leave at least 4 rows and 4 columns before each source. The second
        // lies one row down and 9 columns on, so the two halves of the output depend on different
        // samples.
        const int o0 = 4 * stride + 4, o1 = 5 * stride + 13;
        const int ph0 = rng.range(1, 15), ph1 = rng.range(1, 15), cph0 = rng.range(1, 31), cph1 = rng.range(1, 31);
        for (int slot = 41; slot <= 54; ++slot) {
            const bool chroma = slot >= 51;
            const bool first = slot == 45 || slot == 46 || slot == 52;
            const bool second = slot == 49 || slot == 50 || slot == 54;
            const int rows = first ? (chroma ? 7 : 11) : 4;
            const int16_t* c0 = chroma ? F.chroma[cph0] : F.affine[ph0];
            const int16_t* c1 = chroma ? F.chroma[cph1] : F.affine[ph1];
            const void* s0 = second ? static_cast<const void*>(mid.data() + o0) : static_cast<const void*>(pix.data() + o0);
            const void* s1 = second ? static_cast<const void*>(mid.data() + o1) : static_cast<const void*>(pix.data() + o1);
            for (int final = 0; final < (first ? 1 : 2); ++final) {
                const std::string what = "subblock pair slot " + std::to_string(slot) + " final " + std::to_string(final);
                // The copy slots and the filter slots have different signatures, and only the
                // latter take coefficients and a source flag. This wrapper hides that, so slots 41
                // to 54 can share one loop.
                auto call = [&](const VVCD_INTER_Kernels& k, int16_t* t, Pixel* d) {
                    if (slot <= 42)
                        k.subblockTwinCopy[slot - 41](s0, stride, s1, stride, t, 8, d, 8, 8, rows, 1, final, bd);
                    else
                        k.subblockTwin[slot - 43](s0, stride, s1, stride, t, 8, d, 8, 8, rows, c0, c1, second ? 0 : 1,
                                                  final, bd);
                };
                if (final)
                    twin<Pixel>(checker, portable, active, static_cast<size_t>(8) * rows, 0, {},
                                [&](const VVCD_INTER_Kernels& k, Pixel* d) { call(k, nullptr, d); }, what);
                else
                    twin<int16_t>(checker, portable, active, static_cast<size_t>(8) * rows, 0, {},
                                  [&](const VVCD_INTER_Kernels& k, int16_t* t) { call(k, t, nullptr); }, what);
            }
        }
    }
    // BDOF gradients, sums, motion and output; PROF gradients and refinement.
    for (int c = 0; c < kCases; ++c) {
        // Gives the shapes 8x16, 16x16 and 16x8. Width 8 forces height 16, because an 8x8 block
        // does not occur in BDOF.
        const int w = rng.chance(50) ? 16 : 8, h = w == 8 || rng.chance(50) ? 16 : 8;
        const int ps = w + 4, gs = w + 2, ah = h + 2;
        const std::vector<int16_t> e0 = intermediates(rng, static_cast<size_t>(ps) * ah),
                                   e1 = intermediates(rng, static_cast<size_t>(ps) * ah);
        const size_t gn = static_cast<size_t>(gs) * ah;
        for (int l = 0; l < 2; ++l) {
            const std::vector<int16_t>& e = l ? e1 : e0;
            // A pointer to member picks the slot by width without naming a table, so the same
            // choice is applied to whichever table the lambda receives.
            const VVCD_INTER_GradientFn VVCD_INTER_Kernels::*slot =
                w > 10 ? &VVCD_INTER_Kernels::bdofGradient16 : &VVCD_INTER_Kernels::bdofGradient8;
            // A call to twin compares one output buffer, but the kernel writes two. Each is
            // therefore tested in a run of its own, with the other directed to a scratch vector of
            // equal size.
            for (int plane = 0; plane < 2; ++plane)
                twin<int16_t>(checker, portable, active, gn, 0, {},
                              [&](const VVCD_INTER_Kernels& k, int16_t* g) {
                                  std::vector<int16_t> other(gn);
                                  int16_t* gx = plane ? other.data() : g;
                                  int16_t* gy = plane ? g : other.data();
                                  (k.*slot)(e.data() + 1, ps, gs, ah, gs, gx, gy);
                              },
                              "bdofGradient w " + std::to_string(w) + " plane " + std::to_string(plane));
        }
        std::vector<int16_t> g[4];
        for (auto& v : g) v = intermediates(rng, gn);
        // Brings random intermediates down to the size of gradients: -10742 becomes -336 and 10678
        // becomes 333. Without it the products summed by the BDOF kernels would be far larger than
        // anything these inputs are meant to model.
        for (auto& v : g)
            for (int16_t& x : v) x = static_cast<int16_t>(x >> 5);
        const int nsb = (w / 4) * (h / 4);
        // The two forms of the sum kernel are called differently. At 10 bits one call covers the
        // whole block and receives the area height; at 8 bits there is one call per 4x4 sub-block,
        // which delivers a single value for each of the five sums.
        const int sumSlot = bd == 8 ? 1 : 0;
        for (int t = 0; t < 5; ++t)
            twin<int32_t>(checker, portable, active, static_cast<size_t>(nsb), 0, {},
                          [&](const VVCD_INTER_Kernels& k, int32_t* out) {
                              std::vector<int32_t> s[5];
                              for (auto& v : s) v.assign(static_cast<size_t>(nsb), 0);
                              if (sumSlot) {
                                  for (int sy = 0, i = 0; sy < h; sy += 4)
                                      for (int sx = 0; sx < w; sx += 4, ++i) {
                                          // Predictions and gradients have different strides, so
                                          // each needs its own offset, and the prediction also
                                          // starts one column in. In a 16-wide block ps is 20 and
                                          // gs is 18; the sub-block at sx 8, sy 4 has po = 89, go
                                          // = 80 and result index 6.
                                          const size_t po = static_cast<size_t>(sy) * ps + sx + 1,
                                                       go = static_cast<size_t>(sy) * gs + sx;
                                          k.bdofSums[1](e0.data() + po, e1.data() + po, g[0].data() + go,
                                                        g[1].data() + go, g[2].data() + go, g[3].data() + go,
                                                        ps, gs, &s[0][i], &s[1][i], &s[2][i], &s[3][i],
                                                        &s[4][i], 0);
                                      }
                              } else {
                                  k.bdofSums[0](e0.data() + 1, e1.data() + 1, g[0].data(), g[1].data(),
                                                g[2].data(), g[3].data(), ps, gs, s[0].data(), s[1].data(),
                                                s[2].data(), s[3].data(), s[4].data(), ah);
                              }
                              std::copy(s[t].begin(), s[t].end(), out);
                          },
                          "bdofSums term " + std::to_string(t));
        // The length is rounded up to a multiple of four so that a kernel working in lanes of four
        // can read and write whole vectors. The shapes used here have 8 or 16 sub-blocks, for
        // which the value is unchanged.
        const int n4 = (nsb + 3) & ~3;
        std::vector<int32_t> sums[5];
        for (int t = 0; t < 5; ++t) {
            sums[t].resize(n4);
            // The first two sums act as divisors and cannot be negative; one in ten is set to
            // zero, the case in which BDOF leaves the offset at zero. The others are signed, since
            // they correlate gradients with differences.
            for (int32_t& v : sums[t]) v = t < 2 ? (rng.chance(10) ? 0 : rng.range(0, 1 << 21)) : rng.range(-(1 << 20), 1 << 20);
        }
        for (int comp = 0; comp < 2; ++comp)
            twin<int16_t>(checker, portable, active, static_cast<size_t>(n4), 0, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* out) {
                              std::vector<int16_t> other(n4);
                              k.bdofMotion(nsb, sums[0].data(), sums[1].data(), sums[2].data(), sums[3].data(),
                                           sums[4].data(), comp ? other.data() : out, comp ? out : other.data());
                          },
                          "bdofMotion " + std::to_string(comp));
        std::vector<int16_t> vx(n4), vy(n4);
        // Offsets stay within -15 to 15, the range to which BDOF clips them before the output
        // stage.
        for (int i = 0; i < n4; ++i) {
            vx[i] = static_cast<int16_t>(rng.range(-15, 15));
            vy[i] = static_cast<int16_t>(rng.range(-15, 15));
        }
        const int ds = w + rng.range(0, 5);
        // Starting points of the block proper, inside the one-sample border: row 1 and column 1 of
        // the gradient area. The prediction has one column more on the left, so its offset is one
        // row plus 2.
        const size_t b0 = static_cast<size_t>(ps) + 2, g0 = static_cast<size_t>(gs) + 1;
        twin2d<Pixel>(checker, portable, active, w, h, ds, 0,
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        // The index encodes the shape: 8x16 is 1, 16x8 is 2 and 16x16 is 3. The
                        // remaining value, 0, would be 8x8.
                        k.bdofBlock[2 * (w / 16) + h / 16](e0.data() + b0, e1.data() + b0, d, ds, gs, vx.data(),
                                                           vy.data(), g[0].data() + g0, g[1].data() + g0,
                                                           g[2].data() + g0, g[3].data() + g0, bd);
                    },
                    "bdofBlock " + std::to_string(w) + "x" + std::to_string(h));
        // PROF: one sub-block's gradients, then refinement of a block.
        const std::vector<int16_t> box = intermediates(rng, 6 * 8);
        for (int plane = 0; plane < 2; ++plane)
            twin<int16_t>(checker, portable, active, 4 * 7, 0, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* gd) {
                              int16_t other[4 * 7];
                              k.profGradient(box.data(), 8, 4, 4, 7, plane ? other : gd, plane ? gd : other);
                          },
                          "profGradient " + std::to_string(plane));
        // Blocks from 8x4 to 64x32. Refinement works sample by sample on the whole block, so the
        // gradients have the same size and stride as the prediction.
        const int pw = 8 << rng.range(0, 3), ph = 4 << rng.range(0, 3), pst = pw + rng.range(0, 3);
        const std::vector<int16_t> pred = intermediates(rng, static_cast<size_t>(pst) * ph);
        std::vector<int16_t> pgx = intermediates(rng, pred.size()), pgy = intermediates(rng, pred.size());
        for (int16_t& x : pgx) x = static_cast<int16_t>(x >> 5);
        for (int16_t& x : pgy) x = static_cast<int16_t>(x >> 5);
        // Sixteen displacement values, one for each sample of a 4x4 sub-block. The kernel reuses
        // the same table for every sub-block of the larger block.
        int16_t dvX[16], dvY[16];
        for (int i = 0; i < 16; ++i) {
            dvX[i] = static_cast<int16_t>(rng.range(-32, 31));
            dvY[i] = static_cast<int16_t>(rng.range(-32, 31));
        }
        const int pds = pw + rng.range(0, 4);
        // Index 0 writes 16-bit intermediates and index 1 finished samples, so the two runs differ
        // in the element type of the destination while reading the same inputs.
        twin2d<int16_t>(checker, portable, active, pw, ph, pds, 0,
                      [&](const VVCD_INTER_Kernels& k, int16_t* d) {
                          k.profRefine[0](d, pds, pred.data(), pst, pgx.data(), pgy.data(), dvX, dvY, pw, ph, bd);
                      },
                      "profRefine intermediate");
        twin2d<Pixel>(checker, portable, active, pw, ph, pds, 0,
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.profRefine[1](d, pds, pred.data(), pst, pgx.data(), pgy.data(), dvX, dvY, pw, ph, bd);
                    },
                    "profRefine samples");
    }
    // Mismatches are collected by the checker and reported here together, so one bad kernel does
    // not hide the others. The SAD comparisons above are the exception: they return values
    // directly and are reported where they happen.
    EXPECT_TRUE(checker.ok()) << checker.report();
}

// The pixel type and the depth must fit each other: the kernels see untyped or 8-bit and 16-bit
// pointers, and the table built for a depth decides how they are read.
TEST(InterKernelCheck, EightBit) { check_table<uint8_t>(8); }
TEST(InterKernelCheck, TenBit) { check_table<uint16_t>(10); }

// DMVR, BDOF and PROF slots in depth: every size and fraction the search and
// the BDOF stage pass, inputs drawn from patterns that reach the extremes
// (all zero, all maximum, alternating extremes, random with the extremes
// favoured), misaligned sources and outputs, poisoned guards, and, for the
// 16-bit lanes, values beyond what real predictions reach (the kernels must
// wrap or saturate exactly as the portable ones do).
enum Pattern { kRandom, kLow, kHigh, kAlternate, kExtremes, kPatterns };

// Builds a block from one of the named patterns within lo to hi, both included. Values are
// computed as int and narrowed at the end, so lo and hi must fit the element type. An unknown
// pattern falls back to random values.
template <class T>
std::vector<T> filled(Rng& rng, size_t n, int lo, int hi, int pattern) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        int x;
        switch (pattern) {
        case kLow: x = lo; break;
        case kHigh: x = hi; break;
        // Within each run of seven the values go low, high, low and so on, and each run begins
        // with low again. Elements 6 and 7 are therefore both low. The break in the rhythm stops
        // the pattern from giving every row of an even stride the same columns of highs.
        case kAlternate: x = ((i ^ (i / 7)) & 1) ? hi : lo; break;
        // About one value in five is the lower limit and one in five the upper; the rest are
        // spread over the range, which may hit the limits too.
        case kExtremes: x = rng.chance(40) ? (rng.chance(50) ? lo : hi) : rng.range(lo, hi); break;
        default: x = rng.range(lo, hi); break;
        }
        v[i] = static_cast<T>(x);
    }
    return v;
}

// Compares the portable and the NEON table only, in four sections that share one generator:
// bilinear fetch, SADs, BDOF, PROF. The seed gets an offset of its own, so the data differs from
// that of check_table at the same base seed. The decoder's own table is not needed, because
// check_table ties its pointers to these two.
template <class Pixel>
void check_dmvr_bdof(int bd) {
    VVCD_INTER_Kernels portable, active;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&portable, bd));
    if (!VVCD_INTER_InitKernelsNeon(&active, bd)) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    Rng rng(kcheck::seed_from_env() + 4507 + bd);
    Checker checker("DMVR/BDOF/PROF, bit depth " + std::to_string(bd));
    const int maxVal = (1 << bd) - 1;
    // The destination shift in bytes that equals one sample. A 16-bit output must be moved by 2,
    // or its elements would no longer lie on even addresses.
    const size_t pixMis = sizeof(Pixel) == 1 ? 1 : 2;
    // Bilinear passes and the integer fetch: both sizes each way, every
    // fraction of the bilinear table (16 - p, p).
    for (int p = 0; p < 16; ++p)
        for (int size = 0; size < 4; ++size) {
            // Bit 0 of size picks the width and bit 1 the height, giving all four combinations of
            // 12 and 20. The stride keeps at least one spare column for the right-hand neighbour
            // of the last sample.
            const int w = size & 1 ? 20 : 12, h = size & 2 ? 20 : 12, ss = w + 1 + rng.range(0, 5);
            // Adding p and size walks through all five patterns as the sizes and fractions change,
            // without another loop. The second fraction q is random and is used only by the
            // two-dimensional kernel.
            const int pattern = (p + size) % kPatterns, q = rng.range(0, 15);
            const std::vector<Pixel> src = filled<Pixel>(rng, static_cast<size_t>(ss) * (h + 2) + 1, 0, maxVal, pattern);
            const Pixel* s = src.data() + (p & 1);  // odd source addresses too
            const int16_t c[2] = {static_cast<int16_t>(16 - p), static_cast<int16_t>(p)};
            const int16_t o[2] = {static_cast<int16_t>(16 - q), static_cast<int16_t>(q)};
            const size_t n = static_cast<size_t>(w) * h;
            const std::string at = " p " + std::to_string(p) + " " + std::to_string(w) + "x" + std::to_string(h);
            // The two weight pairs change places between the runs, so the fraction p is used once
            // vertically and once horizontally. The second run also moves the output by 2 bytes.
            for (int ord = 0; ord < 2; ++ord)
                twin<int16_t>(checker, portable, active, n, 2 * ord, {},
                              [&](const VVCD_INTER_Kernels& k, int16_t* d) {
                                  k.dmvrBilinear2D(s, ss, d, w, h, ord ? c : o, ord ? o : c, bd);
                              },
                              "dmvrBilinear 2D" + at);
            for (int flag = 0; flag < 2; ++flag) {
                twin<int16_t>(checker, portable, active, n, 2, {},
                              [&](const VVCD_INTER_Kernels& k, int16_t* d) { k.dmvrBilinear[1](s, ss, d, w, h, c, flag, 0, bd); },
                              "dmvrBilinear hor flag " + std::to_string(flag) + at);
                twin<int16_t>(checker, portable, active, n, 0, {},
                              [&](const VVCD_INTER_Kernels& k, int16_t* d) { k.dmvrBilinear[2](s, ss, d, w, h, c, flag, 0, bd); },
                              "dmvrBilinear ver flag " + std::to_string(flag) + at);
                // The 16-bit vertical kernel needs one row more than it produces. Its input always
                // spans 0 to 1023, whatever the depth, since the first pass delivers 10-bit
                // values.
                const std::vector<int16_t> t = filled<int16_t>(rng, static_cast<size_t>(ss) * (h + 1), 0, 1023, pattern);
                twin<int16_t>(checker, portable, active, n, 2, {},
                              [&](const VVCD_INTER_Kernels& k, int16_t* d) { k.dmvrBilinear[0](t.data(), ss, d, w, h, c, flag, 0, bd); },
                              "dmvrBilinear ver16 flag " + std::to_string(flag) + at);
            }
            twin<int16_t>(checker, portable, active, n, 2 * (p & 1), {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* d) { k.dmvrIntegerFetch(s, ss, d, w, h, c, 1, 0, bd); },
                          "dmvrIntegerFetch" + at);
        }
    // SADs: both widths, every height the search passes (and other even
    // heights for the 16-bit family, whose kernels loop over any), refinement
    // values 0..1023 and beyond, counters that the 16-bit family adds to.
    for (int c = 0; c < 40; ++c) {
        const int wi = c & 1, sw = wi ? 8 : 16;
        // At 8 bits the 8-wide kernel gets height 16 only, while the 16-wide one alternates
        // between 8 and 16. At 10 bits the height is any even number from 2 to 20.
        const int sh = bd == 8 ? (wi || c & 2 ? 16 : 8) : 2 * rng.range(1, 10);
        // Only one of the two strides varies per depth: the second at 8 bits, the first at 10
        // bits. In both cases the arrays can have different strides, which shows up a kernel that
        // uses one for both.
        const int st = sw + 4 + (bd == 8 ? 0 : rng.range(0, 3)), stB = bd == 8 ? st + rng.range(0, 3) : sw + 4;
        // Every tenth round uses the whole 16-bit range. In round 9 the first array is mostly
        // drawn from the extremes pattern and the second is all -32768, so differences reach 65535
        // and no longer fit a signed 16-bit lane.
        const int pattern = c % kPatterns, lo = c % 10 == 9 ? -32768 : 0, hi = c % 10 == 9 ? 32767 : 1023;
        const std::vector<int16_t> a = filled<int16_t>(rng, static_cast<size_t>(std::max(st, stB)) * (sh + 5), lo, hi, pattern);
        const std::vector<int16_t> b = filled<int16_t>(rng, a.size(), lo, hi, (pattern + 2) % kPatterns);
        const std::string at = " w " + std::to_string(sw) + " h " + std::to_string(sh);
        twin<uint32_t>(checker, portable, active, 1, 0, {},
                       [&](const VVCD_INTER_Kernels& k, uint32_t* r) { *r = k.dmvrSad[wi](a.data() + 1, st, b.data() + 2, stB, sw, sh); },
                       "dmvrSad" + at);
        for (int four = 0; four < 2; ++four) {
            std::vector<uint32_t> start(5);
            // Counters start at random values below 2^20, so a kernel that sets where the portable
            // one adds, or the reverse, is found. The shift by 12 leaves ample headroom in 32 bits
            // for the sums on top.
            for (uint32_t& v : start) v = rng.u32() >> 12;
            // The first pair of kernels fills five counters and the second only four. The buffer
            // is cut to match, so a fifth write by the four-counter form would fall outside it.
            twin<uint32_t>(checker, portable, active, 5 - four, 0, start,
                           [&](const VVCD_INTER_Kernels& k, uint32_t* r) {
                               k.dmvrSadColumn[2 * four + wi](a.data() + 1, st, b.data() + 3, stB, sw, sh, r);
                           },
                           "dmvrSadColumn" + std::string(four ? " four" : " five") + at);
        }
        // This variant works on samples directly. The two blocks have strides that differ by one,
        // and the first starts at an odd sample.
        const std::vector<Pixel> pa = filled<Pixel>(rng, static_cast<size_t>(st + 3) * sh, 0, maxVal, pattern);
        const std::vector<Pixel> pb = filled<Pixel>(rng, pa.size(), 0, maxVal, (pattern + 3) % kPatterns);
        const int ph = wi && bd == 8 ? 16 : sh;
        twin<uint32_t>(checker, portable, active, 1, 0, {},
                       [&](const VVCD_INTER_Kernels& k, uint32_t* r) {
                           *r = k.dmvrSadSamples[wi](pa.data() + 1, st + 3, pb.data(), st + 2, sw, ph, bd);
                       },
                       "dmvrSadSamples" + at);
    }
    // BDOF: gradients, sums, motion offsets and output for the three block
    // shapes, predictions over the intermediate range and over all of int16.
    for (int c = 0; c < 30; ++c) {
        // Shape 0 is 16x16, 1 is 8x16 and 2 is 16x8. Dividing c by 3 before taking the pattern
        // makes each shape meet each of the five patterns twice over the 30 rounds. The rounds
        // with the wide range are 5, 11, 17, 23 and 29, which all have shape 2 and go through the
        // five patterns once.
        const int shape = c % 3, w = shape == 1 ? 8 : 16, h = shape == 2 ? 8 : 16;
        const int ps = w + 4, gs = w + 2, ah = h + 2, pattern = (c / 3) % kPatterns;
        const bool wide = c % 6 == 5;  // beyond what real predictions reach
        // The normal limits are black and the depth's white as intermediates: 255 * 64 - 8192 =
        // 8128 and 1023 * 16 - 8192 = 8176.
        const int lo = wide ? -32768 : -8192, hi = wide ? 32767 : (bd == 8 ? 8128 : 8176);
        const std::vector<int16_t> e0 = filled<int16_t>(rng, static_cast<size_t>(ps) * ah + 1, lo, hi, pattern);
        const std::vector<int16_t> e1 = filled<int16_t>(rng, e0.size(), lo, hi, (pattern + 1) % kPatterns);
        const size_t gn = static_cast<size_t>(gs) * ah;
        const std::string at = " " + std::to_string(w) + "x" + std::to_string(h) + " pattern " + std::to_string(pattern);
        // Slot 122 with both area heights it serves; slot 124 with 18.
        const bool sixteen = w > 10;
        const int gah = sixteen ? ah : 18;
        for (int plane = 0; plane < 2; ++plane)
            twin<int16_t>(checker, portable, active, gn, 2 * plane, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* g) {
                              std::vector<int16_t> other(gn);
                              (sixteen ? k.bdofGradient16 : k.bdofGradient8)(e0.data() + 1, ps, gs, gah, gs,
                                                                              plane ? other.data() : g, plane ? g : other.data());
                          },
                          "bdofGradient plane " + std::to_string(plane) + at);
        // Gradients as the gradient kernels make them, or anything in int16.
        std::vector<int16_t> g[4];
        // Gradients 0 and 1 are the horizontal ones of the first and second prediction, 2 and 3
        // the vertical ones. In wide rounds they are filled independently of the predictions,
        // since real gradients would never cover all of int16_t.
        for (int l = 0; l < 4; ++l) {
            g[l].assign(gn, 0);
            if (wide) g[l] = filled<int16_t>(rng, gn, -32768, 32767, (pattern + l) % kPatterns);
        }
        // The portable kernel makes the gradients once for both tables. If each table used its
        // own, a fault in the gradient kernel would also show up as a failure of the sum and
        // output kernels.
        if (!wide) {
            const VVCD_INTER_GradientFn grad = sixteen ? portable.bdofGradient16 : portable.bdofGradient8;
            grad(e0.data() + 1, ps, gs, ah, gs, g[0].data(), g[2].data());
            grad(e1.data() + 1, ps, gs, ah, gs, g[1].data(), g[3].data());
        }
        const int nsb = (w / 4) * (h / 4);
        // The five result arrays lie one after the other in a single buffer, so one comparison
        // covers them all. With 16 sub-blocks the third sum starts at element 32.
        twin<int32_t>(checker, portable, active, static_cast<size_t>(5 * nsb), 0, {},
                      [&](const VVCD_INTER_Kernels& k, int32_t* out) {
                          int32_t* s[5];
                          for (int t = 0; t < 5; ++t) s[t] = out + t * nsb;
                          if (bd == 8) {
                              for (int sy = 0, i = 0; sy < h; sy += 4)
                                  for (int sx = 0; sx < w; sx += 4, ++i) {
                                      const size_t po = static_cast<size_t>(sy) * ps + sx + 1, go = static_cast<size_t>(sy) * gs + sx;
                                      k.bdofSums[1](e0.data() + po, e1.data() + po, g[0].data() + go, g[1].data() + go,
                                                    g[2].data() + go, g[3].data() + go, ps, gs, s[0] + i, s[1] + i, s[2] + i,
                                                    s[3] + i, s[4] + i, 0);
                                  }
                          } else {
                              k.bdofSums[0](e0.data() + 1, e1.data() + 1, g[0].data(), g[1].data(), g[2].data(),
                                            g[3].data(), ps, gs, s[0], s[1], s[2], s[3], s[4], ah);
                          }
                      },
                      "bdofSums" + at);
        // Motion offsets: zero, one and 2^20 squared-gradient sums, large
        // correlations that clip, and (wide) any 32-bit values.
        const int n4 = (nsb + 3) & ~3;
        std::vector<int32_t> sums[5];
        for (int t = 0; t < 5; ++t) {
            sums[t].resize(n4);
            for (int32_t& v : sums[t]) {
                if (wide) v = static_cast<int32_t>(rng.u32());
                else if (t < 2) {
                    // Small divisors and exact powers of two are where a division replaced by a
                    // shift is most likely to differ, so they make up four in ten of the values.
                    // Zero is only reachable through this list, as the random range starts at 1.
                    static const int32_t kSpecial[5] = {0, 1, 2, 1 << 20, (1 << 21) - 1};
                    v = rng.chance(40) ? kSpecial[rng.range(0, 4)] : rng.range(1, 1 << 21);
                } else {
                    // One value in five has magnitude 2^22, large enough against a small divisor
                    // to push the offset into its clip, on either side.
                    v = rng.chance(20) ? (rng.chance(50) ? -(1 << 22) : (1 << 22)) : rng.range(-(1 << 20), 1 << 20);
                }
            }
        }
        twin<int16_t>(checker, portable, active, static_cast<size_t>(2 * n4), 0, {},
                      [&](const VVCD_INTER_Kernels& k, int16_t* out) {
                          k.bdofMotion(nsb, sums[0].data(), sums[1].data(), sums[2].data(), sums[3].data(), sums[4].data(),
                                       out, out + n4);
                      },
                      "bdofMotion" + at);
        std::vector<int16_t> vx(n4), vy(n4);
        for (int i = 0; i < n4; ++i) {
            // For the constant patterns the two components take opposite limits, -15 with 15 and
            // the other way round, so their gradient terms do not simply add up the same way in
            // every round.
            vx[i] = static_cast<int16_t>(pattern == kLow ? -15 : pattern == kHigh ? 15 : rng.range(-15, 15));
            vy[i] = static_cast<int16_t>(pattern == kLow ? 15 : pattern == kHigh ? -15 : rng.range(-15, 15));
        }
        const int ds = w + rng.range(0, 5);
        const size_t b0 = static_cast<size_t>(2 * ps) + 2, g0 = static_cast<size_t>(gs) + 1;
        twin2d<Pixel>(checker, portable, active, w, h, ds, pixMis * (c & 1),
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.bdofBlock[2 * (w / 16) + h / 16](e0.data() + b0, e1.data() + b0, d, ds, gs, vx.data(), vy.data(),
                                                           g[0].data() + g0, g[1].data() + g0, g[2].data() + g0,
                                                           g[3].data() + g0, bd);
                    },
                    "bdofBlock" + at);
    }
    // PROF: sub-block gradients, refinement of blocks of every width the
    // affine path passes, difference tables up to the clip of dI.
    for (int c = 0; c < 30; ++c) {
        // Five patterns and a wide round every sixth: rounds 5, 11, 17, 23 and 29 meet the
        // patterns 0, 1, 2, 3 and 4, so the full 16-bit range is tried with each pattern once.
        const int pattern = c % kPatterns;
        const bool wide = c % 6 == 5;
        const int lo = wide ? -32768 : -8192, hi = wide ? 32767 : (bd == 8 ? 8128 : 8176);
        const std::vector<int16_t> box = filled<int16_t>(rng, 6 * 8 + 1, lo, hi, pattern);
        // The gradient stride varies from 4, where rows touch, to 16. The buffer holds three full
        // strides and the 4 values of the last row: for a stride of 10 that is 34 elements, and
        // anything written after them is out of bounds.
        const int gst = 4 + rng.range(0, 12);
        for (int plane = 0; plane < 2; ++plane)
            twin<int16_t>(checker, portable, active, static_cast<size_t>(3 * gst + 4), 2 * plane, {},
                          [&](const VVCD_INTER_Kernels& k, int16_t* gd) {
                              std::vector<int16_t> other(static_cast<size_t>(3 * gst + 4));
                              k.profGradient(box.data() + (c & 1), 8, 4, 4, gst, plane ? other.data() : gd,
                                             plane ? gd : other.data());
                          },
                          "profGradient plane " + std::to_string(plane));
        // Widths 8 to 128 and heights 4 to 128, always multiples of the 4x4 sub-block whose
        // displacement table is repeated over the block.
        const int pw = 8 << rng.range(0, 4), ph = 4 << rng.range(0, 5), pst = pw + rng.range(0, 3);
        const std::vector<int16_t> pred = filled<int16_t>(rng, static_cast<size_t>(pst) * ph, lo, hi, pattern);
        const int glo = wide ? -32768 : -520, ghi = wide ? 32767 : 520;
        const std::vector<int16_t> pgx = filled<int16_t>(rng, pred.size(), glo, ghi, (pattern + 1) % kPatterns);
        const std::vector<int16_t> pgy = filled<int16_t>(rng, pred.size(), glo, ghi, (pattern + 2) % kPatterns);
        int16_t dvX[16], dvY[16];
        for (int i = 0; i < 16; ++i) {
            // Constant patterns put all sixteen displacements at 127 or -128 in both directions at
            // once, so the two products in each sample push the same way when the gradients agree
            // in sign.
            dvX[i] = static_cast<int16_t>(pattern == kHigh ? 127 : pattern == kLow ? -128 : rng.range(-128, 127));
            dvY[i] = static_cast<int16_t>(pattern == kHigh ? 127 : pattern == kLow ? -128 : rng.range(-128, 127));
        }
        const int pds = pw + rng.range(0, 4);
        const std::string at = " " + std::to_string(pw) + "x" + std::to_string(ph) + " pattern " + std::to_string(pattern);
        twin2d<int16_t>(checker, portable, active, pw, ph, pds, 2 * (c & 1),
                      [&](const VVCD_INTER_Kernels& k, int16_t* d) {
                          k.profRefine[0](d, pds, pred.data(), pst, pgx.data(), pgy.data(), dvX, dvY, pw, ph, bd);
                      },
                      "profRefine intermediate" + at);
        twin2d<Pixel>(checker, portable, active, pw, ph, pds, pixMis * (c & 1),
                    [&](const VVCD_INTER_Kernels& k, Pixel* d) {
                        k.profRefine[1](d, pds, pred.data(), pst, pgx.data(), pgy.data(), dvX, dvY, pw, ph, bd);
                    },
                    "profRefine samples" + at);
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
    // At one case per twin call, the four sections give 576, 160, 150 and 120 cases, 1006 in all.
    // Losing even the smallest leaves 886 and fails the test. Whoever shortens a loop has to work
    // out the bound again.
    EXPECT_GT(checker.cases(), 900);  // every loop above ran
}

// Kept apart from the table tests so that a failure names the depth and the stage. At 8 bits the
// sums are taken per sub-block and at 10 bits per block, so neither test can stand in for the
// other.
TEST(InterKernelCheck, DmvrBdofProfEightBit) { check_dmvr_bdof<uint8_t>(8); }
TEST(InterKernelCheck, DmvrBdofProfTenBit) { check_dmvr_bdof<uint16_t>(10); }

}  // namespace

namespace {

// Interpolation slots in depth: every phase of each slot's filter, the row
// counts the callers ask for (odd first-pass counts, 135 rows), inputs at the
// extremes of the bit depth and of the intermediate range (also laid out by
// the signs of the taps, the largest and smallest sums a filter can form),
// misaligned sources and outputs, poisoned guards.
enum class Fill { Random, Low, High, TapSigns, TapSignsNegated, Step };
// The order is also the number printed as "fill" in a failure message: 3 means TapSigns. A new
// enumerator has to be added here too, or run will never use it.
constexpr Fill kFills[] = {Fill::Random, Fill::Low, Fill::High, Fill::TapSigns, Fill::TapSignsNegated, Fill::Step};

// Describes how a slot's filter lies over the source. The direction and tap count decide how
// check_interp lines up its patterns with the taps, and fromSamples decides the element type and
// range. A wrong entry would not fail by itself: it would only make the inputs less extreme than
// intended.
struct InterpSlot {
    size_t slot;
    int taps;       // 8, 6 (c[1..6]) or 4 (chroma)
    bool vertical;
    bool fromSamples;
};

// Lays out one source block for the given fill, then runs the slot for both kinds of output on it.
// The source is built as int first and copied to the type the slot reads, so the pattern code
// exists once. Slot 82 is held to the written-out filter for its intermediate output; other slots
// are compared between the tables.
template <class Pixel>
void check_interp(Checker& checker, Rng& rng, const VVCD_INTER_Kernels& portable,
                  const VVCD_INTER_Kernels& active, const InterpSlot& s, int w, int h,
                  const int16_t* coeff, int bd, Fill fill) {
    const auto pick = [&s](const VVCD_INTER_Kernels& k) {
        return reinterpret_cast<VVCD_INTER_FilterFn const*>(&k)[s.slot];
    };
    if (!pick(portable)) return;
    // Lead is the number of samples the filter reaches back: 1 for four chroma taps, 3 for luma.
    // The 6-tap filters are stored in rows of eight with their taps at 1 to 6, so they use the
    // luma lead and a period of 8, which puts tap 1 at position -2.
    const int lead = s.taps == 4 ? 1 : 3, period = s.taps == 4 ? 4 : 8;
    // Source values: samples, or intermediates within the range a first pass
    // over samples can produce.
    const int lo = s.fromSamples ? 0 : (s.taps == 4 ? -10750 : -14330);
    const int hi = s.fromSamples ? (1 << bd) - 1 : (s.taps == 4 ? 10733 : 14314);
    // Four samples on each side cover the longest reach, 4 ahead for an 8-tap filter. The optional
    // shift of one sample is added to both the stored position and the origin, so the pattern
    // stays aligned with the taps.
    const int margin = 4, misalignSrc = rng.range(0, 1);
    const int stride = w + 2 * margin + rng.range(0, 5);
    const int rows = h + 2 * margin;
    const size_t n = static_cast<size_t>(stride) * rows + 1;
    std::vector<int> v(n);
    // The edge of the Step fill can lie anywhere under the taps of the first output sample: -3 to
    // 4 for luma, -1 to 2 for chroma. At the lowest value all its taps see the high level, at the
    // highest only the last one does.
    const int step = rng.range(-lead, lead + 1);
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < stride; ++x) {
            // The fills vary only along the filter: down the rows for a vertical slot, across the
            // columns for a horizontal one.
            const int q = (s.vertical ? r : x) - margin;  // position along the filter
            // The remainder is taken twice because C++ keeps the sign of the dividend. For q = -4
            // with lead 3 and period 8, -1 % 8 is -1, and adding 8 gives index 7 instead of a read
            // before the array.
            const int k = ((q + lead) % period + period) % period;
            int val = 0;
            switch (fill) {
            case Fill::Random:
                val = rng.chance(25) ? (rng.chance(50) ? lo : hi) : rng.range(lo, hi);
                break;
            case Fill::Low: val = lo; break;
            case Fill::High: val = hi; break;
            // High values under positive taps and low ones elsewhere give the largest sum at
            // position 0 and at every full period after it. With taps -4, 36, 36, -4 and samples 0
            // to 255, the sum is 72 * 255 = 18360, against 16320 for flat white. The negated fill
            // gives the smallest, -8 * 255 = -2040, so overflow and clipping are tried at both
            // ends.
            case Fill::TapSigns: val = coeff[k] > 0 ? hi : lo; break;
            case Fill::TapSignsNegated: val = coeff[k] > 0 ? lo : hi; break;
            case Fill::Step: val = q < step ? lo : hi; break;
            }
            v[static_cast<size_t>(r) * stride + x + misalignSrc] = val;
        }
    std::vector<Pixel> pix(n);
    std::vector<int16_t> mid(n);
    // Only the array the slot reads receives the values; the other is set to zero. The choice has
    // to match the one made for src below.
    for (size_t i = 0; i < n; ++i) {
        pix[i] = static_cast<Pixel>(s.fromSamples ? v[i] : 0);
        mid[i] = static_cast<int16_t>(s.fromSamples ? 0 : v[i]);
    }
    const size_t origin = static_cast<size_t>(margin) * stride + margin + misalignSrc;
    const void* src = s.fromSamples ? static_cast<const void*>(pix.data() + origin)
                                    : static_cast<const void*>(mid.data() + origin);
    const int ostride = w + rng.range(0, 3);
    const size_t on = static_cast<size_t>(ostride) * (h - 1) + w;
    const std::string what = "slot " + std::to_string(s.slot) + " " + std::to_string(w) + "x" +
                             std::to_string(h) + " fill " + std::to_string(static_cast<int>(fill)) +
                             " taps " + std::to_string(coeff[0]) + "," + std::to_string(coeff[1]) + "," +
                             std::to_string(coeff[2]) + "," + std::to_string(coeff[3]);
    // Counted in elements and turned into bytes at each use, so the 8-bit output can start at any
    // of four byte addresses and the 16-bit ones stay on even addresses.
    const size_t mis = static_cast<size_t>(rng.range(0, 3));
    twin<Pixel>(checker, portable, active, on, mis * sizeof(Pixel), {},
                [&](const VVCD_INTER_Kernels& k, Pixel* dst) {
                    pick(k)(src, stride, nullptr, 0, dst, ostride, w, h, coeff, s.fromSamples, 1, bd);
                },
                what + " final");
    const auto intermediate = [&](const VVCD_INTER_Kernels& k, int16_t* tmp) {
        pick(k)(src, stride, tmp, ostride, nullptr, 0, w, h, coeff, s.fromSamples, 0, bd);
    };
    if (s.slot == 82) {
        // The affine first pass: the rows it computes against the filter,
        // the other rows and the columns past the block untouched.
        kcheck::Buffer<int16_t> want(on);
        // The expected buffer has the stride of the output. Columns from w to ostride and the rows
        // skipped at 8 bits keep their initial content, so a write to any of them is a mismatch.
        for (int y = 0; y < h; ++y) {
            if (!affine_first_pass_row_computed(y, h, bd)) continue;
            for (int x = 0; x < w; ++x)
                want[static_cast<size_t>(y) * ostride + x] =
                    affine_first_pass(pix.data() + origin + static_cast<size_t>(y) * stride + x, coeff, bd);
        }
        twin_expect<int16_t>(checker, portable, active, mis * sizeof(int16_t), want, intermediate,
                             what + " intermediate");
    } else {
        twin<int16_t>(checker, portable, active, on, mis * sizeof(int16_t), {}, intermediate,
                      what + " intermediate");
    }
}

// Drives check_interp over the interpolation slots in four parts: the width families at each
// phase, the multi-width slots at other widths, the phase classes, and the affine slots. The seed
// offset sets its data apart from the other tests. A slot that is empty in the portable table adds
// no cases.
template <class Pixel>
void check_interp_table(int bd) {
    VVCD_INTER_Kernels portable, active;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&portable, bd));
    if (!VVCD_INTER_InitKernelsNeon(&active, bd)) GTEST_SKIP() << "no NEON forms on this CPU";
    Rng rng(kcheck::seed_from_env() + 100 + bd);
    Checker checker("INTER interpolation, bit depth " + std::to_string(bd));
    const VVCD_INTER_FilterBlock& F = VVCD_INTER_Filters;
    // Horizontal passes see any row count (first passes: height + 7, + 5 or
    // + 3); vertical ones multiples of 4.
    const auto height = [&](bool vertical, bool narrow) {
        // Narrow blocks, up to 16 wide, may draw from the full lists. Wider ones are kept from the
        // last two entries of each list, so the 135-row case (128 + 7) and heights 16 and 12 are
        // tried where the blocks are cheap.
        static const int kHor[] = {1, 2, 3, 4, 9, 11, 15, 7, 135};
        static const int kVer[] = {4, 8, 16, 12};
        return vertical ? kVer[rng.range(0, narrow ? 3 : 1)] : kHor[rng.range(0, narrow ? 8 : 6)];
    };
    // The height is drawn anew for each fill, so the six fills of one phase usually run at
    // different heights.
    const auto run = [&](const InterpSlot& s, int w, const int16_t* coeff) {
        for (Fill fill : kFills)
            check_interp<Pixel>(checker, rng, portable, active, s, w, height(s.vertical, w <= 16), coeff, bd, fill);
    };
    // The u suffix on the slot numbers below is needed: the sum with K becomes unsigned and widens
    // to size_t, whereas a plain int in a braced initialiser would be a narrowing error.
    for (int K = 0; K < 6; ++K) {
        const int w = 4 << K, wc = 2 << K;
        // Phase 0 is left out, as whole-sample positions are served by the copy slots.
        for (int ph = 1; ph < 16; ++ph) {
            // Only widths 4 and 8 are taken from this family. From 16 on, horizontal luma is
            // covered by the phase-class slots 73 to 76 further down.
            if (K < 2) run({55u + K, 8, false, true}, w, F.luma[ph]);
            run({85u + K, 8, true, true}, w, F.luma[ph]);
            run({103u + K, 8, true, false}, w, F.luma[ph]);
        }
        for (int ph = 1; ph < 32; ++ph) {
            run({61u + K, 4, false, true}, wc, F.chroma[ph]);
            run({91u + K, 4, true, true}, wc, F.chroma[ph]);
            run({109u + K, 4, true, false}, wc, F.chroma[ph]);
        }
        run({67u + K, 6, false, true}, w, F.altHpel);
        run({97u + K, 6, true, true}, w, F.altHpel);
        run({115u + K, 6, true, false}, w, F.altHpel);
    }
    // The multi-width slots also take widths that are not powers of two
    // (the decoder passes 12 to the chroma slots, for one).
    for (const int w : {12, 20, 24, 40}) {
        const int ph = rng.range(1, 15), cph = rng.range(1, 31);
        run({72, 6, false, true}, w, F.altHpel);
        // Below phase 5 this selects slot 74 with phase 3, otherwise slot 76 with phase 13. Slot
        // and phase must be switched by the same condition, since a class kernel is only right for
        // its own phases. The next line does the same for the second pass with slots 78 and 80.
        run({76u - (ph < 5 ? 2 : 0), 8, false, true}, w, F.luma[ph < 5 ? 3 : 13]);
        run({80u - (ph < 5 ? 2 : 0), 8, true, false}, w, F.luma[ph < 5 ? 3 : 13]);
        run({90, 8, true, true}, w, F.luma[ph]);
        run({102, 6, true, true}, w, F.altHpel);
        run({108, 8, true, false}, w, F.luma[ph]);
        run({120, 6, true, false}, w, F.altHpel);
        // Chroma is run at half the luma width and at the full width, so the last slot of each
        // chroma family sees widths from 6 to 40 that are not powers of two.
        for (const int wc : {w / 2, w}) {
            run({66, 4, false, true}, wc, F.chroma[cph]);
            run({96, 4, true, true}, wc, F.chroma[cph]);
            run({114, 4, true, false}, wc, F.chroma[cph]);
        }
    }
    // Phase classes: every phase of each class at every width they serve.
    for (int ph = 1; ph < 16; ++ph) {
        // The decoder's own mapping from phase to class gives the slot offset. Using it here, and
        // not a second list, means that a phase moved to another class is tested with the kernel
        // it would really be given.
        const size_t cls = F.phaseClass[ph];
        for (int w = 16; w <= 128; w *= 2) {
            run({73 + cls, 8, false, true}, w, F.luma[ph]);
            run({77 + cls, 8, true, false}, w, F.luma[ph]);
        }
    }
    // Affine 4x4 subblocks: 4 rows, the first pass 11.
    for (int ph = 1; ph < 16; ++ph)
        for (Fill fill : kFills) {
            check_interp<Pixel>(checker, rng, portable, active, {81, 6, false, true}, 4, 4, F.affine[ph], bd, fill);
            check_interp<Pixel>(checker, rng, portable, active, {82, 6, false, true}, 4, 11, F.affine[ph], bd, fill);
            check_interp<Pixel>(checker, rng, portable, active, {83, 6, true, true}, 4, 4, F.affine[ph], bd, fill);
            check_interp<Pixel>(checker, rng, portable, active, {84, 6, true, false}, 4, 4, F.affine[ph], bd, fill);
        }
    EXPECT_TRUE(checker.ok()) << checker.report();
    // With two cases per check_interp call and no empty slot there would be 12216: 958 calls of
    // run with six fills each, and 360 affine blocks. The bound leaves some room but fails if a
    // large part is skipped, for example because many portable slots are empty.
    EXPECT_GT(checker.cases(), 10000);
}

// The depth changes more than the pixel type: the first pass shifts by 0 at 8 bits and by 2 at 10,
// and the 8-bit affine first pass writes fewer rows. Both tests are therefore needed to cover the
// slots.
TEST(InterKernelCheck, InterpolationEightBit) { check_interp_table<uint8_t>(8); }
TEST(InterKernelCheck, InterpolationTenBit) { check_interp_table<uint16_t>(10); }

}  // namespace
