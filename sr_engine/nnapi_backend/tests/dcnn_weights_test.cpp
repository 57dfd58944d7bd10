// Folding and quantisation of the DCNN weights, and the half-float helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "srqiv/dcnn_weights.h"

namespace {

using srqiv::fold_weights;
using srqiv::quantise_per_channel;
using srqiv::quantise_per_tensor;

TEST(DcnnWeights, FoldingSpreadsTheKernelOverTheDiagonalBlocks) {
    // Unfolded: 2 outputs, 1 x 1 kernel, 2 inputs; folded with f = 2: 4 x 4.
    const std::vector<float> w = {1, 2, 3, 4};  // (out, in): w[o * 2 + i]
    // The off-diagonal blocks must be zero, so that each folded half of the channels is filtered
    // on its own.
    const std::vector<float> t = fold_weights(w, {4, 1, 1, 4}, 2);
    const std::vector<float> want = {1, 2, 0, 0,  //
                                     3, 4, 0, 0,  //
                                     0, 0, 1, 2,  //
                                     0, 0, 3, 4};
    EXPECT_EQ(t, want);
}

TEST(DcnnWeights, FoldingKeepsTheSpatialTaps) {
    // One channel, 3 x 3 kernel, f = 2: two copies on the diagonal.
    std::vector<float> w(9);
    // Nine different values, so a tap that lands in the wrong place shows up.
    for (int k = 0; k < 9; ++k) w[size_t(k)] = float(k + 1);
    const std::vector<float> t = fold_weights(w, {2, 3, 3, 2}, 2);
    // 2 outputs * 9 taps * 2 inputs. An assertion, because the loops below would index past a
    // shorter vector.
    ASSERT_EQ(t.size(), 36u);
    // For o = 1, s = 4, i = 1 the index is (9 + 4) * 2 + 1 = 27, which must hold 5.
    for (int o = 0; o < 2; ++o)
        for (int s = 0; s < 9; ++s)
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(t[size_t((o * 9 + s) * 2 + i)], o == i ? float(s + 1) : 0.0f) << o << s << i;
}

TEST(DcnnWeights, PerChannelScalesByTheLargestMagnitude) {
    // Two channels of three consecutive weights each, with largest magnitudes 0.5 and 2.
    const std::vector<float> w = {0.5f, -0.25f, 0.125f, 0.0f, 2.0f, -2.0f};
    const auto q = quantise_per_channel(w, 2);
    ASSERT_EQ(q.scales.size(), 2u);
    // 0.007843138 is 1 / 127.5, so the largest magnitude lands on 127.5 before truncation.
    EXPECT_FLOAT_EQ(q.scales[0], 0.5f * 0.007843138f);
    EXPECT_FLOAT_EQ(q.scales[1], 2.0f * 0.007843138f);
    EXPECT_EQ(q.zero_point, 0.0f);
    // 127.5 truncates to 127; -63.75 to -63; 31.875 to 31.
    EXPECT_EQ(int8_t(q.bytes[0]), 127);
    EXPECT_EQ(int8_t(q.bytes[1]), -63);
    EXPECT_EQ(int8_t(q.bytes[2]), 31);
    EXPECT_EQ(int8_t(q.bytes[4]), 127);
    // Truncation goes towards zero, so -127.5 gives -127 and not -128.
    EXPECT_EQ(int8_t(q.bytes[5]), -127);
}

// A scale taken straight from a maximum of 0 would be 0, and dividing zero weights by it would
// give NaN.
TEST(DcnnWeights, AnAllZeroChannelGetsAUsableScale) {
    const auto q = quantise_per_channel({0, 0, 0, 1, 1, 1}, 2);
    ASSERT_EQ(q.scales.size(), 2u);
    EXPECT_GT(q.scales[0], 0.0f);
    EXPECT_TRUE(std::isfinite(q.scales[0]));
    EXPECT_EQ(q.bytes[0], 0);
    EXPECT_EQ(q.bytes[1], 0);
}

TEST(DcnnWeights, PerTensorOfEqualWeights) {
    // All 0.5: range 1e-5, zero point clamped to 0, bytes clamped to 255.
    const auto q = quantise_per_tensor({0.5f, 0.5f, 0.5f});
    ASSERT_EQ(q.scales.size(), 1u);
    // Written as the same float sum and difference, because 0.5f + 1e-5f rounds and the remaining
    // range is not exactly 1e-5f.
    EXPECT_FLOAT_EQ(q.scales[0], ((0.5f + 1e-5f) - 0.5f) * (1.0f / 255.0f));
    EXPECT_EQ(q.zero_point, 0.0f);
    for (uint8_t b : q.bytes) EXPECT_EQ(b, 255);
}

TEST(DcnnWeights, PerTensorMapsTheRangeOntoTheBytes) {
    const auto q = quantise_per_tensor({-1.0f, 0.0f, 1.0f});
    // The range is the plain 2.0; the 1e-5 of the equal-weights case does not show up here.
    EXPECT_FLOAT_EQ(q.scales[0], 2.0f / 255.0f);
    EXPECT_EQ(q.zero_point, 127.0f);  // floor(127.5)
    EXPECT_EQ(q.bytes[0], 0);         // -127.5 + 127 truncated, clamped
    EXPECT_EQ(q.bytes[1], 127);
    EXPECT_EQ(q.bytes[2], 254);       // 127.49999 + 127 truncated
}

TEST(DcnnWeights, HalfFloatsRoundTrip) {
    struct Case {
        float value;
        uint16_t half;
    };
    // The edges of the format: the largest finite half (65504), overflow to infinity (1e6), the
    // smallest subnormal (0x0001) and the smallest normal value (0x0400).
    for (const Case c : {Case{0.0f, 0x0000}, Case{1.0f, 0x3C00}, Case{-2.0f, 0xC000}, Case{0.5625f, 0x3880},
                         Case{65504.0f, 0x7BFF}, Case{1e6f, 0x7C00}, Case{5.9604645e-8f, 0x0001},
                         Case{6.1035156e-5f, 0x0400}}) {
        EXPECT_EQ(srqiv::float_to_half(c.value), c.half) << c.value;
        // Infinity can't turn back into 1e6, so that case is tested in one direction only.
        if (c.half != 0x7C00) {
            EXPECT_EQ(srqiv::half_to_float(c.half), c.value) << c.value;
        }
    }
    // v / 255 for every byte survives the trip within half precision.
    for (int v = 0; v < 256; ++v) {
        const float f = float(v) * (1.0f / 255.0f);
        // Half precision keeps 11 significant bits, a relative error of at most about 0.00049. The
        // 1e-7 keeps the tolerance above zero for v = 0.
        EXPECT_NEAR(srqiv::half_to_float(srqiv::float_to_half(f)), f, f * 0.0005f + 1e-7f) << v;
    }
}

}  // namespace
