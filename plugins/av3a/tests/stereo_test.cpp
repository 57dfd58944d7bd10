// Stereo tools: the bit split, mid/side with level codes, MCR rotations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "avs3_decoder.h"

namespace {

// Checks the stereo tools numerically, by closed-form values, by encode and decode round trips,
// and by an independent estimate in double precision. Mid/side and MCR both work in place on
// 1024-line spectra, so the tests keep copies of the input to compare against. MCR treats even and
// odd lines as two interleaved half spectra, each with 18 bands whose angles are coded three at a
// time as six codebook vectors. InitMcrConfig supplies the codebooks and must precede any MCR
// call. The last test checks that unsupported coding modes leave the output untouched.
TEST(Avs3Stereo, BitsAllocation) {
    int16_t b[2];
    // The budget is in bits, the results in bytes, and the ratio counts eighths: 50 * 3 / 8 =
    // 18.75 is cut to 18, and the second channel takes the remaining 32, so no whole byte is lost.
    StereoBitsAllocation(400, 3, b);
    EXPECT_EQ(b[0], 18);
    EXPECT_EQ(b[1], 32);
    StereoBitsAllocation(400, 0, b);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 50);
    StereoBitsAllocation(-9, 4, b);  // a negative budget stays negative, nothing read
    EXPECT_LT(b[0] + b[1], 1);
}

TEST(Avs3Stereo, InverseMidSideLevels) {
    struct Case {
        int16_t code;
        float firstScale, secondScale;
    };
    // The factors fit a level code counted in sixteenths: code 4 sets 4 against 12, so the second
    // channel is raised by 12 / 4 = 3, and code 12 mirrors that. Code 8 is balanced, and code 0
    // also means no scaling.
    for (const Case c : {Case{8, 1, 1}, Case{4, 1, 3}, Case{12, 3, 1}, Case{0, 1, 1}}) {
        std::vector<float> m = {1.0f, 2.0f}, s = {0.5f, -1.0f};
        StereoInvMsProcess(m.data(), s.data(), 2, c.code);
        EXPECT_NEAR(m[0], 1.5f * 0.70710677f * c.firstScale, 1e-6) << c.code;
        EXPECT_NEAR(s[0], 0.5f * 0.70710677f * c.secondScale, 1e-6) << c.code;
        EXPECT_NEAR(m[1], 1.0f * 0.70710677f * c.firstScale, 1e-6) << c.code;
        EXPECT_NEAR(s[1], 3.0f * 0.70710677f * c.secondScale, 1e-6) << c.code;
    }
}

TEST(Avs3Stereo, MidSideRoundTripAndBitsRatio) {
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0, 1);
    for (float gain : {0.1f, 0.5f, 1.0f, 3.0f, 20.0f}) {
        std::vector<float> a(1024), b(1024);
        for (auto& v : a) v = g(rng);
        for (auto& v : b) v = gain * g(rng);
        // StereoMsProcess overwrites its inputs, so it runs on copies; a and b stay as the
        // reference for the round trip and the ratio.
        std::vector<float> ma = a, sb = b;
        int16_t code = 0;
        StereoMsProcess(ma.data(), sb.data(), 1024, &code);
        // The encoder stays within 1 to 15 even for a level difference of 20, so code 0 does not
        // come out of these signals.
        EXPECT_GE(code, 1);
        EXPECT_LE(code, 15);
        StereoInvMsProcess(ma.data(), sb.data(), 1024, code);
        for (int k = 0; k < 1024; ++k) {
            ASSERT_NEAR(ma[static_cast<size_t>(k)], a[static_cast<size_t>(k)], 1e-4f * (1 + std::abs(a[static_cast<size_t>(k)])));
            ASSERT_NEAR(sb[static_cast<size_t>(k)], b[static_cast<size_t>(k)], 1e-4f * (1 + std::abs(b[static_cast<size_t>(k)])));
        }
        int16_t ratio = 0;
        ComputeBitsRatio(a.data(), b.data(), 1024, 1, &ratio);
        const double r = std::sqrt(std::inner_product(a.begin(), a.end(), a.begin(), 0.0));
        const double s = std::sqrt(std::inner_product(b.begin(), b.end(), b.begin(), 0.0));
        // The first channel's share of the summed norms, rounded to eighths and held within 1 to
        // 7. At gain 20 it is about 8 / 21 = 0.38, which rounds to 0 and is lifted to 1; at gain 3
        // it is about 2.
        const int want = std::min(7, std::max(1, static_cast<int>(8 * r / (r + s) + 0.5)));
        EXPECT_EQ(ratio, want);
    }
    std::vector<float> z(8, 0.0f);
    // Two silent channels have no defined ratio: -1 signals that, and the bit split falls back to
    // an even 4 of 8.
    EXPECT_EQ(CalculateEnergyRatio(z.data(), z.data(), 8), -1.0f);
    int16_t ratio = 0;
    ComputeBitsRatio(z.data(), z.data(), 8, 0, &ratio);
    EXPECT_EQ(ratio, 4);
}

TEST(Avs3Mcr, ZeroAnglesGiveTheDownmixAndRotationsKeepEnergy) {
    McrConfig cfg;
    InitMcrConfig(&cfg);
    McrData data;
    InitMcrData(&data);
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0, 1);
    // The second channel starts at 7 to show that McrDecode takes the downmix from the first one
    // alone and overwrites the second.
    std::vector<float> first(1024), second(1024, 7.0f);
    for (auto& v : first) v = g(rng);
    const std::vector<float> mix = first;
    McrDecode(&data, &cfg, first.data(), second.data(), 0);
    EXPECT_EQ(first, mix);
    EXPECT_EQ(second, mix);
    // Rotations: each band's energy summed over the pair is kept, lines above
    // the rotated bands stay equal in both.
    for (int16_t isShort : {0, 1}) {
        for (int i = 0; i < 6; ++i) {
            data.angleIndex[0][i] = static_cast<int16_t>(1 + rng() % 200);
            data.angleIndex[1][i] = static_cast<int16_t>(1 + rng() % 200);
        }
        // The previous decode replaced the downmix with a rotated channel, so it has to be
        // restored before the next one.
        first = mix;
        McrDecode(&data, &cfg, first.data(), second.data(), isShort);
        for (int b = 0; b < 18; ++b) {
            double before = 0, after = 0;
            for (int k = mcr_sfb_table_fb[b]; k < mcr_sfb_table_fb[b + 1]; ++k)
                for (int p = 0; p < 2; ++p) {
                    const size_t line = static_cast<size_t>(2 * k + p);
                    // Before rotation both channels hold the downmix, hence twice its energy.
                    before += 2.0 * mix[line] * mix[line];
                    after += double(first[line]) * first[line] + double(second[line]) * second[line];
                }
            EXPECT_NEAR(after, before, 1e-4 * before) << b;
        }
        for (int k = 2 * 176; k < 1024; ++k) ASSERT_EQ(first[static_cast<size_t>(k)], second[static_cast<size_t>(k)]);
        EXPECT_EQ(data.angles[0][0], (isShort ? mcr_codebook_8bit : mcr_codebook_9bit)[data.angleIndex[0][0]][0]);
    }
}

// The encoder's estimate undoes the decoder's rotations: the pair McrDecode
// makes from a downmix with any codebook vectors gives those vectors back
// (angles beyond pi/4 included, where sum ab is negative).
TEST(Avs3Mcr, EncodeFindsTheVectorsThatMadeThePair) {
    McrConfig cfg;
    InitMcrConfig(&cfg);
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0, 1);
    for (int16_t isShort : {0, 1}) {
        for (int trial = 0; trial < 8; ++trial) {
            McrData sent;
            InitMcrData(&sent);
            for (int i = 0; i < 6; ++i)
                for (int p = 0; p < 2; ++p)
                    sent.angleIndex[p][i] = static_cast<int16_t>(rng() % static_cast<unsigned>(cfg.codebookSize[isShort]));
            std::vector<float> first(1024), second(1024);
            for (auto& v : first) v = g(rng);
            // Besides making the pair, this fills sent.angles from the indices; the comparison of
            // angles below depends on it.
            McrDecode(&sent, &cfg, first.data(), second.data(), isShort);
            McrData got;
            // A junk pattern instead of InitMcrData shows that McrEncode writes the indices and
            // angles itself and does not rely on earlier contents.
            std::memset(&got, 0x5A, sizeof got);
            McrEncode(&got, &cfg, first.data(), second.data(), isShort);
            for (int p = 0; p < 2; ++p) {
                for (int i = 0; i < 6; ++i) ASSERT_EQ(got.angleIndex[p][i], sent.angleIndex[p][i]) << p << " " << i;
                for (int b = 0; b < 18; ++b) ASSERT_EQ(got.angles[p][b], sent.angles[p][b]);
            }
        }
    }
}

// Against the estimate in double on pairs no rotation made: per band half
// the angle of the vector (sum ab, (sum b^2 - sum a^2) / 2), then the nearest
// codebook vector; silent bands count as angle 0.
TEST(Avs3Mcr, EncodeMatchesTheEstimateInDouble) {
    McrConfig cfg;
    InitMcrConfig(&cfg);
    std::mt19937 rng(12);
    std::normal_distribution<float> g(0, 1);
    for (int16_t isShort : {0, 1}) {
        for (int trial = 0; trial < 12; ++trial) {
            std::vector<float> first(1024), second(1024);
            for (size_t k = 0; k < 1024; ++k) {
                first[k] = g(rng);
                // Every third trial is negatively correlated, which pushes the angles beyond pi/4;
                // the added noise keeps the pair from being an exact rotation.
                second[k] = (trial % 3 == 0 ? -0.7f : 0.4f) * first[k] + 0.5f * g(rng);
            }
            if (trial == 1)  // silent bands 3 to 5 (lines 12 to 27 of the half spectra)
                for (size_t k = 24; k < 56; ++k) first[k] = second[k] = 0.0f;
            // With a silent second channel eb and eab are 0, so atan2(-ea / 2, 0) gives -pi/2 and
            // each band's angle is -pi/4.
            if (trial == 2) std::fill(second.begin(), second.end(), 0.0f);
            McrData got;
            McrEncode(&got, &cfg, first.data(), second.data(), isShort);
            const auto* book = cfg.codebook[isShort];
            for (int p = 0; p < 2; ++p) {
                double want[18];
                for (int b = 0; b < 18; ++b) {
                    double ea = 0, eb = 0, eab = 0;
                    for (int k = mcr_sfb_table_fb[b]; k < mcr_sfb_table_fb[b + 1]; ++k) {
                        const double x = first[static_cast<size_t>(2 * k + p)], y = second[static_cast<size_t>(2 * k + p)];
                        ea += x * x, eb += y * y, eab += x * y;
                    }
                    double twice = std::atan2(0.5 * (eb - ea), eab);
                    // Rounding can make atan2 return exactly -pi; moving it to +pi keeps the
                    // halved angle in the half-open range from -pi/2 to pi/2 checked below.
                    if (twice <= -M_PI) twice += 2 * M_PI;
                    want[b] = ea + eb < 1e-6 ? 0.0 : 0.5 * twice;
                    EXPECT_GT(want[b], -M_PI / 2);
                    EXPECT_LE(want[b], M_PI / 2);
                }
                if (trial == 1) {
                    EXPECT_EQ(want[4], 0.0);
                }
                for (int v = 0; v < 6; ++v) {
                    // Plain squared distance over the vector's three bands, without wrapping at
                    // the ends of the angle range. Vector v covers bands 3v to 3v + 2, so the
                    // silent bands 3 to 5 are exactly vector 1.
                    auto error = [&](int i) {
                        double e = 0;
                        for (int j = 0; j < 3; ++j) e += std::pow(book[i][j] - want[v * 3 + j], 2);
                        return e;
                    };
                    int best = 0;
                    // An exhaustive search; the strict comparison keeps the lowest index when two
                    // entries are equally near.
                    for (int i = 1; i < cfg.codebookSize[isShort]; ++i)
                        if (error(i) < error(best)) best = i;
                    const int chosen = got.angleIndex[p][v];
                    // Equal, or a tie within the single-precision estimate.
                    if (chosen != best) {
                        EXPECT_NEAR(error(chosen), error(best), 1e-5) << "vector " << v;
                    }
                    // The stored angles must be the chosen codebook entries, not the raw
                    // estimates, so that they match what a decoder derives from the index.
                    for (int j = 0; j < 3; ++j) EXPECT_EQ(got.angles[p][v * 3 + j], book[chosen][j]);
                }
            }
        }
    }
    // A silent pair: every angle 0, every vector the zero entry 0.
    std::vector<float> zero(1024, 0.0f);
    McrData got;
    McrEncode(&got, &cfg, zero.data(), zero.data(), 0);
    for (int p = 0; p < 2; ++p)
        for (int v = 0; v < 6; ++v) EXPECT_EQ(got.angleIndex[p][v], 0);
}

TEST(Avs3Mcr, TablesFollowTheirRules) {
    int sum = 0;
    for (int b = 0; b < 18; ++b) {
        // The length table duplicates the edge table, so a change to one has to be carried into
        // the other.
        EXPECT_EQ(mcr_sfb_len_fb[b], mcr_sfb_table_fb[b + 1] - mcr_sfb_table_fb[b]);
        sum += mcr_sfb_len_fb[b];
    }
    EXPECT_EQ(sum, 176);
    for (int i = 0; i < 512; ++i)
        for (int j = 0; j < 3; ++j) {
            // Both bounds lie inside plus or minus pi/2, the range of the encoder's estimates.
            ASSERT_GE(mcr_codebook_9bit[i][j], -1.45f);
            ASSERT_LE(mcr_codebook_9bit[i][j], 1.47f);
        }
    EXPECT_EQ(mcr_codebook_8bit[0][2], 0.0f);
}

TEST(Avs3Decode, ModesWithoutADecoderRefuseTheFrame) {
    Avs3Decoder d{};
    auto bs = std::make_unique<Avs3Bitstream>();
    auto md = std::make_unique<Avs3MetaDataStructure>();
    ResetBitstream(bs.get());
    std::memset(md.get(), 0, sizeof(*md));
    // The decoder holds plain pointers here; the unique_ptrs above own the objects and must
    // outlive its use.
    d.bitstream = bs.get();
    d.metadata = md.get();
    d.frameLength = 1024;
    d.numChannels = 6;
    // The value 123 is a marker: finding it in all samples afterwards proves that a refused frame
    // writes no output.
    std::vector<int16_t> pcm(6 * 1024, 123);
    for (uint16_t mode : {2, 3, 4, 9}) {
        d.codingMode = mode;
        EXPECT_EQ(Avs3Decode(&d, pcm.data()), -1);
    }
    for (int16_t v : pcm) ASSERT_EQ(v, 123);
}

}  // namespace
