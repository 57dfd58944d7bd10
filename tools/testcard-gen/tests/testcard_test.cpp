// The test card's parts sit where the host tool's users expect them, at the
// default size and at others.
#include <gtest/gtest.h>

#include <array>

#include "orvia_testcard/testcard.h"

namespace {

using orvia_testcard::RgbaImage;

// Widens the channels to int so that a failed comparison prints numbers rather than characters.
std::array<int, 4> at(const RgbaImage& image, int x, int y) {
    const uint8_t* p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// The parameter is width, then height; SetUp draws a new card of that size for each test.
class TestCard : public testing::TestWithParam<std::array<int, 2>> {
protected:
    void SetUp() override { card = orvia_testcard::drawTestCard(GetParam()[0], GetParam()[1]); }
    RgbaImage card;
};

TEST_P(TestCard, HasItsSizeAWhiteFrameAndNoTransparency) {
    ASSERT_EQ(card.width, GetParam()[0]);
    ASSERT_EQ(card.height, GetParam()[1]);
    // Fatal on purpose: the pixel reads below stay inside the buffer only if its size is right.
    ASSERT_EQ(card.rgba.size(), static_cast<size_t>(card.width) * card.height * 4);
    for (size_t i = 3; i < card.rgba.size(); i += 4) ASSERT_EQ(card.rgba[i], 255) << i / 4;
    for (int x = 0; x < card.width; ++x) {
        EXPECT_EQ(at(card, x, 0), (std::array<int, 4>{255, 255, 255, 255})) << x;
        EXPECT_EQ(at(card, x, card.height - 1), (std::array<int, 4>{255, 255, 255, 255})) << x;
    }
}

TEST_P(TestCard, ColourBarsThenAGreyRamp) {
    const int w = card.width, h = card.height;
    const std::array<int, 4> bars[8] = {{191, 191, 191, 255}, {191, 191, 0, 255}, {0, 191, 191, 255},
                                        {0, 191, 0, 255},     {191, 0, 191, 255}, {191, 0, 0, 255},
                                        {0, 0, 191, 255},     {16, 16, 16, 255}};
    // Just above the middle, left and right of the rings.
    const int y = h / 2 - 1;
    // Each bar is an eighth of the width, so odd sixteenths hit the bar centres: at 960 wide, x =
    // 60 lies in bar 0 and x = 180 in bar 1.
    EXPECT_EQ(at(card, w / 16, y), bars[0]);
    EXPECT_EQ(at(card, w * 3 / 16, y), bars[1]);
    EXPECT_EQ(at(card, w * 13 / 16, y), bars[6]);
    EXPECT_EQ(at(card, w * 15 / 16, y), bars[7]);

    const int ramp = h / 2 + 1;
    int last = -1;
    // Two columns are skipped at either side because the white frame is up to two pixels wide and
    // would break the rising order.
    for (int x = 2; x < w - 2; ++x) {
        const std::array<int, 4> p = at(card, x, ramp);
        ASSERT_EQ(p[0], p[1]);
        ASSERT_EQ(p[1], p[2]);
        ASSERT_GE(p[0], last) << "the ramp rises left to right, x " << x;
        last = p[0];
    }
    // On a narrow card the steps are too coarse for these limits: at 64 wide, column 2 is already
    // 2 * 255 / 63 = 8, while at 960 it is 0.
    if (w >= 256) {  // wide enough to reach both ends
        EXPECT_LE(at(card, 2, ramp)[0], 2);
        EXPECT_GE(last, 250);
    }
}

TEST_P(TestCard, FineDetailDownToSinglePixels) {
    const int w = card.width, h = card.height;
    // Stripe sweep: single pixels on the left, runs of 8 on the right.
    const int sweep = h * 5 / 8 + 1;
    // Stops early enough that x + 1 is still in the first eighth, where the stripes are one pixel
    // wide.
    for (int x = 2; x < w / 8 - 1; ++x) ASSERT_NE(at(card, x, sweep), at(card, x + 1, sweep)) << x;
    // Rounds up to the first column of the last eighth, where a stripe of 8 begins: 840 at width
    // 960. At width 17 it is 15, and the loop has nothing to compare.
    const int wide = (7 * w + 7) / 8;
    for (int x = wide; x < wide + 8 && x < w - 2; ++x) EXPECT_EQ(at(card, x, sweep), at(card, wide, sweep));
    // One-pixel checkerboard in the first lower patch.
    const int y = h * 3 / 4 + 1;
    for (int x = 2; x < w / 4 - 1; ++x) {
        ASSERT_NE(at(card, x, y), at(card, x + 1, y)) << x;
        ASSERT_NE(at(card, x, y), at(card, x, y + 1)) << x;
    }
}

TEST_P(TestCard, RingsCentredInTheUpperHalf) {
    // The centre has distance zero and so belongs to ring 0, which is white; the bar beneath it is
    // coloured, so white here proves that the rings were drawn.
    EXPECT_EQ(at(card, card.width / 2, card.height / 4), (std::array<int, 4>{255, 255, 255, 255}));
}

// Besides the default, 64 x 48 gets the one-pixel frame used when a side is under 64, and 17 x 16
// combines the smallest height with a width that does not divide evenly into bars.
INSTANTIATE_TEST_SUITE_P(Sizes, TestCard,
                         testing::Values(std::array<int, 2>{960, 540}, std::array<int, 2>{64, 48},
                                         std::array<int, 2>{17, 16}),
                         [](const testing::TestParamInfo<std::array<int, 2>>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, hence "960x540".
                             return std::to_string(info.param[0]) + "x" + std::to_string(info.param[1]);
                         });

TEST(TestCardDefault, IsTheFilterSizeAndTheSameOnEveryCall) {
    const RgbaImage a = orvia_testcard::drawTestCard();
    EXPECT_EQ(a.width, 960);
    EXPECT_EQ(a.height, 540);
    EXPECT_EQ(a.rgba, orvia_testcard::drawTestCard(960, 540).rgba);
}

TEST(TestCardDefault, TooSmallGivesNothing) {
    EXPECT_TRUE(orvia_testcard::drawTestCard(15, 100).rgba.empty());
    EXPECT_TRUE(orvia_testcard::drawTestCard(100, 0).rgba.empty());
    // A negative size must be turned away before the buffer size is computed, where the conversion
    // to size_t would make it huge.
    EXPECT_TRUE(orvia_testcard::drawTestCard(-4, 40).rgba.empty());
}

}  // namespace
