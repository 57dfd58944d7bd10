// Multichannel and ambisonic side information, budgets and tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"

using namespace av3a_test;

namespace {

// One expected mapping: pair number index among n channels gives the channels first and second.
struct PairCase {
    int index, n, first, second;
};

class Avs3McPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(Avs3McPairs, IndexMapsToThePair) {
    const PairCase c = GetParam();
    // Preset to a value that no pair contains, so the case beyond the last pair can tell an
    // untouched output from one set to zero.
    int16_t pair[2] = {-7, -7};
    Index2PairMapping(pair, static_cast<int16_t>(c.index), static_cast<int16_t>(c.n));
    EXPECT_EQ(pair[0], c.first);
    EXPECT_EQ(pair[1], c.second);
}

// n channels have n * (n - 1) / 2 pairs, 15 for six, so 14 is the last valid index and 15 the
// first beyond. The first channel runs slowest: indices 0 to 4 pair channel 0 with the others, and
// 5 starts again at (1, 2).
INSTANTIATE_TEST_SUITE_P(Cases, Avs3McPairs,
                         ::testing::Values(PairCase{0, 6, 0, 1}, PairCase{4, 6, 0, 5}, PairCase{5, 6, 1, 2},
                                           PairCase{14, 6, 4, 5}, PairCase{15, 6, -7, -7},  // beyond: unchanged
                                           PairCase{0, 2, 0, 1}, PairCase{2, 3, 1, 2}));

// The index runs on through both loops, so it must reach each pair in this exact order; with 16
// channels it ends at 119.
TEST(Avs3Mc, PairIndexOrderCoversEveryPairOnce) {
    for (int n = 2; n <= 16; ++n) {
        int index = 0;
        for (int j = 0; j < n; ++j)
            for (int k = j + 1; k < n; ++k, ++index) {
                int16_t pair[2] = {-1, -1};
                Index2PairMapping(pair, static_cast<int16_t>(index), static_cast<int16_t>(n));
                ASSERT_EQ(pair[0], j);
                ASSERT_EQ(pair[1], k);
            }
    }
}

TEST(Avs3Mc, LfeBytesByRatePerChannel) {
    // r = 2 * bitrate / channels: below 64000 -> 10, below 96000 -> 15, else 20.
    EXPECT_EQ(GetLfeAllocBytes(144000, 5), 10);  // 57600
    EXPECT_EQ(GetLfeAllocBytes(160000, 5), 15);  // 64000
    EXPECT_EQ(GetLfeAllocBytes(192000, 5), 15);  // 76800
    EXPECT_EQ(GetLfeAllocBytes(240000, 5), 20);  // 96000
    EXPECT_EQ(GetLfeAllocBytes(720000, 5), 20);
    // Without a positive channel count there is no rate per channel, and the lowest step is
    // expected.
    EXPECT_EQ(GetLfeAllocBytes(0, 0), 10);
    EXPECT_EQ(GetLfeAllocBytes(100000, -1), 10);
}

// The pair test further down scales with one table and expects the decoder to undo it with the
// other, which works only if the entries multiply to one.
TEST(Avs3Mc, IldCodebooksAreReciprocal) {
    for (int i = 0; i < AVS3_MC_ILD_NONE; ++i) EXPECT_NEAR(mcIldCodebook[i] * mcInvIldCodebook[i], 1.0f, 1e-6f) << i;
    EXPECT_FLOAT_EQ(mcIldCodebook[0], 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(mcIldCodebook[29], 8.0f / 3.0f);
}

// The allocation written out by hand from its definition.
TEST(Avs3Mc, AllocationRoundsToTheLargestShare) {
    // 3 channels, 1000 bytes: 8 + 976 * r / 64 for r = 20, 20, 24 -> 313, 313,
    // 374 (sum 1000): nothing to move.
    const int16_t ratio[3] = {20, 20, 24};
    // The budget is passed in bits: 8000 / 8 = 1000 bytes. Setting aside 8 bytes for each of the
    // three channels leaves the 976 that the ratios divide.
    int16_t out[4];
    McBitsAllocation(8000, ratio, 3, out, 0, 0);
    EXPECT_EQ(out[0], 313);
    EXPECT_EQ(out[1], 313);
    EXPECT_EQ(out[2], 374);
    // Ratios summing to 66: 8 + 976 r / 64 = 313, 313, 404 (T = 1030, D = 30);
    // minus 30 r / 64 = 9, 9, 10 -> 304, 304, 394 (998); the largest gets 2.
    const int16_t over[3] = {20, 20, 26};
    McBitsAllocation(8000, over, 3, out, 0, 0);
    EXPECT_EQ(out[0], 304);
    EXPECT_EQ(out[1], 304);
    // 30 * 26 / 64 is 12 in whole numbers, so the third channel ends at 404 - 12 = 392, and 304 +
    // 304 + 392 makes exactly 1000.
    EXPECT_EQ(out[2], 392);
    EXPECT_EQ(out[0] + out[1] + out[2], 1000);
}

TEST(Avs3Mc, AllocationCapsAChannelAndSpreadsTheExcess) {
    // 2 channels, 1500 bytes, ratios 48 and 16: 8 + 1484 * 48 / 64 = 1121 and
    // 8 + 371 = 379 (sum 1500). 1121 > 682: capped, excess 439 goes to the
    // other by its ratio (439 * 16 / 16 = 439): 818, which is then capped too
    // (ratio sum 0: nothing to spread, the excess 136 goes to channel 0).
    const int16_t ratio[2] = {48, 16};
    int16_t out[3];
    McBitsAllocation(12000, ratio, 2, out, 0, 0);
    // The total wins over the cap: channel 0 ends at 818, above 682, because 818 + 682 has to give
    // the full 1500 bytes.
    EXPECT_EQ(out[0], 682 + 136);
    EXPECT_EQ(out[1], 682);
}

TEST(Avs3Mc, SilentChannelsAndTheLfe) {
    // 5.1: LFE core 3 (20 bytes), core 4 silent (8 bytes); 4 ratio codes.
    const int16_t ratio[4] = {16, 16, 16, 16};
    // The flags are indexed by core. The ratio codes are not: the four of them belong in turn to
    // cores 0, 1, 2 and 5, which are neither silent nor the LFE.
    const int16_t silent[6] = {0, 0, 0, 0, 1, 0};
    int16_t bytes[6];
    McBitsAllocationHasSiL(8 * 1000 + 64, ratio, 6, bytes, silent, 1, 20);
    // Budget: (8064 - 64) / 8 = 1000, less the LFE: 980 over 4 channels at
    // 8 + 948 / 4 = 245 each.
    EXPECT_EQ(bytes[0], 245);
    EXPECT_EQ(bytes[1], 245);
    EXPECT_EQ(bytes[2], 245);
    EXPECT_EQ(bytes[3], 20);
    // The 64 extra bits of the budget pay for these 8 bytes, so the six channels add up to 4 * 245
    // + 20 + 8 = 1008 = 8064 / 8.
    EXPECT_EQ(bytes[4], 8);
    EXPECT_EQ(bytes[5], 245);
}

// Builds a decoder with the given channels, of which the last ones are objects if objects is not
// zero. InitMcData is left to the test, so a test can change the bitrates first.
struct McFixture {
    Avs3Decoder d{};
    std::vector<std::unique_ptr<Avs3DecoderCore>> cores;
    std::unique_ptr<Avs3McData> mc = std::make_unique<Avs3McData>();
    std::unique_ptr<Avs3Bitstream> bs = std::make_unique<Avs3Bitstream>();
    explicit McFixture(int channels, int hasLfe, int objects = 0) {
        d.numChannels = static_cast<int16_t>(channels);
        d.hasLfe = static_cast<uint16_t>(hasLfe);
        d.numObjects = static_cast<int16_t>(objects);
        d.isMixedContent = objects ? 1 : 0;
        d.soundBedType = objects ? 1 : 0;
        d.totalBitrate = d.bedBitrate = 720000;
        for (int c = 0; c < channels; ++c) {
            // The cores live on the heap one by one, so the plain pointers kept in d stay valid
            // when the vector grows.
            cores.push_back(std::make_unique<Avs3DecoderCore>());
            d.cores[c] = cores.back().get();
        }
    }
    // Clearing the whole structure also sets the read position back to zero, so several streams
    // can be loaded in turn.
    void Load(const BitWriter& w) {
        std::memset(bs.get(), 0, sizeof(*bs));
        std::memcpy(bs->data, w.Bytes().data(), w.Bytes().size());
    }
};

TEST(Avs3Mc, RecordOfA51Layout) {
    McFixture fx(6, 1);
    ASSERT_EQ(InitMcData(fx.mc.get(), &fx.d), 0);
    // Six channels have 15 pairs; the highest index, 14, needs four bits.
    EXPECT_EQ(fx.mc->pairIndexBits, 4);
    EXPECT_EQ(fx.mc->numCodedBed, 5);
    EXPECT_EQ(fx.mc->lfeIndex, 3);
    // 2 * 720000 / 5 = 288000 is in the top step of GetLfeAllocBytes.
    EXPECT_EQ(fx.mc->lfeBytes, 20);
    // Pair order: bed without the LFE, then the LFE.
    const int cores[6] = {0, 1, 2, 4, 5, 3};
    for (int s = 0; s < 6; ++s) EXPECT_EQ(fx.mc->spectra[s], fx.cores[static_cast<size_t>(cores[s])]->spectrum) << s;
    McFixture small(3, 1);  // a bed of three cannot hold the LFE at core 3
    EXPECT_EQ(InitMcData(small.mc.get(), &small.d), -1);
}

TEST(Avs3Mc, SideInformationAndRefusals) {
    McFixture fx(6, 1);
    ASSERT_EQ(InitMcData(fx.mc.get(), &fx.d), 0);
    BitWriter w;
    w.Put(1, 1);                                             // silent channels present
    w.Put(0, 1), w.Put(1, 1), w.Put(0, 1), w.Put(0, 1), w.Put(0, 1);  // cores 0, 1, 2, 4, 5 (LFE has no flag)
    w.Put(2, 4);                                             // two pairs
    // A pair is its index followed by one level code for each of its two channels. Index 4 is (0,
    // 5), so 7 goes to ildIndex[0] and 30 to ildIndex[5].
    w.Put(4, 4), w.Put(7, 5), w.Put(30, 5);                  // (0, 5)
    w.Put(5, 4), w.Put(0, 5), w.Put(29, 5);                  // (1, 2)
    // One ratio code for each coded bed channel that is not silent: 5 - 1 = 4.
    for (int i = 0; i < 4; ++i) w.Put(static_cast<uint32_t>(10 + i), 6);
    const uint32_t end = w.BitPos();
    fx.Load(w);
    int16_t ratio[16] = {};
    ASSERT_EQ(DecodeMcSideBits(fx.mc.get(), fx.bs.get(), ratio), 0);
    EXPECT_EQ(fx.bs->bitPos, end);
    EXPECT_EQ(fx.mc->silentFlags[1], 1);
    EXPECT_EQ(fx.mc->silentFlags[3], 0);
    EXPECT_EQ(fx.mc->pairs[0][0], 0);
    EXPECT_EQ(fx.mc->pairs[0][1], 5);
    EXPECT_EQ(fx.mc->pairs[1][0], 1);
    EXPECT_EQ(fx.mc->ildIndex[0], 7);
    EXPECT_EQ(fx.mc->ildIndex[5], 30);
    EXPECT_EQ(fx.mc->ildIndex[2], 29);
    EXPECT_EQ(ratio[3], 13);

    struct Bad {
        int pairs, index, ild;
    };
    // Each case breaks one rule: a count of nine with otherwise valid entries, index 15 where six
    // channels end at 14, and level code 31, one above the 30 accepted before.
    for (const Bad b : {Bad{9, 0, 0}, Bad{1, 15, 0}, Bad{1, 0, 31}}) {
        BitWriter v;
        // A clear first bit means that no silent flags follow, so the pair count comes next.
        v.Put(0, 1), v.Put(static_cast<uint32_t>(b.pairs), 4);
        for (int p = 0; p < b.pairs; ++p) v.Put(static_cast<uint32_t>(b.index), 4), v.Put(static_cast<uint32_t>(b.ild), 5), v.Put(0, 5);
        fx.Load(v);
        EXPECT_EQ(DecodeMcSideBits(fx.mc.get(), fx.bs.get(), ratio), -1) << b.pairs << " " << b.index << " " << b.ild;
    }
}

// Runs a small encoder over random spectra and expects Avs3McacDec to restore them in place. The
// cores are compared, not mc->spectra, which shows that the record points into the cores and holds
// no copy.
TEST(Avs3Mc, InversePairsAndLevelsUndoTheEncoder) {
    McFixture fx(4, 0, 2);  // stereo bed and two objects
    fx.d.bedBitrate = 192000;
    ASSERT_EQ(InitMcData(fx.mc.get(), &fx.d), 0);
    EXPECT_EQ(fx.mc->numCodedBed, 2);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-100, 100);
    std::vector<std::vector<float>> want(4, std::vector<float>(1024));
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 1024; ++k) want[static_cast<size_t>(c)][static_cast<size_t>(k)] = fx.cores[static_cast<size_t>(c)]->spectrum[k] = u(rng);
    // Encoder: levels of the bed divided out, then pairs (0, 1) and (1, 3) in order.
    fx.mc->numPairs = 2;
    // Both pairs use channel 1, so their order matters. The encoder below mixes (0, 1) before (1,
    // 3); the decoder has to take (1, 3) apart first, or channel 1 would enter the other pair
    // still mixed.
    fx.mc->pairs[0][0] = 0, fx.mc->pairs[0][1] = 1;
    fx.mc->pairs[1][0] = 1, fx.mc->pairs[1][1] = 3;
    // The bed has two channels, so levels 4 and 19 have to be undone, while the 7 on channel 3
    // must have no effect.
    fx.mc->ildIndex[0] = 4, fx.mc->ildIndex[1] = 19, fx.mc->ildIndex[3] = 7;  // 3: an object, never scaled
    for (int k = 0; k < 1024; ++k) {
        fx.mc->spectra[0][k] *= mcInvIldCodebook[4];
        fx.mc->spectra[1][k] *= mcInvIldCodebook[19];
    }
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 1024; ++k) {
            float* x = fx.mc->spectra[fx.mc->pairs[p][0]];
            float* y = fx.mc->spectra[fx.mc->pairs[p][1]];
            // Both old values are read before either is overwritten. Sum and difference over the
            // square root of two is its own inverse, so the decoder can use the same step.
            const double a = x[k], b = y[k];
            x[k] = static_cast<float>((a + b) * M_SQRT1_2);
            y[k] = static_cast<float>((a - b) * M_SQRT1_2);
        }
    Avs3McacDec(fx.mc.get());
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 1024; ++k)
            ASSERT_NEAR(fx.cores[static_cast<size_t>(c)]->spectrum[k], want[static_cast<size_t>(c)][static_cast<size_t>(k)], 2e-4) << c << " " << k;
}

// Ambisonics.

TEST(Avs3Hoa, ConfigurationFromTheTables) {
    Avs3HoaConfig c{};
    // Four channels are (1 + 1) squared, hence order 1; the 16 channels used below are order 3.
    ASSERT_EQ(Avs3HoaInitConfig(&c, 4, 1024, 0, 256000), 0);
    EXPECT_EQ(c.order, 1);
    EXPECT_EQ(c.numCodedChannels, 4);
    EXPECT_EQ(c.groupBwe[0], 1);  // first order: every rate of its table is at most 256000
    EXPECT_EQ(c.bweMode, 5);
    // Four channels have six pairs: floor(log2 5) + 1 = 3 bits.
    EXPECT_EQ(c.pairIndexBits[0], 3);
    ASSERT_EQ(Avs3HoaInitConfig(&c, 16, 1024, 0, 896000), 0);
    EXPECT_EQ(c.numGroups, 1);
    EXPECT_EQ(c.numCodedChannels, 16);
    EXPECT_EQ(c.directionalMode, 0);
    ASSERT_EQ(Avs3HoaInitConfig(&c, 16, 1024, 0, 384000), 0);
    EXPECT_EQ(c.directionalMode, 1);
    // The coded channels split into a first group of 2 and a group of 9. groupStart is a running
    // sum, 0, 2, 11, whose last entry is the end of the last group.
    EXPECT_EQ(c.firstGroupChannels, 2);
    EXPECT_EQ(c.otherGroupChannels, 9);
    EXPECT_EQ(c.groupStart[1], 2);
    EXPECT_EQ(c.groupStart[2], 11);
    // Two channels form a single pair, yet its index still takes one bit, so a stream can hold an
    // invalid index 1.
    EXPECT_EQ(c.pairIndexBits[0], 1);
    EXPECT_EQ(c.pairIndexBits[1], 6);  // 36 pairs: floor(log2 35) + 1
    // A sine window sampled half a step off its start, so the first value is small but not zero.
    EXPECT_FLOAT_EQ(c.window[0], static_cast<float>(std::sin(M_PI / 1024 * 0.5)));
    // A rate outside the order's table is refused (the process goes on).
    EXPECT_EQ(Avs3HoaInitConfig(&c, 9, 1024, 0, 200000), -1);
    // Five is not the square of an order plus one.
    EXPECT_EQ(Avs3HoaInitConfig(&c, 5, 1024, 0, 256000), -1);
}

TEST(Avs3Hoa, GroupByteSplit) {
    Avs3HoaConfig c{};
    c.numGroups = 1;
    c.groupChannels[0] = 3;
    c.groupStart[0] = 0, c.groupStart[1] = 3;
    int16_t bytes[16] = {};
    int16_t share[3] = {15, 0, 0};
    int16_t shares[3][16] = {{1, 1, 1}};
    // The last group takes what is left, and with one group that is the whole 10 bytes; a share of
    // 15 / 16 would give 9. Three equal ratios get 10 / 3 = 3 each, and the remainder of 1, below
    // the channel count, goes to the first channel.
    ASSERT_EQ(HoaSplitBytesGroup(&c, bytes, share, shares, 80), 0);  // 10 bytes
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(bytes[1], 3);
    EXPECT_EQ(bytes[2], 3);
    // Remainder at or above the channel count: spread, the first channel the rest.
    int16_t uneven[3][16] = {{4, 2, 1}};
    ASSERT_EQ(HoaSplitBytesGroup(&c, bytes, share, uneven, 8 * 20), 0);  // 20 = 2 * 7 + 6
    // The ratios sum to 7, so the unit is 20 / 7 = 2 and the channels get 8, 4 and 2. The
    // remainder of 6 adds 6 / 3 = 2 to each.
    EXPECT_EQ(bytes[0], 8 + 2);
    EXPECT_EQ(bytes[1], 4 + 2);
    EXPECT_EQ(bytes[2], 2 + 2);
    // Two groups: the first gets share/16 of the total, the last the rest.
    c.numGroups = 2;
    c.groupChannels[1] = 2;
    c.groupStart[2] = 5;
    int16_t two[3] = {8, 3, 0};
    int16_t s2[3][16] = {{1, 1, 1}, {1, 1}};
    ASSERT_EQ(HoaSplitBytesGroup(&c, bytes, two, s2, 8 * 101), 0);
    // 101 * 8 / 16 = 50 in whole numbers, and the last group gets 101 - 50 = 51 whatever its own
    // share says.
    EXPECT_EQ(bytes[0] + bytes[1] + bytes[2], 50);
    EXPECT_EQ(bytes[3] + bytes[4], 51);
    int16_t zero[3][16] = {{0, 0, 0}, {1, 1}};
    // Ratios that sum to zero give no unit to divide by, so the split is refused.
    EXPECT_EQ(HoaSplitBytesGroup(&c, bytes, two, zero, 800), -1);
}

// Here the second channel runs slowest: pair (a, b) has index b * (b - 1) / 2 + a, so (0, 3) is 3
// and (0, 4) is 6. Unlike with Index2PairMapping, the channel count is not needed.
TEST(Avs3Hoa, PairOrder) {
    const int16_t want[][2] = {{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}, {0, 4}};
    for (int i = 0; i < 7; ++i) {
        int16_t a, b;
        HoaIndex2Pair(static_cast<int16_t>(i), &a, &b);
        EXPECT_EQ(a, want[i][0]) << i;
        EXPECT_EQ(b, want[i][1]) << i;
    }
}

// Real spherical harmonics of orders 0 to 3 (orthonormal, ACN) in double from
// the associated Legendre functions.
std::vector<double> RealSh(double az, double el) {
    // A unit vector with azimuth counted from x towards y and elevation up from the horizontal
    // plane. The terms below are polynomials in x, y and z, so no angle needs special care at the
    // poles.
    const double x = std::cos(el) * std::cos(az), y = std::cos(el) * std::sin(az), z = std::sin(el);
    const double pi = M_PI;
    return {0.5 * std::sqrt(1 / pi),
            std::sqrt(3 / (4 * pi)) * y,
            std::sqrt(3 / (4 * pi)) * z,
            std::sqrt(3 / (4 * pi)) * x,
            0.5 * std::sqrt(15 / pi) * x * y,
            0.5 * std::sqrt(15 / pi) * y * z,
            0.25 * std::sqrt(5 / pi) * (3 * z * z - 1),
            0.5 * std::sqrt(15 / pi) * x * z,
            0.25 * std::sqrt(15 / pi) * (x * x - y * y),
            0.25 * std::sqrt(35 / (2 * pi)) * y * (3 * x * x - y * y),
            0.5 * std::sqrt(105 / pi) * x * y * z,
            0.25 * std::sqrt(21 / (2 * pi)) * y * (5 * z * z - 1),
            0.25 * std::sqrt(7 / pi) * z * (5 * z * z - 3),
            0.25 * std::sqrt(21 / (2 * pi)) * x * (5 * z * z - 1),
            0.25 * std::sqrt(105 / pi) * z * (x * x - y * y),
            0.25 * std::sqrt(35 / (2 * pi)) * x * (x * x - 3 * y * y)};
}

TEST(Avs3Hoa, BasisIsTheRealSphericalHarmonics) {
    const int16_t zero[2] = {0, 0};
    float b[16];
    GetSingleNeighborBasisCoeff(zero, b);
    // Angle 0, 0 is the point x = 1, y = z = 0. Terms with a factor y or z have to be exactly zero
    // there, not merely small, and the other six must not vanish.
    for (int i = 0; i < 16; ++i) {
        const bool nonzero = i == 0 || i == 3 || i == 6 || i == 8 || i == 13 || i == 15;
        EXPECT_EQ(b[i] != 0.0f, nonzero) << i;
    }
    EXPECT_FLOAT_EQ(b[0], 0.2820948f);
    EXPECT_FLOAT_EQ(b[6], -0.31539157f);
    EXPECT_FLOAT_EQ(b[13], -0.4570458f);
    // Every table direction against the double-precision harmonics, and the
    // table's nearly uniform directions integrate them orthonormally.
    std::vector<double> gram(256, 0.0);
    for (int d = 0; d < AVS3_HOA_DIRECTIONS; ++d) {
        // Azimuth and elevation in steps of 1 / 1024 of a full turn; 256 steps are a right angle.
        const int16_t* a = avs3_hoa_fixed_angle_basis_matrix[d];
        ASSERT_GE(a[0], 0);
        ASSERT_LT(a[0], 1024);
        GetSingleNeighborBasisCoeff(a, b);
        const std::vector<double> r = RealSh(2 * M_PI * a[0] / 1024, 2 * M_PI * a[1] / 1024);
        for (int i = 0; i < 16; ++i) ASSERT_NEAR(b[i], r[static_cast<size_t>(i)], 2e-6) << d << " " << i;
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) gram[static_cast<size_t>(i * 16 + j)] += r[static_cast<size_t>(i)] * r[static_cast<size_t>(j)];
    }
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            EXPECT_NEAR(gram[static_cast<size_t>(i * 16 + j)] * 4 * M_PI / AVS3_HOA_DIRECTIONS, i == j ? 1.0 : 0.0, 0.02) << i << " " << j;
}

TEST(Avs3Hoa, NeighbourBasisIsTheSingleBasisPerDirection) {
    std::vector<int16_t> angles(2 * 127);
    for (int d = 0; d < 127; ++d) {
        // Takes every tenth direction of the table, so the 127 samples reach index 1260.
        angles[static_cast<size_t>(2 * d)] = avs3_hoa_fixed_angle_basis_matrix[d * 10][0];
        angles[static_cast<size_t>(2 * d + 1)] = avs3_hoa_fixed_angle_basis_matrix[d * 10][1];
    }
    std::vector<float> all(16 * 127);
    GetNeighborBasisCoeff(angles.data(), all.data());
    for (int d = 0; d < 127; ++d) {
        float one[16];
        GetSingleNeighborBasisCoeff(angles.data() + 2 * d, one);
        // Sixteen coefficients per direction, one direction after the other. The comparison is
        // exact, so both functions have to arrive at the same float and not just a close one.
        for (int i = 0; i < 16; ++i) ASSERT_EQ(all[static_cast<size_t>(16 * d + i)], one[i]) << d << " " << i;
    }
}

TEST(Avs3Hoa, SideInformationRefusals) {
    Avs3HoaConfig c{};
    ASSERT_EQ(Avs3HoaInitConfig(&c, 16, 1024, 0, 384000), 0);
    auto hoa = std::make_unique<Avs3HoaData>();
    InitHoaData(hoa.get(), &c);
    auto bs = std::make_unique<Avs3Bitstream>();
    // Loads one stream and decodes it. The table setup is run again before each decode, so that a
    // stream meets the configured layout whatever the one before it did.
    auto run = [&](const BitWriter& w) {
        std::memset(bs.get(), 0, sizeof(*bs));
        std::memcpy(bs->data, w.Bytes().data(), w.Bytes().size());
        HoaBitrateConfigTable(&c);
        return DecodeHoaSideBits(hoa.get(), bs.get());
    };
    // Writes the common start: four zero bits, the mode bit and, in directional mode, a 4-bit
    // count with a 12-bit index for each direction. The wide index field can hold values past the
    // end of the table.
    auto head = [](BitWriter& w, int mode, int dirs, int index) {
        w.Put(0, 4), w.Put(static_cast<uint32_t>(mode), 1);
        if (mode) {
            w.Put(static_cast<uint32_t>(dirs), 4);
            for (int i = 0; i < dirs; ++i) w.Put(static_cast<uint32_t>(index), 12);
        }
    };
    {
        BitWriter w;
        head(w, 1, 2, 1342);
        w.Put(0, 4), w.Put(0, 4);       // no pairs in either group
        // For each group a 4-bit share and then one 4-bit ratio per channel: two here, nine in the
        // loop below.
        w.Put(8, 4), w.Put(1, 4), w.Put(1, 4);
        w.Put(8, 4);
        for (int k = 0; k < 9; ++k) w.Put(1, 4);
        const uint32_t end = w.BitPos();
        ASSERT_EQ(run(w), 0);
        EXPECT_EQ(bs->bitPos, end);
        EXPECT_EQ(hoa->directionIndex[1], 1342);
        // Channel 10 is the last of the second group. No pair names it and no level was written
        // for it, so it has to read 30.
        EXPECT_EQ(hoa->ildIndex[10], 30);
    }
    BitWriter modeChange;
    head(modeChange, 0, 0, 0);
    EXPECT_EQ(run(modeChange), -1);  // the table's layout is directional
    BitWriter tooMany;
    head(tooMany, 1, 5, 0);
    EXPECT_EQ(run(tooMany), -1);
    BitWriter moreThanGroup;
    // Three directions exceed the two channels of the first group.
    head(moreThanGroup, 1, 3, 0);
    EXPECT_EQ(run(moreThanGroup), -1);
    BitWriter beyondTable;
    // The table ends at 1342, the index accepted above, so 1343 is the first one outside.
    head(beyondTable, 1, 1, 1343);
    EXPECT_EQ(run(beyondTable), -1);
    BitWriter pairs;
    head(pairs, 1, 2, 0);
    pairs.Put(9, 4);  // nine pairs
    EXPECT_EQ(run(pairs), -1);
    BitWriter pairIndex;
    head(pairIndex, 1, 2, 0);
    pairIndex.Put(1, 4), pairIndex.Put(1, 1);  // group of 2: only pair 0
    EXPECT_EQ(run(pairIndex), -1);
}

}  // namespace
