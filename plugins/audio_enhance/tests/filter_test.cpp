// The "audioEnhance" filter as the player drives it: loaded as a plug-in,
// cloned from its prototype, frames through push and pull. Results are
// compared with the plug-in's own exported effect functions run directly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <orvia_host/AVZTFrame.h>
#include <orvia_host/IAudioFilter.h>
#include <orvia_host/filterPrototype.h>
#include <orvia_host/globalSettings.h>
#include <orvia_platform/host_control.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvia_test/tree_paths.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace {

// Loads the plug-in library once for the whole process, finds its filter in the host's registry
// and gives each test a clone of its own. Test signals are repeatable noise, wrapped into host
// frames, sent through push and pull and read back as interleaved 16-bit samples, so that one
// comparison serves packed and planar layouts. The order is fixed: options first, then
// setInvalid(false), then frames. Clones made inactive must answer a push with the very next pull,
// while the one active clone is polled. What samples cannot show, such as a handler being created
// again, is read from the captured host log.
void* plugin() {
    static void* handle = dlopen(orvia_test::buildPath(ENHANCE_PLUGIN).c_str(), RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

// The result of plugin() is dropped here: the call makes sure the library is loaded before the
// registry is searched by name.
Orvia::IAudioFilter* prototype() {
    plugin();
    return filterPrototype::findAudioFilter("audioEnhance");
}

// F is a function type such as CreateSurround, not a pointer type. The cast is unchecked, so F
// must match the exported function's signature exactly, and the name must be the plain exported
// symbol.
template <typename F>
F* fx(const char* name) {
    return reinterpret_cast<F*>(dlsym(plugin(), name));
}

// Both audio descriptions handed to clone are default ones, so the tests leave it to the frames to
// tell the filter their format. The caller owns the clone. Leave active false for use with pass(),
// which does not wait for a worker.
std::unique_ptr<Orvia::IAudioFilter> make(bool active = false) {
    IZTFrame::audioInfo f;
    return std::unique_ptr<Orvia::IAudioFilter>(prototype()->clone(f, f, active));
}

// The same seed gives the same noise on every run, so results can be compared exactly. `samples`
// counts values over all channels, and amp must not exceed 32767 or the result no longer fits a
// short.
std::vector<short> pcm(int samples, unsigned seed, int amp = 6000) {
    std::vector<short> v(samples);
    unsigned s = seed * 2654435761u + 7;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // The upper half of the state is used because the low bits of such a generator repeat
        // quickly. With amp 6000 the remainder is 0 to 12000, and subtracting 6000 gives -6000 to
        // 6000.
        x = static_cast<short>(static_cast<int>(s >> 16) % (2 * amp + 1) - amp);
    }
    return v;
}

// A host frame holding `interleaved` (frames x channels) in `fmt`.
std::unique_ptr<IZTFrame> frame(AVSampleFormat fmt, int channels, int rate, const std::vector<short>& interleaved) {
    // The length must be a multiple of the channel count; a remainder would be cut off by the
    // division.
    const int nb = static_cast<int>(interleaved.size()) / channels;
    auto f = AVZTFrame::allocAudio(fmt, channels, rate, nb);
    AVFrame* av = f->getAVFrame();
    for (int i = 0; i < nb; ++i)
        for (int c = 0; c < channels; ++c) {
            short v = interleaved[i * channels + c];
            // Packed data sits in one plane: with 6 channels, frame 2 of channel 3 is element 2 *
            // 6 + 3 = 15. Planar data has a plane per channel, indexed by frame alone. Float
            // samples are scaled to the range -1 to 1, and a format without a case here leaves the
            // samples unwritten.
            switch (fmt) {
                case AV_SAMPLE_FMT_S16: reinterpret_cast<short*>(av->data[0])[i * channels + c] = v; break;
                case AV_SAMPLE_FMT_S16P: reinterpret_cast<short*>(av->extended_data[c])[i] = v; break;
                case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(av->extended_data[c])[i] = v / 32768.f; break;
                default: break;
            }
        }
    return std::unique_ptr<IZTFrame>(f.release());
}

// Undoes frame() for the two 16-bit layouts, using the channel count the frame has now, which may
// differ from the one it was sent with. Samples in other formats come back as zeros, so float
// output needs another check.
std::vector<short> samplesOf(IZTFrame* f) {
    AVFrame* av = f->getAVFrame();
    const int ch = av->ch_layout.nb_channels, nb = av->nb_samples;
    std::vector<short> v(ch * nb);
    for (int i = 0; i < nb; ++i)
        for (int c = 0; c < ch; ++c) {
            if (av->format == AV_SAMPLE_FMT_S16) v[i * ch + c] = reinterpret_cast<short*>(av->data[0])[i * ch + c];
            if (av->format == AV_SAMPLE_FMT_S16P) v[i * ch + c] = reinterpret_cast<short*>(av->extended_data[c])[i];
        }
    return v;
}

// Works only where a frame is ready straight after its push, since pull is tried once. The checks
// here do not stop the test: if pull delivers nothing, the result is null and the caller has to
// look before using it.
std::unique_ptr<IZTFrame> pass(Orvia::IAudioFilter* f, std::unique_ptr<IZTFrame> in) {
    EXPECT_EQ(f->push(in, 0), 0);
    std::unique_ptr<IZTFrame> out;
    EXPECT_EQ(f->pull(out, 0), 0);
    return out;
}

// Matches part of a line, so a test can leave out values it does not care about. Lines stay
// captured for the whole test, which means a hit may come from any earlier step.
bool logged(const std::string& text) {
    for (const auto& l : orvia::host::log_captured())
        if (l.tag == "AudioEnhanceFilter" && l.text.find(text) != std::string::npos) return true;
    return false;
}
// Tells a handler that was kept from one that was made again, which logged() cannot do.
int loggedCount(const std::string& text) {
    int n = 0;
    for (const auto& l : orvia::host::log_captured())
        if (l.tag == "AudioEnhanceFilter" && l.text.find(text) != std::string::npos) ++n;
    return n;
}

// Log capture belongs to the host, not to a filter, so it outlives a test. Clearing it at the
// start keeps lines from an earlier test from satisfying the checks of this one.
struct Enhance : ::testing::Test {
    void SetUp() override {
        orvia::host::set_log_capture(true);
        orvia::host::log_clear();
    }
    void TearDown() override { orvia::host::set_log_capture(false); }
};

TEST_F(Enhance, RegistersAndPassesThroughUntilEnabled) {
    Orvia::IAudioFilter* p = prototype();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "AudioEnhanceFilter");
    // The filter answers to the name it is looked up by, not to the one getName returns.
    EXPECT_TRUE(p->is_supported("audioEnhance", 0, 0, 0));
    EXPECT_FALSE(p->is_supported("AudioEnhanceFilter", 0, 0, 0));
    auto f = make();
    EXPECT_EQ(f->init(0), 1);
    auto data = pcm(2 * 480, 1);
    // Valid but no effect enabled: unchanged.
    f->setInvalid(false);
    auto in = frame(AV_SAMPLE_FMT_S16, 2, 48000, data);
    // The address is kept before the frame is moved away, so the test can show that the same frame
    // object comes back and not a copy.
    IZTFrame* raw = in.get();
    auto out = pass(f.get(), std::move(in));
    EXPECT_EQ(out.get(), raw);
    EXPECT_EQ(samplesOf(out.get()), data);
}

TEST_F(Enhance, Options) {
    auto f = make();
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, "nope", ""), 0);
    EXPECT_TRUE(logged("options not json item"));
    // Good JSON returns 1 even when values in it are refused. Mode 4 is dropped without a "set"
    // line, the unknown effect type is reported, and 0.5 for the voice is raised to 1. The two
    // enable switches exclude each other, so the one applied last stays on.
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION,
                           R"({"surround_effect_type": "megabass", "surround_mode": 4, "dialoguenhance_voice": 0.5,
                               "enable_surround": true, "enable_normalizer": true})",
                           ""),
              1);
    EXPECT_TRUE(logged("audioEnhance unknown surround_effect_type: megabass (supported: 3DSurround, MegaBass)"));
    EXPECT_FALSE(logged("audioEnhance set surround_mode"));
    EXPECT_TRUE(logged("audioEnhance set dialoguenhance_voice: 1.000000"));
    EXPECT_TRUE(logged("audioEnhance set enable_surround: true, disabled others"));
    EXPECT_TRUE(logged("audioEnhance set enable_normalizer: true, disabled others"));
    // The normaliser won: a stereo frame goes to it, not to the surround effect.
    f->setInvalid(false);
    pass(f.get(), frame(AV_SAMPLE_FMT_S16, 2, 48000, pcm(2 * 480, 2)));
    EXPECT_TRUE(logged("audioEnhance creating normalizer handler. channels=2, sampleRate=48000"));
    EXPECT_FALSE(logged("creating surround handler"));
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, R"({"surround_effect_type": "MegaBass", "surround_mode": 2})",
                           ""),
              1);
    EXPECT_TRUE(logged("audioEnhance set surround_effect_type: MegaBass -> 13"));
    EXPECT_TRUE(logged("audioEnhance set surround_mode: 2"));
    // Unlike the JSON options, a bad frame rate makes the call itself fail, both for text and for
    // a number far too large.
    EXPECT_EQ(f->setOption(filterPrototype::VIDEO_FPS_OPTION, "x", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::VIDEO_FPS_OPTION, "1e300", ""), 0);
    EXPECT_EQ(f->setOption(filterPrototype::FILTER_OPTION, R"({"dialoguenhance_voice": 1e999})", ""), 1);
    EXPECT_TRUE(logged("audioEnhance set dialoguenhance_voice: 1.000000"));
}

// One row: the options, the stream they meet, and whether the effect is expected to touch the
// samples or leave the frame alone.
struct ApplyCase {
    const char* options;
    int channels, rate;
    bool processed;
};
// Joins the log-capturing fixture with the row parameter, so each row runs with a cleared log and
// a new filter.
class EnhanceApplies : public Enhance, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(EnhanceApplies, ByChannelsAndRate) {
    const ApplyCase c = GetParam();
    auto f = make();
    f->setOption(filterPrototype::FILTER_OPTION, c.options, "");
    f->setInvalid(false);
    auto data = pcm(c.channels * 480, 3);
    auto in = frame(AV_SAMPLE_FMT_S16, c.channels, c.rate, data);
    IZTFrame* raw = in.get();
    auto out = pass(f.get(), std::move(in));
    ASSERT_EQ(out.get(), raw);  // frames are rewritten in place
    if (c.processed) {
        // samplesOf goes by the channel count after the filter, so a frame mixed down to fewer
        // channels also counts as changed.
        EXPECT_NE(samplesOf(out.get()), data);
    } else {
        EXPECT_EQ(samplesOf(out.get()), data);
        EXPECT_EQ(out->getInfo().audio.channels, c.channels);
    }
}

// The false rows mark the limits of each effect: 6 channels stop the dialogue effect, 3 channels
// or 32000 Hz stop surround, and 4 channels or 22050 Hz stop the normaliser. A refused stream must
// pass through unchanged instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Table, EnhanceApplies,
    ::testing::Values(ApplyCase{R"({"enable_dialoguenhance": true})", 6, 48000, false},
                      ApplyCase{R"({"enable_dialoguenhance": true})", 2, 44100, true},
                      ApplyCase{R"({"enable_surround": true})", 2, 32000, false},
                      ApplyCase{R"({"enable_surround": true})", 3, 48000, false},
                      ApplyCase{R"({"enable_surround": true})", 8, 44100, true},
                      ApplyCase{R"({"enable_normalizer": true})", 2, 16000, true},
                      ApplyCase{R"({"enable_normalizer": true})", 2, 22050, false},
                      ApplyCase{R"({"enable_normalizer": true})", 4, 48000, false}));

using CreateSurround = void*(int, int, int, int, int);
using ProcessSurround = int(void*, short*, short*, int);
using ReleaseSurround = void(void*);

// Surround through the filter equals the exported effect run directly; the
// result comes back in the format the stream arrived in.
TEST_F(Enhance, SurroundResultInTheStreamsOwnFormat) {
    // Packed and planar layouts are mixed with mono, stereo and six channels, because the filter
    // has to convert differently on the way in and out for them.
    struct Case {
        AVSampleFormat fmt;
        int channels;
    } cases[] = {{AV_SAMPLE_FMT_S16P, 2}, {AV_SAMPLE_FMT_S16, 6}, {AV_SAMPLE_FMT_S16P, 6}, {AV_SAMPLE_FMT_S16, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << av_get_sample_fmt_name(c.fmt) << " x" << c.channels);
        auto f = make();
        f->setOption(filterPrototype::FILTER_OPTION, R"({"enable_surround": true, "surround_limiter": 1})", "");
        f->setInvalid(false);
        // The reference carries state from block to block, as the filter's own handler does. It is
        // therefore made once per case and must get the same four blocks in the same order.
        void* ref = fx<CreateSurround>("zel_CreateSurround")(c.channels, 48000, 1, 1, 1);
        ASSERT_NE(ref, nullptr);
        for (int k = 0; k < 4; ++k) {
            auto data = pcm(c.channels * 1024, 10 + k);
            auto out = pass(f.get(), frame(c.fmt, c.channels, 48000, data));
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->getAVFrame()->format, c.fmt);
            EXPECT_EQ(out->getInfo().audio.format, c.fmt);
            EXPECT_EQ(out->getInfo().audio.channels, 2);
            EXPECT_EQ(out->getAVFrame()->ch_layout.nb_channels, 2);
            // The input is copied because the exported function takes a non-const pointer. The
            // expected block always has 2 * 1024 values, as the effect gives stereo whatever comes
            // in.
            std::vector<short> input = data, expect(2 * 1024);
            if (c.channels == 1) {  // mono goes in as the same signal on both channels
                input.assign(2 * 1024, 0);
                for (int i = 0; i < 1024; ++i) input[2 * i] = input[2 * i + 1] = data[i];
            }
            fx<ProcessSurround>("zel_ProcessSurround")(ref, input.data(), expect.data(), 1024);
            // No tolerance is allowed. Planar output is interleaved by samplesOf first, so it
            // lines up with the packed reference.
            EXPECT_EQ(samplesOf(out.get()), expect) << k;
        }
        fx<ReleaseSurround>("zel_ReleaseSurround")(ref);
    }
}

TEST_F(Enhance, FloatStreamComesBackAsFloatAndFlushStartsAfresh) {
    auto f = make();
    f->setOption(filterPrototype::FILTER_OPTION, R"({"enable_surround": true})", "");
    f->setInvalid(false);
    for (int k = 0; k < 3; ++k) {
        auto out = pass(f.get(), frame(AV_SAMPLE_FMT_FLTP, 6, 48000, pcm(6 * 1024, 20 + k)));
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_FLTP);
        EXPECT_EQ(out->getInfo().audio.channels, 2);
    }
    // Three frames share one handler; making a new one per frame would lose the effect's state
    // between them.
    EXPECT_EQ(loggedCount("creating surround handler"), 1);
    EXPECT_TRUE(logged("audioEnhance: output filter graph initialized. S16 -> fltp, channels=2, sample_rate=48000"));
    // Flush drops both the handler and the remembered return format. The next frame, now 16-bit,
    // sets the format anew, and the log count rises from 1 to 2 because the log is not cleared in
    // between.
    f->flush();
    auto out = pass(f.get(), frame(AV_SAMPLE_FMT_S16, 6, 48000, pcm(6 * 1024, 30)));
    EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_S16);  // the new return format
    EXPECT_EQ(loggedCount("creating surround handler"), 2);
}

TEST_F(Enhance, FormatChangeMidStreamIsConverted) {
    auto f = make();
    f->setOption(filterPrototype::FILTER_OPTION, R"({"enable_normalizer": true})", "");
    f->setInvalid(false);
    // The order matters: the 16-bit packed frame comes first and fixes the output format, so the
    // float and planar frames after it have to be converted.
    const AVSampleFormat formats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16P};
    for (AVSampleFormat fmt : formats) {
        auto out = pass(f.get(), frame(fmt, 2, 48000, pcm(2 * 1024, 40)));
        ASSERT_NE(out, nullptr) << av_get_sample_fmt_name(fmt);
        EXPECT_EQ(out->getAVFrame()->format, AV_SAMPLE_FMT_S16);  // the first frame's format
    }
}

TEST_F(Enhance, WorkerThreadRoundTrip) {
    auto f = make(true);
    f->setOption(filterPrototype::FILTER_OPTION, R"({"enable_dialoguenhance": true})", "");
    f->setInvalid(false);
    f->init(0);
    std::vector<IZTFrame*> sent, got;
    // k moves on only when a push is accepted. After a refusal the loop waits, then builds the
    // same block again from the same seed. Finished frames are collected between pushes.
    for (int k = 0; k < 10;) {
        auto in = frame(AV_SAMPLE_FMT_S16, 2, 48000, pcm(2 * 1024, 50 + k));
        IZTFrame* raw = in.get();
        if (f->push(in, 0) == 0)
            sent.push_back(raw), ++k;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    // Comparing addresses proves that the same frames return in the order sent. It has to happen
    // before the frames are deleted; `got` holds raw pointers that own them after release().
    EXPECT_EQ(got, sent);
    for (IZTFrame* g : got) delete g;
}

TEST_F(Enhance, DumpFilesInTheHostsDirectory) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("enhance_dump_" + std::to_string(::getpid()));
    // A failed ASSERT leaves the test before its cleanup, so files from such a run are removed
    // first; they would upset the counts below.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto* settings = Orvia::globalSettings::GetInstance();
    settings->setProperty("protected.network.cache.local.saveDir", dir.string());
    auto f = make();
    f->setOption(filterPrototype::FILTER_OPTION, R"({"enable_surround": true, "enable_dump": true})", "");
    f->setInvalid(false);
    for (int k = 0; k < 3; ++k) pass(f.get(), frame(AV_SAMPLE_FMT_S16, 2, 48000, pcm(2 * 1024, 60 + k)));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorting puts "input" before "output", which the fixed
    // indexes below depend on.
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    // audioEnhance_surround_input_<eight digits>.pcm
    const std::string inputPrefix = "audioEnhance_surround_input_";
    // The length is checked first because compare and substr throw when their start lies past the
    // end of the name. The 4 is the length of ".pcm".
    ASSERT_EQ(names[0].size(), inputPrefix.size() + 8 + 4) << names[0];
    ASSERT_EQ(names[0].compare(0, inputPrefix.size(), inputPrefix), 0) << names[0];
    ASSERT_EQ(names[0].compare(inputPrefix.size() + 8, 4, ".pcm"), 0) << names[0];
    const std::string id = names[0].substr(inputPrefix.size(), 8);
    ASSERT_TRUE(std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        << names[0];
    EXPECT_EQ(names[1], "audioEnhance_surround_output_" + id + ".pcm");
    // Each block is 1024 frames * 2 channels * 2 bytes = 4096 bytes. The sizes are read before the
    // flush, so each frame's data must have reached the file by the time it has passed.
    EXPECT_EQ(fs::file_size(dir / names[0]), 3u * 4096);
    EXPECT_EQ(fs::file_size(dir / names[1]), 3u * 4096);
    EXPECT_EQ(fs::status(dir / names[0]).permissions() & fs::perms::others_read, fs::perms::none);
    f->flush();
    EXPECT_TRUE(logged("audioEnhance: closed dump file audioEnhance_surround_input_" + id + ".pcm, total size: 12288 bytes"));
    pass(f.get(), frame(AV_SAMPLE_FMT_S16, 2, 48000, pcm(2 * 1024, 70)));
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir)) (void)e, ++files;
    EXPECT_EQ(files, 4);  // a new session id after the flush
    // A directory the host names that is relative or climbs out gets no dumps.
    for (const char* bad : {"relative/dir", "/tmp/../tmp"}) {
        // The second path does start at the root, but its ".." part gets it refused with the same
        // message.
        settings->setProperty("protected.network.cache.local.saveDir", bad);
        auto g = make();
        g->setOption(filterPrototype::FILTER_OPTION, R"({"enable_surround": true, "enable_dump": true})", "");
        g->setInvalid(false);
        pass(g.get(), frame(AV_SAMPLE_FMT_S16, 2, 48000, pcm(2 * 1024, 80)));
        EXPECT_TRUE(logged(std::string("audioEnhance: dump directory ") + bad + " is not an absolute path"));
    }
    // The settings object is shared by the whole process, so the property is reset rather than
    // left naming a directory for later tests.
    settings->setProperty("protected.network.cache.local.saveDir", "");
    fs::remove_all(dir);
}

}  // namespace
