// The first-order chain over libspatialaudio with the MIT KEMAR HRTF, against
// the SOFA measurement of the same direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <spatialaudio/AmbisonicBinauralizer.h>
#include <spatialaudio/AmbisonicProcessor.h>
#include <spatialaudio/AmbisonicZoomer.h>
#include <spatialaudio/BFormat.h>

#include "hrir_reference.h"
#include "nan_fresh_memory.h"
#include "tb_ambisonics.h"
#include "zel_log.h"

namespace ambisonics_test {
namespace {

constexpr int kFrames = 512;
constexpr int kRate = 48000;

std::string g_log;
int capture(const char* text, size_t) {
    g_log += text;
    return 0;
}

struct Chain : ::testing::Test {
    void SetUp() override {
        g_log.clear();
        zel_SetLogCallback(capture);
    }
    void TearDown() override { zel_ResetLogCallback(); }
};

// A plane wave from (azimuth, elevation) in first-order ACN/SN3D.
Interaural renderPlaneWave(TbAmbisonics* chain, double az, double el, const std::vector<float>& x) {
    const double a = az * M_PI / 180, e = el * M_PI / 180;
    const float gy = float(std::sin(a) * std::cos(e)), gz = float(std::sin(e)), gx = float(std::cos(a) * std::cos(e));
    std::vector<float> in(4 * kFrames), out(2 * kFrames), l, r;
    for (size_t b = 0; b + kFrames <= x.size(); b += kFrames) {
        for (int i = 0; i < kFrames; ++i) {
            float s = x[b + i];
            in[4 * i] = s, in[4 * i + 1] = s * gy, in[4 * i + 2] = s * gz, in[4 * i + 3] = s * gx;
        }
        ProcessTbAmbisonics(chain, in.data(), out.data(), kFrames);
        if (b < 4 * kFrames) continue;
        for (int i = 0; i < kFrames; ++i) l.push_back(out[2 * i]), r.push_back(out[2 * i + 1]);
    }
    return measure(l, r);
}

TEST_F(Chain, StoresRadiansWithYawNegated) {
    TbAmbisonics* c = CreateTbAmbisonics(kFrames, 1, kRate, 4, 0, ZEL_SOFA);
    ASSERT_NE(c, nullptr);
    SetTbAmbisonics(c, 30.f, 10.f, 0.f);
    EXPECT_NEAR(c->yaw, -0.5235988f, 1e-6);
    EXPECT_NEAR(c->pitch, 0.1745329f, 1e-6);
    EXPECT_EQ(c->roll, 0.f);
    EXPECT_NE(g_log.find("[SorellZel]: (sofa_hrtf: "), std::string::npos);
    EXPECT_NE(g_log.find("[audio]::SOFA HRTF path = " ZEL_SOFA ".\n"), std::string::npos);
    ReleaseTbAmbisonics(c);
}

TEST_F(Chain, NullChainAndMissingHrtf) {
    SetTbAmbisonics(nullptr, 1, 2, 3);
    float in[8] = {}, out[4] = {};
    ProcessTbAmbisonics(nullptr, in, out, 1);
    ReleaseTbAmbisonics(nullptr);
    size_t count = 0;
    for (size_t p = g_log.find("[audio]::TbAmbisonics handle is NULL.\n"); p != std::string::npos;
         p = g_log.find("[audio]::TbAmbisonics handle is NULL.\n", p + 1))
        ++count;
    EXPECT_EQ(count, 3u);
    g_log.clear();
    EXPECT_EQ(CreateTbAmbisonics(kFrames, 1, kRate, 4, 0, ""), nullptr);
    EXPECT_NE(g_log.find("[audio]::Could not load the SOFA HRTF.\n"), std::string::npos);
    EXPECT_EQ(CreateTbAmbisonics(kFrames, 1, kRate, 4, 0, "/nonexistent.sofa"), nullptr);
    EXPECT_EQ(CreateTbAmbisonics(2048, 1, kRate, 4, 0, ZEL_SOFA), nullptr);  // beyond the 1024-frame buffers
}

TEST_F(Chain, WrongBlockSizeGivesSilence) {
    TbAmbisonics* c = CreateTbAmbisonics(kFrames, 1, kRate, 4, 0, ZEL_SOFA);
    ASSERT_NE(c, nullptr);
    std::vector<float> in(4 * 1024, 0.5f), out(2 * 1024, 1.f);
    ProcessTbAmbisonics(c, in.data(), out.data(), 1024);
    for (float v : out) ASSERT_EQ(v, 0.f);
    ReleaseTbAmbisonics(c);
}

// libspatialaudio's zoomer leaves the level of its front microphone unset
// (only its subclasses can reach it); the reference starts it at 0 as the
// chain does, so that both are defined whatever the memory held.
struct ReferenceZoomer : CAmbisonicZoomer {
    ReferenceZoomer() { m_AmbFrontMic = 0.f; }
};

// The largest |a - b| over both ears, and how many samples of either side
// are not finite (a NaN never raises a maximum, so it is counted apart).
struct Difference {
    double peak = 0, err = 0;
    int nonFinite = 0;
    void add(float got, float want, bool left) {
        if (!std::isfinite(got) || !std::isfinite(want)) {
            ++nonFinite;
            return;
        }
        if (left) peak = std::max(peak, static_cast<double>(std::fabs(want)));
        err = std::max(err, static_cast<double>(std::fabs(got - want)));
    }
};

// The chain applies the binauralizer's filters itself: its output is that of
// libspatialaudio's own chain (rotation, zoom, binauralizer) on the same HRTF
// within float rounding, block after block, turned, with blocks shorter than
// the HRIR (which the binauralizer renders itself) and longer. Both are made
// in memory that reads as NaN until written: a member either leaves unset
// turns its output into NaN, which the comparison reports as such.
TEST_F(Chain, EqualsLibspatialaudiosOwnChain) {
    for (int frames : {256, 600, 1024}) {
        SCOPED_TRACE(frames);
        const unsigned n = static_cast<unsigned>(frames);
        TbAmbisonics* c = nullptr;
        std::unique_ptr<CBFormat> field;
        std::unique_ptr<CAmbisonicBinauralizer> binauralizer;
        std::unique_ptr<CAmbisonicProcessor> rotator;
        std::unique_ptr<CAmbisonicZoomer> zoomer;
        {
            zel_test::NanFreshMemory nan;
            c = CreateTbAmbisonics(frames, 1, kRate, 4, 0, ZEL_SOFA);
            field = std::make_unique<CBFormat>();
            binauralizer = std::make_unique<CAmbisonicBinauralizer>();
            rotator = std::make_unique<CAmbisonicProcessor>();
            zoomer = std::make_unique<ReferenceZoomer>();
            field->Configure(1, true, n);
            unsigned tail = 0;
            ASSERT_TRUE(binauralizer->Configure(1, true, kRate, n, tail, ZEL_SOFA));
            binauralizer->Reset();
            rotator->Configure(1, true, n, 0);
            zoomer->Configure(1, true, 0);
        }
        ASSERT_NE(c, nullptr);
        SetTbAmbisonics(c, 40.f, -15.f, 10.f);
        std::vector<float> x = noise(4 * 8 * 1024, 9), in(4 * n), out(2 * n), planes[4], left(n), right(n);
        float* ears[2] = {left.data(), right.data()};
        Difference d;
        for (unsigned b = 0; (b + 1) * 4 * n <= x.size(); ++b) {
            std::copy(x.begin() + 4 * n * b, x.begin() + 4 * n * (b + 1), in.begin());
            ProcessTbAmbisonics(c, in.data(), out.data(), frames);
            for (int ch = 0; ch < 4; ++ch) {
                planes[ch].resize(n);
                for (unsigned i = 0; i < n; ++i) planes[ch][i] = in[4 * i + ch];
                field->InsertStream(planes[ch].data(), ch, n);
            }
            rotator->SetOrientation(Orientation(c->yaw, c->pitch, c->roll));
            rotator->Refresh();
            rotator->Process(field.get(), n);
            zoomer->SetZoom(0.f);
            zoomer->Refresh();
            zoomer->Process(field.get(), n);
            binauralizer->Process(field.get(), ears);
            for (unsigned i = 0; i < n; ++i) {
                d.add(out[2 * i], left[i], true);
                d.add(out[2 * i + 1], right[i], false);
            }
        }
        ReleaseTbAmbisonics(c);
        EXPECT_EQ(d.nonFinite, 0) << "samples that are NaN or infinite in the chain's or the reference's output";
        EXPECT_GT(d.peak, 0.01);
        EXPECT_LT(d.err, 1e-5 * d.peak) << "peak " << d.peak;
    }
}

// A source at a known direction lands on the side the SOFA measurement puts
// it, with a level and time difference of the same sign and a time difference
// no larger than the measured head's.
struct Direction {
    double az, el;
};
class ChainDirection : public Chain, public ::testing::WithParamInterface<Direction> {};

TEST_P(ChainDirection, AgreesWithTheSofaMeasurement) {
    const Direction d = GetParam();
    std::vector<float> x = noise(16 * kFrames, 3);
    Interaural ref = sofaReference(ZEL_SOFA, kRate, d.az, d.el, x);
    TbAmbisonics* c = CreateTbAmbisonics(kFrames, 1, kRate, 4, 0, ZEL_SOFA);
    ASSERT_NE(c, nullptr);
    Interaural got = renderPlaneWave(c, d.az, d.el, x);
    ReleaseTbAmbisonics(c);
    if (std::fabs(ref.ildDb) < 1.0) {
        EXPECT_NEAR(got.ildDb, 0.0, 1.0);
        EXPECT_LE(std::abs(got.lag), 1);
    } else {
        EXPECT_GT(got.ildDb * ref.ildDb, 0) << got.ildDb << " vs " << ref.ildDb;
        EXPECT_GT(std::fabs(got.ildDb), 0.25 * std::fabs(ref.ildDb)) << got.ildDb << " vs " << ref.ildDb;
        EXPECT_GT(got.lag * ref.lag, 0) << got.lag << " vs " << ref.lag;
        EXPECT_LE(std::abs(got.lag), std::abs(ref.lag) + 2) << got.lag << " vs " << ref.lag;
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, ChainDirection,
                         ::testing::Values(Direction{0, 0}, Direction{90, 0}, Direction{-90, 0}, Direction{45, 0},
                                           Direction{-120, 0}, Direction{60, 30}));

// Head rotation: yaw turns a front source to one side (the head turning right
// puts it on the left), pitch by 90 degrees takes it to the median plane's
// pole, roll by 90 degrees takes a left source there.
TEST_F(Chain, TurnsWithYawPitchAndRoll) {
    std::vector<float> x = noise(16 * kFrames, 4);
    struct Case {
        double az, el;
        float yaw, pitch, roll;
        int side;  // +1 left, -1 right, 0 balanced
    } cases[] = {{0, 0, 90, 0, 0, +1}, {0, 0, -90, 0, 0, -1}, {0, 0, 0, 90, 0, 0},
                 {90, 0, 0, 0, 90, 0}, {90, 0, 0, 0, 0, +1}};
    for (const Case& k : cases) {
        TbAmbisonics* c = CreateTbAmbisonics(kFrames, 1, kRate, 4, 0, ZEL_SOFA);
        ASSERT_NE(c, nullptr);
        SetTbAmbisonics(c, k.yaw, k.pitch, k.roll);
        Interaural got = renderPlaneWave(c, k.az, k.el, x);
        ReleaseTbAmbisonics(c);
        SCOPED_TRACE(testing::Message() << "az " << k.az << " yaw " << k.yaw << " pitch " << k.pitch << " roll "
                                        << k.roll << ": ild " << got.ildDb << " lag " << got.lag);
        if (k.side == 0) {
            EXPECT_NEAR(got.ildDb, 0.0, 1.0);
        } else {
            EXPECT_GT(got.ildDb * k.side, 3.0);
            EXPECT_GT(got.lag * k.side, 5);
        }
    }
}

}  // namespace
}  // namespace ambisonics_test
