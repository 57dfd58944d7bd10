// Every NEON kernel against its portable twin on
// random cases: vector bodies, 8-wide steps and scalar tails (random widths),
// odd strides, misaligned buffers, borders from none to wider than the
// picture, and values favouring all-zero and all-one bit patterns (half-float
// NaNs and infinities included, which must travel untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_check/kernel_check.h"
#include "srqiv/pixel_kernels.h"

namespace srqiv {
namespace pixel {
namespace {

using kcheck::Buffer;
using kcheck::Checker;
using kcheck::Rng;

constexpr int kCases = 600;

size_t bordered(int W, int H, int p) {
    return static_cast<size_t>(W + 2 * p) * static_cast<size_t>(H + 2 * p);
}

template <class T>
size_t misalign_for(Rng& rng) {
    return sizeof(T) * static_cast<size_t>(rng.range(0, 7));
}

// Widths that reach every path: tiny, around the 8 and 16 steps, and long rows.
int random_width(Rng& rng) {
    switch (rng.range(0, 3)) {
    case 0: return rng.range(1, 9);
    case 1: return rng.range(10, 40);
    case 2: return rng.range(41, 140);
    default: return rng.range(140, 400);
    }
}

// Borders mostly within the picture (the road's case), sometimes wider.
int random_border(Rng& rng, int W, int H) {
    const int small = W < H ? W : H;
    if (rng.chance(15)) return rng.range(0, 12);
    return rng.range(0, small < 12 ? small : 12);
}

template <class T>
Buffer<T> random_buffer(Rng& rng, size_t count) {
    Buffer<T> b(count, misalign_for<T>(rng));
    b.fill([&] { return rng.sample<T>(); });
    return b;
}

// Runs the reference and the NEON twin into their own poisoned outputs. The
// twins are built on every architecture (through SIMDe off aarch64), so this
// compares two different implementations everywhere.
template <class T>
void compare_outputs(Checker& checker, Rng& rng, size_t count,
                     const std::function<void(const PixelKernels&, T*)>& run,
                     const std::string& what) {
    const size_t misalign = misalign_for<T>(rng);
    Buffer<T> ref(count, misalign), opt(count, misalign);
    run(pixel_kernels_c(), ref.data());
    run(pixel_kernels_neon(), opt.data());
    checker.compare(ref, opt, what);
}

// compare_outputs() for a stage buffer of w x h pixels of four values, rows s
// pixels apart: a kcheck::Buffer2D, guarded in the padding columns between
// the rows as well as around the block, differences reported row by row.
template <class T>
void compare_stage(Checker& checker, Rng& rng, int w, int h, int s,
                   const std::function<void(const PixelKernels&, T*)>& run, const std::string& what) {
    const size_t misalign = misalign_for<T>(rng);
    const size_t width = 4 * static_cast<size_t>(w), stride = 4 * static_cast<size_t>(s);
    kcheck::Buffer2D<T> ref(width, static_cast<size_t>(h), stride, 16, 2, misalign),
        opt(width, static_cast<size_t>(h), stride, 16, 2, misalign);
    run(pixel_kernels_c(), ref.data());
    run(pixel_kernels_neon(), opt.data());
    checker.compare(ref, opt, what);
}

std::string describe(int w, int h, int s, int border) {
    std::ostringstream o;
    o << "w=" << w << " h=" << h << " s=" << s << " border=" << border;
    return o.str();
}

// Input members: stage-1 pixels (4 values, stride s) into a bordered tensor.
template <class T>
void check_input(const char* name, void (*PixelKernels::*entry)(T*, const T*, int, int, int, int),
                 bool blocks) {
    Checker checker(name);
    Rng rng(kcheck::seed_from_env());
    for (int c = 0; c < kCases; ++c) {
        // One case in five has a picture narrower or lower than its border.
        const bool tiny = rng.chance(20);
        const int scale = blocks ? 2 : 1, odd = blocks && rng.chance(10) ? 1 : 0;
        const int w = (tiny ? rng.range(1, 10) : random_width(rng)) * scale + odd;
        const int h = (tiny ? rng.range(1, 10) : rng.range(1, 12)) * scale + odd;
        const int s = w + (rng.chance(40) ? 0 : rng.range(1, 37));
        const int W = w / scale, H = h / scale;
        const int p = tiny ? rng.range(W < H ? W : H, 12) : random_border(rng, W, H);
        Buffer<T> stage1 = random_buffer<T>(rng, 4 * static_cast<size_t>(s) * h);
        // Half-float blocks are four planes; byte blocks one plane of 4-byte positions.
        const size_t count = bordered(W, H, p) * (blocks ? 4 : 1);
        compare_outputs<T>(
            checker, rng, count,
            [&](const PixelKernels& k, T* out) { (k.*entry)(out, stage1.data(), w, h, s, p); },
            describe(w, h, s, p));
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
    EXPECT_EQ(checker.cases(), kCases);
}

TEST(PixelKernels, YToPlaneHalfMatchesPortable) {
    check_input<uint16_t>("y_to_plane_half", &PixelKernels::y_to_plane_half, false);
}
TEST(PixelKernels, YToBlocksHalfMatchesPortable) {
    check_input<uint16_t>("y_to_blocks_half", &PixelKernels::y_to_blocks_half, true);
}
TEST(PixelKernels, YToPlaneByteMatchesPortable) {
    check_input<uint8_t>("y_to_plane_byte", &PixelKernels::y_to_plane_byte, false);
}
TEST(PixelKernels, YToBlocksByteMatchesPortable) {
    check_input<uint8_t>("y_to_blocks_byte", &PixelKernels::y_to_blocks_byte, true);
}

// Output members: a bordered network output into the stage-2 pixels. The
// stage buffer's padding columns must stay poisoned (compare_stage).
template <class T, class Entry>
void check_output(const char* name, Entry entry, int planes, int position_values, bool blocks,
                  bool border_before_stride) {
    Checker checker(name);
    Rng rng(kcheck::seed_from_env());
    for (int c = 0; c < kCases; ++c) {
        const int w = random_width(rng) * (blocks ? 2 : 1) + (blocks && rng.chance(10) ? 1 : 0);
        const int h = rng.range(1, 12) * (blocks ? 2 : 1) + (blocks && rng.chance(10) ? 1 : 0);
        const int s = w + (rng.chance(40) ? 0 : rng.range(1, 37));
        const int W = blocks ? w / 2 : w, H = blocks ? h / 2 : h;
        const int b = rng.range(0, 10);
        Buffer<T> output =
            random_buffer<T>(rng, bordered(W, H, b) * planes * static_cast<size_t>(position_values));
        compare_stage<T>(
            checker, rng, w, h, s,
            [&](const PixelKernels& k, T* stage2) {
                if (border_before_stride)
                    (k.*entry)(output.data(), stage2, w, h, b, s);
                else
                    (k.*entry)(output.data(), stage2, w, h, s, b);
            },
            describe(w, h, s, b));
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
    EXPECT_EQ(checker.cases(), kCases);
}

TEST(PixelKernels, Planes4HalfToStage2MatchesPortable) {
    check_output<uint16_t>("planes4_half_to_stage2", &PixelKernels::planes4_half_to_stage2, 4, 1,
                           false, false);
}
TEST(PixelKernels, Planes16HalfToStage2MatchesPortable) {
    check_output<uint16_t>("planes16_half_to_stage2", &PixelKernels::planes16_half_to_stage2, 16,
                           1, true, false);
}
TEST(PixelKernels, Bytes4ToStage2MatchesPortable) {
    check_output<uint8_t>("bytes4_to_stage2", &PixelKernels::bytes4_to_stage2, 1, 4, false, true);
}
TEST(PixelKernels, Bytes16ToStage2MatchesPortable) {
    check_output<uint8_t>("bytes16_to_stage2", &PixelKernels::bytes16_to_stage2, 1, 16, true,
                          true);
}
TEST(PixelKernels, UnfoldBytes32ToStage2MatchesPortable) {
    // Two 16-byte groups per position; the rows in use lie within the
    // bordered (w/2) x (h/2) allocation.
    check_output<uint8_t>("unfold_bytes32_to_stage2", &PixelKernels::unfold_bytes32_to_stage2, 1,
                          32, true, true);
}

TEST(PixelKernels, UnfoldBytes8ToStage2MatchesPortable) {
    Checker checker("unfold_bytes8_to_stage2");
    Rng rng(kcheck::seed_from_env());
    for (int c = 0; c < kCases; ++c) {
        const int w = random_width(rng);
        const int h = rng.range(1, 24);
        const int s = w + (rng.chance(40) ? 0 : rng.range(1, 37));
        const int b = rng.range(0, 10);
        const int O = rng.range(0, 10);
        FrameRegion region;
        // The region is the stage-2 size on the road; sometimes it is not,
        // and nothing may land outside the stage buffer then.
        region.width = rng.chance(80) ? w : rng.range(0, w + 20);
        region.height = rng.chance(80) ? h : rng.range(0, h + 20);
        region.border = rng.chance(80) ? b : rng.range(0, 10);
        region.full_width = region.width;
        region.full_height = region.height;
        const int rows = O + (region.height + 2 * region.border) / 2;
        Buffer<uint8_t> output =
            random_buffer<uint8_t>(rng, 8 * static_cast<size_t>(region.width + 2 * b) * rows);
        std::ostringstream what;
        what << describe(w, h, s, b) << " O=" << O << " region=" << region.width << "x"
             << region.height << "/" << region.border;
        compare_stage<uint8_t>(
            checker, rng, w, h, s,
            [&](const PixelKernels& k, uint8_t* stage2) {
                k.unfold_bytes8_to_stage2(output.data(), stage2, w, h, O, b, s, region);
            },
            what.str());
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
}

// The fold entries with the geometry the caller has checked.
void check_fold(const char* name, FoldFn PixelKernels::*entry, size_t position_bytes) {
    Checker checker(name);
    Rng rng(kcheck::seed_from_env());
    for (int c = 0; c < kCases; ++c) {
        const int positions = random_width(rng);
        const int row_length = positions + (rng.chance(50) ? 0 : rng.range(1, 19));
        const int rows = rng.range(1, 16);
        const int second = rng.range(0, 16);
        const int source_rows = second + rows + rng.range(0, 3);
        Buffer<uint8_t> source = random_buffer<uint8_t>(
            rng, position_bytes * static_cast<size_t>(row_length) * source_rows);
        std::ostringstream what;
        what << "positions=" << positions << " row_length=" << row_length << " rows=" << rows
             << " second=" << second;
        compare_outputs<uint8_t>(
            checker, rng, 2 * position_bytes * static_cast<size_t>(positions) * rows,
            [&](const PixelKernels& k, uint8_t* tensor) {
                (k.*entry)(tensor, source.data(), row_length, positions, rows, second);
            },
            what.str());
    }
    EXPECT_TRUE(checker.ok()) << checker.report();
}

TEST(PixelKernels, FoldPlanesMatchesPortable) {
    check_fold("fold_planes", &PixelKernels::fold_planes, 1);
}
TEST(PixelKernels, FoldPositionsMatchesPortable) {
    check_fold("fold_positions", &PixelKernels::fold_positions, 4);
}

// The entries meant to keep their portable kernel in the NEON table (indices
// of PixelKernels' words), in one place: none, every conversion has a NEON
// form. An entry the NEON table fills with its portable kernel would pass
// its check above by comparing the kernel with itself; this counts such
// entries, as checkasm does, and fails for any not listed here.
const std::vector<size_t> kPortableByDesign = {};

TEST(PixelKernels, EveryEntryHasANeonForm) {
    const kcheck::Coverage c =
        kcheck::neon_coverage(pixel_kernels_c(), pixel_kernels_neon(), "pixel", kPortableByDesign);
    for (const std::string& problem : c.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(c.slots, sizeof(PixelKernels) / sizeof(void*));
    std::printf("%s\n", c.line.c_str());
}

#if defined(__aarch64__)
TEST(PixelKernels, TableUsesNeonOnAarch64) {
    const PixelKernels& k = pixel_kernels();
    const PixelKernels& n = pixel_kernels_neon();
    EXPECT_EQ(k.y_to_plane_half, n.y_to_plane_half);
    EXPECT_EQ(k.planes16_half_to_stage2, n.planes16_half_to_stage2);
    EXPECT_EQ(k.unfold_bytes8_to_stage2, n.unfold_bytes8_to_stage2);
    EXPECT_EQ(k.fold_positions, n.fold_positions);
    EXPECT_NE(n.y_to_blocks_byte, pixel_kernels_c().y_to_blocks_byte);
}
#endif

// Whole frames of the road's sizes (stage stride = width, border 8): every
// entry matches the portable kernel on random content, and with
// KCHECK_BENCH=1 both are timed per frame beside a plain copy of the stage
// buffer's bytes, the bound a copy-like conversion approaches.
class FrameCheck {
public:
    FrameCheck(int w, int h) : w_(w), h_(h), rng_(kcheck::seed_from_env()) {}

    // `run(kernels, out)` converts one frame into `out` (count elements).
    template <class T, class Run>
    void check(const char* entry, size_t count, Run run) {
        const std::string name = std::string(entry) + " " + std::to_string(w_) + "x" +
                                 std::to_string(h_);
        Buffer<T> ref(count), opt(count);
        run(pixel_kernels_c(), ref.data());
        run(pixel_kernels_neon(), opt.data());
        Checker checker(name);
        EXPECT_TRUE(checker.compare(ref, opt, "whole frame")) << checker.report();
        kcheck::bench(name, [&] { run(pixel_kernels_c(), ref.data()); },
                      [&] { run(pixel_kernels_neon(), opt.data()); });
    }

    template <class T>
    Buffer<T> random(size_t count) {
        return random_buffer<T>(rng_, count);
    }

private:
    int w_, h_;
    Rng rng_;
};

void check_frame(int w, int h) {
    const int s = w, p = 8, O = 8;
    const size_t pixels = static_cast<size_t>(w) * h, stage = 4 * pixels;
    const size_t plane = bordered(w, h, p), half_plane = bordered(w / 2, h / 2, p);
    FrameCheck frame(w, h);
    const Buffer<uint16_t> stage_h = frame.random<uint16_t>(stage);
    const Buffer<uint8_t> stage_b = frame.random<uint8_t>(stage);
    // Network outputs large enough for every layout read from them.
    const Buffer<uint16_t> planes_h = frame.random<uint16_t>(std::max(4 * plane, 16 * half_plane));
    const Buffer<uint8_t> output_b = frame.random<uint8_t>(std::max(8 * plane, 32 * half_plane));
    FrameRegion region;
    region.width = region.full_width = w;
    region.height = region.full_height = h;
    region.border = p;
    const int rows = O + (h + 2 * p) / 2, second = p + h / 2 - O, L = w + 2 * p;

    Buffer<uint8_t> copy(2 * stage);
    if (kcheck::bench("memcpy of the half-float stage buffer",
                      [&] { std::memcpy(copy.data(), stage_h.data(), 2 * stage); },
                      [&] { std::memcpy(copy.data(), stage_h.data(), 2 * stage); }))
        kcheck::bench("memcpy of the byte stage buffer",
                      [&] { std::memcpy(copy.data(), stage_b.data(), stage); },
                      [&] { std::memcpy(copy.data(), stage_b.data(), stage); });

    using K = const PixelKernels&;
    frame.check<uint16_t>("y_to_plane_half", plane, [&](K k, uint16_t* t) {
        k.y_to_plane_half(t, stage_h.data(), w, h, s, p);
    });
    frame.check<uint16_t>("y_to_blocks_half", 4 * half_plane, [&](K k, uint16_t* t) {
        k.y_to_blocks_half(t, stage_h.data(), w, h, s, p);
    });
    frame.check<uint16_t>("planes4_half_to_stage2", stage, [&](K k, uint16_t* st) {
        k.planes4_half_to_stage2(planes_h.data(), st, w, h, s, p);
    });
    frame.check<uint16_t>("planes16_half_to_stage2", stage, [&](K k, uint16_t* st) {
        k.planes16_half_to_stage2(planes_h.data(), st, w, h, s, p);
    });
    frame.check<uint8_t>("y_to_plane_byte", plane, [&](K k, uint8_t* t) {
        k.y_to_plane_byte(t, stage_b.data(), w, h, s, p);
    });
    frame.check<uint8_t>("y_to_blocks_byte", 4 * half_plane, [&](K k, uint8_t* t) {
        k.y_to_blocks_byte(t, stage_b.data(), w, h, s, p);
    });
    frame.check<uint8_t>("bytes4_to_stage2", stage, [&](K k, uint8_t* st) {
        k.bytes4_to_stage2(output_b.data(), st, w, h, p, s);
    });
    frame.check<uint8_t>("bytes16_to_stage2", stage, [&](K k, uint8_t* st) {
        k.bytes16_to_stage2(output_b.data(), st, w, h, p, s);
    });
    frame.check<uint8_t>("unfold_bytes32_to_stage2", stage, [&](K k, uint8_t* st) {
        k.unfold_bytes32_to_stage2(output_b.data(), st, w, h, p, s);
    });
    frame.check<uint8_t>("unfold_bytes8_to_stage2", stage, [&](K k, uint8_t* st) {
        k.unfold_bytes8_to_stage2(output_b.data(), st, w, h, O, p, s, region);
    });
    frame.check<uint8_t>("fold_planes", 2 * static_cast<size_t>(L) * rows, [&](K k, uint8_t* t) {
        k.fold_planes(t, output_b.data(), L, L, rows, second);
    });
    frame.check<uint8_t>("fold_positions", 8 * static_cast<size_t>(L) * rows, [&](K k, uint8_t* t) {
        k.fold_positions(t, output_b.data(), L, L, rows, second);
    });
}

TEST(PixelKernels, WholeFramesMatchPortable) {
    check_frame(960, 540);
    check_frame(1920, 1080);
}

}  // namespace
}  // namespace pixel
}  // namespace srqiv
