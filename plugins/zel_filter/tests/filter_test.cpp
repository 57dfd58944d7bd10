// The "zel" filter as the player drives it: the plug-in is loaded, its
// prototype found in the host's registry and cloned; frames go through push,
// the worker (or the inline pass) and pull; options and events on the host's
// controllable clock.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_platform/host_control.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvia_common/sofa_fixture.h"
#include "orvia_test/tree_paths.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

using orvia::host::LogLine;

Orvia::IAudioFilter* prototype() {
    static void* handle = dlopen(orvia_test::buildPath(ZEL_PLUGIN).c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    return filterPrototype::findAudioFilter("zel");
}

IZTFrame::audioInfo format(AVSampleFormat fmt, int channels, int nb) {
    IZTFrame::audioInfo info;
    info.nb_samples = nb;
    info.channels = channels;
    info.sample_rate = 48000;
    AVChannelLayout l;
    av_channel_layout_default(&l, channels);
    info.channel_layout = l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0;
    info.format = fmt;
    return info;
}

// A frame of noise (or a ramp) on channel `which` (-1: all channels).
std::unique_ptr<IZTFrame> frame(AVSampleFormat fmt, int channels, int nb, unsigned seed, int which = -1) {
    auto f = AVZTFrame::allocAudio(fmt, channels, 48000, nb);
    AVFrame* av = f->getAVFrame();
    unsigned s = seed * 2654435761u + 1;
    for (int i = 0; i < nb; ++i)
        for (int c = 0; c < channels; ++c) {
            s = s * 1664525u + 1013904223u;
            float v = (which < 0 || which == c) ? (static_cast<int>(s >> 9) % 20000 - 10000) / 40000.f : 0.f;
            switch (fmt) {
                case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(av->data[0])[i * channels + c] = int16_t(v * 32767); break;
                case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(av->extended_data[c])[i] = v; break;
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(av->data[0])[i * channels + c] = v; break;
                default: break;
            }
        }
    return std::unique_ptr<IZTFrame>(f.release());
}

struct Events {
    std::vector<std::string> texts;
    Orvia::DCACallback callback() {
        return [this](int code, const std::string& text) {
            EXPECT_EQ(code, 0);
            texts.push_back(text);
        };
    }
};

std::unique_ptr<Orvia::IAudioFilter> make(bool active, AVSampleFormat fmt = AV_SAMPLE_FMT_S16, int ch = 2,
                                          int nb = 480) {
    Orvia::IAudioFilter* p = prototype();
    if (p == nullptr) return nullptr;
    IZTFrame::audioInfo f = format(fmt, ch, nb);
    return std::unique_ptr<Orvia::IAudioFilter>(p->clone(f, f, active));
}

bool logged(int level, const std::string& text) {
    for (const LogLine& l : orvia::host::log_captured())
        if (l.level == level && l.tag == "zelAudioFilter" && l.text.find(text) != std::string::npos) return true;
    return false;
}

struct ZelFilter : ::testing::Test {
    void SetUp() override {
        orvia::host::set_log_capture(true);
        orvia::host::log_clear();
        orvia::host::clock_set_manual(1000);
        orvia::host::clock_set_auto_step_ms(0);
    }
    void TearDown() override {
        orvia::host::clock_set_real();
        orvia::host::set_log_capture(false);
    }
};

TEST_F(ZelFilter, RegistersWithTheHost) {
    Orvia::IAudioFilter* p = prototype();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "zelAudioFilter");
    EXPECT_TRUE(p->is_supported("zel", 0, 0, 0));
    EXPECT_FALSE(p->is_supported("zelAudioFilter", 0, 0, 0));
    auto f = make(false);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->isInvalid());  // the host's default, never overridden
    EXPECT_EQ(f->init(0), 1);
    EXPECT_TRUE(logged(32, "zel init"));
}

TEST_F(ZelFilter, NewInstancePassesFramesThroughUntilSwitchedOn) {
    auto f = make(false);
    auto in = frame(AV_SAMPLE_FMT_S16, 2, 480, 1);
    IZTFrame* raw = in.get();
    std::vector<uint8_t> before(raw->getAVFrame()->data[0], raw->getAVFrame()->data[0] + 480 * 4);
    EXPECT_EQ(f->push(in, 0), 0);
    EXPECT_EQ(in, nullptr);
    std::unique_ptr<IZTFrame> out;
    ASSERT_EQ(f->pull(out, 0), 0);
    EXPECT_EQ(out.get(), raw);
    EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(std::memcmp(out->getAVFrame()->data[0], before.data(), before.size()), 0);
    EXPECT_TRUE(logged(24, "zel filter not suppoort. inChannel 2, invalid 1, nb_samples 480"));
    EXPECT_EQ(f->pull(out, 0), -11);
}

struct LayoutCase {
    int channels;
    bool rendered;
};
// GoogleTest would otherwise print the cases' bytes, padding included.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.channels << (c.rendered ? " channels, rendered" : " channels, passed through");
}
class ZelLayouts : public ZelFilter, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ZelLayouts, RenderedToStereoOrPassedThrough) {
    const LayoutCase c = GetParam();
    auto f = make(false, AV_SAMPLE_FMT_FLTP, c.channels);
    f->setInvalid(false);
    EXPECT_TRUE(logged(32, "filter set invalid 0"));
    double energy = 0;
    for (int k = 0; k < 6; ++k) {
        auto in = frame(AV_SAMPLE_FMT_FLTP, c.channels, 480, 10 + k);
        const int inLinesize = in->getAVFrame()->linesize[0];
        ASSERT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(f->pull(out, 0), 0);
        AVFrame* av = out->getAVFrame();
        if (!c.rendered) {
            EXPECT_EQ(av->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(out->getInfo().audio.channels, c.channels);
            continue;
        }
        EXPECT_EQ(av->format, AV_SAMPLE_FMT_FLT);
        EXPECT_EQ(av->nb_samples, 480);
        EXPECT_EQ(av->ch_layout.nb_channels, 2);
        EXPECT_EQ(out->getInfo().audio.channels, 2);
        EXPECT_EQ(out->getInfo().audio.channel_layout, AV_CH_LAYOUT_STEREO);
        EXPECT_EQ(out->getInfo().audio.format, AV_SAMPLE_FMT_FLT);
        if (c.channels == 1) {
            EXPECT_GE(av->linesize[0], 2 * 480 * 4) << inLinesize;
        }
        const float* s = reinterpret_cast<const float*>(av->data[0]);
        for (int i = 0; i < 2 * 480; ++i) {
            ASSERT_TRUE(std::isfinite(s[i]));
            if (k >= 2) energy += s[i] * s[i];
        }
    }
    if (c.rendered) {
        EXPECT_GT(energy, 0.0);
    } else {
        EXPECT_TRUE(logged(16, "zel vr not surport mode 0 \n"));
        EXPECT_TRUE(logged(24, "inChannel " + std::to_string(c.channels) + ", invalid 0"));
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ZelLayouts,
                         ::testing::Values(LayoutCase{1, true}, LayoutCase{2, true}, LayoutCase{3, false},
                                           LayoutCase{4, true}, LayoutCase{5, false}, LayoutCase{6, true},
                                           LayoutCase{7, false}, LayoutCase{8, true}));

TEST_F(ZelFilter, QueueLimitsWhileTheWorkerHasNotStarted) {
    auto f = make(true);  // active, but init has not run: no worker takes frames
    auto a = frame(AV_SAMPLE_FMT_S16, 2, 480, 1), b = frame(AV_SAMPLE_FMT_S16, 2, 480, 2),
         c = frame(AV_SAMPLE_FMT_S16, 2, 480, 3);
    EXPECT_EQ(f->push(a, 0), 0);
    EXPECT_EQ(f->push(b, 0), 0);
    EXPECT_EQ(f->push(c, 0), -11);
    EXPECT_NE(c, nullptr);  // stays with the caller
    std::unique_ptr<IZTFrame> out;
    EXPECT_EQ(f->pull(out, 0), -11);
    f->flush();  // deletes the two queued frames
    EXPECT_EQ(f->push(c, 0), 0);
}

TEST_F(ZelFilter, WorkerRendersEveryFrameInOrder) {
    // The fixture's clock stands still: however slowly a loaded machine runs
    // the worker, the processing-time guard sees no slow frame and the filter
    // stays valid.
    auto f = make(true);
    f->setInvalid(false);
    f->init(0);
    std::vector<IZTFrame*> sent, got;
    for (int k = 0; k < 12;) {
        auto in = frame(AV_SAMPLE_FMT_S16, 2, 480, k);
        IZTFrame* raw = in.get();
        if (f->push(in, 0) == 0) {
            sent.push_back(raw);
            ++k;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::unique_ptr<IZTFrame> out;
        while (f->pull(out, 0) == 0) got.push_back(out.release());
    }
    // Until every frame is back: a worker that loses one is caught by the
    // test's time-out, not by a count of polls.
    while (got.size() < sent.size()) {
        std::unique_ptr<IZTFrame> out;
        if (f->pull(out, 0) == 0)
            got.push_back(out.release());
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(got, sent);
    for (IZTFrame* g : got) {
        EXPECT_EQ(g->getAVFrame()->format, AV_SAMPLE_FMT_FLT);
        delete g;
    }
}

TEST_F(ZelFilter, FrameRateAndSpeedEvents) {
    Events ev;
    auto f = make(false);
    f->setDCA(ev.callback());
    // While invalid nothing is reported.
    EXPECT_EQ(f->setOption(filterPrototype::VIDEO_FPS_OPTION, "60", ""), 1);
    EXPECT_EQ(f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "2", ""), 1);
    EXPECT_TRUE(ev.texts.empty());
    EXPECT_TRUE(logged(48, "zel set option speed : 2, isOverFps : 1\n"));
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1", "");
    f->setInvalid(false);
    EXPECT_EQ(f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1.5", ""), 1);  // counts as 1
    EXPECT_TRUE(logged(48, "zel set option speed : 1, isOverFps : 0\n"));
    EXPECT_TRUE(ev.texts.empty());
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "2", "");
    ASSERT_EQ(ev.texts.size(), 1u);
    EXPECT_EQ(ev.texts[0], std::string("zelAudioFilter:") + filterPrototype::FILTER_INVALID_OVER_FPS);
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1", "");
    ASSERT_EQ(ev.texts.size(), 2u);
    EXPECT_EQ(ev.texts[1], std::string("zelAudioFilter:") + filterPrototype::FILTER_VALID_RECOVERY);
    // Values that are not numbers are refused without leaving the plug-in.
    EXPECT_EQ(f->setOption(filterPrototype::VIDEO_FPS_OPTION, "fast", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, "{not json", ""), 0);
    EXPECT_TRUE(logged(24, "options not json item"));
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, R"({"yaw": "30", "pitch": 10})", ""), 1);
    // Numbers no int holds are refused too, and angles that are not finite
    // are ignored.
    EXPECT_EQ(f->setOption(filterPrototype::VIDEO_FPS_OPTION, "1e300", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "-3e9", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "nan", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, R"({"yaw": "inf", "roll": "nan"})", ""), 1);
    EXPECT_EQ(f->setOption("other", "x", ""), 1);
}

// Processing time on the controllable clock: every read of the clock moves it
// by the auto step, so each frame measures exactly that step.
struct TimeCase {
    const char* fps;
    int64_t stepMs;
    int invalidAtFrame;  // 0: never within 14 frames
};
void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << "fps " << (c.fps ? c.fps : "unset") << ", " << c.stepMs << " ms a frame";
}
class ZelTime : public ZelFilter, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ZelTime, SlowFramesSwitchTheFilterOff) {
    const TimeCase c = GetParam();
    Events ev;
    auto f = make(false);
    f->setDCA(ev.callback());
    if (c.fps) f->setOption(filterPrototype::VIDEO_FPS_OPTION, c.fps, "");
    f->setInvalid(false);
    orvia::host::clock_set_auto_step_ms(c.stepMs);
    int invalidAt = 0;
    for (int k = 1; k <= 14 && invalidAt == 0; ++k) {
        auto in = frame(AV_SAMPLE_FMT_S16, 2, 480, k);
        ASSERT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(f->pull(out, 0), 0);
        if (!ev.texts.empty()) invalidAt = k;
    }
    EXPECT_EQ(invalidAt, c.invalidAtFrame);
    if (c.invalidAtFrame) {
        ASSERT_EQ(ev.texts.size(), 1u);
        EXPECT_EQ(ev.texts[0], std::string("zelAudioFilter:") + filterPrototype::FILTER_INVALID_PERFORMANCE);
        EXPECT_TRUE(logged(32, "filter set invalid 1\n"));
        // Now invalid: the next frame passes through unrendered.
        auto in = frame(AV_SAMPLE_FMT_S16, 2, 480, 99);
        ASSERT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(f->pull(out, 0), 0);
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_S16);
    }
}

// 30 fps: budget 33 ms, threshold 24, limit 16; 29 ms frames cost 25 each
// after three free ones and the mean passes 16 at the tenth frame. Without a
// frame rate the limit is 0: the fourth frame of 2 ms ends it.
INSTANTIATE_TEST_SUITE_P(Windows, ZelTime,
                         ::testing::Values(TimeCase{"30", 29, 10}, TimeCase{"30", 24, 0}, TimeCase{nullptr, 2, 4},
                                           TimeCase{nullptr, 0, 0}));

TEST_F(ZelFilter, FormatChangeMidStreamKeepsRendering) {
    auto f = make(false, AV_SAMPLE_FMT_S16, 2);
    f->setInvalid(false);
    const AVSampleFormat formats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16};
    for (AVSampleFormat fmt : formats) {
        auto in = frame(fmt, 2, 480, 5);
        ASSERT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(f->pull(out, 0), 0) << av_get_sample_fmt_name(fmt);
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_FLT);
    }
    // A stream that turns from stereo to 5.1 gets an effect for 5.1.
    auto in = frame(AV_SAMPLE_FMT_S16, 6, 480, 6);
    ASSERT_EQ(f->push(in, 0), 0);
    std::unique_ptr<IZTFrame> out;
    ASSERT_EQ(f->pull(out, 0), 0);
    EXPECT_EQ(out->getInfo().audio.channels, 2);
}

TEST_F(ZelFilter, MonoFrontSourceIsCentredAndYawOptionTurnsIt) {
    for (const char* yaw : {"0", "90"}) {
        auto f = make(false, AV_SAMPLE_FMT_FLT, 1);
        f->setOption(filterPrototype::FILTER_OPTION, std::string(R"({"yaw": ")") + yaw + "\"}", "");
        f->setOption(filterPrototype::FILTER_OPTION, R"({"yaw": "inf", "pitch": "nan"})", "");  // ignored
        f->setInvalid(false);
        double l = 0, r = 0;
        for (int k = 0; k < 12; ++k) {
            auto in = frame(AV_SAMPLE_FMT_FLT, 1, 480, 30 + k);
            ASSERT_EQ(f->push(in, 0), 0);
            std::unique_ptr<IZTFrame> out;
            ASSERT_EQ(f->pull(out, 0), 0);
            const float* s = reinterpret_cast<const float*>(out->getAVFrame()->data[0]);
            if (k < 4) continue;
            for (int i = 0; i < 480; ++i) l += s[2 * i] * s[2 * i], r += s[2 * i + 1] * s[2 * i + 1];
        }
        const double ild = 10 * std::log10(l / r);
        if (std::string(yaw) == "0") {
            EXPECT_NEAR(ild, 0.0, 0.5);
        } else {
            EXPECT_GT(ild, 4.0);  // head turned right: the source is on the left
        }
    }
}

}  // namespace

namespace {

// A SOFA file whose numbers are not finite is refused when the player hands
// it over (the path the filter had stays), and nothing non-finite reaches the
// output: before, every sample of such a rendering was NaN.
struct SofaCase {
    const char* patch;
    const char* said;
};

class ZelDamagedSofa : public ZelFilter, public ::testing::WithParamInterface<SofaCase> {};

bool allFinite(const IZTFrame& out, int count) {
    const float* s = reinterpret_cast<const float*>(const_cast<IZTFrame&>(out).getAVFrame()->data[0]);
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(s[i])) return false;
    return true;
}

TEST_P(ZelDamagedSofa, IsRefusedAndTheOutputStaysFinite) {
    const SofaCase& c = GetParam();
    const std::string path = ::testing::TempDir() + "/zel_" + c.patch + ".sofa";
    ASSERT_EQ(orvia_test::writeSofaFixture(SOFA_BASE, std::string(SOFA_PATCHES) + "/" + c.patch + ".sofapatch",
                                           path),
              "");
    auto f = make(false, AV_SAMPLE_FMT_FLT, 4);
    f->setOption(filterPrototype::FILTER_OPTION, R"({"modelPath": ")" + path + "\"}", "");
    EXPECT_TRUE(logged(16, std::string("zel modelPath ") + path + " refused: " + c.said));
    f->setInvalid(false);
    for (int k = 0; k < 3; ++k) {
        auto in = frame(AV_SAMPLE_FMT_FLT, 4, 480, 40 + k);
        ASSERT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(f->pull(out, 0), 0);
        EXPECT_EQ(out->getInfo().audio.channels, 2);
        EXPECT_TRUE(allFinite(*out, 2 * 480)) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ZelDamagedSofa,
    ::testing::Values(SofaCase{"ir_nan", "Data.IR value 5 of measurement 3, receiver 0 is NaN"},
                      SofaCase{"ir_inf", "Data.IR value 5 of measurement 3, receiver 0 is infinite"},
                      SofaCase{"ir_huge", "Data.IR value 5 of measurement 3, receiver 0 is huge"},
                      SofaCase{"position_nan", "SourcePosition value 0 of measurement 2 is NaN"}),
    [](const ::testing::TestParamInfo<SofaCase>& i) { return std::string(i.param.patch); });

// A NaN or an infinity in the input would spread through the renderer's
// filters: the block comes out silent, the log says so, and the next block
// renders again from a fresh effect.
TEST_F(ZelFilter, NonFiniteInputNeverReachesTheOutput) {
    for (float bad : {std::nanf(""), INFINITY}) {
        auto f = make(false, AV_SAMPLE_FMT_FLT, 2);
        f->setInvalid(false);
        auto in = frame(AV_SAMPLE_FMT_FLT, 2, 480, 50);
        reinterpret_cast<float*>(in->getAVFrame()->data[0])[7] = bad;
        ASSERT_EQ(f->push(in, 0), 0);
        std::unique_ptr<IZTFrame> out;
        ASSERT_EQ(f->pull(out, 0), 0);
        EXPECT_TRUE(allFinite(*out, 2 * 480));
        EXPECT_TRUE(logged(16, "non-finite samples of 960; the block is silenced"));
        auto next = frame(AV_SAMPLE_FMT_FLT, 2, 480, 51);
        ASSERT_EQ(f->push(next, 0), 0);
        ASSERT_EQ(f->pull(out, 0), 0);
        EXPECT_TRUE(allFinite(*out, 2 * 480));
        const float* s = reinterpret_cast<const float*>(out->getAVFrame()->data[0]);
        double energy = 0;
        for (int i = 0; i < 960; ++i) energy += double(s[i]) * s[i];
        EXPECT_GT(energy, 0.0);
    }
}

}  // namespace
