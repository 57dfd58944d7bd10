// The harness on its proving kernel: the NEON widening copy (through SIMDe
// off aarch64) must match the portable one; and kernels with planted faults must
// be caught, or the harness proves nothing.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kernel_check/kernel_check.h"
#include "../widen/widen.h"

namespace kcheck {
namespace {

// One random-case check of a widening-copy kernel against the portable one.
// Sizes cover vector bodies, tails and tiny planes; strides are padded by odd
// amounts; sources start misaligned; samples favour 0 and 255.
bool check_widen(WidenPlaneFn opt, Checker& checker, int cases) {
    Rng rng(seed_from_env());
    for (int c = 0; c < cases; ++c) {
        const int w = rng.chance(25) ? rng.range(1, 17) : rng.range(1, 300);
        const int h = rng.range(1, 6);
        const int src_stride = w + (rng.chance(50) ? 0 : rng.range(1, 37));
        const int dst_stride = w + (rng.chance(50) ? 0 : rng.range(1, 37));
        const int shift = rng.range(0, 8);

        Buffer<uint8_t> src(static_cast<size_t>(src_stride) * h, rng.range(0, 15));
        src.fill([&] { return rng.sample<uint8_t>(); });
        const size_t dst_count = static_cast<size_t>(dst_stride) * (h - 1) + w;
        const size_t misalign = 2 * static_cast<size_t>(rng.range(0, 7));
        Buffer<uint16_t> ref(dst_count, misalign), out(dst_count, misalign);

        widen_plane_c(ref.data(), dst_stride, src.data(), src_stride, w, h, shift);
        opt(out.data(), dst_stride, src.data(), src_stride, w, h, shift);

        std::ostringstream what;
        what << "w=" << w << " h=" << h << " strides=" << src_stride << "/" << dst_stride
             << " shift=" << shift;
        checker.compare(ref, out, what.str());
    }
    return checker.ok();
}

TEST(KernelCheck, WidenPlaneNeonMatchesPortable) {
    Checker checker("widen_plane");
    EXPECT_TRUE(check_widen(widen_plane_neon, checker, 2000)) << checker.report();
    EXPECT_EQ(checker.cases(), 2000);

    // Timing on a 1920-wide row block; printed only with KCHECK_BENCH=1.
    Buffer<uint8_t> src(1920 * 4);
    Buffer<uint16_t> a(1920 * 4), b(1920 * 4);
    bench(
        "widen_plane 1920x4",
        [&] { widen_plane_c(a.data(), 1920, src.data(), 1920, 1920, 4, 2); },
        [&] { widen_plane_neon(b.data(), 1920, src.data(), 1920, 1920, 4, 2); });
}

#if defined(__aarch64__)
TEST(KernelCheck, TableUsesNeonOnAarch64) {
    EXPECT_EQ(widen_kernels().widen_plane, &widen_plane_neon);
}
#endif

// Planted faults, each of a kind SIMD code really has.
void wrong_tail(uint16_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h,
                int shift) {
    // Forgets the scalar tail after the 8-wide blocks.
    widen_plane_c(dst, ds, src, ss, w & ~7, h, shift);
}
void writes_past_row(uint16_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                     int h, int shift) {
    // Rounds the width up to a full vector and stores the whole vector.
    const int wr = (w + 7) & ~7;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < wr; ++x)
            dst[y * ds + x] = static_cast<uint16_t>((x < w ? src[y * ss + x] : 0) << shift);
}
void saturates(uint16_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h,
               int shift) {
    // Narrow intermediate: wrong only for large samples with large shifts.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v = src[y * ss + x] << shift;
            dst[y * ds + x] = static_cast<uint16_t>(v > 32767 ? 32767 : v);
        }
}
void ignores_stride(uint16_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h,
                    int shift) {
    widen_plane_c(dst, w, src, ss, w, h, shift);
}

struct PlantedFault {
    const char* name;
    WidenPlaneFn fn;
};

class KernelCheckCatches : public ::testing::TestWithParam<PlantedFault> {};

TEST_P(KernelCheckCatches, PlantedFault) {
    Checker checker(GetParam().name);
    EXPECT_FALSE(check_widen(GetParam().fn, checker, 500));
    EXPECT_GT(checker.failures(), 0);
    EXPECT_FALSE(checker.report().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, KernelCheckCatches,
                         ::testing::Values(PlantedFault{"wrong_tail", wrong_tail},
                                           PlantedFault{"writes_past_row", writes_past_row},
                                           PlantedFault{"saturates", saturates},
                                           PlantedFault{"ignores_stride", ignores_stride}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelCheck, GuardsCatchWritesBeforeTheStart) {
    Buffer<uint16_t> ref(16, 2), out(16, 2);
    out.data()[-1] = 0;
    Checker checker("underrun");
    EXPECT_FALSE(checker.compare(ref, out, "write at index -1"));
    EXPECT_NE(checker.report().find("outside"), std::string::npos);
}

TEST(KernelCheck, RngIsReproducibleAndHitsExtremes) {
    Rng a(42), b(42);
    bool saw_min = false, saw_max = false;
    for (int i = 0; i < 1000; ++i) {
        int16_t va = a.sample<int16_t>(10), vb = b.sample<int16_t>(10);
        ASSERT_EQ(va, vb);
        ASSERT_GE(va, -512);
        ASSERT_LE(va, 511);
        saw_min |= va == -512;
        saw_max |= va == 511;
    }
    EXPECT_TRUE(saw_min && saw_max);
}

}  // namespace
}  // namespace kcheck
