// The VR effect: modes, fallbacks, messages, and that both rendering roads
// (the renderer and the SOFA chain) turn the sound field the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hrir_reference.h"
#include "tb_ambisonics.h"
#include "tb_vr_audio.h"
#include "zel_log.h"

namespace vr_audio_test {
namespace {

constexpr int kFrames = 480;
constexpr int kRate = 48000;

std::string g_log;
int capture(const char* text, size_t) {
    g_log += text;
    return 0;
}

struct VrAudio : ::testing::Test {
    void SetUp() override {
        g_log.clear();
        SetTbVrAudioLogCallback(capture);
    }
    void TearDown() override { zel_ResetLogCallback(); }
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST_F(VrAudio, ModesAndChannelCounts) {
    struct Case {
        int mode, channels;
        bool renderer;
    } cases[] = {{0, 0, false}, {1, 1, true}, {2, 2, true}, {3, 6, true}, {4, 8, true}, {5, 4, true}, {6, 0, false}};
    for (const Case& c : cases) {
        g_log.clear();
        TbVrAudio* h = CreateTbVrAudio(kFrames, kRate, c.mode, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->channels, c.channels) << c.mode;
        EXPECT_EQ(h->mode, c.mode);
        EXPECT_EQ(h->renderer != nullptr, c.renderer) << c.mode;
        EXPECT_EQ(h->ambisonics, nullptr);
        EXPECT_NE(g_log.find("[audio]::CreateTbVrAudio len:480,sr:48000,m:" + std::to_string(c.mode) + "\n"),
                  std::string::npos);
        EXPECT_EQ(g_log.find("[SorellZel]: (tb_vr_audio: "), 0u);
        EXPECT_EQ(occurrences(g_log, "[audio]::ERRO mode,6\n"), c.mode == 6 ? 1u : 0u);
        std::vector<float> in(kFrames * 8, 0.25f), out(2 * kFrames, 7.f);
        EXPECT_EQ(ProcessTbVrAudio(h, in.data(), out.data(), kFrames), 0);
        if (!c.renderer) {
            for (float v : out) ASSERT_EQ(v, 0.f);
        }
        EXPECT_EQ(ReleaseTbVrAudio(h), 0);
        EXPECT_EQ(occurrences(g_log, "[audio]::ReleaseTbVrAudio \n"), 1u);
    }
}

TEST_F(VrAudio, NullHandles) {
    float buf[4] = {};
    EXPECT_EQ(SetTbVrAudio(nullptr, 1, 2, 3), -1);
    EXPECT_EQ(ProcessTbVrAudio(nullptr, buf, buf, 1), -1);
    EXPECT_EQ(ReleaseTbVrAudio(nullptr), -1);
    EXPECT_EQ(occurrences(g_log, "[audio]::SetTbVrAudio handle is NULL.\n"), 1u);
    EXPECT_EQ(occurrences(g_log, "[audio]::ProcessTbVrAudio handle is NULL.\n"), 1u);
    EXPECT_EQ(occurrences(g_log, "[audio]::ReleaseTbVrAudio handle is NULL.\n"), 1u);
}

TEST_F(VrAudio, FirstOrderUsesTheChainOnlyWithALoadableHrtf) {
    TbVrAudio* withPath = CreateTbVrAudio(kFrames, kRate, 5, ZEL_SOFA);
    ASSERT_NE(withPath, nullptr);
    EXPECT_NE(withPath->ambisonics, nullptr);
    EXPECT_EQ(SetTbVrAudio(withPath, 30.f, 10.f, 0.f), 0);
    EXPECT_FLOAT_EQ(withPath->yaw, 30.f);
    EXPECT_NEAR(withPath->ambisonics->yaw, -0.5235988f, 1e-6);
    ReleaseTbVrAudio(withPath);
    // The filter passes its model path even when unset: an empty text keeps
    // the renderer's own first-order format, as does a file that cannot load.
    for (const char* path : {"", "/nonexistent.sofa"}) {
        TbVrAudio* h = CreateTbVrAudio(kFrames, kRate, 5, path);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->ambisonics, nullptr) << path;
        EXPECT_NE(h->renderer, nullptr);
        ReleaseTbVrAudio(h);
    }
}

TEST_F(VrAudio, FrameCountOtherThanTheBlockGivesSilence) {
    TbVrAudio* h = CreateTbVrAudio(kFrames, kRate, 2, nullptr);
    std::vector<float> in(2 * 1000, 0.5f), out(2 * 1000, 3.f);
    EXPECT_EQ(ProcessTbVrAudio(h, in.data(), out.data(), 1000), 0);
    for (float v : out) ASSERT_EQ(v, 0.f);
    ReleaseTbVrAudio(h);
}

// The same yaw turns a front source towards the same ear on both roads.
TEST_F(VrAudio, BothRoadsTurnTheSameWay) {
    std::vector<float> x = noise(16 * kFrames, 8);
    for (const char* path : {static_cast<const char*>(nullptr), ZEL_SOFA}) {
        for (float yaw : {60.f, -60.f}) {
            TbVrAudio* h = CreateTbVrAudio(kFrames, kRate, 5, path);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->ambisonics != nullptr, path != nullptr);
            SetTbVrAudio(h, yaw, 0.f, 0.f);
            std::vector<float> in(4 * kFrames), out(2 * kFrames), l, r;
            for (size_t b = 0; b + kFrames <= x.size(); b += kFrames) {
                for (int i = 0; i < kFrames; ++i) {
                    float s = x[b + i];
                    in[4 * i] = s, in[4 * i + 1] = 0.f, in[4 * i + 2] = 0.f, in[4 * i + 3] = s;
                }
                ASSERT_EQ(ProcessTbVrAudio(h, in.data(), out.data(), kFrames), 0);
                if (b < 4 * kFrames) continue;
                for (int i = 0; i < kFrames; ++i) l.push_back(out[2 * i]), r.push_back(out[2 * i + 1]);
            }
            ReleaseTbVrAudio(h);
            Interaural m = measure(l, r);
            SCOPED_TRACE(testing::Message() << (path ? "chain" : "renderer") << " yaw " << yaw << ": ild "
                                            << m.ildDb << " lag " << m.lag);
            const int side = yaw > 0 ? 1 : -1;  // turning right puts the source on the left
            EXPECT_GT(m.ildDb * side, 2.0);
            EXPECT_GT(m.lag * side, 3);
        }
    }
}

// Direction check: a broadband source at the front (mono, or the centre of
// 5.1) heard with the head turned by a table of yaws must reach the ears with
// the interaural level and time differences of the SOFA file's own pair for
// the direction it then lies in (+yaw turns the head to the right, so the
// source moves to the left: azimuth +yaw), computed by direct convolution in
// double precision. At 48 kHz one sample is 20.8 us.
TEST_F(VrAudio, LoudspeakerSourcesLateraliseAsTheMeasuredHead) {
    struct Case {
        int mode, channels, fed;  // the channel carrying the source
        float yaw;
    } cases[] = {{1, 1, 0, 0.f},   {1, 1, 0, 30.f},  {1, 1, 0, 60.f},   {1, 1, 0, 90.f},
                 {1, 1, 0, -30.f}, {1, 1, 0, -60.f}, {1, 1, 0, -90.f},  {1, 1, 0, 135.f},
                 {3, 6, 2, 60.f},  {3, 6, 2, -90.f}, {4, 8, 2, 30.f}};
    const std::vector<float> x = noise(20 * kFrames, 11);
    for (const Case& c : cases) {
        TbVrAudio* h = CreateTbVrAudio(kFrames, kRate, c.mode, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(SetTbVrAudio(h, c.yaw, 0.f, 0.f), 0);
        std::vector<float> in(static_cast<size_t>(c.channels) * kFrames), out(2 * kFrames), l, r;
        for (size_t b = 0; b + kFrames <= x.size(); b += kFrames) {
            std::fill(in.begin(), in.end(), 0.f);
            for (int i = 0; i < kFrames; ++i) in[static_cast<size_t>(i * c.channels + c.fed)] = x[b + i];
            ASSERT_EQ(ProcessTbVrAudio(h, in.data(), out.data(), kFrames), 0);
            for (int i = 0; i < kFrames; ++i) l.push_back(out[2 * i]), r.push_back(out[2 * i + 1]);
        }
        ReleaseTbVrAudio(h);
        // Past the first blocks, as the reference skips its start.
        l.erase(l.begin(), l.begin() + 1024), r.erase(r.begin(), r.begin() + 1024);
        const Interaural got = measure(l, r);
        const Interaural want = sofaReference(ZEL_SOFA, kRate, c.yaw, 0.0, x);
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " yaw " << c.yaw << ": ild " << got.ildDb << " dB (head "
                                        << want.ildDb << "), lag " << got.lag << " (head " << want.lag << ")");
        std::printf("mode %d yaw %6.1f: ILD %6.2f dB, ITD %3d samples; measured head %6.2f dB, %3d samples\n", c.mode,
                    c.yaw, got.ildDb, got.lag, want.ildDb, want.lag);
        EXPECT_NEAR(got.ildDb, want.ildDb, 0.5);
        EXPECT_LE(std::abs(got.lag - want.lag), 1);
    }
}

}  // namespace
}  // namespace vr_audio_test
