// The members as the back ends call them: the fold's geometry from the frame
// region, and what it refuses.
#include <gtest/gtest.h>

#include <android/log.h>
#include <orvia_platform/log_capture.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "srqiv/pixel_convert.h"

namespace srqiv {
namespace {

using orvia::platform::log_captured;
using orvia::platform::log_clear;

FrameRegion region_of(int W, int H, int P) {
    FrameRegion r;
    r.width = r.full_width = W;
    r.height = r.full_height = H;
    r.border = P;
    return r;
}

// A bordered source whose position (row, column) names itself.
std::vector<uint8_t> source_of(int row_length, int rows, int bytes) {
    std::vector<uint8_t> src(static_cast<size_t>(bytes) * row_length * rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < row_length; ++c)
            for (int n = 0; n < bytes; ++n)
                src[bytes * (static_cast<size_t>(r) * row_length + c) + n] =
                    static_cast<uint8_t>(r * 3 + c + 64 * n);
    return src;
}

std::vector<std::string> qiv_lines() {
    std::vector<std::string> lines;
    for (const auto& e : log_captured())
        if (e.tag == "QIVJNI") lines.push_back(e.text);
    return lines;
}

class Fold : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { log_clear(); }
};

// H = 540 with border 8 and 8 overlap rows: 8 + 278 = 286 rows, the second
// group starting at bordered row 8 + 270 - 8 = 270 and ending at the last.
TEST_P(Fold, Height540GivesRows286FromRow270) {
    const int C = GetParam(), W = 6, H = 540, P = 8, O = 8, L = W + 2 * P, src_rows = H + 2 * P;
    const std::vector<uint8_t> src = source_of(L, src_rows, C);
    const int R = 286;
    std::vector<uint8_t> t(2 * static_cast<size_t>(C) * L * R + 1, 0xEE);
    fold_model_input(2, src.data(), t.data(), L, src_rows, C, O, region_of(W, H, P));
    auto at = [&](int k, int j, int group) { return &t[2 * C * (k * L + j) + C * group]; };
    auto source_at = [&](int r, int j) { return &src[C * (r * L + j)]; };
    for (int k : {0, 1, R - 1})
        for (int j : {0, L - 1}) {
            EXPECT_EQ(0, std::memcmp(at(k, j, 0), source_at(k, j), C)) << k << "," << j;
            EXPECT_EQ(0, std::memcmp(at(k, j, 1), source_at(270 + k, j), C)) << k << "," << j;
        }
    EXPECT_EQ(270 + R - 1, src_rows - 1);
    EXPECT_EQ(t.back(), 0xEE) << "wrote past R rows";
    EXPECT_TRUE(qiv_lines().empty());
}

TEST_P(Fold, OnlyChannelFoldingTwoFolds) {
    const int C = GetParam(), L = 4 + 16;
    const std::vector<uint8_t> src = source_of(L, 20, C);
    std::vector<uint8_t> t(2 * C * L * 20, 0xEE);
    for (int f : {0, 1, 3}) {
        fold_model_input(f, src.data(), t.data(), L, 20, C, 8, region_of(4, 4, 8));
        EXPECT_EQ(std::count(t.begin(), t.end(), 0xEE), static_cast<long>(t.size())) << "f=" << f;
    }
    EXPECT_TRUE(qiv_lines().empty());
}

// A region that does not fit the source it comes with reads nothing.
TEST_P(Fold, RegionLargerThanTheSourceIsRefused) {
    const int C = GetParam(), L = 4 + 16;
    const std::vector<uint8_t> src = source_of(L, 20, C);
    std::vector<uint8_t> t(2 * C * 64 * 64, 0xEE);
    const FrameRegion too_wide = region_of(5, 4, 8);
    const FrameRegion too_high = region_of(4, 6, 8);
    FrameRegion negative = region_of(4, 4, 8);
    negative.height = -40;
    for (const FrameRegion& r : {too_wide, too_high, negative})
        fold_model_input(2, src.data(), t.data(), L, 20, C, 8, r);
    fold_model_input(2, src.data(), t.data(), L, 20, C, 20, region_of(4, 4, 8));  // second row < 0
    EXPECT_EQ(std::count(t.begin(), t.end(), 0xEE), static_cast<long>(t.size()));
    EXPECT_EQ(qiv_lines().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Channels, Fold, ::testing::Values(1, 4),
                         [](const auto& info) { return "C" + std::to_string(info.param); });

TEST(FoldChannels, OtherCountsAreLoggedAndWriteNothing) {
    log_clear();
    const std::vector<uint8_t> src(64 * 64, 1);
    std::vector<uint8_t> t(64 * 64, 0xEE);
    fold_model_input(2, src.data(), t.data(), 20, 20, 3, 8, region_of(4, 4, 8));
    EXPECT_EQ(std::count(t.begin(), t.end(), 0xEE), static_cast<long>(t.size()));
    const auto entries = log_captured();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(entries[0].tag, "QIVJNI");
    EXPECT_EQ(entries[0].text, "Unsupported in-channels: 3 on SRQIVExt.\n");
}

// The members reach the table's kernels: one round trip on the NNAPI road,
// Y into four channels and the same bytes back by the 4 x 4 rule reading
// channels 0-3 of each block (its top-left 2 x 2).
TEST(Members, BlocksRoundTripThroughTheTable) {
    const int w = 8, h = 4, s = 9, p = 2, L = w / 2 + 2 * p;
    std::vector<uint8_t> px(4 * s * h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> t(4 * L * (h / 2 + 2 * p));
    y_to_blocks_byte(t.data(), px.data(), w, h, s, p);
    // Pixel (x, y) of the picture is channel 2 (y mod 2) + (x mod 2) of block (x/2, y/2).
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_EQ(t[4 * ((y / 2 + p) * L + x / 2 + p) + 2 * (y % 2) + x % 2],
                      px[4 * (y * s + x)]);
}

}  // namespace
}  // namespace srqiv
