// The effects' sample ring against a plain queue (wrap-around, a full ring
// dropping the rest of a push), and the bulk int16-to-float conversion
// against the per-sample one for every int16 value.
#include "sample_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

TEST(SampleRing, ActsAsABoundedQueue) {
    auto ring = std::make_unique<SampleRing>();
    ring->clear();
    std::deque<int16_t> model;
    std::mt19937 rng(11);
    int16_t next = 0;
    std::vector<int16_t> in, out, want;
    // Pushes larger than pops fill the ring; then pops drain it; repeated,
    // so the indices wrap many times.
    for (int round = 0; round < 40; ++round) {
        const bool filling = round % 4 != 3;
        for (int k = 0; k < 30; ++k) {
            const int32_t n = static_cast<int32_t>(rng() % (filling ? 9000 : 2000));
            in.resize(static_cast<size_t>(n));
            for (auto& v : in) v = next++;
            const int32_t taken = ring->push(in.data(), n);
            const int32_t room = SampleRing::kSize - 1 - static_cast<int32_t>(model.size());
            ASSERT_EQ(taken, std::min(n, room));
            model.insert(model.end(), in.begin(), in.begin() + taken);
            ASSERT_EQ(ring->count(), static_cast<int32_t>(model.size()));
            const int32_t m = std::min<int32_t>(static_cast<int32_t>(rng() % (filling ? 4000 : 12000)), ring->count());
            out.assign(static_cast<size_t>(m), 0);
            ring->pop(out.data(), m);
            want.assign(model.begin(), model.begin() + m);
            model.erase(model.begin(), model.begin() + m);
            ASSERT_EQ(out, want);
        }
    }
}

TEST(SampleRing, BulkConversionIsThePerSampleOne) {
    std::vector<int16_t> all;
    for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
    // Lengths and starts that leave every remainder to the tail loop.
    for (size_t start : {size_t{0}, size_t{3}}) {
        const int n = static_cast<int>(all.size() - start);
        std::vector<float> got(all.size());
        zelSamplesToFloat(all.data() + start, got.data(), n);
        for (int i = 0; i < n; ++i) {
            const float want = zelSampleToFloat(all[start + static_cast<size_t>(i)]);
            ASSERT_EQ(std::memcmp(&got[static_cast<size_t>(i)], &want, sizeof want), 0) << all[start + size_t(i)];
        }
    }
    EXPECT_EQ(zelSampleToFloat(32767), 1.f);
    EXPECT_EQ(zelSampleToFloat(-32768), -1.f);
}

}  // namespace
