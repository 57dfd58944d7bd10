// The layouts of the conversion table (NEON on aarch64, portable elsewhere)
// against a second description of them: for every tensor or stage-2 value,
// where it comes from. Sources hold a distinct value everywhere, so a value
// taken from the wrong place shows. Also the worked examples of the layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "srqiv/pixel_kernels.h"

namespace srqiv {
namespace pixel {
namespace {

// Recomputes, for each output value of a conversion, the source index it has to come from, and
// compares that with what the active table's kernel wrote. Tests that build tensors draw their
// source from stage_with_y() and predict the border with reflect(); tests that write stage-2
// pixels go through expect_stage2(), with block_channel() giving the order inside a block. The
// parameterised tests run once per entry of kSizes, and the closing ones use fixed sizes with
// indices worked by hand. Buffers are local to each test, so the tests may run in any order.
const PixelKernels& K() { return pixel_kernels(); }

// Symmetric reflection of a bordered index u (picture at 0..n-1), the edge
// repeated: -1 -> 0, n -> n - 1.
int reflect(int u, int n) {
    // One reflection only, so the result is a valid index just while the border is no wider than
    // the picture, as in every entry of kSizes, block sizes included. With n = 16, -8 gives 7 and
    // 23 gives 32 - 1 - 23 = 8.
    if (u < 0) return -1 - u;
    if (u >= n) return 2 * n - 1 - u;
    return u;
}

// A stage buffer w x h, stride s, whose Y value names its pixel and whose
// other three values are noise the input members must not pick.
template <class T>
std::vector<T> stage_with_y(int w, int h, int s, T (*y_of)(int x, int y)) {
    // Covers the columns between w and s too, which the loop leaves alone, so a kernel that steps
    // rows by w instead of s picks up wrong values.
    std::vector<T> px(4 * static_cast<size_t>(s) * h, T(0x5A));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            T* p = &px[4 * (static_cast<size_t>(y) * s + x)];
            p[0] = y_of(x, y);
            // The complement, and the exclusive-or below, differ from Y at every pixel, so reading
            // value 1 or 2 in its place cannot match by chance.
            p[1] = T(~p[0]);
            p[2] = T(p[0] ^ 0x33);
            p[3] = T(0xCC);
        }
    return px;
}

// Distinct for pixels while x stays below 256. The largest picture here, 96 x 20, ends at 95 + 256
// * 19 + 1 = 4960, well inside 16 bits.
uint16_t y_half(int x, int y) { return static_cast<uint16_t>(x + 256 * y + 1); }
// Wraps modulo 256, so distant pixels can share a value: (13, 0) and (0, 7) both give 92. Direct
// neighbours still differ, by 7 across and 13 down.
uint8_t y_byte(int x, int y) { return static_cast<uint8_t>(x * 7 + y * 13 + 1); }

// Picture size and row stride are in pixels. The border is in tensor positions, so for the block
// layouts it counts 2 x 2 blocks, not pixels.
struct Size {
    int w, h, s, border;
};

// Sizes of both roads and of the vector paths: bodies, 8-wide steps, tails;
// even everywhere (the block members need even sizes).
const Size kSizes[] = {{16, 16, 16, 8}, {38, 16, 45, 8}, {64, 12, 64, 3},
                       {50, 18, 53, 0}, {18, 16, 21, 1}, {96, 20, 101, 8}};

class Layout : public ::testing::TestWithParam<Size> {};

TEST_P(Layout, YToPlaneHalfIsTheMirroredPicture) {
    const auto [w, h, s, p] = GetParam();
    const std::vector<uint16_t> px = stage_with_y<uint16_t>(w, h, s, y_half);
    const int L = w + 2 * p;
    // One element more than the tensor needs; it must keep its fill value, which shows that the
    // kernel stopped at the end.
    std::vector<uint16_t> t(static_cast<size_t>(L) * (h + 2 * p) + 1, 0xBEEF);
    K().y_to_plane_half(t.data(), px.data(), w, h, s, p);
    for (int Y = 0; Y < h + 2 * p; ++Y)
        for (int X = 0; X < L; ++X)
            ASSERT_EQ(t[Y * L + X], y_half(reflect(X - p, w), reflect(Y - p, h)))
                << "at " << X << "," << Y;
    EXPECT_EQ(t.back(), 0xBEEF);
}

TEST_P(Layout, YToPlaneByteIsTheMirroredPicture) {
    const auto [w, h, s, p] = GetParam();
    const std::vector<uint8_t> px = stage_with_y<uint8_t>(w, h, s, y_byte);
    const int L = w + 2 * p;
    std::vector<uint8_t> t(static_cast<size_t>(L) * (h + 2 * p) + 1, 0xEE);
    K().y_to_plane_byte(t.data(), px.data(), w, h, s, p);
    for (int Y = 0; Y < h + 2 * p; ++Y)
        for (int X = 0; X < L; ++X)
            ASSERT_EQ(t[Y * L + X], y_byte(reflect(X - p, w), reflect(Y - p, h)))
                << "at " << X << "," << Y;
    EXPECT_EQ(t.back(), 0xEE);
}

TEST_P(Layout, YToBlocksHalfPutsSubPixelQInPlaneQ) {
    const auto [w, h, s, p] = GetParam();
    const std::vector<uint16_t> px = stage_with_y<uint16_t>(w, h, s, y_half);
    const int bw = w / 2, bh = h / 2, L = bw + 2 * p;
    // Planes follow one another with their borders included, so plane q starts at q * plane.
    const size_t plane = static_cast<size_t>(L) * (bh + 2 * p);
    std::vector<uint16_t> t(4 * plane + 1, 0xBEEF);
    K().y_to_blocks_half(t.data(), px.data(), w, h, s, p);
    for (int q = 0; q < 4; ++q)
        for (int Y = 0; Y < bh + 2 * p; ++Y)
            for (int X = 0; X < L; ++X) {
                // The border mirrors whole blocks and keeps the order inside each. At X = p - 1, j
                // is 0 and q = 0 still reads pixel column 0, where mirroring single pixels would
                // give column 1. A change to pixel-wise mirroring would fail here.
                const int j = reflect(X - p, bw), i = reflect(Y - p, bh);
                ASSERT_EQ(t[q * plane + Y * L + X], y_half(2 * j + q % 2, 2 * i + q / 2))
                    << "plane " << q << " at " << X << "," << Y;
            }
    EXPECT_EQ(t.back(), 0xBEEF);
}

// The same blocks as the half-float form, but interleaved: the four sub-pixels of a position are
// adjacent bytes, so q is added last instead of selecting a plane.
TEST_P(Layout, YToBlocksBytePutsSubPixelQInChannelQ) {
    const auto [w, h, s, p] = GetParam();
    const std::vector<uint8_t> px = stage_with_y<uint8_t>(w, h, s, y_byte);
    const int bw = w / 2, bh = h / 2, L = bw + 2 * p;
    std::vector<uint8_t> t(4 * static_cast<size_t>(L) * (bh + 2 * p) + 1, 0xEE);
    K().y_to_blocks_byte(t.data(), px.data(), w, h, s, p);
    for (int Y = 0; Y < bh + 2 * p; ++Y)
        for (int X = 0; X < L; ++X)
            for (int q = 0; q < 4; ++q) {
                const int j = reflect(X - p, bw), i = reflect(Y - p, bh);
                ASSERT_EQ(t[4 * (Y * L + X) + q], y_byte(2 * j + q % 2, 2 * i + q / 2))
                    << "channel " << q << " at " << X << "," << Y;
            }
    EXPECT_EQ(t.back(), 0xEE);
}

// Stage-2 outputs: every value of the w x h pixels comes from `expected`, and
// the padding columns between w and the stride stay as they were.
template <class T, class Expected>
void expect_stage2(const std::vector<T>& st, int w, int h, int s, T fill, Expected expected) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < s; ++x)
            for (int v = 0; v < 4; ++v) {
                const T got = st[4 * (static_cast<size_t>(y) * s + x) + v];
                if (x < w)
                    ASSERT_EQ(got, expected(x, y, v)) << "pixel " << x << "," << y << " value " << v;
                else
                    ASSERT_EQ(got, fill) << "padding " << x << "," << y;
            }
}

TEST_P(Layout, Planes4HalfToStage2TakesValueVFromPlaneV) {
    const auto [w, h, s, b] = GetParam();
    const int L = w + 2 * b;
    const size_t plane = static_cast<size_t>(L) * (h + 2 * b);
    std::vector<uint16_t> out(4 * plane);
    // Keeps bits 7 to 22 of the product, which scatters the values of neighbouring indices.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    std::vector<uint16_t> st(4 * static_cast<size_t>(s) * h, 0x7E00);
    K().planes4_half_to_stage2(out.data(), st.data(), w, h, s, b);
    expect_stage2<uint16_t>(st, w, h, s, 0x7E00, [&](int x, int y, int v) {
        return out[v * plane + (y + b) * L + x + b];
    });
}

// The 4 x 4 rule read backwards: stage-2 pixel (x, y) value v lies in block
// (x/2, y/2) at block row 2 (y mod 2) + v/2 and column 2 (x mod 2) + v mod 2.
int block_channel(int x, int y, int v) {
    // Pixel (1, 1) value 0 gives 4 * 2 + 2 = 10, and pixel (0, 0) value 3 gives 4 * 1 + 1 = 5.
    return 4 * (2 * (y % 2) + v / 2) + 2 * (x % 2) + v % 2;
}

TEST_P(Layout, Planes16HalfToStage2FollowsTheFourByFourRule) {
    const auto [w, h, s, b] = GetParam();
    const int bw = w / 2, bh = h / 2, L = bw + 2 * b;
    const size_t plane = static_cast<size_t>(L) * (bh + 2 * b);
    std::vector<uint16_t> out(16 * plane);
    // The index itself serves as the value; the largest case has 16 * 64 * 26 = 26624 elements, so
    // none repeats in 16 bits.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(i);
    std::vector<uint16_t> st(4 * static_cast<size_t>(s) * h, 0x7E00);
    K().planes16_half_to_stage2(out.data(), st.data(), w, h, s, b);
    expect_stage2<uint16_t>(st, w, h, s, 0x7E00, [&](int x, int y, int v) {
        return out[block_channel(x, y, v) * plane + (y / 2 + b) * L + x / 2 + b];
    });
}

TEST_P(Layout, Bytes4ToStage2CopiesThePictureRows) {
    const auto [w, h, s, b] = GetParam();
    const int L = w + 2 * b;
    std::vector<uint8_t> out(4 * static_cast<size_t>(L) * (h + 2 * b));
    // Without the shifted term the bytes would repeat every 256; with it, values 256 bytes apart
    // differ by one.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    std::vector<uint8_t> st(4 * static_cast<size_t>(s) * h, 0xEE);
    // The byte kernels take the border before the stride, the half-float ones the stride before
    // the border. Both are plain ints, so a swap compiles.
    K().bytes4_to_stage2(out.data(), st.data(), w, h, b, s);
    expect_stage2<uint8_t>(st, w, h, s, 0xEE, [&](int x, int y, int v) {
        return out[4 * ((y + b) * L + x + b) + v];
    });
}

TEST_P(Layout, Bytes16ToStage2FollowsTheFourByFourRule) {
    const auto [w, h, s, b] = GetParam();
    const int bw = w / 2, bh = h / 2, L = bw + 2 * b;
    std::vector<uint8_t> out(16 * static_cast<size_t>(L) * (bh + 2 * b));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    std::vector<uint8_t> st(4 * static_cast<size_t>(s) * h, 0xEE);
    K().bytes16_to_stage2(out.data(), st.data(), w, h, b, s);
    expect_stage2<uint8_t>(st, w, h, s, 0xEE, [&](int x, int y, int v) {
        return out[16 * ((y / 2 + b) * L + x / 2 + b) + block_channel(x, y, v)];
    });
}

TEST_P(Layout, UnfoldBytes32ToStage2TakesTheGroupOfItsHalf) {
    const auto [w, h, s, b] = GetParam();
    // Counted in block rows: half of the h / 2 rows, rounded down. For h = 18 that is 4 of 9,
    // leaving 5 to the second group.
    const int bw = w / 2, bh = h / 2, L = bw + 2 * b, split = h / 4;
    std::vector<uint8_t> out(32 * static_cast<size_t>(L) * (bh + 2 * b));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    std::vector<uint8_t> st(4 * static_cast<size_t>(s) * h, 0xEE);
    K().unfold_bytes32_to_stage2(out.data(), st.data(), w, h, b, s);
    expect_stage2<uint8_t>(st, w, h, s, 0xEE, [&](int x, int y, int v) {
        // Both groups start at tensor row b. With h = 18 and b = 0, pixel row 17 is block row 8,
        // so it reads group 1 at row 0 + 8 - 4 = 4.
        const int i = y / 2, group = i < split ? 0 : 1, row = b + i - group * split;
        return out[32 * (row * L + x / 2 + b) + 16 * group + block_channel(x, y, v)];
    });
}

TEST_P(Layout, UnfoldBytes8ToStage2JoinsTheTwoHalves) {
    const auto [w, h, s, b] = GetParam();
    // Each group holds one border, half the picture and O overlap rows: 8 + (16 + 16) / 2 = 24 for
    // h = 16 and b = 8.
    const int O = 8, L = w + 2 * b, rows = O + (h + 2 * b) / 2;
    std::vector<uint8_t> out(8 * static_cast<size_t>(L) * rows);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 11 + (i >> 8));
    FrameRegion region;
    region.width = region.full_width = w;
    region.height = region.full_height = h;
    region.border = b;
    std::vector<uint8_t> st(4 * static_cast<size_t>(s) * h, 0xEE);
    K().unfold_bytes8_to_stage2(out.data(), st.data(), w, h, O, b, s, region);
    expect_stage2<uint8_t>(st, w, h, s, 0xEE, [&](int x, int y, int v) {
        // The second group opens with O overlap rows, so the lower half starts at row O, not at b.
        // For h = 18 and b = 0, y = 8 reads row 8 of group 0 and y = 9 reads row 8 of group 1.
        const int row = y < h / 2 ? y + b : y - h / 2 + O, group = y < h / 2 ? 0 : 1;
        return out[8 * (row * L + x + b) + 4 * group + v];
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, Layout, ::testing::ValuesIn(kSizes), [](const auto& info) {
    const Size& z = info.param;
    return std::to_string(z.w) + "x" + std::to_string(z.h) + "_s" + std::to_string(z.s) + "_b" +
           std::to_string(z.border);
});

// Folding pairs each bordered row k with row second + k.
TEST(Layout, FoldPairsRowKWithTheSecondHalfRow) {
    // The two row ranges overlap, 0 to 6 and 5 to 11, so source rows 5 and 6 appear in both
    // groups. The row length exceeds the positions by 3, which checks that the kernel skips those
    // columns and packs the tensor tightly.
    const int positions = 21, row_length = 24, rows = 7, second = 5;
    for (int bytes : {1, 4}) {
        std::vector<uint8_t> src(static_cast<size_t>(bytes) * row_length * (second + rows));
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 3 + (i >> 8));
        std::vector<uint8_t> t(2 * static_cast<size_t>(bytes) * positions * rows + 1, 0xEE);
        (bytes == 1 ? K().fold_planes : K().fold_positions)(t.data(), src.data(), row_length,
                                                           positions, rows, second);
        // Row k = 2 takes group 0 from source row 2 and group 1 from row 7.
        for (int k = 0; k < rows; ++k)
            for (int j = 0; j < positions; ++j)
                for (int g = 0; g < 2; ++g)
                    for (int n = 0; n < bytes; ++n)
                        ASSERT_EQ(t[2 * bytes * (k * positions + j) + g * bytes + n],
                                  src[bytes * ((k + g * second) * row_length + j) + n])
                            << bytes << "-byte positions, row " << k << " column " << j;
        EXPECT_EQ(t.back(), 0xEE);
    }
}

// A 16 x 16 picture with border 8 gives a 32 x 32 plane whose border columns
// and rows repeat the picture from the edge inwards.
TEST(Layout, SixteenSquareWithBorderEight) {
    const std::vector<uint16_t> px = stage_with_y<uint16_t>(16, 16, 16, y_half);
    std::vector<uint16_t> t(32 * 32);
    K().y_to_plane_half(t.data(), px.data(), 16, 16, 16, 8);
    const int row = 8 + 5;  // picture row 5
    // Column 7 is picture index -1 and column 0 is -8, giving 0 and 7; columns 24 and 31 are 16
    // and 23, giving 15 and 8.
    EXPECT_EQ(t[row * 32 + 7], y_half(0, 5));
    EXPECT_EQ(t[row * 32 + 0], y_half(7, 5));
    EXPECT_EQ(t[row * 32 + 24], y_half(15, 5));
    EXPECT_EQ(t[row * 32 + 31], y_half(8, 5));
    EXPECT_EQ(t[7 * 32 + 8 + 3], y_half(3, 0));
    EXPECT_EQ(t[31 * 32 + 8 + 3], y_half(3, 8));
    // The corner is reflected on both axes, -8 becoming 7 each time.
    EXPECT_EQ(t[0], y_half(7, 7));
}

TEST(Layout, BlockChannelsAreTopLeftTopRightBottomLeftBottomRight) {
    const std::vector<uint8_t> px = stage_with_y<uint8_t>(16, 16, 16, y_byte);
    const int p = 8, L = 8 + 2 * p;
    std::vector<uint8_t> t(4 * L * L);
    K().y_to_blocks_byte(t.data(), px.data(), 16, 16, 16, p);
    // Skips p border rows and p border blocks: position 8 * 24 + 8 = 200, byte 800, the block of
    // picture pixel (0, 0).
    const uint8_t* first = &t[4 * (p * L + p)];
    EXPECT_EQ(first[0], y_byte(0, 0));
    EXPECT_EQ(first[1], y_byte(1, 0));
    EXPECT_EQ(first[2], y_byte(0, 1));
    EXPECT_EQ(first[3], y_byte(1, 1));
}

TEST(Layout, Planes16PlaneFiveAndTenLandInTheBlocksCorners) {
    // One 2 x 2 stage-2 block (w = h = 2) from sixteen 1 x 1 planes, no border.
    std::vector<uint16_t> out(16);
    // Each plane holds a single element, so out[n] is channel n and the value read back names its
    // plane.
    for (int n = 0; n < 16; ++n) out[n] = static_cast<uint16_t>(100 + n);
    std::vector<uint16_t> st(4 * 2 * 2);
    K().planes16_half_to_stage2(out.data(), st.data(), 2, 2, 2, 0);
    EXPECT_EQ(st[0 * 4 + 3], 105);        // top-left pixel, value 3
    // Row 1 starts at pixel 2 because the stride is 2, so this is element 12.
    EXPECT_EQ(st[(2 + 1) * 4 + 0], 110);  // bottom-right pixel, value 0
}

}  // namespace
}  // namespace pixel
}  // namespace srqiv
