// The half-float conversions against the compiler's own binary16 type, whose
// conversions are IEEE 754's (round to nearest, ties to even, one rounding).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "orvia_common/half_float.h"

namespace {

uint16_t bits_of(_Float16 h) {
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}

_Float16 from_bits(uint16_t b) {
    _Float16 h;
    std::memcpy(&h, &b, 2);
    return h;
}

float float_from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

bool is_nan_half(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

TEST(HalfFloat, WideningIsExactForEveryHalf) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float got = orvia::half_to_float(uint16_t(h));
        const float want = float(from_bits(uint16_t(h)));
        if (is_nan_half(uint16_t(h))) {
            ASSERT_TRUE(std::isnan(got)) << h;
            continue;
        }
        uint32_t a, b;
        std::memcpy(&a, &got, 4);
        std::memcpy(&b, &want, 4);
        ASSERT_EQ(a, b) << h;
    }
}

// Every half value, the ties half-way to its upper neighbour and the floats
// just beside them, from float and from double.
TEST(HalfFloat, NarrowingRoundsToNearestEvenAtEveryTie) {
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        const double lo = double(orvia::half_to_float(uint16_t(h)));
        const double hi = h + 1 < 0x7C00 ? double(orvia::half_to_float(uint16_t(h + 1))) : 65536.0;
        const double tie = (lo + hi) / 2;
        for (double d : {lo, tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e9), -tie}) {
            const float f = float(d);  // exact: a tie has at most 12 significant bits
            ASSERT_EQ(orvia::float_to_half(f), bits_of(_Float16(f))) << d;
            ASSERT_EQ(orvia::double_to_half(d), bits_of(_Float16(d))) << d;
        }
    }
}

TEST(HalfFloat, NarrowingMatchesTheReferenceOverTheFloatRange) {
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 4093) {
        const float f = float_from_bits(uint32_t(b));
        if (std::isnan(f)) continue;
        ASSERT_EQ(orvia::float_to_half(f), bits_of(_Float16(f))) << b;
        ASSERT_EQ(orvia::double_to_half(double(f)), bits_of(_Float16(f))) << b;
    }
}

struct Case {
    double value;
    uint16_t half;
};

class HalfCases : public ::testing::TestWithParam<Case> {};

TEST_P(HalfCases, FromFloatAndDouble) {
    EXPECT_EQ(orvia::double_to_half(GetParam().value), GetParam().half) << GetParam().value;
    if (double(float(GetParam().value)) == GetParam().value) {
        EXPECT_EQ(orvia::float_to_half(float(GetParam().value)), GetParam().half) << GetParam().value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, HalfCases,
    ::testing::Values(Case{0.0, 0x0000}, Case{-0.0, 0x8000}, Case{1.0, 0x3C00}, Case{-2.5, 0xC100},
                      Case{65504.0, 0x7BFF}, Case{65519.99, 0x7BFF}, Case{65520.0, 0x7C00},  // to infinity
                      Case{1e6, 0x7C00}, Case{-1e6, 0xFC00}, Case{INFINITY, 0x7C00},
                      Case{1.0 + 1.0 / 2048, 0x3C00},  // tie, to even (down)
                      Case{1.0 + 3.0 / 2048, 0x3C02},  // tie, to even (up)
                      Case{5.9604644775390625e-08, 0x0001},  // smallest subnormal
                      Case{2.98023223876953125e-08, 0x0000},  // half of it: tie to zero
                      Case{6.103515625e-05, 0x0400},          // smallest normal
                      Case{0.5625, 0x3880}, Case{NAN, 0x7E00}, Case{-NAN, 0xFE00}));

// A double just above a tie rounds up in one step; through float it would land
// on the tie and round to even.
TEST(HalfFloat, DoublesRoundOnce) {
    const double above_tie = 1.00048828125 + 1e-12;
    EXPECT_EQ(orvia::double_to_half(above_tie), 0x3C01);
    EXPECT_EQ(orvia::float_to_half(float(above_tie)), 0x3C00);
}

}  // namespace
