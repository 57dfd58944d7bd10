





// The coding tools besides the quantiser end to end: window switching, TNS
// and noise filling in streams of the test encoder, decoded through the
// library's interface and measured against the encoder's input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_encoder.h"
#include "av3a_test_encoder/avs3_mdct_enc.h"
#include "av3a_test_encoder/avs3_model_writer.h"
#include "av3a_test_encoder/avs3_stream.h"

using namespace av3a_test;

namespace {

constexpr int N = AVS3_FRAME_LENGTH;

std::string ToolsModelPath() {
    const std::string path = ::testing::TempDir() + "/av3a_tools_model_" + std::to_string(getpid()) + ".bin";
    const std::vector<uint8_t> bytes = TestModelFile();
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

// Decodes a mono stream; the output of frame f is input sample f x 1024 + t.
std::vector<double> Decode(const TestStream& s, const std::string& model) {
    std::vector<uint8_t> first = s.frames[0];
    first.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle* h = nullptr;
    EXPECT_EQ(Avs3DecoderLibCreate(&h, first.data(), model.c_str()), 0);
    std::vector<double> out;
    if (!h) return out;
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    for (const auto& frame : s.frames) {
        std::vector<uint8_t> header(frame.begin(), frame.begin() + s.headerBytes);
        header.resize(AVS3_MAX_HEADER_BYTES, 0);
        int16_t shift = 0, bytes = 0;
        EXPECT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
        std::vector<int16_t> pcm(N);
        EXPECT_EQ(Avs3DecoderLibProcess(h, frame.data() + s.headerBytes, pcm.data(), md.data()), 0);
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    Avs3DecoderLibClose(&h);
    return out;
}

double ErrorEnergy(const std::vector<double>& out, const std::vector<float>& in, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += (out[i] - in[i]) * (out[i] - in[i]);
    return e;
}

double Energy(const std::vector<float>& in, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += double(in[i]) * in[i];
    return e;
}

double SnrDb(const std::vector<double>& out, const std::vector<float>& in, size_t from, size_t to) {
    return 10 * std::log10(Energy(in, from, to) / ErrorEnergy(out, in, from, to));
}

// Silence, then at each attack a decaying burst of a low and a high tone.
std::vector<float> Attacks(int frames, const std::vector<int>& attacks) {
    std::vector<float> s(static_cast<size_t>((frames + 1) * N), 0.0f);
    for (int a : attacks)
        for (size_t i = static_cast<size_t>(a); i < s.size(); ++i) {
            const double t = double(i - static_cast<size_t>(a));
            s[i] += static_cast<float>(std::exp(-t / 400.0) * (3000.0 * std::sin(0.07 * t) + 1000.0 * std::sin(1.3 * t)));
        }
    return s;
}

struct AttackCase {
    std::vector<int> attacks;     // input samples
    std::vector<int16_t> types;   // the window sequence around them
};

class Avs3WindowSwitching : public ::testing::TestWithParam<AttackCase> {};

// With long windows the quantiser's noise of an attack spreads over the
// whole 2048-sample block, into the silence before it; eight short windows
// keep it within 256 samples of the attack.
TEST_P(Avs3WindowSwitching, ShortWindowsCutThePreEcho) {
    const AttackCase ac = GetParam();
    const std::string model = ToolsModelPath();
    const int frames = 10;
    const std::vector<float> in = Attacks(frames, ac.attacks);
    EXPECT_EQ(WindowSequence(in, frames), ac.types);
    MonoToolOptions longOnly, switching;
    switching.windowSwitching = true;
    std::vector<EncodedFrame> info;
    const TestStream sl = BuildMonoToolStream(in, model, frames, longOnly);
    const TestStream ss = BuildMonoToolStream(in, model, frames, switching, &info);
    ASSERT_EQ(sl.frames.size(), static_cast<size_t>(frames));
    ASSERT_EQ(ss.frames.size(), static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) EXPECT_EQ(info[static_cast<size_t>(f)].transformType, ac.types[static_cast<size_t>(f)]) << f;
    const std::vector<double> outLong = Decode(sl, model), outShort = Decode(ss, model);
    ASSERT_EQ(outShort.size(), static_cast<size_t>(frames * N));
    const size_t a = static_cast<size_t>(ac.attacks[0]);
    const double preLong = ErrorEnergy(outLong, in, a - 512, a), preShort = ErrorEnergy(outShort, in, a - 512, a);
    EXPECT_LT(10 * std::log10(preShort / preLong), -10.0) << preShort << " vs " << preLong;
    // Over the whole stream the short windows code the attacks better too.
    const double snrLong = SnrDb(outLong, in, N, frames * N), snrShort = SnrDb(outShort, in, N, frames * N);
    EXPECT_GT(snrShort, 30.0);
    EXPECT_GT(snrShort, snrLong + 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    Avs3Tools, Avs3WindowSwitching,
    ::testing::Values(
        // One attack in frame 4's short blocks: switching windows around it.
        AttackCase{{5 * N + 300}, {0, 0, 0, 2, 1, 3, 0, 0, 0, 0}},
        // Attacks in two neighbouring frames: two short frames in a row.
        AttackCase{{3 * N + 700, 5 * N + 500}, {0, 0, 2, 1, 1, 3, 0, 0, 0, 0}},
        // Short frames two apart: the frame between them is short as well.
        AttackCase{{3 * N + 300, 5 * N + 300}, {0, 2, 1, 1, 1, 3, 0, 0, 0, 0}}));

// TNS shapes the quantiser's noise along time like the signal: before the
// attack inside a long block the error falls; the filters' side information
// and the decoder's inverse lattice undo the encoder's filtering.
TEST(Avs3Tools, TnsShapesTheNoiseOfALongBlock) {
    const std::string model = ToolsModelPath();
    const int frames = 10, attack = 5 * N + 300;
    const std::vector<float> in = Attacks(frames, {attack});
    MonoToolOptions off, on;
    on.tns = true;
    std::vector<EncodedFrame> info;
    const TestStream s0 = BuildMonoToolStream(in, model, frames, off);
    const TestStream s1 = BuildMonoToolStream(in, model, frames, on, &info);
    ASSERT_EQ(s1.frames.size(), static_cast<size_t>(frames));
    // The silent frames need no filter; the block with the attack does.
    for (int f = 0; f < 4; ++f) EXPECT_EQ(info[static_cast<size_t>(f)].tnsOrder[0] + info[static_cast<size_t>(f)].tnsOrder[1], 0) << f;
    EXPECT_GT(info[4].tnsOrder[0] + info[4].tnsOrder[1], 0);
    const std::vector<double> o0 = Decode(s0, model), o1 = Decode(s1, model);
    ASSERT_EQ(o1.size(), static_cast<size_t>(frames * N));
    const double pre0 = ErrorEnergy(o0, in, attack - 512, attack), pre1 = ErrorEnergy(o1, in, attack - 512, attack);
    EXPECT_LT(10 * std::log10(pre1 / pre0), -3.0) << pre1 << " vs " << pre0;
    EXPECT_GT(SnrDb(o1, in, N, frames * N), SnrDb(o0, in, N, frames * N) + 3.0);
}

// With short windows the filters run over the window-major spectrum.
TEST(Avs3Tools, TnsWithShortWindows) {
    const std::string model = ToolsModelPath();
    const int frames = 10, attack = 5 * N + 300;
    const std::vector<float> in = Attacks(frames, {attack});
    MonoToolOptions o;
    o.tns = o.windowSwitching = true;
    std::vector<EncodedFrame> info;
    const TestStream s = BuildMonoToolStream(in, model, frames, o, &info);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(frames));
    ASSERT_EQ(info[4].transformType, AVS3_EIGHT_SHORT_WINDOW);
    EXPECT_GT(info[4].tnsOrder[0] + info[4].tnsOrder[1], 0);
    EXPECT_GT(SnrDb(Decode(s, model), in, N, frames * N), 40.0);
}

// Many sinusoids in lines 0-150 and 600-1000 take the budget; the quiet ones
// in lines 200-550 quantise to zero. The decoder fills those latent values
// with uniform noise of the sent level: line k of the decoded spectrum is
// env(k) (median + level u) / g with u uniform in [-1, 1), so once the
// median is taken off, the values lie within the level and their mean
// square is level^2 / 3. Without noise filling nothing is left but the
// median.
TEST(Avs3Tools, NoiseFillingGivesZeroValuesTheSentLevel) {
    const std::string model = ToolsModelPath();
    const int frames = 6;
    std::vector<float> in(static_cast<size_t>((frames + 1) * N), 0.0f);
    uint32_t seed = 12345;
    auto uniform = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    struct Partial {
        double step, amplitude, phase;
    };
    std::vector<Partial> partials;
    for (int i = 0; i < 60; ++i) partials.push_back({uniform() * 150 * M_PI / N, 10.0, uniform() * 6.28});
    for (int i = 0; i < 60; ++i) partials.push_back({(600 + uniform() * 400) * M_PI / N, 10.0, uniform() * 6.28});
    for (int i = 0; i < 80; ++i) partials.push_back({(200 + uniform() * 350) * M_PI / N, 1.0, uniform() * 6.28});
    for (size_t i = 0; i < in.size(); ++i) {
        double v = 0;
        for (const Partial& p : partials) v += p.amplitude * std::sin(p.step * double(i) + p.phase);
        in[i] = static_cast<float>(v);
    }
    const ModelCodec mainCodec = TestMainCodec();  // latent (c, t) is line 2t + c
    const int16_t lsf[7] = {3, 17, 9, 40, 5, 2, 11};  // the mono streams' envelope
    Avs3CoreConfig cfg;
    InitCoreConfig(&cfg, N);
    for (bool fill : {false, true}) {
        MonoToolOptions o;
        o.noiseFilling = fill;
        std::vector<EncodedFrame> info;
        const TestStream s = BuildMonoToolStream(in, model, frames, o, &info);
        ASSERT_EQ(s.frames.size(), static_cast<size_t>(frames));
        const std::vector<double> out = Decode(s, model);
        double sumSquares = 0, expected = 0, largest = 0, largestLevel = 0;
        int lines = 0;
        // Frame f's block is the output of frames f and f + 1: its MDCT is
        // the decoded spectrum (the lapped transform is orthogonal).
        for (int f = 1; f + 1 < frames; ++f) {
            const EncodedFrame& e = info[static_cast<size_t>(f)];
            EXPECT_EQ(e.nfIndex[0] > 0, fill) << f;
            const double g = e.gainMode ? std::pow(10.0, e.gainCode / 86.0) : e.gainCode / 127.0;
            const double level = fill ? e.nfIndex[0] / 23.34 : 0.0;
            std::vector<float> span(out.begin() + f * N, out.begin() + (f + 2) * N), decoded(N), flat(N), env(N);
            MdctAnalysis(&cfg, span.data(), AVS3_LONG_WINDOW, decoded.data());
            Flatten(in.data() + f * N, lsf, flat.data(), env.data());
            for (int k = 220; k < 530; ++k) {
                const double m = mainCodec.medians[static_cast<size_t>(k % 2)];
                if (std::fabs(flat[k] * g - m) > 0.45) continue;  // not surely quantised to zero
                const double r = decoded[k] / env[k] * g - m;
                sumSquares += r * r;
                expected += level * level / 3.0;
                largest = std::max(largest, std::fabs(r));
                largestLevel = std::max(largestLevel, level);
                ++lines;
            }
        }
        ASSERT_GT(lines, 1000);
        if (!fill) {
            EXPECT_LT(largest, 0.05);
            continue;
        }
        // 1000 lines: the mean of u^2 is within 10 % of 1/3 (more than
        // three standard deviations).
        EXPECT_NEAR(sumSquares / expected, 1.0, 0.1);
        EXPECT_LE(largest, largestLevel * 1.01 + 0.01);
        EXPECT_GT(largest, largestLevel * 0.9);
    }
}

// A short-window frame of two groups sends a level per group and fills its
// two latent regions; the noise stays within the zero values' own range, so
// the stream decodes nearly as well as without noise filling.
TEST(Avs3Tools, NoiseFillingWithTwoWindowGroups) {
    const std::string model = ToolsModelPath();
    const int frames = 10, attack = 5 * N + 300;
    const std::vector<float> in = Attacks(frames, {attack});
    MonoToolOptions o;
    o.windowSwitching = true;
    const TestStream plain = BuildMonoToolStream(in, model, frames, o);
    o.noiseFilling = true;
    std::vector<EncodedFrame> info;
    const TestStream s = BuildMonoToolStream(in, model, frames, o, &info);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(frames));
    ASSERT_EQ(plain.frames.size(), static_cast<size_t>(frames));
    ASSERT_EQ(info[4].groupCount, 2);
    EXPECT_GT(info[4].nfIndex[0], 0);
    EXPECT_GT(info[4].nfIndex[1], 0);
    const double filled = SnrDb(Decode(s, model), in, N, frames * N), bare = SnrDb(Decode(plain, model), in, N, frames * N);
    EXPECT_GT(filled, 36.0);
    EXPECT_GT(filled, bare - 3.0);
    EXPECT_LT(filled, bare);  // the noise is an error against the input
}

// The noise belongs to the decoder: two decoders of one stream, their frames
// interleaved, give the same noise-filled output (a generator shared by the
// process would hand them alternate values).
TEST(Avs3Tools, EachDecoderDrawsItsOwnNoise) {
    const std::string model = ToolsModelPath();
    const int frames = 10;
    const std::vector<float> in = Attacks(frames, {5 * N + 300});
    MonoToolOptions o;
    o.windowSwitching = o.noiseFilling = true;
    const TestStream s = BuildMonoToolStream(in, model, frames, o);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(frames));
    std::vector<uint8_t> first = s.frames[0];
    first.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle *a = nullptr, *b = nullptr;
    ASSERT_EQ(Avs3DecoderLibCreate(&a, first.data(), model.c_str()), 0);
    ASSERT_EQ(Avs3DecoderLibCreate(&b, first.data(), model.c_str()), 0);
    std::vector<uint8_t> md(AVS3_METADATA_RECORD_BYTES);
    int differing = 0;
    for (const auto& frame : s.frames) {
        std::vector<int16_t> pa(N), pb(N);
        for (auto* h : {a, b}) {
            std::vector<uint8_t> header(frame.begin(), frame.begin() + s.headerBytes);
            header.resize(AVS3_MAX_HEADER_BYTES, 0);
            int16_t shift = 0, bytes = 0;
            ASSERT_EQ(Avs3DecoderLibParseHeader(h, header.data(), &shift, &bytes), 0);
            ASSERT_EQ(Avs3DecoderLibProcess(h, frame.data() + s.headerBytes, (h == a ? pa : pb).data(), md.data()), 0);
        }
        differing += pa != pb;
    }
    EXPECT_EQ(differing, 0);
    Avs3DecoderLibClose(&a);
    Avs3DecoderLibClose(&b);
}

}  // namespace
