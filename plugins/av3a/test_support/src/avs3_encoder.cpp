/*
 * Turns windows of samples into coded frames by running the encoder counterparts of the decoder's
 * steps. A channel is transformed and flattened by its LPC envelope, its side information is
 * written, and the bits left over set the budget for the neural latent. WriteQc then searches for
 * a gain that fits this budget and appends the strings to the same bit writer. Side information
 * must therefore be complete before the budget is computed. Alongside the payload, the frame
 * encoders predict the output noise from the gain and the envelope.
 */
#include "av3a_test_encoder/avs3_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "av3a_test_encoder/avs3_mdct_enc.h"

namespace av3a_test {

namespace {

// Latent channel-major C x L from the flattened spectrum through the model's
// analysis layers.
std::vector<float> Analyse(NeuralCodec* codec, const float* input) {
    // Each layer reads the output buffer of the one before. The result is copied out because x
    // ends up pointing into the last layer's own output, not into memory held here.
    const float* x = input;
    for (int i = 0; i < codec->analysisLayers->numLayers; ++i) {
        CnnLayer* layer = codec->analysisLayers->layers[i];
        Conv1D(layer, x);
        x = layer->output;
    }
    return std::vector<float>(x, x + codec->latentLength * codec->latentChannels);
}

}  // namespace

// Flattened spectrum -> quantisation-control bits: the largest gain whose
// hyper and main strings fit availableBytes, found by bisection over the
// gains in falling order (the strings shrink as the gain falls; where they
// do not quite, a smaller gain than the largest fitting one may be chosen).
// Returns false when nothing fits; noise gets the quantiser's noise factor
// 1 / (12 g^2).
bool WriteQc(NeuralCodec* main, NeuralCodec* hyper, const float* flat, int availableBytes, BitWriter& out,
             double* noiseFactor, int* gainMode, int* gainCode, QcNoiseFill* nf) {
    const std::vector<float> y = Analyse(main, flat);
    const int L = main->latentLength, C = main->latentChannels;
    const int Lz = hyper->latentLength, Cz = hyper->latentChannels;
    // Candidates run from the largest gain to the smallest. 0..127 are mode 1 with codes 127..0,
    // gains of about 30 down to 1; 128..253 are mode 0 with codes 126..1, gains 126/127 down to
    // 1/127. Mode 0's code 127 would repeat gain 1 and its code 0 would wipe out the latent, so
    // both are left out.
    auto attempt = [&](int candidate, bool write) -> bool {
        const int mode = candidate < 128 ? 1 : 0;
        const int code = mode ? 127 - candidate : 126 - (candidate - 128);
        const float g = mode ? static_cast<float>(std::pow(10.0, static_cast<double>(static_cast<float>(code) / 86.0f)))
                             : static_cast<float>(code) / 127.0f;
        std::vector<float> scaled(y.size());
        for (size_t i = 0; i < y.size(); ++i) scaled[i] = y[i] * g;
        std::vector<int32_t> q(y.size());
        LatentQuantize(main->quantizer, scaled.data(), q.data(), static_cast<int16_t>(L), static_cast<int16_t>(C));
        std::vector<int32_t> z(static_cast<size_t>(Lz * Cz)), zPos(z.size());
        std::vector<int16_t> zIdx(z.size());
        for (int c = 0; c < Cz; ++c)
            for (int t = 0; t < Lz; ++t) {
                // A hyper value is the largest magnitude among the latent values it covers, capped
                // at 64. With 512 latent and 128 hyper positions it covers four: 0, -3, 1, 2 give
                // 3. Channel c of the hyper latent describes channel c of the main one.
                int32_t m = 0;
                for (int k = 0; k < L / Lz; ++k) m = std::max(m, std::abs(q[static_cast<size_t>(c * L + t * (L / Lz) + k)]));
                z[static_cast<size_t>(c * Lz + t)] = std::min(m, 64);
            }
        for (int t = 0; t < Lz; ++t)
            for (int c = 0; c < Cz; ++c) {
                // The range coder takes the values position by position with the channels side by
                // side, while z is stored channel by channel. The channel number picks the CDF.
                zPos[static_cast<size_t>(t * Cz + c)] = z[static_cast<size_t>(c * Lz + t)];
                zIdx[static_cast<size_t>(t * Cz + c)] = static_cast<int16_t>(c);
            }
        std::vector<uint8_t> hyperBytes(4096);
        int16_t hyperLen = 0;
        RangeEncodeProcess(hyper->rangeCoder, zPos.data(), static_cast<int16_t>(zPos.size()), zIdx.data(),
                           hyperBytes.data(), &hyperLen);
        // The hyper string's length is sent in 8 bits, so a longer string cannot be signalled.
        if (hyperLen > 255) return false;
        std::vector<int32_t> qPos(q.size());
        std::vector<int16_t> qIdx(q.size());
        // The scales come from decoding the bytes just produced, not from z directly, so that the
        // CDF choice below rests on what a decoder will have.
        const float* scales = DecodeHyperLatent(hyper, hyperBytes.data(), hyperLen);
        for (int t = 0; t < L; ++t)
            for (int c = 0; c < C; ++c) {
                // Picks the first table scale that is at least s, or the last one if none is. With
                // the table 0.0625, 0.5, 1, 2, 4 .. 64, a scale of 3 selects index 4, the entry 4.
                const float s = scales[c * L + t];
                int k = 0;
                while (k < main->numScales - 1 && !(main->scaleTable[k] >= s)) ++k;
                qPos[static_cast<size_t>(t * C + c)] = q[static_cast<size_t>(c * L + t)];
                qIdx[static_cast<size_t>(t * C + c)] = static_cast<int16_t>(k);
            }
        // The estimate yields the string's length without producing bytes, which is enough for a
        // probe. The main string gets what the hyper string leaves; if that is negative the length
        // test fails, and a share above 1024 bytes is refused whatever the length.
        int16_t mainLen = 0;
        RangeEncodeProcessBrEst(main->rangeCoder, qPos.data(), static_cast<int16_t>(qPos.size()), qIdx.data(), &mainLen);
        const int mainBytes = availableBytes - hyperLen;
        if (mainLen > mainBytes || mainBytes > 1024) return false;
        if (!write) return true;
        // The buffer starts as zeros and the whole share is written out below, so a string shorter
        // than its share is padded and the next channel starts at the expected place.
        std::vector<uint8_t> mainOut(static_cast<size_t>(mainBytes) + 8, 0);
        mainLen = 0;
        RangeEncodeProcess(main->rangeCoder, qPos.data(), static_cast<int16_t>(qPos.size()), qIdx.data(), mainOut.data(), &mainLen);
        out.Put(static_cast<uint32_t>(mode), 1), out.Put(static_cast<uint32_t>(code), 7);
        // Each window group gets a 3-bit level index. Without nf there is a single index of 0,
        // which matches a channel with one group.
        if (nf) {
            if (nf->levels) {
                float level[2];
                ExtractNfParam(scaled.data(), q.data(), main->quantizer->medians, static_cast<int16_t>(L),
                               static_cast<int16_t>(C), static_cast<int16_t>(nf->latentBandwidth), nf->groupCount,
                               nf->flags, level, nf->nfIndex);
            }
            for (int r = 0; r < nf->groupCount; ++r) out.Put(static_cast<uint32_t>(nf->nfIndex[r]), 3);
        } else {
            out.Put(0, 3);  // no noise filling
        }
        out.Put(static_cast<uint32_t>(hyperLen), 8);
        for (int i = 0; i < hyperLen; ++i) out.Put(hyperBytes[static_cast<size_t>(i)], 8);
        for (int i = 0; i < mainBytes; ++i) out.Put(mainOut[static_cast<size_t>(i)], 8);  // zero-padded
        *noiseFactor = 1.0 / (12.0 * double(g) * g);
        *gainMode = mode;
        *gainCode = code;
        return true;
    };
    // 128 gains in mode 1 and 126 in mode 0. The smallest gain is probed first: if even that does
    // not fit, the function fails before anything has been written to out.
    const int count = 128 + 126;
    if (!attempt(count - 1, false)) return false;
    int lo = -1, hi = count - 1;  // hi fits; lo does not (or is before the first)
    // If the largest gain already fits, lo stays at -1 and the loop below does not run. Otherwise
    // the gap between the failing lo and the fitting hi is halved until they are neighbours.
    if (attempt(0, false)) hi = 0;
    else lo = 0;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (attempt(mid, false))
            hi = mid;
        else
            lo = mid;
    }
    // Probes leave out untouched, so the bits are written once, by this final run with the chosen
    // gain.
    return attempt(hi, true);
}


// Windowed MDCT and LPC flattening of one channel; env gets the envelope.
void Flatten(const float* span, const int16_t* lsfIndex, float* spectrum, float* env, int16_t isLowRate,
             int16_t transformType) {
    Avs3CoreConfig cfg;
    InitCoreConfig(&cfg, AVS3_FRAME_LENGTH);
    MdctAnalysis(&cfg, span, transformType, spectrum);
    // This must come before the shaping, which expects line k of the eight windows side by side.
    if (transformType == AVS3_EIGHT_SHORT_WINDOW) MdctSpectrumInterleave(spectrum, AVS3_FRAME_LENGTH, 8);
    float lsf[16], lsp[16], a[17];
    // The envelope is built from the LSF indexes that go into the stream rather than from an
    // analysis of the signal, so the decoder can derive the same one and undo the flattening.
    LsfQuantDec(lsfIndex, lsf, 16, isLowRate);
    LsfToLsp(lsf, lsp, 16, 48000);
    LspToLpc(lsp, a, 16);
    SpectrumShaping(spectrum, a, env, 16, 2048, 1);
}

void PutCoreSide(BitWriter& w, const int16_t* lsfIndex, const BweConfig* bwe, const int16_t* bweEnergy,
                 int16_t isLowRate, int16_t transformType, const TnsData* tns) {
    w.Put(static_cast<uint32_t>(transformType), 2);
    // The seven indexes take 46 bits; the low-rate quantiser sends the first five widths, 36 bits.
    const int lsfBits[7] = {8, 8, 7, 7, 6, 5, 5};
    for (int i = 0; i < (isLowRate ? 5 : 7); ++i) w.Put(static_cast<uint32_t>(lsfIndex[i]), lsfBits[i]);
    for (int f = 0; f < TNS_FILTERS; ++f) {
        if (!tns || !tns->coded[f].enable) {
            w.Put(0, 1);
            continue;
        }
        const TnsCodedFilter& c = tns->coded[f];
        // The order is stored minus one, so 3 bits cover 1..8. The code words vary in length, and
        // each filter carries the lengths with them.
        w.Put(1, 1), w.Put(static_cast<uint32_t>(c.codedOrder - 1), 3);
        for (int j = 0; j < c.codedOrder; ++j) w.Put(c.codeWord[j], c.codeLength[j]);
    }
    if (!bwe) return;
    for (int s = 0; s < bwe->numSfb; ++s) w.Put(static_cast<uint32_t>(bweEnergy[s]), 7);
    for (int t = 0; t < bwe->numTiles; ++t) w.Put(0, 1);  // tiles copied as they are
}

double BweEncode(const BweConfig* bwe, float* flat, const float* env, int16_t* energy) {
    double noise = 0;
    for (int s = 0; s < bwe->numSfb; ++s) {
        const int a = bwe->sfbBorder[s], b = bwe->sfbBorder[s + 1];
        double e = 0;
        for (int k = a; k < b; ++k) e += double(flat[k]) * flat[k];
        // The band's mean energy is coded on a logarithmic scale and clamped to the 7 bits
        // PutCoreSide writes. A mean of 1 gives 4.24966 * 4, rounded to index 17, which maps back
        // to about 1; an empty band gets index 0, a level of 1/16.
        e /= (b - a);
        int idx = e > 0 ? static_cast<int>(std::lround(4.24966 * (std::log2(e) + 4.0))) : 0;
        idx = idx < 0 ? 0 : (idx > 127 ? 127 : idx);
        energy[s] = static_cast<int16_t>(idx);
        // The decoder rebuilds the band at the coded level from other lines:
        // at worst the input's and the rebuilt band's energies add up.
        const double target = std::pow(2.0, idx / 4.24966 - 4.0);
        for (int k = a; k < b; ++k) noise += (double(flat[k]) * flat[k] + target) * env[k] * env[k];
    }
    // Clearing has to follow the band loop, which still needs the original lines. Lines from
    // endLine on are in no band and are not rebuilt, so their whole energy counts as error.
    for (int k = bwe->startLine; k < AVS3_FRAME_LENGTH; ++k) {
        if (k >= bwe->endLine) noise += double(flat[k]) * flat[k] * env[k] * env[k];
        flat[k] = 0.0f;
    }
    return noise;
}

// Counts are coded minus one here, so a written 0 means one entry. The caller must go on with the
// object section, as the content refers to objects that follow.
void PutSceneProgramme(BitWriter& w) {
    w.Put(1, 1);               // static metadata
    w.Put(0, 1), w.Put(0, 3);  // no VR extension, format 0
    w.Put(0, 4);               // programme flags
    w.Put(0, 2), w.Put(0, 2);  // one content reference: content 0
    w.Put(0, 2);               // one content
    w.Put(0, 2), w.Put(0, 4);  // content 0, no flags
}

void PutStaticScene(BitWriter& w, const StaticScene& scene) {
    if (scene.packType == 0) {
        w.Put(0, 1);  // no static metadata
        return;
    }
    PutSceneProgramme(w);
    // The identifiers have to agree: the content refers to object 1, which is defined next and
    // refers to pack 1, defined after it.
    w.Put(0, 3), w.Put(1, 3);  // one object reference: object 1
    w.Put(0, 3);               // one object
    w.Put(1, 3), w.Put(0, 8);  // object 1, no flags
    w.Put(0, 3), w.Put(1, 3);  // one pack reference: pack 1
    w.Put(0, 3);               // one pack
    w.Put(1, 3), w.Put(0, 1), w.Put(0, 1);  // pack 1, no importance, one code for the pack
    w.Put(static_cast<uint32_t>(scene.packType), 3), w.Put(0, 5);  // type, no distance
    // The fields after the pack type depend on it: ambisonic packs carry their normalisation,
    // loudspeaker and matrix packs a layout index.
    if (scene.packType == AVS3_PACK_HOA)
        w.Put(1, 2), w.Put(0, 4), w.Put(0, 1), w.Put(0, 3);  // orthonormal (N3D-weighted) channels
    if (scene.packType == AVS3_PACK_DIRECT_SPEAKERS || scene.packType == AVS3_PACK_MATRIX)
        w.Put(static_cast<uint32_t>(scene.layoutIndex), 6);
    w.Put(0, 5);  // pack code
    // Stored minus one in 5 bits, so 1..32 channels can be described; a 5.1 bed writes 5. The
    // channel indexes follow in order.
    w.Put(static_cast<uint32_t>(scene.channels - 1), 5);
    for (int c = 0; c < scene.channels; ++c) w.Put(static_cast<uint32_t>(c), 5);
    // Channel formats without gain; a standard layout places them.
    w.Put(static_cast<uint32_t>(scene.channels - 1), 5);
    for (int c = 0; c < scene.channels; ++c) w.Put(static_cast<uint32_t>(c), 5), w.Put(0, 1);
}

EncodedFrame EncodeMonoFrame(NeuralCodec* main, NeuralCodec* hyper, const float* span, int32_t bitsPerFrame,
                             const int16_t* lsfIndex, const MonoTools& tools, const StaticScene& scene) {
    float spectrum[AVS3_FRAME_LENGTH], env[AVS3_FRAME_LENGTH];
    const int16_t type = tools.transformType;
    Flatten(span, lsfIndex, spectrum, env, 0, type);
    // The decoder undoes TNS before the envelope: the encoder filters the
    // flattened spectrum.
    TnsData tns;
    TnsParaInit(&tns);
    if (tools.tns) TnsEnc(&tns, spectrum, type);
    QcNoiseFill nf;
    // Grouping runs on the spectrum after TNS, the one that is quantised. Its flags are sent below
    // and also tell WriteQc which group a window belongs to.
    SpectrumGroupingEnc(spectrum, AVS3_FRAME_LENGTH, type, nf.flags, &nf.groupCount);
    BitWriter w;
    PutStaticScene(w, scene);
    w.Put(0, 1);  // no dynamic metadata
    PutCoreSide(w, lsfIndex, nullptr, nullptr, 0, type, &tns);
    if (type == AVS3_EIGHT_SHORT_WINDOW) {
        w.Put(nf.groupCount == 2 ? 1 : 0, 1);
        if (nf.groupCount == 2)
            for (int16_t flag : nf.flags) w.Put(static_cast<uint32_t>(flag), 1);
    }
    const int16_t groups[1] = {nf.groupCount};
    // The bits already written are deducted here, so nothing may be added to w between this point
    // and WriteQc. The result is rounded down to whole bytes: 1003 bits leave 125.
    const int32_t available = GetAvailableBits(bitsPerFrame, static_cast<int32_t>(w.BitPos()), groups, 1, 0);
    const int availableBytes = static_cast<int>(std::floor(static_cast<float>(available) * 0.125f));
    EncodedFrame f;
    double factor = 0;
    // Dividing the frame length by every synthesis stride gives the length in latent positions; a
    // total stride of 2 turns 1024 lines into 512.
    int latentBandwidth = AVS3_FRAME_LENGTH;
    for (int i = 0; i < main->synthesisLayers->numLayers; ++i) latentBandwidth /= main->synthesisLayers->layers[i]->stride;
    nf.latentBandwidth = latentBandwidth;
    nf.levels = tools.noiseFilling;
    // On failure the caller gets a frame with an empty payload, which is how it can tell.
    if (!WriteQc(main, hyper, spectrum, availableBytes, w, &factor, &f.gainMode, &f.gainCode, &nf))
        return EncodedFrame{};
    f.payload = w.Bytes();
    f.payload.resize(static_cast<size_t>((bitsPerFrame + 7) / 8), 0);
    double noise = 0;
    for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) noise += double(env[k]) * env[k];
    // Quantiser noise is flat in the flattened spectrum and is scaled by the envelope when the
    // decoder restores it, hence the sum of squared envelope values times the factor.
    f.expectedNoise = noise * factor;
    f.transformType = type;
    f.groupCount = nf.groupCount;
    f.nfIndex[0] = nf.nfIndex[0], f.nfIndex[1] = nf.nfIndex[1];
    f.tnsOrder[0] = tns.coded[0].enable ? tns.coded[0].codedOrder : 0;
    f.tnsOrder[1] = tns.coded[1].enable ? tns.coded[1].codedOrder : 0;
    return f;
}

EncodedFrame EncodeStereoMsFrame(NeuralCodec* main, NeuralCodec* hyper, const float* spanL, const float* spanR,
                                 int32_t bitsPerFrame, const int16_t* lsfL, const int16_t* lsfR, int16_t ratioCode,
                                 const StaticScene& scene) {
    float l[AVS3_FRAME_LENGTH], r[AVS3_FRAME_LENGTH], envL[AVS3_FRAME_LENGTH], envR[AVS3_FRAME_LENGTH];
    Flatten(spanL, lsfL, l, envL);
    Flatten(spanR, lsfR, r, envR);
    // 8 is the neutral level code, as 16 / 8 - 1 = 1. The call receives a pointer to it, and the
    // value it leaves is both sent and used for the noise estimate.
    int16_t msCode = 8;
    StereoMsProcess(l, r, AVS3_FRAME_LENGTH, &msCode);
    BitWriter w;
    PutStaticScene(w, scene);
    w.Put(0, 1);  // no dynamic metadata
    PutCoreSide(w, lsfL, nullptr, nullptr);
    PutCoreSide(w, lsfR, nullptr, nullptr);
    w.Put(1, 1), w.Put(static_cast<uint32_t>(msCode), 4), w.Put(static_cast<uint32_t>(ratioCode), 3);
    const int16_t groups[2] = {1, 1};
    const int32_t available = GetAvailableBits(bitsPerFrame, static_cast<int32_t>(w.BitPos()), groups, 2, 0);
    int16_t shares[2];
    StereoBitsAllocation(available, ratioCode, shares);
    EncodedFrame f;
    double f0 = 0, f1 = 0;
    int mode, code;
    // Both channels append to the same writer, so mid must come before side. The gain reported in
    // the frame is that of the first channel; the second one's is dropped.
    if (!WriteQc(main, hyper, l, shares[0], w, &f0, &f.gainMode, &f.gainCode)) return EncodedFrame{};
    if (!WriteQc(main, hyper, r, shares[1], w, &f1, &mode, &code)) return EncodedFrame{};
    f.payload = w.Bytes();
    f.payload.resize(static_cast<size_t>((bitsPerFrame + 7) / 8), 0);
    // Mid and side noise maps back to left and right with the level factor.
    const double level = 16.0 / msCode - 1.0;
    // Code 4 gives a level of 3 and scales the right channel's noise by 3 squared; code 12 gives
    // 1/3 and scales the left one's by the same amount.
    const double g0 = level < 1 ? 1 / level : 1, g1 = level > 1 ? level : 1;
    double nl = 0, nr = 0;
    for (int k = 0; k < AVS3_FRAME_LENGTH; ++k) {
        nl += double(envL[k]) * envL[k];
        nr += double(envR[k]) * envR[k];
    }
    // Each output channel takes half the noise of mid and half that of side, so both use the
    // average of the two factors.
    f.expectedNoise = 0.5 * (f0 + f1) * (nl * g0 * g0 + nr * g1 * g1);
    f.msCode = msCode;
    return f;
}

}  // namespace av3a_test
