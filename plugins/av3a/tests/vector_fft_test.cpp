// Vector helpers and FFT against double-precision references written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "avs3_vector.h"

namespace {

// The parameter is the transform size n, so each TEST_P below runs once per size in the Sizes
// list.
class Avs3Fft : public ::testing::TestWithParam<int> {};

// Sums every input for every bin in double, n * n products in all. A sign of -1 gives the forward
// transform and +1 the inverse without its 1/n, which the caller has to divide out.
std::vector<std::complex<double>> NaiveDft(const std::vector<float>& re, const std::vector<float>& im, int sign) {
    const size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0;
        for (size_t j = 0; j < n; ++j) {
            // The exponential repeats every n steps, so reducing j * k first keeps the angle
            // within one turn and cos and sin accurate. For n = 64 and j = k = 63, 3969 % 64
            // leaves 1.
            const double ang = sign * 2.0 * M_PI * static_cast<double>((j * k) % n) / static_cast<double>(n);
            acc += std::complex<double>(re[j], im[j]) * std::complex<double>(std::cos(ang), std::sin(ang));
        }
        out[k] = acc;
    }
    return out;
}

TEST_P(Avs3Fft, ForwardMatchesTheNaiveDft) {
    const int n = GetParam();
    // Seeding with the size makes a failure repeatable while each size still gets its own inputs.
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
    std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        re[static_cast<size_t>(i)] = u(rng);
        im[static_cast<size_t>(i)] = u(rng);
    }
    // The reference has to be taken before FFT runs, because FFT overwrites re and im with the
    // bins.
    const auto ref = NaiveDft(re, im, -1);
    // The largest bin magnitude sets one tolerance for all bins, 2e-5 of it. Rounding error
    // follows the energy of the whole input, so a bin that happens to be near 0 could not meet a
    // limit relative to itself.
    double norm = 0;
    for (const auto& v : ref) norm = std::max(norm, std::abs(v));
    FFT(re.data(), im.data(), static_cast<int16_t>(n));
    for (int k = 0; k < n; ++k) {
        // Single-precision butterflies: error grows with log2(n) stages.
        ASSERT_NEAR(re[static_cast<size_t>(k)], ref[static_cast<size_t>(k)].real(), 2e-6 * norm * 10) << k;
        ASSERT_NEAR(im[static_cast<size_t>(k)], ref[static_cast<size_t>(k)].imag(), 2e-6 * norm * 10) << k;
    }
}

// Checks the inverse alone against the reference, then the round trip. Together they pin the
// scaling: the whole 1/n belongs to IFFT and none of it to FFT.
TEST_P(Avs3Fft, InverseMatchesTheNaiveInverseAndUndoesTheForward) {
    const int n = GetParam();
    std::mt19937 rng(static_cast<unsigned>(n) + 1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        re[static_cast<size_t>(i)] = u(rng);
        im[static_cast<size_t>(i)] = u(rng);
    }
    const auto ref = NaiveDft(re, im, +1);
    // IFFT works in place, so it gets copies and re and im stay as the inputs for the round trip
    // below.
    std::vector<float> r2 = re, i2 = im;
    IFFT(r2.data(), i2.data(), static_cast<int16_t>(n));
    for (int k = 0; k < n; ++k) {
        // The reference is the bare sum, hence the division by n here.
        ASSERT_NEAR(r2[static_cast<size_t>(k)], ref[static_cast<size_t>(k)].real() / n, 1e-6);
        ASSERT_NEAR(i2[static_cast<size_t>(k)], ref[static_cast<size_t>(k)].imag() / n, 1e-6);
    }
    std::vector<float> r3 = re, i3 = im;
    FFT(r3.data(), i3.data(), static_cast<int16_t>(n));
    IFFT(r3.data(), i3.data(), static_cast<int16_t>(n));
    for (int k = 0; k < n; ++k) {
        ASSERT_NEAR(r3[static_cast<size_t>(k)], re[static_cast<size_t>(k)], 1e-5);
        ASSERT_NEAR(i3[static_cast<size_t>(k)], im[static_cast<size_t>(k)], 1e-5);
    }
}

// The decoded samples depend on the FFT's every rounding: whatever form the
// transform takes (stages fused, butterflies in vectors), it must give the
// bits of the plain radix-2 decimation in time over the tables, one
// butterfly at a time, written here.
void PlainRadix2(float* re, float* im, int n) {
    // Any n other than 64 or 256 falls through to the 512 tables, so callers may pass only 64, 256
    // or 512.
    const int16_t* order = n == 64 ? fft_reordertbl64 : n == 256 ? fft_reordertbl256 : fft_reordertbl512;
    const float* cosTab = n == 64 ? fft_cos_table32 : n == 256 ? fft_cos_table128 : fft_cos_table256;
    const float* sinTab = n == 64 ? fft_sin_table32 : n == 256 ? fft_sin_table128 : fft_sin_table256;
    // Bit reversal is its own inverse, so each pair must be swapped just once. For n = 64, entries
    // 1 and 32 are swapped at i = 1 and left alone at i = 32; without the test the second swap
    // would undo the first.
    for (int i = 0; i < n; ++i)
        if (i < order[i]) std::swap(re[i], re[order[i]]), std::swap(im[i], im[order[i]]);
    // h is half the butterfly group's length and doubles per stage: n = 64 takes six stages, h = 1
    // to 32.
    for (int h = 1; h < n; h <<= 1) {
        // One table serves all stages by striding through it. For n = 64, h = 1 reads only entry
        // 0, h = 2 reads 0 and 16, and h = 32 reads 0 to 31, so the index stays below n / 2.
        const int step = n / (2 * h);
        for (int start = 0; start < n; start += 2 * h)
            for (int k = 0; k < h; ++k) {
                // The sine table already holds negated sines, so wr + i * wi is the forward
                // twiddle and no sign is changed here.
                const float wr = cosTab[k * step], wi = sinTab[k * step];
                const int p = start + k, q = p + h;
                // Both halves of the product are formed before anything is stored, since each
                // needs the old re[q] and im[q]. The order of these operations fixes the rounding
                // and must not be rearranged.
                const float tr = wr * re[q] - wi * im[q];
                const float ti = wr * im[q] + wi * re[q];
                // The lower output is written first because it still needs the old re[p] and
                // im[p], which the last two lines overwrite.
                re[q] = re[p] - tr;
                im[q] = im[p] - ti;
                re[p] = re[p] + tr;
                im[p] = im[p] + ti;
            }
    }
}

TEST_P(Avs3Fft, GivesThePlainRadix2TransformsBits) {
    const int n = GetParam();
    // Every form the machine has: four lanes, up to eight, up to sixteen
    // (a form the machine lacks runs as the widest it has).
    for (const int wide : {0, 1, 2}) {
        SCOPED_TRACE("up to " + std::to_string(Avs3FftWideForm(wide)) + " lanes");
        // Reseeding inside the loop gives each form the same 40 trials, so a failure in one form
        // can be compared with the others.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> small(-1.0f, 1.0f), large(-3.0e4f, 3.0e4f);
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> re(n), im(n);
            for (int i = 0; i < n; ++i) {
                // Odd trials have large real parts, and trials divisible by 3 have a zero
                // imaginary part. Trial 3 is therefore large and purely real, while trial 4 is
                // small and complex.
                re[i] = trial % 2 ? large(rng) : small(rng);
                im[i] = trial % 3 ? small(rng) : 0.0f;
            }
            // im needs no clearing, as 0 % 3 is 0 and trial 0 already has a zero imaginary part.
            if (trial == 0) re.assign(n, 0.0f), re[1] = 1.0f;  // an impulse off the origin
            std::vector<float> wantRe = re, wantIm = im;
            PlainRadix2(wantRe.data(), wantIm.data(), n);
            FFT(re.data(), im.data(), static_cast<int16_t>(n));
            // Comparing bytes is stricter than comparing floats: +0 and -0 are equal as values but
            // differ here.
            ASSERT_EQ(std::memcmp(re.data(), wantRe.data(), sizeof(float) * n), 0) << "trial " << trial;
            ASSERT_EQ(std::memcmp(im.data(), wantIm.data(), sizeof(float) * n), 0) << "trial " << trial;
        }
    }
    // The chosen form outlives the test, so the widest one is selected again for whatever runs
    // next.
    Avs3FftWideForm(2);
}

// These are the three sizes PlainRadix2 has tables for; a new size needs tables and a branch there
// first.
INSTANTIATE_TEST_SUITE_P(Sizes, Avs3Fft, ::testing::Values(64, 256, 512));

// The 512-point FFT of inputs that are 0 past index 16 gives the plain
// radix-2 transform's bins (equal as values: a 0 may have either sign) in
// every form: large and small inputs, some of them 0 (the last, every other
// one, all), an impulse at 16.
TEST(Avs3Fft, FirstSeventeenInputsGiveThePlainTransformsBins) {
    constexpr int n = 512;
    for (const int wide : {0, 1, 2}) {
        SCOPED_TRACE("up to " + std::to_string(Avs3FftWideForm(wide)) + " lanes");
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> small(-1.0f, 1.0f), large(-3.0e4f, 3.0e4f);
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> re(n, 0.0f), im(n, 0.0f);
            for (int i = 0; i <= 16; ++i) {
                re[i] = trial % 2 ? large(rng) : small(rng);
                im[i] = trial % 3 ? small(rng) : 0.0f;
            }
            // The special trials overwrite the random values only after they are drawn, so the
            // generator's sequence for later trials does not depend on them.
            if (trial == 1) re[16] = im[16] = 0.0f;
            if (trial == 2)
                for (int i = 1; i <= 16; i += 2) re[i] = im[i] = 0.0f;
            if (trial == 3) re.assign(n, 0.0f), im.assign(n, 0.0f);
            // Trial 4 has random imaginary parts, since 4 % 3 is 1, so im has to be cleared along
            // with re to leave a pure impulse.
            if (trial == 4) re.assign(n, 0.0f), im.assign(n, 0.0f), re[16] = 1.0f;
            // The reference input is copied while entries past 16 are still 0, before they are
            // overwritten for the call under test.
            std::vector<float> wantRe = re, wantIm = im;
            PlainRadix2(wantRe.data(), wantIm.data(), n);
            // Values past 16 are not read.
            for (int i = 17; i < n; ++i) re[i] = im[i] = 1.0e30f;
            // A 1e30 read by mistake would swamp the bins. All 512 entries are then compared, so
            // the call must also replace every one of those values with a result.
            FftFirst17(re.data(), im.data());
            for (int k = 0; k < n; ++k) {
                ASSERT_EQ(re[k], wantRe[k]) << "trial " << trial << " bin " << k;
                ASSERT_EQ(im[k], wantIm[k]) << "trial " << trial << " bin " << k;
            }
        }
    }
    Avs3FftWideForm(2);
}

TEST(Avs3FftTables, AreBitReversalAndTwiddles) {
    // Mirrors the lowest bits of i: rev(1, 6) is 32, and rev(6, 6) turns 000110 into 011000, which
    // is 24.
    auto rev = [](int i, int bits) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        return r;
    };
    for (int i = 0; i < 64; ++i) ASSERT_EQ(fft_reordertbl64[i], rev(i, 6));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(fft_reordertbl256[i], rev(i, 8));
    for (int i = 0; i < 512; ++i) ASSERT_EQ(fft_reordertbl512[i], rev(i, 9));
    // n is the transform size, and each table holds half as many entries because the butterflies
    // never index past n / 2 - 1.
    struct { const float* c; const float* s; int n; } t[] = {
        {fft_cos_table32, fft_sin_table32, 64},
        {fft_cos_table128, fft_sin_table128, 256},
        {fft_cos_table256, fft_sin_table256, 512}};
    for (const auto& e : t)
        for (int k = 0; k < e.n / 2; ++k) {
            // Equality is exact: each entry must be the double result rounded once to float, since
            // a last-bit change in a twiddle would change the transform's bits.
            ASSERT_EQ(e.c[k], static_cast<float>(std::cos(2 * M_PI * k / e.n)));
            // At k = 0 the expression gives -0, which compares equal to a table entry of either
            // sign.
            ASSERT_EQ(e.s[k], static_cast<float>(-std::sin(2 * M_PI * k / e.n)));
        }
}

TEST(Avs3FftSizes, OtherSizesDoNothing) {
    for (int n : {0, 32, 128, 1024}) {
        // The buffers hold 1024 values, enough for the largest size tried, so a transform that did
        // run would show as changed values and not as an overrun.
        std::vector<float> re(1024, 1.5f), im(1024, -2.5f);
        FFT(re.data(), im.data(), static_cast<int16_t>(n));
        IFFT(re.data(), im.data(), static_cast<int16_t>(n));
        for (size_t i = 0; i < re.size(); ++i) ASSERT_TRUE(re[i] == 1.5f && im[i] == -2.5f);
    }
}

TEST(Avs3Vector, FloatToShortRoundsLimitsAndCounts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {0.49f, 0.5f, -0.5f, -0.51f, 1.5f, -1.5f, 32766.6f, 32767.5f,
                                   -32768.4f, -32768.6f, 1e9f, -1e9f, nan, std::numeric_limits<float>::infinity()};
    // Halves round upward, as floor(x + 0.5) does: 0.5 gives 1, -0.5 gives 0 and -1.5 gives -1.
    // NaN becomes 0.
    const std::vector<int16_t> want = {0, 1, 0, -1, 2, -1, 32767, 32767, -32768, -32768, 32767, -32768, 0, 32767};
    // 99 is in none of the expected results, so an element the conversion skips shows up.
    std::vector<int16_t> out(in.size(), 99);
    // The return value counts samples that had to be limited: 32767.5, -32768.6, 1e9, -1e9 and
    // infinity. -32768.4 rounds to -32768 and fits, and NaN is not counted.
    EXPECT_EQ(MvFloat2Short(in.data(), out.data(), static_cast<int16_t>(in.size())), 5);
    EXPECT_EQ(out, want);
    EXPECT_EQ(MvFloat2Short(in.data(), out.data(), 0), 0);
    // Every value at every place of a block of four (and of the tail): the
    // same answer whichever way the conversion takes it.
    for (size_t shift = 0; shift < in.size(); ++shift) {
        std::vector<float> rotated(in.size());
        std::vector<int16_t> expected(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            rotated[i] = in[(i + shift) % in.size()];
            expected[i] = want[(i + shift) % in.size()];
        }
        for (int16_t& v : out) v = 99;
        ASSERT_EQ(MvFloat2Short(rotated.data(), out.data(), static_cast<int16_t>(in.size())), 5) << shift;
        ASSERT_EQ(out, expected) << shift;
    }
}

TEST(Avs3Vector, FloatToShortWideBlocksRoundLimitAndCount) {
    // The special values tiled over 40 samples, at every rotation, in every
    // form the machine has (blocks of 4, 8 and 16 samples and the tail).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {0.49f, 0.5f, -0.5f, -0.51f, 1.5f, -1.5f, 32766.6f, 32767.5f, -32768.4f,
                                   -32768.6f, 1e9f, -1e9f, nan, std::numeric_limits<float>::infinity(),
                                   -32769.0f, 32768.0f, -std::numeric_limits<float>::infinity()};
    const std::vector<int16_t> want = {0, 1, 0, -1, 2, -1, 32767, 32767, -32768, -32768, 32767, -32768, 0, 32767,
                                       -32768, 32767, -32768};
    // One flag per entry of in, 1 where the value is limited. The 17 values do not fill 40 samples
    // evenly, so the count depends on the rotation: at shift 0 it is two full runs of 8 plus six
    // unflagged values, 16.
    const std::vector<int> limitedValue = {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1};
    for (const int wide : {0, 2}) {
        SCOPED_TRACE("up to " + std::to_string(Avs3FftWideForm(wide)) + " lanes");
        for (size_t shift = 0; shift < in.size(); ++shift) {
            std::vector<float> x(40);
            std::vector<int16_t> expected(x.size()), out(x.size(), 99);
            int limited = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] = in[(i + shift) % in.size()];
                expected[i] = want[(i + shift) % in.size()];
                limited += limitedValue[(i + shift) % in.size()];
            }
            ASSERT_EQ(MvFloat2Short(x.data(), out.data(), static_cast<int16_t>(x.size())), limited) << shift;
            ASSERT_EQ(out, expected) << shift;
        }
    }
    Avs3FftWideForm(2);
}

TEST(Avs3Vector, FloatToShortMatchesTheDoubleFloorOfXPlusAHalf) {
    // Random values around the limits and halves: floor(x + 0.5f) (the sum
    // in float, as the conversion forms it) clamped to 16 bits, in double.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-40000.0f, 40000.0f);
    // 1003 is not a multiple of 4, 8 or 16, so samples are left over after whole blocks of any of
    // these lengths.
    std::vector<float> in(1003);
    for (size_t i = 0; i < in.size(); ++i) {
        const float x = wide(rng);
        // A third of the values are exact halves over the full range, a third are negative halves
        // down to about -5000.5, and the rest are left as drawn.
        in[i] = i % 3 == 0 ? std::floor(x) + 0.5f : i % 3 == 1 ? -std::floor(std::fabs(x) / 8) - 0.5f : x;
    }
    std::vector<int16_t> out(in.size());
    int limits = 0;
    for (float x : in) {
        const double y = std::floor(static_cast<double>(x + 0.5f));
        // The limit is judged after rounding: 32767.5 becomes 32768 and counts, while 32767.25
        // becomes 32767 and does not.
        limits += y > 32767.0 || y < -32768.0;
    }
    ASSERT_EQ(MvFloat2Short(in.data(), out.data(), static_cast<int16_t>(in.size())), limits);
    for (size_t i = 0; i < in.size(); ++i) {
        const double y = std::floor(static_cast<double>(in[i] + 0.5f));
        // Clamping comes before the cast because converting a double outside the 16-bit range is
        // undefined.
        ASSERT_EQ(out[i], static_cast<int16_t>(y > 32767.0 ? 32767.0 : y < -32768.0 ? -32768.0 : y)) << in[i];
    }
}

TEST(Avs3Vector, FloatToShortInPlaceAtEveryOffset) {
    // The 16-bit output laid over its own float input, at every byte offset.
    for (int offsetShorts = -8; offsetShorts <= 24; ++offsetShorts) {
        const int n = 11;
        // The source takes shorts 16 to 37 and the output starts anywhere from 8 to 40, ending at
        // 50 at most, so every placement stays inside the 64.
        std::vector<int16_t> storage(64, 0);
        float* src = reinterpret_cast<float*>(storage.data() + 16);
        // The inputs are kept apart because the conversion may overwrite src, and the expected
        // results are computed afterwards.
        std::vector<float> values(n);
        // The quarter keeps the values off the halves: the first is -4320.75, which rounds to
        // -4321.
        for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = static_cast<float>(i * 1000 - 4321) + 0.25f;
        std::memcpy(src, values.data(), sizeof(float) * n);
        int16_t* dst = storage.data() + 16 + offsetShorts;
        MvFloat2Short(src, dst, n);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(dst[i], static_cast<int16_t>(std::floor(values[static_cast<size_t>(i)] + 0.5f)))
                << offsetShorts << " " << i;
    }
}

TEST(Avs3Vector, CopiesAreOverlapSafe) {
    std::vector<float> f(20);
    for (int i = 0; i < 20; ++i) f[static_cast<size_t>(i)] = static_cast<float>(i);
    // The destination lies above the source, so a plain ascending copy would overwrite entries 3
    // to 9 before reading them.
    Mvf2f(f.data(), f.data() + 3, 10);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f[static_cast<size_t>(i + 3)], static_cast<float>(i));
    // This is the opposite overlap, where a descending copy would fail. The source at 3 holds 0 to
    // 9 from the copy above.
    Mvf2f(f.data() + 3, f.data() + 1, 10);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(f[static_cast<size_t>(i + 1)], static_cast<float>(i));
    std::vector<int16_t> s = {1, 2, 3, 4, 5, 6};
    // With a shift of one, an ascending copy would spread the first 1 over the whole array.
    MvShort2Short(s.data(), s.data() + 1, 5);
    EXPECT_EQ(s, (std::vector<int16_t>{1, 1, 2, 3, 4, 5}));
}

TEST(Avs3Vector, ArithmeticAndSums) {
    const float x[] = {1, 2, 3, 4}, y[] = {0.5f, -1, 2, 8};
    float z[4];
    Vadd(x, y, z, 4);
    EXPECT_EQ(z[3], 12.0f);
    VMult(x, y, z, 4);
    EXPECT_EQ(z[1], -2.0f);
    VMultC(x, z, 4, 0.5f);
    EXPECT_EQ(z[2], 1.5f);
    EXPECT_EQ(Dotp(x, y, 4), 0.5f - 2 + 6 + 32);
    EXPECT_EQ(Dotp(x, y, 0), 0.5f);  // the first product is always taken
    EXPECT_FLOAT_EQ(VLinalgNorm(x, 4), std::sqrt(30.0f));
    EXPECT_EQ(SumFloat(x, 4), 10.0f);
    EXPECT_EQ(Mean(x, 4), 2.5f);
    EXPECT_EQ(SumFloat(x, 0), 0.0f);
    float f[3] = {1, 1, 1};
    SetZero(f, 2);
    // The third element keeps its 1, which shows that the count is respected.
    EXPECT_TRUE(f[0] == 0 && f[1] == 0 && f[2] == 1);
    SetFloat(f, 3, 7.0f);
    EXPECT_EQ(f[2], 7.0f);
    // A negative count must write nothing, so the 7 stays.
    SetFloat(f, -1, 9.0f);
    EXPECT_EQ(f[0], 7.0f);
    int16_t s[3];
    // SetShort and the integer setters below take the value before the count, while SetFloat takes
    // the count first.
    SetShort(s, -4, 3);
    EXPECT_EQ(s[2], -4);
    uint16_t us[2];
    SetUShort(us, 65535, 2);
    EXPECT_EQ(us[1], 65535);
    uint8_t b[4] = {0, 0, 0, 0};
    SetUC(b, 0xAB, 3);
    EXPECT_TRUE(b[2] == 0xAB && b[3] == 0);
    int8_t c[2];
    SetC(c, -3, 2);
    EXPECT_EQ(c[1], -3);
}

TEST(Avs3Vector, SortMatchesStdSort) {
    std::mt19937 rng(4);
    for (int n : {0, 1, 2, 7, 64}) {
        std::vector<int16_t> v(static_cast<size_t>(n));
        for (auto& e : v) e = static_cast<int16_t>(rng());
        std::vector<int16_t> want = v;
        std::sort(want.begin(), want.end());
        SortS(v.data(), static_cast<int16_t>(n));
        EXPECT_EQ(v, want);
    }
    // A null array is accepted even with a count that is not zero.
    SortS(nullptr, 5);
    int16_t a = 1, b = 2;
    SwapS(&a, &b);
    EXPECT_TRUE(a == 2 && b == 1);
}

TEST(Avs3Gemm, BlockedOrderAndDoubleReference) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-1, 1);
    // Depths 1 and 7 are all tail, 8, 16 and 96 are all blocks, and 9 and 45 mix the two: 45 is 40
    // blocked plus 5.
    for (int depth : {1, 7, 8, 9, 16, 45, 96}) {
        const int m = 5, n = 6;
        // c starts at 123 so that a product added to the old contents, and not stored over them,
        // would fail.
        std::vector<float> a(static_cast<size_t>(m * depth)), b(static_cast<size_t>(n * depth)),
            c(static_cast<size_t>(m * n), 123.0f);
        for (auto& v : a) v = u(rng);
        for (auto& v : b) v = u(rng);
        // B is stored with its columns as rows: entry (i, j) of C is row i of A times row j of B,
        // both of length depth.
        GemmMatrix A{a.data(), m, depth}, B{b.data(), n, depth}, C{c.data(), m, n};
        MatrixMultGemm(&A, &B, &C);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) {
                const float* ar = &a[static_cast<size_t>(i * depth)];
                const float* br = &b[static_cast<size_t>(j * depth)];
                // The fixed summation order, written out independently.
                float part[4] = {0, 0, 0, 0};
                const int blocked = depth / 8 * 8;
                // Neighbouring products share a partial sum: k = 0 and 1 go to part 0, 6 and 7 to
                // part 3, and 8 starts again at part 0.
                for (int k = 0; k < blocked; ++k) part[(k % 8) / 2] += ar[k] * br[k];
                float tail = 0;
                for (int k = blocked; k < depth; ++k) tail += ar[k] * br[k];
                const float want = ((part[0] + part[1]) + (part[2] + part[3])) + tail;
                double exact = 0;
                for (int k = 0; k < depth; ++k) exact += static_cast<double>(ar[k]) * br[k];
                const float got = c[static_cast<size_t>(i * n + j)];
                // Float addition depends on its order, so exact equality holds only if the product
                // sums in the same grouping; the double sum below checks the value itself.
                ASSERT_EQ(got, want) << depth;
                ASSERT_NEAR(got, exact, 1e-5 * depth);
            }
    }
}

}  // namespace
