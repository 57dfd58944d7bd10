// Neural spectrum codec: the model file loader and both decoding variants on
// latents coded by the range encoder against scales computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "av3a_test_encoder/avs3_model_writer.h"
#include "avs3_band_tools.h"
#include "avs3_neural.h"
#include "avs3_vector.h"

using namespace av3a_test;

namespace {

struct Codecs {
    NeuralCodec* main = nullptr;
    NeuralCodec* hyper = nullptr;
    int16_t result = -2;
    explicit Codecs(const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> copy(bytes);
        copy.push_back(0);
        FILE* f = fmemopen(copy.data(), bytes.size(), "rb");
        result = InitNeuralCodec(f, &main, &hyper, 1);
        fclose(f);
    }
    ~Codecs() { DestroyNeuralCodec(&main, &hyper); }
};

TEST(Avs3NeuralModel, LoadsTheTestModel) {
    Codecs c(TestModelFile());
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.main->latentLength, 512);
    EXPECT_EQ(c.main->latentChannels, 2);
    EXPECT_EQ(c.main->numScales, 9);
    EXPECT_EQ(c.main->rangeCoder->numCdfs, 9);
    EXPECT_EQ(c.hyper->inputLength, 512);
    EXPECT_EQ(c.hyper->latentLength, 128);
    EXPECT_EQ(c.hyper->rangeCoder->numCdfs, 2);
    EXPECT_EQ(c.hyper->numScales, 0);
}

// Encodes a frame's latents as the encoder does and decodes them.
struct Frame {
    std::vector<int32_t> z;  // hyper values, channel-major 2 x 128
    std::vector<int32_t> q;  // main symbols, channel-major 2 x 512
    NeuralQcData qc;
};

Frame Encode(NeuralCodec* main, NeuralCodec* hyper, unsigned seed) {
    std::mt19937 rng(seed);
    Frame f;
    InitNeuralQcData(&f.qc);
    const int Lz = 128, L = 512, C = 2;
    f.z.resize(static_cast<size_t>(Lz * C));
    for (auto& v : f.z) v = static_cast<int32_t>(rng() % 20);  // 16 .. 19 take the escape
    std::vector<int32_t> zPos(f.z.size());
    std::vector<int16_t> zIdx(f.z.size());
    for (int t = 0; t < Lz; ++t)
        for (int c = 0; c < C; ++c) {
            zPos[static_cast<size_t>(t * C + c)] = f.z[static_cast<size_t>(c * Lz + t)];
            zIdx[static_cast<size_t>(t * C + c)] = static_cast<int16_t>(c);
        }
    int16_t len = 0;
    RangeEncodeProcess(hyper->rangeCoder, zPos.data(), static_cast<int16_t>(zPos.size()), zIdx.data(), f.qc.hyperBytes, &len);
    f.qc.hyperBytesLen = len;
    // The scale of main value (c, t) is hyper value (c, t / 4); its CDF the
    // first table entry at or above it.
    f.q.resize(static_cast<size_t>(L * C));
    std::vector<int32_t> qPos(f.q.size());
    std::vector<int16_t> qIdx(f.q.size());
    for (int t = 0; t < L; ++t)
        for (int c = 0; c < C; ++c) {
            const float s = static_cast<float>(f.z[static_cast<size_t>(c * Lz + t / 4)]);
            int k = 0;
            while (k < main->numScales - 1 && main->scaleTable[k] < s) ++k;
            std::normal_distribution<float> g(0, s + 0.5f);
            int32_t v = static_cast<int32_t>(std::lround(g(rng)));
            if (rng() % 200 == 0) v = static_cast<int32_t>(rng() % 100000) - 50000;  // escapes
            f.q[static_cast<size_t>(c * L + t)] = v;
            qPos[static_cast<size_t>(t * C + c)] = v;
            qIdx[static_cast<size_t>(t * C + c)] = static_cast<int16_t>(k);
        }
    len = 0;
    RangeEncodeProcess(main->rangeCoder, qPos.data(), static_cast<int16_t>(qPos.size()), qIdx.data(), f.qc.mainBytes, &len);
    f.qc.mainBytesLen = len;
    EXPECT_LE(len, NEURAL_QC_BYTES);
    f.qc.nfIndex[0] = f.qc.nfIndex[1] = 0;
    return f;
}

TEST(Avs3NeuralDecode, FullVariantRebuildsTheSpectrum) {
    Codecs c(TestModelFile());
    ASSERT_EQ(c.result, 0);
    for (unsigned seed : {1u, 2u, 3u}) {
        Frame f = Encode(c.main, c.hyper, seed);
        f.qc.gainMode = 0;
        f.qc.gainCode = 254;  // linear law: gain 2
        std::vector<float> out(NEURAL_OUTPUT_FLOATS, -99.0f);
        const int16_t flags[8] = {};
        ASSERT_EQ(MdctDequantDecodeHyper(c.main, c.hyper, &f.qc, out.data(), 1024, 1, flags, nullptr), 0);
        EXPECT_EQ(f.qc.globalGain, 2.0f);
        const float medians[2] = {0.25f, -0.125f};
        for (int n = 0; n < 1024; ++n) {
            const int ch = n % 2, t = n / 2;
            const float want = (medians[ch] + static_cast<float>(f.q[static_cast<size_t>(ch * 512 + t)])) / 2.0f;
            ASSERT_EQ(out[static_cast<size_t>(2 * n)], want) << seed << " " << n;
        }
    }
}

TEST(Avs3NeuralDecode, LowComplexityVariantTakesTheLatent) {
    Codecs c(TestModelFile());
    ASSERT_EQ(c.result, 0);
    Frame f = Encode(c.main, c.hyper, 9);
    f.qc.gainCode = 255;  // gain 1
    std::vector<float> out(NEURAL_OUTPUT_FLOATS, -99.0f);
    const int16_t flags[8] = {};
    ASSERT_EQ(MdctDequantDecodeHyperLc(c.main, c.hyper, &f.qc, out.data(), 1024, 1, flags, nullptr), 0);
    EXPECT_EQ(f.qc.globalGain, 1.0f);
    const float medians[2] = {0.25f, -0.125f};
    for (int t = 0; t < 512; ++t)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(out[static_cast<size_t>(2 * (t * 2 + ch))], medians[ch] + static_cast<float>(f.q[static_cast<size_t>(ch * 512 + t)]));
}

// Two channels at once give each channel's spectrum of its own call (the
// even places of the call's output; a low-complexity call's buffer zeroed
// first, as the decoder does) and draw the same noise in the same order:
// both forms, with noise filled in, different bandwidths and gains.
TEST(Avs3NeuralDecode, PairGivesTheSpectraOfTwoCalls) {
    Codecs c(TestModelFile());
    ASSERT_EQ(c.result, 0);
    for (int16_t lowComplexity : {0, 1}) {
        Frame f[2] = {Encode(c.main, c.hyper, 21), Encode(c.main, c.hyper, 22)};
        f[0].qc.gainMode = 0;
        f[0].qc.gainCode = lowComplexity ? 250 : 100;
        f[1].qc.gainMode = 1;
        f[1].qc.gainCode = lowComplexity ? 260 : 43;
        f[0].qc.nfIndex[0] = 5;
        f[1].qc.nfIndex[0] = 7;
        const int16_t bandwidths[2] = {1024, 704};
        const int16_t groups[2] = {1, 1};
        const int16_t flags[8] = {};
        const int16_t* flagsOf[2] = {flags, flags};
        NeuralQcData pairQc[2] = {f[0].qc, f[1].qc};
        NeuralQcData* qc[2] = {&pairQc[0], &pairQc[1]};
        std::vector<float> spectra[2] = {std::vector<float>(1024, -99.0f), std::vector<float>(1024, -99.0f)};
        float* out[2] = {spectra[0].data(), spectra[1].data()};
        Avs3Random pairRandom, callRandom;
        Avs3RandomInit(&pairRandom);
        Avs3RandomInit(&callRandom);
        ASSERT_EQ(MdctDequantDecodeHyperPair(lowComplexity, c.main, c.hyper, qc, out, bandwidths, groups, flagsOf,
                                             &pairRandom),
                  0);
        for (int k = 0; k < 2; ++k) {
            std::vector<float> want(NEURAL_OUTPUT_FLOATS, lowComplexity ? 0.0f : -99.0f);
            NeuralQcData callQc = f[k].qc;
            ASSERT_EQ(lowComplexity ? MdctDequantDecodeHyperLc(c.main, c.hyper, &callQc, want.data(), bandwidths[k], 1,
                                                               flags, &callRandom)
                                    : MdctDequantDecodeHyper(c.main, c.hyper, &callQc, want.data(), bandwidths[k], 1,
                                                             flags, &callRandom),
                      0);
            for (int m = 0; m < 1024; ++m)
                ASSERT_EQ(std::memcmp(&spectra[k][static_cast<size_t>(m)], &want[static_cast<size_t>(2 * m)], 4), 0)
                    << lowComplexity << " " << k << " " << m;
            EXPECT_EQ(qc[k]->globalGain, callQc.globalGain);
            EXPECT_EQ(qc[k]->nfLevel[0], callQc.nfLevel[0]);
        }
        EXPECT_EQ(std::memcmp(&pairRandom, &callRandom, sizeof(pairRandom)), 0);
    }
}

TEST(Avs3NeuralDecode, GainLawsAndEmptyStrings) {
    Codecs c(TestModelFile());
    ASSERT_EQ(c.result, 0);
    NeuralQcData qc;
    InitNeuralQcData(&qc);
    EXPECT_EQ(qc.gainCode, -1);
    EXPECT_EQ(qc.globalGain, 1.0f);
    qc.gainMode = 0;
    qc.gainCode = 0;  // linear law gives 0: replaced by 1
    std::vector<float> out(NEURAL_OUTPUT_FLOATS);
    const int16_t flags[8] = {};
    MdctDequantDecodeHyper(c.main, c.hyper, &qc, out.data(), 1024, 1, flags, nullptr);
    EXPECT_EQ(qc.globalGain, 1.0f);
    qc.gainMode = 1;
    qc.gainCode = 86;
    MdctDequantDecodeHyper(c.main, c.hyper, &qc, out.data(), 1024, 1, flags, nullptr);
    EXPECT_NEAR(qc.globalGain, 10.0f, 1e-5);
    // Oversized lengths are held to the byte arrays.
    qc.mainBytesLen = 30000;
    qc.hyperBytesLen = 30000;
    MdctDequantDecodeHyper(c.main, c.hyper, &qc, out.data(), 1024, 1, flags, nullptr);
}

TEST(Avs3NeuralModel, MalformedFilesAreRefused) {
    const std::vector<uint8_t> good = TestModelFile();
    // Every truncation point is refused without reading past the file.
    for (size_t cut = 0; cut < good.size(); cut += 97) {
        Codecs c(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
        ASSERT_EQ(c.result, -1) << cut;
        EXPECT_EQ(c.main, nullptr);
        EXPECT_EQ(c.hyper, nullptr);
    }
    auto build = [](auto mutate) {
        ModelCodec m = TestMainCodec(), h = TestHyperCodec();
        mutate(m, h);
        ModelWriter w;
        w.Codec(m, true);
        w.Codec(h, false);
        return w.bytes;
    };
    // Eleven analysis layers.
    EXPECT_EQ(Codecs(build([](ModelCodec& m, ModelCodec&) {
                  ModelLayer id;
                  id.inChannels = id.outChannels = 2;
                  id.Set(0, 0, 0, 1, false);
                  for (int i = 0; i < 10; ++i) m.analysis.push_back(id);
              })).result, -1);
    // Hyper synthesis that does not give the main latent's shape.
    EXPECT_EQ(Codecs(build([](ModelCodec&, ModelCodec& h) { h.synthesis.pop_back(); })).result, -1);
    // Main synthesis without 1024 output positions.
    EXPECT_EQ(Codecs(build([](ModelCodec& m, ModelCodec&) { m.synthesis[0].stride = 1; })).result, -1);
    // Synthesis channels that do not follow the latent.
    EXPECT_EQ(Codecs(build([](ModelCodec& m, ModelCodec&) {
                  m.synthesis[0].inChannels = 3;
                  m.synthesis[0].weights.assign(9, 0.0f);
              })).result, -1);
    // A two-entry CDF.
    EXPECT_EQ(Codecs(build([](ModelCodec& m, ModelCodec&) { m.cdfs[3] = {0, 65536}; })).result, -1);
    // A descending scale table.
    EXPECT_EQ(Codecs(build([](ModelCodec& m, ModelCodec&) { m.scales[5] = 0.1f; })).result, -1);
    // No synthesis layers.
    EXPECT_EQ(Codecs(build([](ModelCodec&, ModelCodec& h) { h.synthesis.clear(); })).result, -1);
}

// Each value's CDF is the first scale at or above its hyper scale (the last
// one when none is): against that scan done entry by entry, on a table with
// repeated scales, at, between and beyond the scales, infinities, zeros of
// both signs and NaN, over lengths across the function's stretches.
TEST(Avs3NeuralDecode, CdfIndicesAreTheFirstScaleAtOrAbove) {
    const std::vector<float> table = {0.0625f, 0.25f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 4.0f, 64.0f, 64.0f};
    std::vector<float> probes = {-1.0f, -0.0f, 0.0f, 1e-30f, 100.0f, 1e30f, std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (float v : table) probes.insert(probes.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 1e9f)});
    for (const int wide : {0, 2}) {  // every form the machine has
        for (const int length : {1, 255, 256, 300, 700})
            for (const int channels : {1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << "up to " << Avs3FftWideForm(wide) << " lanes");
                std::vector<float> scales(static_cast<size_t>(length * channels));
                for (size_t i = 0; i < scales.size(); ++i) scales[i] = probes[(i * 7 + static_cast<size_t>(length)) % probes.size()];
                std::vector<int16_t> got(scales.size(), -1);
                LatentCdfIndices(table.data(), static_cast<int16_t>(table.size()), scales.data(), static_cast<int16_t>(length),
                                 static_cast<int16_t>(channels), got.data());
                for (int t = 0; t < length; ++t)
                    for (int c = 0; c < channels; ++c) {
                        const float s = scales[static_cast<size_t>(c * length + t)];
                        int k = 0;
                        while (k < static_cast<int>(table.size()) - 1 && !(table[static_cast<size_t>(k)] >= s)) ++k;
                        ASSERT_EQ(got[static_cast<size_t>(t * channels + c)], k) << "scale " << s << ", length " << length;
                    }
            }
    }
    Avs3FftWideForm(2);
}

TEST(Avs3Quantizer, QuantiseAndDequantise) {
    Quantizer q{2, nullptr};
    float medians[2] = {0.25f, -1.5f};
    q.medians = medians;
    const float latent[4] = {0.8f, -3.0f, 2.0f, -1.5f};
    int32_t sym[4];
    LatentQuantize(&q, latent, sym, 2, 2);
    EXPECT_EQ(sym[0], 1);
    EXPECT_EQ(sym[1], -3);
    EXPECT_EQ(sym[2], 4);
    EXPECT_EQ(sym[3], 0);
    float back[4];
    EXPECT_EQ(LatentDequantize(&q, sym, back, 2, 2), 0);
    EXPECT_EQ(back[0], 1.25f);
    EXPECT_EQ(back[3], -1.5f);
    EXPECT_EQ(LatentDequantize(&q, sym, back, 2, 3), -1);
}

}  // namespace
