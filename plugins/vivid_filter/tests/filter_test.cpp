// The "vivid" filter as the player drives it: the plug-in is loaded, its
// prototype found in the host's registry and cloned; frames carrying the
// decoder's metadata record go through push, the worker (or the inline pass)
// and pull; options, events and the frame-rate log on the host's controllable
// clock. Rendered output is compared with the scene context driven directly on
// the same samples; passed-through output with FFmpeg's own conversion rule.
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

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
}

#include "metadata_records.h"
#include "stream_renderer.h"
#include "orvia_test/tree_paths.h"

namespace {

using vivid_test::Record;
constexpr int kNb = 256;

Orvia::IAudioFilter* prototype() {
    static void* handle = dlopen(orvia_test::buildPath(VIVID_PLUGIN).c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    return filterPrototype::findAudioFilter("vivid");
}

IZTFrame::audioInfo format(AVSampleFormat fmt, int channels) {
    IZTFrame::audioInfo info;
    info.nb_samples = kNb;
    info.channels = channels;
    info.sample_rate = 48000;
    AVChannelLayout l;
    av_channel_layout_default(&l, channels);
    info.channel_layout = l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0;
    info.format = fmt;
    return info;
}

// A frame of S16P or FLTP noise, with the record attached as the decoder does
// (null: no record; `bytes` cuts the buffer short).
std::unique_ptr<IZTFrame> frame(AVSampleFormat fmt, int channels, unsigned seed, const Record* rec,
                                size_t bytes = sizeof(Avs3MetaDataStructure)) {
    auto f = AVZTFrame::allocAudio(fmt, channels, 48000, kNb);
    AVFrame* av = f->getAVFrame();
    unsigned s = seed * 2654435761u + 1;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < kNb; ++i) {
            s = s * 1664525u + 1013904223u;
            const int v = static_cast<int>(s >> 17) - 16384;
            if (fmt == AV_SAMPLE_FMT_S16P) reinterpret_cast<int16_t*>(av->extended_data[c])[i] = int16_t(v);
            else reinterpret_cast<float*>(av->extended_data[c])[i] = v / 32768.0f;
        }
    if (rec) {
        av->opaque_ref = av_buffer_alloc(bytes);
        std::memcpy(av->opaque_ref->data, rec->get(), bytes);
    }
    return std::unique_ptr<IZTFrame>(f.release());
}

// The frame's samples as interleaved float (S16 by FFmpeg's rule v / 32768).
std::vector<float> asFloat(IZTFrame* f) {
    AVFrame* av = f->getAVFrame();
    const int channels = av->ch_layout.nb_channels;
    std::vector<float> out(static_cast<size_t>(kNb) * channels);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < kNb; ++i)
            out[static_cast<size_t>(i) * channels + c] =
                av->format == AV_SAMPLE_FMT_S16P ? reinterpret_cast<int16_t*>(av->extended_data[c])[i] / 32768.0f
                                                 : reinterpret_cast<float*>(av->extended_data[c])[i];
    return out;
}

std::unique_ptr<Orvia::IAudioFilter> make(bool active, AVSampleFormat fmt = AV_SAMPLE_FMT_S16P, int ch = 3) {
    Orvia::IAudioFilter* p = prototype();
    if (p == nullptr) return nullptr;
    IZTFrame::audioInfo f = format(fmt, ch);
    return std::unique_ptr<Orvia::IAudioFilter>(p->clone(f, f, active));
}

int count(int level, const std::string& text) {
    int n = 0;
    for (const auto& l : orvia::host::log_captured())
        if (l.level == level && l.tag == "VividAudioFilter" && l.text.find(text) != std::string::npos) ++n;
    return n;
}

// Push one frame through an inline instance; the frame that comes out (null
// when the pass deleted it).
std::unique_ptr<IZTFrame> through(Orvia::IAudioFilter& f, std::unique_ptr<IZTFrame> in) {
    EXPECT_EQ(f.push(in, 0), 0);
    std::unique_ptr<IZTFrame> out;
    if (f.pull(out, 0) != 0) return nullptr;
    return out;
}

Record bedAndObject() {
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    rec.add(AVS3_PACK_OBJECTS, 0, 2, 1);
    rec.polar(0, 70.0f, 0.0f, 1.0f);
    return rec;
}

struct VividFilter : ::testing::Test {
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

TEST_F(VividFilter, RegistersWithTheHost) {
    Orvia::IAudioFilter* p = prototype();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "VividAudioFilter");
    EXPECT_TRUE(p->is_supported("vivid", 0, 0, 0));
    EXPECT_FALSE(p->is_supported("VividAudioFilter", 0, 0, 0));
    auto f = make(false);
    EXPECT_TRUE(f->isInvalid());
    EXPECT_EQ(f->init(0), 1);
    EXPECT_EQ(count(32, "vivid init"), 1);
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, R"({"yaw": "30"})", ""), 1);
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, "{nope", ""), 0);
    EXPECT_EQ(count(24, "options not json item"), 1);
}

// Frames the filter does not render come back untouched: while invalid, without
// a record (or with one too short to be a record), mono.
TEST_F(VividFilter, FramesItDoesNotRenderPassUnchanged) {
    const Record rec = bedAndObject();
    auto f = make(false);
    auto check = [&](std::unique_ptr<IZTFrame> in) {
        IZTFrame* raw = in.get();
        const std::vector<float> before = asFloat(raw);
        auto out = through(*f, std::move(in));
        ASSERT_EQ(out.get(), raw);
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_S16P);
        EXPECT_EQ(asFloat(out.get()), before);
    };
    check(frame(AV_SAMPLE_FMT_S16P, 3, 1, &rec));  // invalid
    f->setInvalid(false);
    EXPECT_EQ(count(32, "filter set invalid 0"), 1);
    check(frame(AV_SAMPLE_FMT_S16P, 3, 2, nullptr));
    check(frame(AV_SAMPLE_FMT_S16P, 3, 3, &rec, 100));
    EXPECT_EQ(count(48, "The frame does not contain metadata(opaque)"), 2);
    check(frame(AV_SAMPLE_FMT_S16P, 1, 4, &rec));
    EXPECT_EQ(count(24, "vivid filter not support. inChannel 1, nb_samples 256"), 1);
}

// The first record without its static part cannot make a scene: that frame is
// dropped; the next one makes it; later frames render exactly as the scene
// context does on the converted samples, into stereo float in the same frame.
TEST_F(VividFilter, RendersThroughTheSceneOfTheFirstStaticRecord) {
    Record rec = bedAndObject();
    Record dynamicOnly = bedAndObject();
    dynamicOnly->hasStaticMetadata = 0;
    auto f = make(false);
    f->setInvalid(false);
    EXPECT_EQ(through(*f, frame(AV_SAMPLE_FMT_S16P, 3, 5, &dynamicOnly)), nullptr);
    EXPECT_EQ(count(24, "There is no streamrenderer!"), 1);

    avs3renderer::StreamRenderer reference;
    ASSERT_EQ(reference.CreateRenderer(rec.get(), 48000, kNb), 0);
    for (int k = 0; k < 4; ++k) {
        rec.polar(0, 70.0f - 40.0f * k, 0.0f, 1.0f);  // the object moves frame by frame
        auto in = frame(AV_SAMPLE_FMT_S16P, 3, 10 + k, &rec);
        const std::vector<float> samples = asFloat(in.get());
        IZTFrame* raw = in.get();
        auto out = through(*f, std::move(in));
        ASSERT_EQ(out.get(), raw);
        AVFrame* av = out->getAVFrame();
        EXPECT_EQ(av->format, AV_SAMPLE_FMT_FLT);
        EXPECT_EQ(av->ch_layout.nb_channels, 2);
        EXPECT_EQ(out->getInfo().audio.channels, 2);
        EXPECT_EQ(out->getInfo().audio.channel_layout, AV_CH_LAYOUT_STEREO);
        EXPECT_EQ(out->getInfo().audio.format, AV_SAMPLE_FMT_FLT);
        ASSERT_EQ(reference.PutInterleavedAudioBuffer(samples.data(), kNb, 3), 0);
        ASSERT_EQ(reference.UpdateMetadata(rec.get()), 0);
        std::vector<float> want(2 * kNb);
        ASSERT_EQ(reference.GetBinauralInterleavedAudioBuffer(want.data(), kNb), 0);
        const float* got = reinterpret_cast<const float*>(av->data[0]);
        for (int i = 0; i < 2 * kNb; ++i) ASSERT_EQ(got[i], want[i]) << k << " " << i;
    }
    EXPECT_EQ(count(48, "vivid need to create streamrenderer."), 1);
}

// Plain stereo content comes out as it went in (converted to float).
TEST_F(VividFilter, StereoBedPassesThroughAsFloat) {
    Record rec;
    rec.add(AVS3_PACK_DIRECT_SPEAKERS, 2, 0, 2);
    auto f = make(false, AV_SAMPLE_FMT_S16P, 2);
    f->setInvalid(false);
    auto in = frame(AV_SAMPLE_FMT_S16P, 2, 21, &rec);
    const std::vector<float> want = asFloat(in.get());
    auto out = through(*f, std::move(in));
    ASSERT_NE(out, nullptr);
    const float* got = reinterpret_cast<const float*>(out->getAVFrame()->data[0]);
    for (int i = 0; i < 2 * kNb; ++i) ASSERT_EQ(got[i], want[i]) << i;
}

// A scene the renderer cannot make (no source) drops its first frame; the
// stream then plays unrendered instead of going silent for good.
TEST_F(VividFilter, AFailedSceneLetsTheStreamPlay) {
    Record rec;  // the content references no object
    auto f = make(false);
    f->setInvalid(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(through(*f, frame(AV_SAMPLE_FMT_S16P, 3, 30, &rec)), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(24, "vivid createRenderer failed!"), 1);
    auto in = frame(AV_SAMPLE_FMT_S16P, 3, 31, &rec);
    IZTFrame* raw = in.get();
    auto out = through(*f, std::move(in));
    EXPECT_EQ(out.get(), raw);
    EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_S16P);
}

// A stream that changes its sample format gets a new graph; after flush the
// graph is built again and the scene is kept.
TEST_F(VividFilter, FormatChangesAndFlush) {
    const Record rec = bedAndObject();
    auto f = make(false);
    f->setInvalid(false);
    for (AVSampleFormat fmt : {AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLTP}) {
        auto out = through(*f, frame(fmt, 3, 40, &rec));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_FLT);
    }
    f->flush();
    auto out = through(*f, frame(AV_SAMPLE_FMT_S16P, 3, 41, &rec));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_FLT);
    EXPECT_EQ(count(48, "vivid need to create streamrenderer."), 1);
}

TEST_F(VividFilter, FrameRateAndSpeedEvents) {
    std::vector<std::string> events;
    auto f = make(false);
    f->setDCA([&](int code, const std::string& text) {
        EXPECT_EQ(code, 0);
        events.push_back(text);
    });
    f->setOption(filterPrototype::VIDEO_FPS_OPTION, "60", "");
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "2", "");
    EXPECT_TRUE(events.empty());  // invalid: nothing reported
    EXPECT_EQ(count(48, "vivid set option speed : 2, isOverFps : 1\n"), 1);
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1", "");
    f->setInvalid(false);
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "2", "");
    f->setOption(filterPrototype::PLAYER_SPEED_OPTION, "1.5", "");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::string("VividAudioFilter:") + filterPrototype::FILTER_INVALID_OVER_FPS);
    EXPECT_EQ(events[1], std::string("VividAudioFilter:") + filterPrototype::FILTER_VALID_RECOVERY);
    EXPECT_EQ(f->setOption(filterPrototype::VIDEO_FPS_OPTION, "fast", ""), 0);
}

// The frames-per-second line on the host's clock: 21 ms a frame gives the
// first report at the 49th frame (1008 ms after the first), counting 49.
TEST_F(VividFilter, FramesPerSecondLine) {
    const Record rec = bedAndObject();
    auto f = make(false);
    f->setInvalid(false);
    for (int k = 0; k < 60; ++k) {
        ASSERT_NE(through(*f, frame(AV_SAMPLE_FMT_S16P, 3, 50 + k, &rec)), nullptr);
        orvia::host::clock_advance_ms(21);
    }
    EXPECT_EQ(count(48, "Vivid Filter get 49 frames per second"), 1);
    EXPECT_EQ(count(48, "frames per second"), 1);
}

// The worker: every frame comes back, in order, rendered; the destructor stops
// it with frames still queued.
TEST_F(VividFilter, WorkerRendersEveryFrameInOrder) {
    const Record rec = bedAndObject();
    auto f = make(true);
    f->setInvalid(false);
    f->init(0);
    std::vector<IZTFrame*> sent, got;
    for (int k = 0; k < 12;) {
        auto in = frame(AV_SAMPLE_FMT_S16P, 3, 70 + k, &rec);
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
    for (int k = 0; k < 2; ++k) {
        auto in = frame(AV_SAMPLE_FMT_S16P, 3, 90 + k, &rec);
        f->push(in, 0);
    }
    f.reset();
}

}  // namespace
