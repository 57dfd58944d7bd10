// The binaural surround renderer: formats, and where a source lands with the
// MIT KEMAR HRTF (interaural level and time difference) as the head turns.
#include <vraudio/binaural_surround_renderer.h>

#include <gtest/gtest.h>

#include <spatialaudio/AmbisonicBinauralizer.h>
#include <spatialaudio/BFormat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using vraudio::BinauralSurroundRenderer;
using vraudio::BinauralSurroundRendererImpl;

constexpr size_t kFrames = 512;
constexpr int kRate = 48000;

std::unique_ptr<BinauralSurroundRendererImpl> make(BinauralSurroundRenderer::SurroundFormat f) {
    return std::unique_ptr<BinauralSurroundRendererImpl>(
        static_cast<BinauralSurroundRendererImpl*>(BinauralSurroundRenderer::Create(kFrames, kRate, f)));
}

struct Ears {
    double left = 0, right = 0;  // energy
    int lag = 0;                 // samples the right ear lags the left (negative: leads)
    double ildDb() const { return 10 * std::log10(left / right); }
};

// Noise on `channel` of `channels` (all others silent) for 20 blocks; the
// last 12 blocks are measured.
Ears render(BinauralSurroundRendererImpl* r, size_t channels, size_t channel) {
    std::mt19937 rng(99);
    std::normal_distribution<float> g(0.f, 0.1f);
    std::vector<float> in(kFrames * channels), out(2 * kFrames), l, rr;
    for (int b = 0; b < 20; ++b) {
        std::fill(in.begin(), in.end(), 0.f);
        for (size_t i = 0; i < kFrames; ++i) in[i * channels + channel] = g(rng);
        EXPECT_TRUE(r->AddInterleavedInput(in.data(), channels, kFrames));
        EXPECT_EQ(r->GetInterleavedStereoOutput(out.data(), kFrames), kFrames);
        if (b < 8) continue;
        for (size_t i = 0; i < kFrames; ++i) {
            l.push_back(out[2 * i]);
            rr.push_back(out[2 * i + 1]);
        }
    }
    Ears e;
    for (size_t i = 0; i < l.size(); ++i) e.left += l[i] * l[i], e.right += rr[i] * rr[i];
    double best = -1e300;
    for (int lag = -48; lag <= 48; ++lag) {
        double s = 0;
        for (size_t i = 100; i + 100 < l.size(); ++i) s += l[i] * rr[i + lag];
        if (s > best) best = s, e.lag = lag;
    }
    return e;
}

TEST(Renderer, HeadRotationQuaternion) {
    struct Probe : BinauralSurroundRendererImpl {
        float q[4] = {9, 9, 9, 9};
        bool AddInterleavedInput(const float*, size_t, size_t) override { return false; }
        size_t GetInterleavedStereoOutput(float*, size_t) override { return 0; }
        void SetHeadRotation(float x, float y, float z, float w) override { q[0] = x, q[1] = y, q[2] = z, q[3] = w; }
        void SetSourcePosition(int, float, float, float) override {}
    } p;
    p.SetHeadRotationDegrees(30.f, 0.f, 0.f);
    EXPECT_NEAR(p.q[0], 0.f, 1e-6);
    EXPECT_NEAR(p.q[1], -0.258819f, 1e-5);
    EXPECT_NEAR(p.q[2], 0.f, 1e-6);
    EXPECT_NEAR(p.q[3], 0.965926f, 1e-5);
    p.SetHeadRotationDegrees(0.f, 0.f, 0.f);
    EXPECT_EQ(p.q[0], 0.f);
    EXPECT_EQ(p.q[3], 1.f);
    // Pitch alone about the lateral axis, roll alone about the forward axis.
    p.SetHeadRotationDegrees(0.f, 60.f, 0.f);
    EXPECT_NEAR(p.q[0], 0.5f, 1e-6);
    EXPECT_NEAR(p.q[3], 0.866025f, 1e-5);
    p.SetHeadRotationDegrees(0.f, 0.f, 60.f);
    EXPECT_NEAR(p.q[2], 0.5f, 1e-6);
    EXPECT_NEAR(p.q[0], 0.f, 1e-6);
}

TEST(Renderer, FormatsAndChannelCounts) {
    const size_t counts[] = {0, 1, 2, 6, 4, 9, 16, 6, 11, 18, 8};
    for (int f = 0; f <= 10; ++f) EXPECT_EQ(BinauralSurroundRenderer::ChannelCount(f), counts[f]);
    for (int f : {1, 2, 3, 4, 10}) {
        std::unique_ptr<BinauralSurroundRenderer> r(
            BinauralSurroundRenderer::Create(kFrames, kRate, static_cast<BinauralSurroundRenderer::SurroundFormat>(f)));
        EXPECT_NE(r, nullptr) << f;
    }
    for (int f : {0, 5, 6, 7, 8, 9, 11}) {
        EXPECT_EQ(BinauralSurroundRenderer::Create(kFrames, kRate,
                                                   static_cast<BinauralSurroundRenderer::SurroundFormat>(f)),
                  nullptr)
            << f;
    }
    EXPECT_EQ(BinauralSurroundRenderer::Create(0, kRate, BinauralSurroundRenderer::kSurroundStereo), nullptr);
}

TEST(Renderer, RefusesABlockOfAnotherSizeOrChannelCount) {
    auto r = make(BinauralSurroundRenderer::kSurroundStereo);
    std::vector<float> in(2 * kFrames, 0.f), out(2 * kFrames, 1.f);
    EXPECT_FALSE(r->AddInterleavedInput(in.data(), 2, kFrames - 1));
    EXPECT_FALSE(r->AddInterleavedInput(in.data(), 1, kFrames));
    EXPECT_EQ(r->GetInterleavedStereoOutput(out.data(), kFrames), 0u);
}

TEST(Renderer, LeftSpeakerLandsInTheLeftEarFirst) {
    auto r = make(BinauralSurroundRenderer::kSurroundStereo);
    Ears e = render(r.get(), 2, 0);  // left loudspeaker at +30 degrees
    EXPECT_GT(e.ildDb(), 3.0);
    EXPECT_GT(e.lag, 5);
    EXPECT_LT(e.lag, 32);  // at most the head's width, about 0.65 ms
}

TEST(Renderer, CentreIsBalancedAndSideSpeakersOf71AreStronglyLateral) {
    auto r = make(BinauralSurroundRenderer::kSurroundFiveDotOne);
    Ears c = render(r.get(), 6, 2);
    EXPECT_NEAR(c.ildDb(), 0.0, 1.0);
    EXPECT_EQ(c.lag, 0);
    auto s = make(BinauralSurroundRenderer::kSurroundSevenDotOne);
    Ears right = render(s.get(), 8, 5);  // -90 degrees
    EXPECT_LT(right.ildDb(), -4.0);
    EXPECT_LT(right.lag, -8);  // the right ear leads
}

TEST(Renderer, HeadYawTurnsAFrontSourceToTheOtherSide) {
    auto r = make(BinauralSurroundRenderer::kSurroundMono);
    r->SetHeadRotationDegrees(90.f, 0.f, 0.f);  // the head turns right
    Ears e = render(r.get(), 1, 0);
    EXPECT_GT(e.ildDb(), 4.0);  // the front source is now on the left
    EXPECT_GT(e.lag, 8);
    r->SetHeadRotationDegrees(-90.f, 0.f, 0.f);
    Ears f = render(r.get(), 1, 0);
    EXPECT_LT(f.ildDb(), -4.0);
    EXPECT_LT(f.lag, -8);
    // Pitch up by 90 degrees brings the front source overhead, where both
    // ears hear it nearly alike (the measured head itself is about 1.5 dB
    // louder and 2 samples later at the right ear there).
    r->SetHeadRotationDegrees(0.f, 90.f, 0.f);
    Ears up = render(r.get(), 1, 0);
    EXPECT_NEAR(up.ildDb(), 0.0, 2.0);
    EXPECT_LE(std::abs(up.lag), 2);
    // A source overhead, with the head rolled by 90 degrees (left ear down),
    // is at the right ear.
    r->SetSourcePositionById(0, 0.f, 1.f, 0.f);
    r->SetHeadRotationDegrees(0.f, 0.f, 90.f);
    Ears rolled = render(r.get(), 1, 0);
    EXPECT_LT(rolled.ildDb(), -4.0);
    EXPECT_LT(rolled.lag, -8);
}

TEST(Renderer, FirstOrderFieldTurnsTheSameWayAsLoudspeakers) {
    auto r = make(BinauralSurroundRenderer::kFirstOrderAmbisonics);
    // A plane wave from the front: W = s, X = s (ACN 3).
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.f, 0.1f);
    r->SetHeadRotationDegrees(90.f, 0.f, 0.f);
    std::vector<float> in(4 * kFrames), out(2 * kFrames);
    double le = 0, re = 0;
    for (int b = 0; b < 16; ++b) {
        for (size_t i = 0; i < kFrames; ++i) {
            float s = g(rng);
            in[4 * i] = s, in[4 * i + 1] = 0.f, in[4 * i + 2] = 0.f, in[4 * i + 3] = s;
        }
        ASSERT_TRUE(r->AddInterleavedInput(in.data(), 4, kFrames));
        ASSERT_EQ(r->GetInterleavedStereoOutput(out.data(), kFrames), kFrames);
        if (b < 4) continue;
        for (size_t i = 0; i < kFrames; ++i) le += out[2 * i] * out[2 * i], re += out[2 * i + 1] * out[2 * i + 1];
    }
    EXPECT_GT(10 * std::log10(le / re), 3.0);
}

// The renderer applies the binauraliser's filters itself; a first-order field
// with the head at rest must come out as libspatialaudio's own binauraliser
// renders it (same HRTF, same block), to float rounding.
TEST(Renderer, FieldRendersAsLibspatialaudiosBinauraliser) {
    for (size_t frames : {size_t{1024}, size_t{600}}) {
        std::unique_ptr<BinauralSurroundRendererImpl> r(static_cast<BinauralSurroundRendererImpl*>(
            BinauralSurroundRenderer::Create(frames, kRate, BinauralSurroundRenderer::kFirstOrderAmbisonics)));
        ASSERT_TRUE(r);
        CBFormat field;
        ASSERT_TRUE(field.Configure(1, true, static_cast<unsigned>(frames)));
        CAmbisonicBinauralizer reference;
        unsigned tail = 0;
        ASSERT_TRUE(reference.Configure(1, true, kRate, static_cast<unsigned>(frames), tail,
                                        "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"));
        reference.Reset();
        std::mt19937 rng(3);
        std::normal_distribution<float> g(0.f, 0.1f);
        std::vector<float> in(4 * frames), out(2 * frames), plane(frames), left(frames), right(frames);
        float* ears[2] = {left.data(), right.data()};
        double peak = 0, err = 0;
        for (int b = 0; b < 12; ++b) {
            // Silent blocks in between let the filters' tails ring out alone.
            const bool silent = b % 4 == 3;
            for (float& v : in) v = silent ? 0.f : g(rng);
            ASSERT_TRUE(r->AddInterleavedInput(in.data(), 4, frames));
            ASSERT_EQ(r->GetInterleavedStereoOutput(out.data(), frames), frames);
            for (unsigned c = 0; c < 4; ++c) {
                for (size_t i = 0; i < frames; ++i) plane[i] = in[4 * i + c];
                field.InsertStream(plane.data(), c, static_cast<unsigned>(frames));
            }
            reference.Process(&field, ears);
            for (size_t i = 0; i < frames; ++i) {
                peak = std::max({peak, std::fabs(double(left[i])), std::fabs(double(right[i]))});
                err = std::max({err, std::fabs(double(left[i]) - out[2 * i]), std::fabs(double(right[i]) - out[2 * i + 1])});
            }
        }
        EXPECT_GT(peak, 0.01);
        EXPECT_LT(err, 2e-5 * peak) << "frames " << frames << " peak " << peak;
    }
}

// Filters longer than a block carry over as far as they reach: the same
// field rendered in blocks of 256 and of 1024 frames gives the same signal.
TEST(Renderer, OutputDoesNotDependOnTheBlockSize) {
    std::mt19937 rng(4);
    std::normal_distribution<float> g(0.f, 0.1f);
    std::vector<float> in(4 * 4096);
    for (float& v : in) v = g(rng);
    std::vector<float> outs[2];
    const size_t blocks[2] = {256, 1024};
    for (int k = 0; k < 2; ++k) {
        std::unique_ptr<BinauralSurroundRenderer> r(
            BinauralSurroundRenderer::Create(blocks[k], kRate, BinauralSurroundRenderer::kFirstOrderAmbisonics));
        ASSERT_TRUE(r);
        outs[k].resize(2 * 4096);
        for (size_t pos = 0; pos < 4096; pos += blocks[k]) {
            ASSERT_TRUE(r->AddInterleavedInput(&in[4 * pos], 4, blocks[k]));
            ASSERT_EQ(r->GetInterleavedStereoOutput(&outs[k][2 * pos], blocks[k]), blocks[k]);
        }
    }
    double peak = 0, err = 0;
    for (size_t i = 0; i < outs[0].size(); ++i) {
        peak = std::max(peak, std::fabs(double(outs[1][i])));
        err = std::max(err, std::fabs(double(outs[0][i]) - outs[1][i]));
    }
    EXPECT_GT(peak, 0.01);
    EXPECT_LT(err, 2e-5 * peak) << "peak " << peak;
}

}  // namespace
