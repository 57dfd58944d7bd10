/*
 * Turns one mono span into a finished frame payload by a closed-loop search. The span is
 * transformed, flattened by the LPC envelope of its quantised LSFs and passed through the main
 * codec's analysis layers once. Then latent gains are tried from the largest down, and each trial
 * is quantised and range coded in full. The hyper string must be coded and decoded before the main
 * string, because its scales choose the main string's distributions. The first trial that fits the
 * bit budget is written out and ends the search.
 */
#include "avs3_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "avs3_bit_writer.h"
#include "avs3_mdct_enc.h"

namespace av3a_test {

namespace {

// Latent channel-major C x L from the flattened spectrum through the model's
// analysis layers.
std::vector<float> Analyse(NeuralCodec* codec, const float* input) {
    const float* x = input;
    // Each layer writes into its own output buffer, which becomes the next layer's input, so the
    // layers must run in table order.
    for (int i = 0; i < codec->analysisLayers->numLayers; ++i) {
        CnnLayer* layer = codec->analysisLayers->layers[i];
        Conv1D(layer, x);
        x = layer->output;
    }
    // Copied out because x points into the last layer's buffer, which the next call overwrites.
    return std::vector<float>(x, x + codec->latentLength * codec->latentChannels);
}

}  // namespace

EncodedFrame EncodeMonoFrame(NeuralCodec* main, NeuralCodec* hyper, const float* span, int32_t bitsPerFrame,
                             const int16_t* lsfIndex) {
    Avs3CoreConfig cfg;
    InitCoreConfig(&cfg, AVS3_FRAME_LENGTH);
    float spectrum[AVS3_FRAME_LENGTH], work[AVS3_FRAME_LENGTH];
    MdctAnalysis(&cfg, span, AVS3_LONG_WINDOW, spectrum);
    float lsf[16], lsp[16], a[17];
    // The envelope comes from the quantised indices, not from an analysis of the span, so it
    // depends only on what the frame itself carries.
    LsfQuantDec(lsfIndex, lsf, 16, 0);
    LsfToLsp(lsf, lsp, 16, 48000);
    LspToLpc(lsp, a, 16);
    SpectrumShaping(spectrum, a, work, 16, 2048, 1);  // work: the envelope

    const std::vector<float> y = Analyse(main, spectrum);
    const int L = main->latentLength, C = main->latentChannels;
    const int Lz = hyper->latentLength, Cz = hyper->latentChannels;

    // Side information before the quantisation control: metadata (no static,
    // no dynamic), transform type, LSF indices, both TNS filters off.
    BitWriter head;
    head.Put(0, 1), head.Put(0, 1);
    head.Put(AVS3_LONG_WINDOW, 2);
    const int lsfBits[7] = {8, 8, 7, 7, 6, 5, 5};
    // The widths add up to 46 bits, so the head is 1 + 1 + 2 + 46 + 1 + 1 = 52 bits long.
    for (int i = 0; i < 7; ++i) head.Put(static_cast<uint32_t>(lsfIndex[i]), lsfBits[i]);
    head.Put(0, 1), head.Put(0, 1);
    const int16_t groups[1] = {1};
    // The 19 bits deducted for one channel with one group cover the gain mode, gain code, noise
    // filling and hyper length fields: 1 + 7 + 3 + 8. With 1309 bits per frame, 1309 - 52 - 19 =
    // 1238 bits remain, which floor to 154 bytes.
    const int32_t available = GetAvailableBits(bitsPerFrame, static_cast<int32_t>(head.BitPos()), groups, 1, 0);
    const int availableBytes = static_cast<int>(std::floor(static_cast<float>(available) * 0.125f));

    // Gains from the largest down: the exponential law's codes 127 .. 0
    // (gain 30 .. 1), then the linear law's 126 .. 1 (gain just below 1 .. 1/127).
    for (int candidate = 0; candidate < 128 + 126; ++candidate) {
        const int mode = candidate < 128 ? 1 : 0;
        // Candidate 128 gives linear code 126 and candidate 253 gives code 1. Linear code 0 is
        // left out, as a zero gain would divide by zero in the noise estimate.
        const int code = mode ? 127 - candidate : 126 - (candidate - 128);
        const float g = mode ? static_cast<float>(std::pow(10.0, static_cast<double>(static_cast<float>(code) / 86.0f)))
                             : static_cast<float>(code) / 127.0f;
        std::vector<float> scaled(y.size());
        for (size_t i = 0; i < y.size(); ++i) scaled[i] = y[i] * g;
        std::vector<int32_t> q(y.size());
        LatentQuantize(main->quantizer, scaled.data(), q.data(), static_cast<int16_t>(L), static_cast<int16_t>(C));
        // Hyper values: the largest magnitude over the four latent positions
        // each one covers (the test model repeats a hyper value four times).
        std::vector<int32_t> z(static_cast<size_t>(Lz * Cz)), zPos(z.size());
        std::vector<int16_t> zIdx(z.size());
        for (int c = 0; c < Cz; ++c)
            for (int t = 0; t < Lz; ++t) {
                int32_t m = 0;
                for (int k = 0; k < L / Lz; ++k) m = std::max(m, std::abs(q[static_cast<size_t>(c * L + t * (L / Lz) + k)]));
                // Magnitudes 3, 7, 0, 2 give 7; a peak of 90 is clipped to 64.
                z[static_cast<size_t>(c * Lz + t)] = std::min(m, 64);
            }
        for (int t = 0; t < Lz; ++t)
            for (int c = 0; c < Cz; ++c) {
                // The coder takes the values position by position, with the channel as
                // distribution index, so the channel-major array is transposed.
                zPos[static_cast<size_t>(t * Cz + c)] = z[static_cast<size_t>(c * Lz + t)];
                zIdx[static_cast<size_t>(t * Cz + c)] = static_cast<int16_t>(c);
            }
        std::vector<uint8_t> hyperBytes(4096);
        int16_t hyperLen = 0;
        RangeEncodeProcess(hyper->rangeCoder, zPos.data(), static_cast<int16_t>(zPos.size()), zIdx.data(),
                           hyperBytes.data(), &hyperLen);
        // The length field has only 8 bits.
        if (hyperLen > 255) continue;
        std::vector<int32_t> qPos(q.size());
        std::vector<int16_t> qIdx(q.size());
        // Decoding the bytes just written yields the scales a decoder will derive from them.
        const float* scales = DecodeHyperLatent(hyper, hyperBytes.data(), hyperLen);
        for (int t = 0; t < L; ++t)
            for (int c = 0; c < C; ++c) {
                const float s = scales[c * L + t];
                int k = 0;
                while (k < main->numScales - 1 && !(main->scaleTable[k] >= s)) ++k;
                qPos[static_cast<size_t>(t * C + c)] = q[static_cast<size_t>(c * L + t)];
                qIdx[static_cast<size_t>(t * C + c)] = static_cast<int16_t>(k);
            }
        int16_t mainLen = 0;
        // Measures the length only; the real string is coded once, for the gain that is accepted.
        RangeEncodeProcessBrEst(main->rangeCoder, qPos.data(), static_cast<int16_t>(qPos.size()), qIdx.data(), &mainLen);
        const int mainBytes = availableBytes - hyperLen;
        // Also rejects a hyper string longer than the whole budget, since mainBytes is then
        // negative.
        if (mainLen > mainBytes || mainBytes > 1024) continue;
        std::vector<uint8_t> mainOut(static_cast<size_t>(mainBytes) + 8, 0);
        mainLen = 0;
        RangeEncodeProcess(main->rangeCoder, qPos.data(), static_cast<int16_t>(qPos.size()), qIdx.data(), mainOut.data(), &mainLen);

        BitWriter w = head;
        w.Put(static_cast<uint32_t>(mode), 1), w.Put(static_cast<uint32_t>(code), 7);
        w.Put(0, 3);                                          // no noise filling
        w.Put(static_cast<uint32_t>(hyperLen), 8);
        for (int i = 0; i < hyperLen; ++i) w.Put(hyperBytes[static_cast<size_t>(i)], 8);
        for (int i = 0; i < mainBytes; ++i) w.Put(mainOut[static_cast<size_t>(i)], 8);  // zero-padded
        EncodedFrame f;
        f.payload = w.Bytes();
        f.payload.resize(static_cast<size_t>((bitsPerFrame + 7) / 8), 0);
        f.gainCode = code;
        f.gainMode = mode;
        // Uniform quantiser of step 1/g in the flattened domain, shaped back
        // by the envelope: noise energy sum_k env(k)^2 / (12 g^2).
        double noise = 0;
        for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) noise += double(work[k]) * work[k];
        f.expectedNoise = noise / (12.0 * double(g) * g);
        return f;
    }
    // No gain fitted: the caller gets an empty payload.
    return EncodedFrame{};
}

}  // namespace av3a_test
