// The loudness normaliser: the gain rule, the mix stage, and the loudness it
// gives as FFmpeg's EBU R128 meter (ITU-R BS.1770) measures it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "debug_utils.h"
#include "normalizer.h"

namespace {

// Each holder owns one mix state from construction to scope end, so a test starts with fresh gain
// and limiter memory. Pass the pointer s on, not a copy of the holder, because the destructor
// releases whatever s points to.
struct Mix {
    MixState* s = nullptr;
    Mix() {
        zel_CreateMix(&s);
        zel_InitMix(s, 1, 0, 1.f);
    }
    ~Mix() { zel_ReleaseMix(s); }
};

// Builds a 1024-sample ramp that repeats every 7 samples and reaches at most 6/7 of the peak, so
// sample 100 alone sets the block's level. For 32768 the ramp tops out at 28086 and sample 100
// becomes -32768, since a short has no +32768. A peak of 0 gives pure silence.
std::vector<short> block(int peak) {
    std::vector<short> v(1024, 0);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<short>((i % 7) * peak / 7);
    v[100] = static_cast<short>(peak > 32767 ? -32768 : peak);
    if (peak == 32768) v[100] = -32768;
    return v;
}

// Each case feeds one block and reads the gain that comes back. The gain may be no larger than the
// block's distance below full scale: 3684 lies about 19 dB down, so 20 dB is 1 dB too much, and
// the minimum step of 3 dB makes it 17. A peak of 10362 leaves 10 dB, a drop larger than 3, so it
// is taken whole.
TEST(Normalizer, GainRule) {
    struct Case {
        float startDb;   // gain before the block (the first block starts at 20)
        int peak;        // block peak
        float expectDb;  // gain after
    } cases[] = {{20, 328, 20},      // -40 dBFS: over -20
                 {20, 3684, 17},     // -19 dBFS: over 1, at least 3 dB down
                 {20, 10362, 10},    // -10 dBFS: over 10
                 {2, 32768, 0},      // 0 dBFS at 2 dB: over 2, 2 - 3 < 0
                 {20, 0, 20}};       // silence never changes it
    for (const Case& c : cases) {
        Mix m;
        std::vector<short> out(1024);
        // Only the 2 dB case writes the state by hand. The flag has to be set along with the
        // value: otherwise the block would start from 20, fall to 0 by the plain headroom rule,
        // and the floor at 0 dB (2 - 3 = -1) would go untested.
        if (c.startDb != 20) {
            m.s->gainInitialised = 1;
            m.s->gainDb = c.startDb;
        }
        // The vector from block() is a temporary that lives until the end of this statement, so
        // its pointer is good for this call only.
        float g = zel_NormalizeStep(m.s, block(c.peak).data(), 1024, out.data(), 20.f);
        EXPECT_NEAR(g, c.expectDb, 0.01) << c.peak;
    }
    Mix m;
    std::vector<short> out(1024);
    // Both calls must share one state. The full-scale block brings the gain from 20 to 0; the next
    // block peaks at 100, about 50 dB below full scale, and would leave room for the full 20 dB,
    // yet the gain stays at 0.
    zel_NormalizeStep(m.s, block(32768).data(), 1024, out.data(), 20.f);
    EXPECT_EQ(zel_NormalizeStep(m.s, block(100).data(), 1024, out.data(), 20.f), 0.f);  // never rises
}

TEST(Normalizer, MixStage) {
    Mix m;
    // Two full-scale inputs add up to 65534, twice what a short can hold, so the result passes
    // only if the stage limits the sum. The ceiling 32440 is 0.99 of 32768, rounded down.
    std::vector<short> a(512, 32767), b(512, 32767), out(512);
    EXPECT_EQ(zel_MixTwo(m.s, a.data(), b.data(), 512, out.data()), 1);
    for (short v : out) ASSERT_LE(v, 32440);
    std::vector<short> x(512, 1000);
    // A new state for each gain call keeps the limiting of the loud sum above from affecting these
    // quiet results.
    Mix g;
    EXPECT_EQ(zel_MixGain(g.s, x.data(), 512, out.data(), 2.f), 0);
    // The factor here is linear: 1000 x 2 x 0.998 = 1996. The tolerance of 2 excludes a plain
    // 2000, so the limiter's idle gain is checked too.
    EXPECT_NEAR(out[511], 2000 * 0.998, 2);
    Mix d;
    zel_MixGainDb(d.s, x.data(), 512, out.data(), 20.f);
    // This variant takes decibels: 20 dB is a factor of 10, and 10000 x 0.998 = 9980.
    EXPECT_NEAR(out[511], 10000 * 0.998, 10);
    MixState* p = nullptr;
    // Capture has to begin before the state is created, because creation prints the version line;
    // reading the capture also ends it, so nothing else may print in between.
    testing::internal::CaptureStdout();
    zel_CreateMix(&p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mix Version: 88.\n");
    zel_InitMix(p, 2, 1, 0.5f);
    for (const PeakLimiter& l : p->limiters) {
        EXPECT_EQ(l.perSample, 1);
        // The last argument of zel_InitMix scales the limiter threshold: 0.5 x 0.99 x 32768 =
        // 16220.16. The 1.f used by the Mix holder corresponds to the 32440 ceiling in the other
        // checks.
        EXPECT_FLOAT_EQ(l.threshold, 16220.16f);
    }
    zel_ReleaseMix(p);
    EXPECT_EQ(zel_ReleaseMix(nullptr), -1);
}

TEST(Normalizer, ChannelRoutines) {
    const float in[6] = {1, 2, 3, 4, 5, 6};
    float a[3] = {}, b[3] = {}, c[6] = {};
    float* planes[2] = {a, b};
    // The count of 6 is samples over both channels, not frames, so each plane receives three: a
    // gets 1, 3, 5 and b gets 2, 4, 6.
    dbg_DeinterleaveFloat(in, 6, planes, 2);
    EXPECT_EQ(a[2], 5.f);
    EXPECT_EQ(b[0], 2.f);
    dbg_InterleaveFloat(c, 6, planes, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c[i], in[i]);
    float one[6] = {};
    float* single[1] = {one};
    dbg_DeinterleaveFloat(in, 6, single, 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(one[i], in[i]);
    // The nines would reveal a write: with zero channels the routine must leave the plane alone.
    float untouched[6] = {9, 9, 9, 9, 9, 9};
    float* none[1] = {untouched};
    dbg_DeinterleaveFloat(in, 6, none, 0);
    EXPECT_EQ(untouched[0], 9.f);
}

TEST(Normalizer, LatencyAndArguments) {
    void* h = zel_CreateNormalizer(2, 48000);
    // The output is filled with 5 beforehand, so the zeros checked below must have been written by
    // the call. 300 frames are too few to complete a block, yet the call still reports all 600
    // samples, counting both channels.
    std::vector<short> in(2 * 300, 100), out(2 * 300, 5);
    EXPECT_EQ(zel_ProcessNormalizer(h, in.data(), out.data(), 300, 2), 600);
    for (short v : out) ASSERT_EQ(v, 0);
    EXPECT_EQ(zel_ProcessNormalizer(h, in.data(), out.data(), 300, 2), 600);  // 600 frames in: one block out
    EXPECT_NE(out[0], 0);
    // Channel counts of 0 and 21 and a null handle are refused with -1. The refused calls leave
    // the handle with the caller, who still has to release it.
    EXPECT_EQ(zel_ProcessNormalizer(h, in.data(), out.data(), 10, 0), -1);
    EXPECT_EQ(zel_ProcessNormalizer(h, in.data(), out.data(), 10, 21), -1);
    EXPECT_EQ(zel_ProcessNormalizer(nullptr, in.data(), out.data(), 10, 2), -1);
    zel_ReleaseNormalizer(h);
}

// A unit impulse (100, so the +20 dB start gain keeps it far from the limiters'
// threshold) comes out alone, on its channel and at its frame: calls of whole
// blocks have no latency. Its value is the input times 10 (20 dB) times the
// two limiters' idle gains, just below one.
TEST(Normalizer, ImpulseComesOutAloneWithoutLatency) {
    for (int channels : {1, 2, 6, 8}) {
        for (int callFrames : {512, 1024}) {
            // Frame 700 lies in the second call when calls are 512 frames long (at its frame 188)
            // and in the first when they are 1024, so the position is tested across both call
            // sizes.
            for (int at : {0, 700}) {
                // The last channel is used because a mistake in the interleaving stride would move
                // its sample to another place.
                const int ch = channels - 1;
                SCOPED_TRACE(testing::Message() << channels << " channels, calls of " << callFrames << ", at " << at);
                void* h = zel_CreateNormalizer(channels, 48000);
                ASSERT_NE(h, nullptr);
                const int frames = 2048;
                std::vector<short> in(static_cast<size_t>(frames * channels), 0), out(in.size(), 7);
                in[static_cast<size_t>(at * channels + ch)] = 100;
                // 2048 divides evenly by both call sizes, giving four or two whole calls with no
                // short one at the end.
                for (int f = 0; f < frames; f += callFrames)
                    ASSERT_EQ(zel_ProcessNormalizer(h, in.data() + f * channels, out.data() + f * channels, callFrames,
                                                    channels),
                              callFrames * channels);
                for (size_t i = 0; i < out.size(); ++i) {
                    if (i == static_cast<size_t>(at * channels + ch)) {
                        // 100 x 10 x 0.998 x 0.998 is about 996, which leaves room in this range
                        // for rounding.
                        EXPECT_GE(out[i], 990);
                        EXPECT_LE(out[i], 1000);
                    } else {
                        ASSERT_EQ(out[i], 0) << i;
                    }
                }
                zel_ReleaseNormalizer(h);
            }
        }
    }
}

// Integrated loudness (LUFS) and sample peak of interleaved S16 stereo, by
// FFmpeg's ebur128 filter.
double integratedLoudness(const std::vector<short>& pcm) {
    av_log_set_level(AV_LOG_ERROR);  // no summary on standard error
    AVFilterGraph* g = avfilter_graph_alloc();
    AVFilterContext *src = nullptr, *meter = nullptr, *sink = nullptr;
    // The source's format, rate and layout must agree with the frames built below. The 1/48000
    // time base lets a frame's timestamp simply be its sample index.
    avfilter_graph_create_filter(&src, avfilter_get_by_name("abuffer"), "src",
                                 "sample_rate=48000:sample_fmt=s16:channel_layout=stereo:time_base=1/48000", nullptr, g);
    // Without metadata=1 the meter would not attach its readings to the frames, and the loop below
    // would find no entry to read.
    avfilter_graph_create_filter(&meter, avfilter_get_by_name("ebur128"), "meter", "metadata=1", nullptr, g);
    avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "sink", nullptr, nullptr, g);
    EXPECT_GE(avfilter_link(src, 0, meter, 0), 0);
    EXPECT_GE(avfilter_link(meter, 0, sink, 0), 0);
    EXPECT_GE(avfilter_graph_config(g, nullptr), 0);
    // This impossible loudness is returned if no reading ever arrives, so a silent failure of the
    // meter shows up in the callers' comparisons.
    double loudness = -1000;
    const int frames = static_cast<int>(pcm.size() / 2);
    AVFrame* out = av_frame_alloc();
    for (int f = 0; f <= frames; f += 1024) {
        if (f < frames) {
            AVFrame* in = av_frame_alloc();
            in->format = AV_SAMPLE_FMT_S16;
            in->sample_rate = 48000;
            in->nb_samples = std::min(1024, frames - f);
            av_channel_layout_default(&in->ch_layout, 2);
            in->pts = f;
            // The buffer is sized from the format, sample count and layout, so those fields have
            // to be set first.
            av_frame_get_buffer(in, 0);
            // f counts stereo frames, hence 2 * f shorts into the input and 4 bytes per frame. S16
            // is a packed format, so both channels go into data[0].
            std::memcpy(in->data[0], pcm.data() + 2 * f, 4 * in->nb_samples);
            // The source takes over the frame's buffer reference, so the free that follows
            // releases only the emptied frame structure.
            EXPECT_GE(av_buffersrc_add_frame(src, in), 0);
            av_frame_free(&in);
        } else {
            EXPECT_GE(av_buffersrc_add_frame(src, nullptr), 0);
        }
        while (av_buffersink_get_frame(sink, out) >= 0) {
            AVDictionaryEntry* e = av_dict_get(out->metadata, "lavfi.r128.I", nullptr, 0);
            // The integrated value covers everything heard so far, so each reading replaces the
            // previous one and the last one kept describes the longest stretch.
            if (e) loudness = std::atof(e->value);
            av_frame_unref(out);
        }
    }
    av_frame_free(&out);
    avfilter_graph_free(&g);
    return loudness;
}

// Pink-ish noise (white noise through a one-pole low-pass) at a given peak.
std::vector<short> programme(int frames, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, 1);
    std::vector<short> v(2 * frames);
    double l = 0, r = 0;
    for (int i = 0; i < frames; ++i) {
        l = 0.9 * l + 0.1 * n(rng);
        r = 0.9 * r + 0.1 * n(rng);
        // The clamp must come before the cast, because converting an out-of-range double to short
        // is undefined.
        v[2 * i] = static_cast<short>(std::max(-32768.0, std::min(32767.0, l * amplitude)));
        v[2 * i + 1] = static_cast<short>(std::max(-32768.0, std::min(32767.0, r * amplitude)));
    }
    return v;
}

TEST(Normalizer, QuietProgrammeRisesByTwentyDecibels) {
    const int frames = 48000 * 6;
    auto in = programme(frames, 925, 7);
    const double before = integratedLoudness(in);
    // Checks the test's own premise: the programme must be quiet enough that 20 dB of gain fits,
    // or the gain rule would lower it and the rise below would not be 20 dB.
    EXPECT_NEAR(before, -40, 3);
    void* h = zel_CreateNormalizer(2, 48000);
    std::vector<short> out(in.size());
    // 288000 frames are not a multiple of 1024, so the last call carries only 256.
    for (int f = 0; f < frames; f += 1024)
        zel_ProcessNormalizer(h, in.data() + 2 * f, out.data() + 2 * f, std::min(1024, frames - f), 2);
    zel_ReleaseNormalizer(h);
    // The output lags one 1024-frame call; compare like with like.
    std::vector<short> aligned(out.begin() + 2 * 1024, out.end());
    std::vector<short> reference(in.begin(), in.end() - 2 * 1024);
    const double after = integratedLoudness(aligned);
    // +20 dB, less the two limiters' idle gain (2 x -0.017 dB).
    EXPECT_NEAR(after - integratedLoudness(reference), 20.0 - 0.035, 0.1);
    int peak = 0;
    for (short s : out) peak = std::max(peak, std::abs(int(s)));
    EXPECT_LE(peak, 32440);
}

TEST(Normalizer, LoudProgrammeIsHeldUnderTheCeiling) {
    const int frames = 48000 * 4;
    // At the starting gain of 20 dB this programme would reach several times full scale, so both
    // the falling gain and the limiters have to act.
    auto in = programme(frames, 12000, 8);  // peaks near -6 dBFS
    void* h = zel_CreateNormalizer(2, 48000);
    std::vector<short> out(in.size());
    for (int f = 0; f < frames; f += 1024)
        zel_ProcessNormalizer(h, in.data() + 2 * f, out.data() + 2 * f, std::min(1024, frames - f), 2);
    zel_ReleaseNormalizer(h);
    int peak = 0;
    for (short s : out) peak = std::max(peak, std::abs(int(s)));
    EXPECT_LE(peak, 32440);
    std::vector<short> aligned(out.begin() + 2 * 1024, out.end());
    std::vector<short> reference(in.begin(), in.end() - 2 * 1024);
    const double rise = integratedLoudness(aligned) - integratedLoudness(reference);
    EXPECT_GT(rise, -0.5);  // the gain never goes below 0 dB
    // Any block that peaks above 10362 leaves less than 10 dB of headroom, and the gain does not
    // climb back afterwards.
    EXPECT_LT(rise, 10.0);  // and has come down from 20
}

}  // namespace
