// Kernel check of the forward luma mapping slot (149): the NEON form against
// the portable mapping, bit for bit, on blocks of every coding-unit size at
// positions inside a picture with poisoned guards around it, with random
// tables and samples and with sample ranges at the edges of the NEON form's
// table parts (63, 64, 127, 128, 191, 192 and 255 apart, at the bottom and the
// top of the sample range). 16-bit samples keep the portable mapping on every
// machine: there is no NEON form to compare.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
