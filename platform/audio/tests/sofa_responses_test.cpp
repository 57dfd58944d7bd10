// The lazily resampled SOFA responses against libmysofa's own mysofa_open of
// the same file at the same rate: every measured direction and directions
// between measurements (interpolated from the nearest and its neighbours)
// give the same samples and delays, bit for bit.
#include <orvia_audio/sofa_responses.h>

#include <gtest/gtest.h>

#include <mysofa.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr const char* kSofa = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa";

TEST(SofaResponses, MatchMysofaOpenBitForBit) {
    // 44100 is the file's own rate (nothing to resample).
    for (int rate : {48000, 32000, 44100}) {
        SCOPED_TRACE(rate);
        int length = 0, err = 0;
        MYSOFA_EASY* reference = mysofa_open(kSofa, static_cast<float>(rate), &length, &err);
        ASSERT_NE(reference, nullptr);
        auto lazy = orvia_audio::SofaResponses::open(kSofa, rate);
        ASSERT_TRUE(lazy);
        ASSERT_EQ(lazy->length(), length);
        const size_t m = reference->hrtf->M;
        ASSERT_EQ(lazy->measurements(), m);

        std::vector<float> want[2], got[2];
        for (auto* v : {want, got})
            for (int ear = 0; ear < 2; ++ear) v[ear].assign(static_cast<size_t>(length), 0.f);
        size_t compared = 0;
        auto compare = [&](float x, float y, float z) {
            float wd[2] = {0, 0}, gd[2] = {0, 0};
            mysofa_getfilter_float(reference, x, y, z, want[0].data(), want[1].data(), &wd[0], &wd[1]);
            lazy->filter(x, y, z, got[0].data(), got[1].data(), &gd[0], &gd[1]);
            for (int ear = 0; ear < 2; ++ear) {
                ASSERT_EQ(std::memcmp(want[ear].data(), got[ear].data(), sizeof(float) * want[ear].size()), 0)
                    << "direction " << x << " " << y << " " << z << " ear " << ear;
                ASSERT_EQ(std::memcmp(&wd[ear], &gd[ear], sizeof(float)), 0);
            }
            ++compared;
        };
        // A loudspeaker layout's directions first, as a renderer asks.
        compare(0.866f, 0.5f, 0.f);
        compare(0.866f, -0.5f, 0.f);
        if (rate != 44100) {
            EXPECT_LT(lazy->resampled(), m / 10) << "not resampled lazily";
        }
        std::mt19937 rng(5);
        std::normal_distribution<float> g;
        for (int k = 0; k < 300; ++k) compare(g(rng), g(rng), g(rng));
        // Every measured direction (the reference's positions are Cartesian).
        const float* p = reference->hrtf->SourcePosition.values;
        for (size_t k = 0; k < m; ++k) compare(p[3 * k], p[3 * k + 1], p[3 * k + 2]);
        EXPECT_EQ(lazy->resampled(), m);
        EXPECT_EQ(compared, 302 + m);
        mysofa_close(reference);
    }
}

}  // namespace
