// Kernel check of the forward luma mapping slot (149): the NEON form against
// the portable mapping, bit for bit, on blocks of every coding-unit size at
// positions inside a picture with poisoned guards around it, with random
// tables and samples and with sample ranges at the edges of the NEON form's
// table parts (63, 64, 127, 128, 191, 192 and 255 apart, at the bottom and the
// top of the sample range). 16-bit samples keep the portable mapping on every
// machine: there is no NEON form to compare. Both sample sizes' mappings are
// also checked against H.266's forward mapping computed here from random
// LMCS pivots.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "inter_kernels.h"
#include "kernel_neon.h"
#include "twin_check.h"

namespace {

using kcheck::Checker;
using kcheck::Rng;
using vvc_check::twin;

TEST(InterKernelCheck, LumaForwardMappingEightBit) {
    VVCD_INTER_Kernels portable, active;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&portable, 8));
    if (!VVCD_INTER_InitKernelsNeon(&active, 8)) GTEST_SKIP() << "no NEON forms on this CPU";
    ASSERT_NE(active.lumaFwdMap, portable.lumaFwdMap) << "the 8-bit mapping has no NEON form";
    Rng rng(kcheck::seed_from_env() + 149);
    Checker checker("INTER lumaFwdMap, bit depth 8");
    const VVCD_INTER_FwdMapParams params{8};
    std::vector<uint8_t> lut(256);
    // Tables: random, identity, and one that sends every value to its
    // reverse (every entry matters and neighbours differ).
    for (int table = 0; table < 3; ++table) {
        for (int i = 0; i < 256; ++i)
            lut[i] = static_cast<uint8_t>(table == 0 ? rng.range(0, 255) : table == 1 ? i : 255 - i);
        const VVCD_INTER_FwdMapSlice slice{lut.data()};
        for (int log2w = 2; log2w <= 7; ++log2w)
            for (int log2h = 2; log2h <= 7; ++log2h)
                for (int spread : {-1, 63, 64, 127, 128, 191, 192, 255}) {
                    const int w = 1 << log2w, h = 1 << log2h;
                    // The block 4 to 12 samples in from the picture's left
                    // and top edge; the picture's own samples around it must
                    // stay as they are.
                    const int bx = 4 * rng.range(1, 3), by = 4 * rng.range(1, 3);
                    const int stride = bx + w + 4 * rng.range(1, 3) + rng.range(0, 3);
                    const int rows = by + h + 4;
                    std::vector<uint8_t> picture(static_cast<size_t>(stride) * rows);
                    // spread < 0: samples anywhere; else samples within
                    // [low, low + spread], both ends present, low at the
                    // bottom, the top or in between.
                    const int low = spread < 0 ? 0 : (rng.chance(30) ? 0 : rng.chance(40) ? 255 - spread
                                                                          : rng.range(0, 255 - spread));
                    for (uint8_t& s : picture)
                        s = static_cast<uint8_t>(spread < 0 ? rng.range(0, 255) : low + rng.range(0, spread));
                    if (spread >= 0) {
                        picture[static_cast<size_t>(by) * stride + bx] = static_cast<uint8_t>(low);
                        picture[static_cast<size_t>(by + h - 1) * stride + bx + w - 1] =
                            static_cast<uint8_t>(low + spread);
                    }
                    const VVCD_INTER_FwdMapCu cu{static_cast<uint16_t>(bx / 4), static_cast<uint16_t>(by / 4),
                                                 static_cast<uint8_t>(w / 4), static_cast<uint8_t>(h / 4)};
                    twin<uint8_t>(checker, portable, active, picture.size(), static_cast<size_t>(rng.range(0, 15)),
                                  picture,
                                  [&](const VVCD_INTER_Kernels& k, uint8_t* d) {
                                      VVCD_INTER_FwdMapThread thread{d, stride};
                                      k.lumaFwdMap(&params, &slice, &cu, &thread);
                                  },
                                  "table " + std::to_string(table) + " " + std::to_string(w) + "x" +
                                      std::to_string(h) + " spread " + std::to_string(spread) + " from " +
                                      std::to_string(low));
                }
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
    EXPECT_EQ(checker.cases(), 3 * 36 * 8);
}

TEST(InterKernelCheck, LumaForwardMappingTenBitStaysPortable) {
    VVCD_INTER_Kernels portable, active;
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&portable, 10));
    if (!VVCD_INTER_InitKernelsNeon(&active, 10)) GTEST_SKIP() << "no NEON forms on this CPU";
    EXPECT_EQ(active.lumaFwdMap, &VVCD_INTER_LumaFwdMapGeneric);
    EXPECT_EQ(portable.lumaFwdMap, &VVCD_INTER_LumaFwdMapGeneric);
}


// A random piecewise-linear LMCS model as a stream may signal it: 16 bins of
// OrgCW = 2^bitDepth / 16 input values, bins minBin..maxBin with code words
// OrgCW + delta (within OrgCW / 8 .. 2 * OrgCW - 1, their total at most
// 2^bitDepth - 1), the others 0. From it the mapping's pivots and scales.
struct LmcsModel {
    int orgCW, log2OrgCW;
    int inputPivot[17], lmcsPivot[17], scaleCoeff[16];
};

LmcsModel randomModel(Rng& rng, int bd) {
    LmcsModel m{};
    m.orgCW = (1 << bd) / 16;
    m.log2OrgCW = bd - 4;
    const int minBin = rng.range(0, 4), maxBin = 15 - rng.range(0, 4);
    int cw[16] = {}, total = 0;
    for (int i = minBin; i <= maxBin; ++i) {
        const int lo = m.orgCW / 8, hi = 2 * m.orgCW - 1;
        cw[i] = std::max(lo, std::min(hi, m.orgCW + rng.range(-m.orgCW / 2, m.orgCW / 2)));
        total += cw[i];
    }
    // Scale the code words down until their total fits the sample range.
    while (total > (1 << bd) - 1) {
        total = 0;
        for (int i = minBin; i <= maxBin; ++i) {
            cw[i] = std::max(m.orgCW / 8, cw[i] - 1);
            total += cw[i];
        }
    }
    m.lmcsPivot[0] = 0;
    for (int i = 0; i < 16; ++i) {
        m.inputPivot[i] = i * m.orgCW;
        m.lmcsPivot[i + 1] = m.lmcsPivot[i] + cw[i];
        m.scaleCoeff[i] = (cw[i] * (1 << 11) + (1 << (m.log2OrgCW - 1))) >> m.log2OrgCW;
    }
    m.inputPivot[16] = 16 * m.orgCW;
    return m;
}

// H.266's forward luma mapping of one sample: the bin of the input value,
// then that bin's line through its pivots.
int forwardMap(const LmcsModel& m, int y) {
    const int idx = y >> m.log2OrgCW;
    return m.lmcsPivot[idx] + ((m.scaleCoeff[idx] * (y - m.inputPivot[idx]) + (1 << 10)) >> 11);
}

// Every sample of the block mapped, every other sample of the picture kept,
// against the mapping computed here for each sample (the slot receives it as
// its table of 2^bitDepth entries), for the portable kernel and, at 8 bits,
// the NEON form where it runs.
template <class Pixel>
void forwardMappingAgainstPivots(int bd) {
    std::vector<std::pair<const char*, VVCD_INTER_Kernels>> tables(1);
    tables[0].first = "portable";
    ASSERT_TRUE(VVCD_INTER_InitKernelsPortable(&tables[0].second, bd));
    VVCD_INTER_Kernels neon;
    if (VVCD_INTER_InitKernelsNeon(&neon, bd)) tables.push_back({"neon", neon});
    const int maxVal = (1 << bd) - 1;
    for (const auto& [name, k] : tables) {
        Rng rng(kcheck::seed_from_env() + 1490 + bd);
        const VVCD_INTER_FwdMapParams params{bd};
        std::vector<Pixel> lut(static_cast<size_t>(1) << bd);
        for (int model = 0; model < 12; ++model) {
            const LmcsModel m = randomModel(rng, bd);
            for (int v = 0; v <= maxVal; ++v) {
                const int f = forwardMap(m, v);
                ASSERT_GE(f, 0);
                ASSERT_LE(f, maxVal);
                lut[v] = static_cast<Pixel>(f);
            }
            const VVCD_INTER_FwdMapSlice slice{lut.data()};
            for (int log2w = 2; log2w <= 7; ++log2w)
                for (int log2h = 2; log2h <= 7; log2h += 1 + (model % 2)) {
                    const int w = 1 << log2w, h = 1 << log2h;
                    const int bx = 4 * rng.range(0, 3), by = 4 * rng.range(0, 3);
                    const int stride = bx + w + 4 * rng.range(0, 2) + rng.range(0, 3);
                    const int rows = by + h + 4;
                    std::vector<Pixel> picture(static_cast<size_t>(stride) * rows);
                    // Samples anywhere, or within a span of exactly 64,
                    // 128 or 192 values (a quarter of the 8-bit range's
                    // steps) placed anywhere in the range.
                    const int span = rng.chance(50) ? maxVal : (64 << (bd - 8)) * rng.range(1, 3);
                    const int low = rng.range(0, maxVal - span);
                    for (Pixel& s : picture)
                        s = static_cast<Pixel>(low + (rng.chance(10) ? (rng.chance(50) ? 0 : span) : rng.range(0, span)));
                    std::vector<Pixel> expect = picture;
                    for (int y = by; y < by + h; ++y)
                        for (int x = bx; x < bx + w; ++x) {
                            Pixel& e = expect[static_cast<size_t>(y) * stride + x];
                            e = static_cast<Pixel>(forwardMap(m, e));
                        }
                    const VVCD_INTER_FwdMapCu cu{static_cast<uint16_t>(bx / 4), static_cast<uint16_t>(by / 4),
                                                 static_cast<uint8_t>(w / 4), static_cast<uint8_t>(h / 4)};
                    VVCD_INTER_FwdMapThread thread{picture.data(), stride};
                    k.lumaFwdMap(&params, &slice, &cu, &thread);
                    ASSERT_EQ(picture, expect) << name << " bit depth " << bd << " model " << model << " "
                                               << w << "x" << h << " at " << bx << "," << by;
                }
        }
    }
}

TEST(InterKernelCheck, LumaForwardMappingMatchesPivotsEightBit) { forwardMappingAgainstPivots<uint8_t>(8); }
TEST(InterKernelCheck, LumaForwardMappingMatchesPivotsTenBit) { forwardMappingAgainstPivots<uint16_t>(10); }

}  // namespace
