// Stereo tools: the bit split, mid/side with level codes, MCR rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "avs3_decoder.h"

namespace {

TEST(Avs3Stereo, BitsAllocation) {
    int16_t b[2];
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
        std::vector<float> ma = a, sb = b;
        int16_t code = 0;
        StereoMsProcess(ma.data(), sb.data(), 1024, &code);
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
        const int want = std::min(7, std::max(1, static_cast<int>(8 * r / (r + s) + 0.5)));
        EXPECT_EQ(ratio, want);
    }
    std::vector<float> z(8, 0.0f);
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
        first = mix;
        McrDecode(&data, &cfg, first.data(), second.data(), isShort);
        for (int b = 0; b < 18; ++b) {
            double before = 0, after = 0;
            for (int k = mcr_sfb_table_fb[b]; k < mcr_sfb_table_fb[b + 1]; ++k)
                for (int p = 0; p < 2; ++p) {
                    const size_t line = static_cast<size_t>(2 * k + p);
                    before += 2.0 * mix[line] * mix[line];
                    after += double(first[line]) * first[line] + double(second[line]) * second[line];
                }
            EXPECT_NEAR(after, before, 1e-4 * before) << b;
        }
        for (int k = 2 * 176; k < 1024; ++k) ASSERT_EQ(first[static_cast<size_t>(k)], second[static_cast<size_t>(k)]);
        EXPECT_EQ(data.angles[0][0], (isShort ? mcr_codebook_8bit : mcr_codebook_9bit)[data.angleIndex[0][0]][0]);
    }
}

TEST(Avs3Mcr, TablesFollowTheirRules) {
    int sum = 0;
    for (int b = 0; b < 18; ++b) {
        EXPECT_EQ(mcr_sfb_len_fb[b], mcr_sfb_table_fb[b + 1] - mcr_sfb_table_fb[b]);
        sum += mcr_sfb_len_fb[b];
    }
    EXPECT_EQ(sum, 176);
    for (int i = 0; i < 512; ++i)
        for (int j = 0; j < 3; ++j) {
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
    d.bitstream = bs.get();
    d.metadata = md.get();
    d.frameLength = 1024;
    d.numChannels = 6;
    std::vector<int16_t> pcm(6 * 1024, 123);
    for (uint16_t mode : {2, 3, 4, 9}) {
        d.codingMode = mode;
        EXPECT_EQ(Avs3Decode(&d, pcm.data()), -1);
    }
    for (int16_t v : pcm) ASSERT_EQ(v, 123);
}

}  // namespace
