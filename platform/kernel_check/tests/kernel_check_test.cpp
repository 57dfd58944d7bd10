// The harness on its proving kernel: the NEON widening copy (through SIMDe
// off aarch64) must match the portable one; and kernels with planted faults must
// be caught, or the harness proves nothing.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <vector>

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
        // The destination guarded on every side and between its rows.
        const size_t misalign = 2 * static_cast<size_t>(rng.range(0, 7));
        Buffer2D<uint16_t> ref(w, h, dst_stride, 16, 2, misalign), out(w, h, dst_stride, 16, 2, misalign);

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

// A 2-D block: every write outside it is caught, wherever it lands (the gap
// between two rows, the rows above and below, either end), and the report
// names the first place; in-block differences come as a row map.
struct StrayWrite {
    const char* name;
    ptrdiff_t x, y;  // relative to the block's origin
};
class Buffer2DGuards : public ::testing::TestWithParam<StrayWrite> {};

TEST_P(Buffer2DGuards, CatchesAWriteOutsideTheBlock) {
    const StrayWrite w = GetParam();
    Buffer2D<int16_t> ref(12, 5, 20, 8, 2), out(12, 5, 20, 8, 2);
    EXPECT_TRUE(out.guards_intact());
    out.data()[w.y * ptrdiff_t(out.stride()) + w.x] = 0;
    EXPECT_FALSE(out.guards_intact());
    Checker checker("stray");
    EXPECT_FALSE(checker.compare(ref, out, w.name));
    const std::string where = "column " + std::to_string(w.x) + ", row " + std::to_string(w.y);
    EXPECT_NE(checker.report().find(where), std::string::npos) << checker.report();
}

INSTANTIATE_TEST_SUITE_P(Places, Buffer2DGuards,
                         ::testing::Values(StrayWrite{"gap_right_of_row_0", 12, 0},
                                           StrayWrite{"gap_end_before_row_3", 19, 2},
                                           StrayWrite{"row_above", 3, -1},
                                           StrayWrite{"two_rows_above", 0, -2},
                                           StrayWrite{"row_below", 11, 5},
                                           StrayWrite{"past_the_last_row", 12, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelCheck, Buffer2DReportsDifferencesRowByRow) {
    Buffer2D<uint8_t> ref(6, 4), out(6, 4);
    EXPECT_EQ(ref.stride(), 6u + 16u);  // width + pad when no stride is given
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 6; ++x) ref.at(x, y) = out.at(x, y) = uint8_t(x + 10 * y);
    Checker same("same");
    EXPECT_TRUE(same.compare(ref, out, "identical blocks"));
    out.at(5, 1) = 0;
    out.at(0, 3) = 0;
    Checker checker("map");
    EXPECT_FALSE(checker.compare(ref, out, "two wrong elements"));
    const std::string& r = checker.report();
    EXPECT_NE(r.find("first mismatch at (5, 1)"), std::string::npos) << r;
    EXPECT_NE(r.find("row 1: .....x"), std::string::npos) << r;
    EXPECT_NE(r.find("row 3: x....."), std::string::npos) << r;
    EXPECT_EQ(r.find("row 0:"), std::string::npos) << r;
}

// A block loaded from a source of another stride holds the source's samples
// and nothing outside it; an in-place pass that runs one sample past a row's
// end is then named by column and row.
TEST(KernelCheck, Buffer2DStartsFromASourceBlock) {
    constexpr size_t kW = 5, kH = 3, kSrcStride = 7;
    std::vector<uint16_t> src(kSrcStride * kH);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(1000 + 37 * i);
    Buffer2D<uint16_t> ref(kW, kH, 9, 4, 1), out(kW, kH, 9, 4, 1);
    ref.load(src.data(), kSrcStride);
    out.load(src.data(), kSrcStride);
    for (size_t y = 0; y < kH; ++y)
        for (size_t x = 0; x < kW; ++x) ASSERT_EQ(out.at(x, y), src[y * kSrcStride + x]) << x << ", " << y;
    EXPECT_TRUE(out.guards_intact());
    Checker same("loaded");
    EXPECT_TRUE(same.compare(ref, out, "both loaded"));
    // Adds 3 to every sample of the block, on row `overrun` one more.
    const auto brighten = [](Buffer2D<uint16_t>& b, size_t overrun) {
        for (size_t y = 0; y < b.height(); ++y)
            for (size_t x = 0; x < b.width() + (y == overrun ? 1 : 0); ++x)
                b.row(y)[x] = uint16_t(b.row(y)[x] + 3);
    };
    brighten(ref, kH);
    brighten(out, 1);
    Checker checker("in place");
    EXPECT_FALSE(checker.compare(ref, out, "one past row 1"));
    EXPECT_NE(checker.report().find("column 5, row 1"), std::string::npos) << checker.report();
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

// The coverage count on a table of four slots: one empty, one with a NEON
// form, two holding the portable kernel, one of them listed.
TEST(KernelCheck, NeonCoverageCountsAndFlagsPortableSlots) {
    struct Table {
        WidenPlaneFn slot[4];
    };
    const Table portable{{nullptr, widen_plane_c, widen_plane_c, widen_plane_c}};
    const Table neon{{nullptr, widen_plane_neon, widen_plane_c, widen_plane_c}};
    Coverage c = neon_coverage(portable, neon, "T", {2});
    EXPECT_EQ(c.slots, 3u);
    EXPECT_EQ(c.portable, (std::vector<size_t>{2, 3}));
    EXPECT_EQ(c.line, "T: 3 slots, 1 NEON forms, 2 portable (slots 2 3)");
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_NE(c.problems[0].find("T slot 3:"), std::string::npos) << c.problems[0];
    // A listed slot that has a NEON form is reported too.
    c = neon_coverage(portable, neon, "T", {1, 2, 3});
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_NE(c.problems[0].find("T slot 1 has a NEON form"), std::string::npos) << c.problems[0];
}

}  // namespace
}  // namespace kcheck
