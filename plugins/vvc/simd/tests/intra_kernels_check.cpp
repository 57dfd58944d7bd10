// Kernel check of the INTRA table: every slot of the decoder's table against
// the portable kernel for both bit depths, on random blocks of every size the
// slot serves, extreme sample values and odd strides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intra_kernels.h"
#include "intra_tables.h"
#include "twin_check.h"

namespace intra_kernels_check {
namespace {

using kcheck::Checker;
using kcheck::Rng;
using vvc_check::twin;
using vvc_check::twin2d;

// 60 is a multiple of 6 and of 3, so the counts and MIP sizes that cycle with the case number come
// up equally often: 10 rounds for each count, 20 for each size.
constexpr int kCases = 60;

// Random samples, or (one call in four) only the extremes 0 and the maximum,
// where clips and saturating narrows decide the result.
template <class Pixel>
std::vector<Pixel> samples(Rng& rng, size_t n, int bd) {
    std::vector<Pixel> v(n);
    if (rng.chance(25)) {
        for (Pixel& p : v) p = rng.chance(50) ? Pixel{0} : static_cast<Pixel>((1 << bd) - 1);
        return v;
    }
    for (Pixel& p : v) p = static_cast<Pixel>(rng.sample<uint16_t>(bd));
    return v;
}

// Three tables are involved: the portable one as reference, the NEON one under test, and the one
// the decoder would use. The last is only compared slot by slot, never run.
template <class Pixel>
void check_table(int bd) {
    VVCD_INTRA_Kernels portable, active, decoder;
    ASSERT_TRUE(VVCD_INTRA_InitKernelsPortable(&portable, bd));
    ASSERT_TRUE(VVCD_INTRA_InitKernels(&decoder, bd));
    // Every NEON form where this CPU can run them (natively or through
    // SIMDe); without them both tables would be the portable one.
    if (!VVCD_INTRA_InitKernelsNeon(&active, bd)) GTEST_SKIP() << "no NEON forms on this CPU (no AVX2 for SIMDe)";
    vvc_check::expectNeonCoverage(portable, active, "INTRA", bd);
    // Each table is read as a plain array of pointers. That holds only while the struct consists
    // of nothing but kernel pointers; a member of another kind would be taken for a slot.
    const void* const* p = reinterpret_cast<const void* const*>(&portable);
    const void* const* a = reinterpret_cast<const void* const*>(&active);
    const void* const* dt = reinterpret_cast<const void* const*>(&decoder);
    for (size_t s = 0; s < sizeof(portable) / sizeof(void*); ++s) {
        if (!p[s]) {
            EXPECT_EQ(a[s], nullptr) << "slot " << s << " filled without a portable kernel";
        }
        // The decoder runs, per slot, the portable kernel or the form checked here.
        EXPECT_TRUE(dt[s] == p[s] || dt[s] == a[s]) << "slot " << s << " holds an unchecked kernel";
    }
    Rng rng(kcheck::seed_from_env() + bd);
    const uint8_t d = static_cast<uint8_t>(bd);
    Checker checker("INTRA table, bit depth " + std::to_string(bd));
    for (int c = 0; c < kCases; ++c) {
        // Sides are powers of two from 1 to 64, drawn independently, so very narrow and very flat
        // blocks occur too.
        const int W = 1 << rng.range(0, 6), H = 1 << rng.range(0, 6);
        const int stride = W + rng.range(0, 7);
        const unsigned refLine = static_cast<unsigned>(rng.range(0, 2));
        const VVCD_INTRA_BlockSize size{static_cast<uint16_t>(W), static_cast<uint16_t>(H)};
        const VVCD_INTRA_RefExtent ext{static_cast<int16_t>(rng.range(1, W)),
                                       static_cast<int16_t>(rng.range(1, H))};
        const std::vector<Pixel> refs = samples<Pixel>(rng, 3 * 2 + 4 * 64 + 8, bd);
        const std::string block = std::to_string(W) + "x" + std::to_string(H);
        // Destinations misaligned by up to three samples.
        const size_t mis = sizeof(Pixel) * static_cast<size_t>(rng.range(0, 3));
        // The lambda captures one set of inputs and receives only the table and the destination,
        // so both tables work from the same data. The offset is a whole number of samples: at 10
        // bits it is 0, 2, 4 or 6 bytes, which keeps uint16_t aligned.
        twin2d<Pixel>(checker, portable, active, W, H, stride, mis,
                    [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                        k.planar(dst, stride, refs.data(), size, ext, refLine, d);
                    },
                    "planar " + block);
        twin2d<Pixel>(checker, portable, active, W, H, stride, mis,
                    [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                        k.dc(dst, stride, refs.data(), size, ext, refLine, d);
                    },
                    "dc " + block);
        // PDPC corrects a predicted block in place: both start from the same one.
        if (W >= 8 && H >= 4)
            twin2d<Pixel>(checker, portable, active, W, H, stride, mis,
                          samples<Pixel>(rng, static_cast<size_t>(W) * H, bd),
                          [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                              // The reference line is fixed at 0 here, whatever refLine was drawn.
                              k.pdpc(dst, stride, refs.data(), size, ext, 0, d);
                          },
                          "pdpc " + block);
        // Angular: a reference with room for the projected side and the far end.
        const std::vector<Pixel> main = samples<Pixel>(rng, 3 * 64 + 64 * 33 / 32 + 160, bd);
        int angle = rng.range(-32, 32);
        // Multiples of 32 move by whole samples per row and leave no fraction to interpolate, so
        // -32, 0 and 32 are replaced by 13.
        if (angle % 32 == 0) angle = 13;
        // Negative angles reach to the left of ref, so it starts 70 samples into the buffer: 64
        // rows at angle -31 move 64 * 31 / 32 = 62 samples.
        const Pixel* ref = main.data() + 70;
        const int table = rng.range(0, 1);
        twin2d<Pixel>(checker, portable, active, W, H, stride, mis,
                    [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                        k.angularLuma(dst, stride, ref, W, H, angle * (1 + static_cast<int>(refLine)),
                                      angle, table ? VVCD_INTRA_FilterG : VVCD_INTRA_FilterC, d);
                    },
                    "angularLuma " + block + " angle " + std::to_string(angle));
        if (W >= 4)
            twin2d<Pixel>(checker, portable, active, W, H, stride, mis,
                        [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                            k.angularChroma(dst, stride, ref, W, H, angle, angle, d);
                        },
                        "angularChroma " + block);
        const std::vector<Pixel> src = samples<Pixel>(rng, static_cast<size_t>(128) * H, bd);
        const int tStride = H + rng.range(0, 5);
        // Width and height change places: the source is W x H at stride 128, the result H wide and
        // W high, so its stride has to be at least H.
        twin2d<Pixel>(checker, portable, active, H, W, tStride, 0,
                    [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                        k.transpose(dst, tStride, src.data(), 128, W, H, d);
                    },
                    "transpose " + block);
        // Counts follow the case number instead of the generator, and the 32 words allocated below
        // hold the largest.
        static const int kCounts[6] = {1, 2, 4, 8, 16, 32};
        const int count = kCounts[c % 6];
        const uint32_t mask = rng.u32();
        std::vector<uint32_t> words(32);
        for (uint32_t& w : words) w = rng.u32();
        twin<uint32_t>(checker, portable, active, 32, 0, words,
                       [&](const VVCD_INTRA_Kernels& k, uint32_t* out) { k.availMark(out, count, mask); },
                       "availMark " + std::to_string(count));
        // MIP product.
        const int sizeId = c % 3;
        const int ps = sizeId == 2 ? 8 : 4;
        int16_t input[8];
        for (int16_t& v : input) v = static_cast<int16_t>(rng.range(-(1 << bd), (1 << bd) - 1));
        // A zero here takes the first input's weights out of the product for the largest size.
        if (sizeId == 2) input[0] = 0;
        // The weight tables differ in length, so each draw stops at its own table's last index:
        // 15, 7 or 5.
        const uint8_t* weight = sizeId == 0   ? VVCD_INTRA_MipWeight0[rng.range(0, 15)]
                                : sizeId == 1 ? VVCD_INTRA_MipWeight1[rng.range(0, 7)]
                                              : VVCD_INTRA_MipWeight2[rng.range(0, 5)];
        // The offset goes past the 16-bit range on both sides, which shows up a kernel that keeps
        // it in 16 bits.
        const int32_t oW = rng.range(-70000, 70000), pTemp0 = rng.sample<uint16_t>(bd);
        const uint8_t transposed = static_cast<uint8_t>(rng.range(0, 1));
        twin<Pixel>(checker, portable, active, 64, 0, {},
                    [&](const VVCD_INTRA_Kernels& k, Pixel* out) {
                        k.mipMatrix[sizeId](input, weight, out, oW, pTemp0, transposed, sizeId, d);
                    },
                    "mipMatrix " + std::to_string(sizeId), static_cast<size_t>(ps) * ps);
        // MIP vertical upsampling from a reduced buffer.
        const int factor = 1 << rng.range(1, 4);
        const int bw = ps << rng.range(0, 3);
        const std::vector<Pixel> red = samples<Pixel>(rng, static_cast<size_t>(bw) * ps, bd);
        const std::vector<Pixel> top = samples<Pixel>(rng, bw, bd);
        const int uStride = bw + rng.range(0, 5);
        twin2d<Pixel>(checker, portable, active, bw, ps * factor, uStride, mis,
                    [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                        // Four slots for each reduced size, ordered by factor: factor 2 gives 0
                        // and 16 gives 3 for size 4. Size 8 adds 4, so factor 4 there is slot 4 +
                        // 2 - 1 = 5.
                        k.mipUpsample[4 * (ps == 8) + (31 - __builtin_clz(factor)) - 1](
                            red.data(), top.data(), ps, bw, bw, uStride, 1, factor, dst, d);
                    },
                    "mipUpsample factor " + std::to_string(factor));
        // CCLM downsampling.
        const int cw = 1 << rng.range(1, 5), ch = 1 << rng.range(1, 5);
        // Twice the chroma size plus two columns and two rows leaves neighbours around the luma
        // block.
        const int lumaStride = 2 * cw + 2 + rng.range(0, 3);
        const std::vector<Pixel> luma = samples<Pixel>(rng, static_cast<size_t>(lumaStride) * (2 * ch + 2), bd);
        const uint8_t availL = static_cast<uint8_t>(rng.range(0, 1)),
                      availT = static_cast<uint8_t>(rng.range(0, 1));
        for (int slot = 0; slot < 2; ++slot)
            twin2d<Pixel>(checker, portable, active, cw, ch, 32, 0,
                        [&](const VVCD_INTRA_Kernels& k, Pixel* dst) {
                            // Starts one row down and one column in, so the samples above and to
                            // the left exist in the buffer. The slot number is also passed as an
                            // argument and must match the kernel called.
                            k.cclmDownsample[slot](luma.data() + lumaStride + 1, lumaStride, dst, 32,
                                                   cw, ch, availL, availT,
                                                   static_cast<uint8_t>(slot), d);
                        },
                        "cclmDownsample " + std::to_string(slot));
    }
    // Mismatches are collected over all cases and reported once, so one bad kernel doesn't hide
    // the others.
    EXPECT_TRUE(checker.ok()) << checker.report();
}

TEST(IntraKernelCheck, EightBit) { check_table<uint8_t>(8); }
TEST(IntraKernelCheck, TenBit) { check_table<uint16_t>(10); }

}  // namespace
}  // namespace intra_kernels_check
