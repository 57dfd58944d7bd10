/*
 * Builds complete synthetic bitstreams for each stream mode and measures how closely decoded PCM
 * follows the input. BuildStream opens a decoder for the chosen header purely to read its
 * configuration, makes tone signals, and passes overlapping spans to the frame encoder of the
 * decoder's coding mode. Each encoder writes side information first, derives the byte budget from
 * the bits left, codes the channels and predicts the error energy. AppendFrame stores the framed
 * bytes and that prediction under the same index, which Measure uses to compare real with expected
 * quality. BuildMonoToolStream follows the same path for a caller's signal, with optional window
 * switching, and a failure in either builder yields a default TestStream.
 */
#include "av3a_test_encoder/avs3_stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"
#include "av3a_test_encoder/avs3_encoder.h"

namespace av3a_test {

namespace {

constexpr int N = AVS3_FRAME_LENGTH;
using Lsf = std::array<int16_t, 7>;

// The step is in radians per sample, so a tone peaks near MDCT line step * N / pi.
struct Tone {
    double amplitude, step, phase;
};

std::vector<float> Tones(int frames, const std::vector<Tone>& tones) {
    // One block more than the frame count, because frame f reads 2 * N samples from f * N. An
    // empty tone list gives silence of the same length.
    std::vector<float> s(static_cast<size_t>((frames + 1) * N));
    for (size_t i = 0; i < s.size(); ++i) {
        double v = 0;
        for (const Tone& t : tones) v += t.amplitude * std::sin(t.step * double(i) + t.phase);
        s[i] = static_cast<float>(v);
    }
    return s;
}

Lsf LsfOf(int channel) {
    Lsf l;
    // Gives every channel its own indices below 30: channel 0 gets 3, 10, 17, 24, 1, 8, 15 and
    // channel 1 starts at 8.
    for (int i = 0; i < 7; ++i) l[static_cast<size_t>(i)] = static_cast<int16_t>((3 + 5 * channel + 7 * i) % 30);
    return l;
}

// The static metadata of a scene of a stereo bed (when bed is 2) and objects:
// programme -> content 0 -> object 1 (the bed: pack 1, Stereo, channels 0 and
// 1) and object 2 (pack 2 of objects, the remaining channels), each channel
// format without gain. PCM channel c is channel format c.
void PutScene(BitWriter& w, int bed, int objects) {
    PutSceneProgramme(w);
    const int sceneObjects = bed ? 2 : 1;
    // Counts are written minus one while object and pack numbers start at 1: a bed with objects
    // writes 1 here, then the numbers 1 and 2.
    w.Put(static_cast<uint32_t>(sceneObjects - 1), 3);
    for (int o = 1; o <= sceneObjects; ++o) w.Put(static_cast<uint32_t>(o), 3);
    w.Put(static_cast<uint32_t>(sceneObjects - 1), 3);
    for (int o = 1; o <= sceneObjects; ++o) {
        w.Put(static_cast<uint32_t>(o), 3), w.Put(0, 8);     // no flags
        w.Put(0, 3), w.Put(static_cast<uint32_t>(o), 3);     // one pack: pack o
    }
    w.Put(static_cast<uint32_t>(sceneObjects - 1), 3);
    // Runs on from the bed to the objects, so with a bed of 2 and 2 objects the bed refers to
    // channels 0 and 1 and the objects to 2 and 3.
    int channel = 0;
    if (bed) {
        w.Put(1, 3), w.Put(0, 1), w.Put(0, 1), w.Put(AVS3_PACK_DIRECT_SPEAKERS, 3), w.Put(0, 5), w.Put(2, 6);  // Stereo
        w.Put(0, 5), w.Put(static_cast<uint32_t>(bed - 1), 5);
        for (int c = 0; c < bed; ++c) w.Put(static_cast<uint32_t>(channel++), 5);
    }
    // The object pack takes the last number, 2 behind a bed and 1 without. At least one object is
    // required, since the count is written minus one as an unsigned value.
    w.Put(static_cast<uint32_t>(sceneObjects), 3), w.Put(0, 1), w.Put(0, 1), w.Put(AVS3_PACK_OBJECTS, 3), w.Put(0, 5);
    w.Put(0, 5), w.Put(static_cast<uint32_t>(objects - 1), 5);
    for (int o = 0; o < objects; ++o) w.Put(static_cast<uint32_t>(channel++), 5);
    w.Put(static_cast<uint32_t>(channel - 1), 5);
    for (int c = 0; c < channel; ++c) w.Put(static_cast<uint32_t>(c), 5), w.Put(0, 1);
}

// Metadata of the payload's start: the static metadata of the scene of
// objects when requested (bed >= 0) or else of `layout`, then none, or dynamic positions, gains and importance
// for every object.
void PutMetadata(BitWriter& w, int objects, const std::vector<int>& gainCodes, int bed = -1,
                 const StaticScene& layout = StaticScene{}) {
    // A bed of 0 still means a scene, one of objects alone, so the test is >= 0 and -1 selects the
    // plain layout. A scene without objects also falls back to the layout.
    if (bed >= 0 && objects > 0)
        PutScene(w, bed, objects);
    else
        PutStaticScene(w, layout);
    if (objects == 0) {
        w.Put(0, 1);
        return;
    }
    w.Put(1, 1), w.Put(0, 3);  // dynamic, mode 0
    for (int o = 0; o < objects; ++o) {
        w.Put(0, 1), w.Put(static_cast<uint32_t>(o), 5);
        w.Put(0b00101, 5);  // polar, no extent, gain, no diffuse, importance
        // Positions differ per object: the first code is 40, 90, 140 and so on, which fits its 8
        // bits up to object 4 (240). The caller must supply a gain code below 128 for each object.
        w.Put(static_cast<uint32_t>(40 + 50 * o), 8), w.Put(static_cast<uint32_t>(32 + o), 6), w.Put(12, 4);
        w.Put(static_cast<uint32_t>(gainCodes[static_cast<size_t>(o)]), 7);
        w.Put(1, 1);
        w.Put(static_cast<uint32_t>(3 + o), 4);
    }
}

void Finish(BitWriter& w, int32_t bitsPerFrame, std::vector<uint8_t>* payload) {
    *payload = w.Bytes();
    // Rounds the frame size up to whole bytes, so 1001 bits give 126, and fills the unused tail
    // with zeros. The resize would cut a longer payload just as silently, so the encoders have to
    // stay within the budget beforehand.
    payload->resize(static_cast<size_t>((bitsPerFrame + 7) / 8), 0);
}

// Sum of the squared envelope over lines from..to-1. Multiplying it by the noise energy per
// flattened line gives the noise energy after the decoder applies the envelope again.
double EnvEnergy(const float* env, int from, int to) {
    double e = 0;
    for (int k = from; k < to; ++k) e += double(env[k]) * env[k];
    return e;
}

// The LFE's few bytes hold only a nearly flat spectrum: the first LSF
// index whose envelope leaves the smallest sum of magnitudes in the lines the
// LFE keeps.
Lsf LfeLsf(const float* span, int lines = 32, int16_t isLowRate = 0, Lsf start = LsfOf(3)) {
    // Only the first of the seven indices is searched; the others stay as in start.
    Lsf best = start, trial = best;
    double bestSum = -1;
    float flat[N], env[N];
    for (int i = 0; i < 256; ++i) {
        trial[0] = static_cast<int16_t>(i);
        Flatten(span, trial.data(), flat, env, isLowRate);
        double sum = 0;
        for (int k = 0; k < lines; ++k) sum += std::fabs(flat[k]);
        // The negative start value accepts the first trial, and the strict comparison keeps the
        // lowest index on a tie.
        if (bestSum < 0 || sum < bestSum) bestSum = sum, best = trial;
    }
    return best;
}

// Encoder side of one frame of the multichannel mode. Returns false when a
// channel's strings do not fit its share.
bool EncodeMcFrame(Avs3Decoder* d, const std::vector<const float*>& spans, const std::vector<int>& silent,
                   const std::vector<std::pair<int, int>>& pairs, int objects, const std::vector<int>& gainCodes,
                   bool scene, const StaticScene& layout, std::vector<uint8_t>* payload, double* noise) {
    // Works in the reverse of the decoder's order: flatten, extension, levels, pair rotation, then
    // the bits. The arrays lsf, env, extra and q are indexed by core, while pairs, ild and
    // slotNoise are indexed by slot, so coreOfSlot has to be applied whenever one meets the other.
    Avs3McData* mc = d->mcData;
    const int n = d->numChannels;
    std::vector<std::array<float, N>> flat(static_cast<size_t>(n)), env(static_cast<size_t>(n));
    std::vector<Lsf> lsf(static_cast<size_t>(n));
    std::vector<double> extra(static_cast<size_t>(n), 0.0);
    std::vector<std::array<int16_t, 8>> bweEnergy(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        lsf[static_cast<size_t>(c)] = LsfOf(c);
        if (mc->hasLfe && c == mc->lfeIndex) lsf[static_cast<size_t>(c)] = LfeLsf(spans[static_cast<size_t>(c)]);
        Flatten(spans[static_cast<size_t>(c)], lsf[static_cast<size_t>(c)].data(), flat[static_cast<size_t>(c)].data(),
                env[static_cast<size_t>(c)].data());
        // Cleared after flattening, so the envelope still exists for the side information while
        // the coded spectrum is exactly zero.
        if (std::find(silent.begin(), silent.end(), c) != silent.end()) flat[static_cast<size_t>(c)].fill(0.0f);
        Avs3DecoderCore* core = d->cores[c];
        if (core->bwePresent)
            extra[static_cast<size_t>(c)] += BweEncode(&core->bweConfig, flat[static_cast<size_t>(c)].data(),
                                                       env[static_cast<size_t>(c)].data(),
                                                       bweEnergy[static_cast<size_t>(c)].data());
        if (mc->hasLfe && c == mc->lfeIndex)
            for (int k = 32; k < N; ++k) {
                float& v = flat[static_cast<size_t>(c)][static_cast<size_t>(k)];
                // The dropped lines count as pure error, so their energy is taken with the
                // envelope applied, as it was before flattening, and must be read before v is
                // cleared.
                extra[static_cast<size_t>(c)] += double(v) * v * env[static_cast<size_t>(c)][static_cast<size_t>(k)] *
                                                 env[static_cast<size_t>(c)][static_cast<size_t>(k)];
                v = 0.0f;
            }
    }
    // Pair order: the slot of each core.
    std::vector<int> coreOfSlot(static_cast<size_t>(n));
    for (int s = 0; s < n; ++s)
        for (int c = 0; c < n; ++c)
            if (mc->spectra[s] == d->cores[c]->spectrum) coreOfSlot[static_cast<size_t>(s)] = c;
    // Levels first (the decoder applies them last), then the pairs in order.
    std::vector<int16_t> ild(static_cast<size_t>(n), AVS3_MC_ILD_NONE);
    for (const auto& p : pairs) {
        const int a = coreOfSlot[static_cast<size_t>(p.first)], b = coreOfSlot[static_cast<size_t>(p.second)];
        double ea = 0, eb = 0;
        for (int k = 0; k < N; ++k) {
            ea += double(flat[static_cast<size_t>(a)][static_cast<size_t>(k)]) * flat[static_cast<size_t>(a)][static_cast<size_t>(k)];
            eb += double(flat[static_cast<size_t>(b)][static_cast<size_t>(k)]) * flat[static_cast<size_t>(b)][static_cast<size_t>(k)];
        }
        // Both channels are brought to the root mean square of their norms. Energies of 9 and 1
        // give a mean of 2.236, so the wanted factors are 3 / 2.236 = 1.34 and 1 / 2.236 = 0.45.
        const double mean = std::sqrt(0.5 * (ea + eb));
        const int slots[2] = {p.first, p.second};
        const double norms[2] = {std::sqrt(ea), std::sqrt(eb)};
        for (int i = 0; i < 2; ++i) {
            // Slots beyond the coded bed carry no level, and a zero norm would make the logarithm
            // below infinite. Such slots keep AVS3_MC_ILD_NONE and an unscaled spectrum.
            if (slots[i] >= mc->numCodedBed || mean == 0 || norms[i] == 0) continue;
            const double want = std::log(norms[i] / mean);
            int best = 0;
            // Distance is measured between logarithms, so twice too loud and half too quiet count
            // the same. AVS3_MC_ILD_NONE itself is outside the search because it means that no
            // level applies.
            for (int code = 1; code < AVS3_MC_ILD_NONE; ++code)
                if (std::fabs(std::log(mcIldCodebook[code]) - want) < std::fabs(std::log(mcIldCodebook[best]) - want))
                    best = code;
            ild[static_cast<size_t>(slots[i])] = static_cast<int16_t>(best);
            float* x = flat[static_cast<size_t>(coreOfSlot[static_cast<size_t>(slots[i])])].data();
            for (int k = 0; k < N; ++k) x[k] *= mcInvIldCodebook[best];
        }
    }
    for (const auto& p : pairs) {
        float* x = flat[static_cast<size_t>(coreOfSlot[static_cast<size_t>(p.first)])].data();
        float* y = flat[static_cast<size_t>(coreOfSlot[static_cast<size_t>(p.second)])].data();
        for (int k = 0; k < N; ++k) {
            const float u = x[k], v = y[k];
            // Scaled sum and difference keep the pair's total energy: two lines of 1 become 1.414
            // and 0. A later pair that reuses a slot starts from the rotated spectrum.
            x[k] = (u + v) * 0.70710677f;
            y[k] = (u - v) * 0.70710677f;
        }
    }

    BitWriter w;
    // The bed is what remains besides the objects: 4 channels with 2 objects give 2. For a stream
    // without objects PutMetadata ignores this value and writes the layout.
    PutMetadata(w, objects, gainCodes, scene ? n - objects : -1, layout);
    for (int c = 0; c < n; ++c) {
        const Avs3DecoderCore* core = d->cores[c];
        PutCoreSide(w, lsf[static_cast<size_t>(c)].data(), core->bwePresent ? &core->bweConfig : nullptr,
                    bweEnergy[static_cast<size_t>(c)].data());
    }
    std::vector<int16_t> silentFlags(static_cast<size_t>(n), 0);
    for (int c : silent) silentFlags[static_cast<size_t>(c)] = 1;
    // One bit tells whether silence flags follow; the LFE then gets no flag.
    w.Put(silent.empty() ? 0 : 1, 1);
    if (!silent.empty())
        for (int c = 0; c < n; ++c)
            if (!(mc->hasLfe && c == mc->lfeIndex)) w.Put(static_cast<uint32_t>(silentFlags[static_cast<size_t>(c)]), 1);
    w.Put(static_cast<uint32_t>(pairs.size()), 4);
    for (const auto& p : pairs) {
        int index = 0;
        // Pairs are numbered in lexicographic order, which requires first < second. With 4
        // channels, (0, 1) is 0, (0, 2) is 1, (0, 3) is 2 and (1, 2) is 3.
        for (int j = 0; j < p.first; ++j) index += n - 1 - j;
        index += p.second - p.first - 1;
        w.Put(static_cast<uint32_t>(index), mc->pairIndexBits);
        w.Put(static_cast<uint32_t>(ild[static_cast<size_t>(p.first)]), 5);
        w.Put(static_cast<uint32_t>(ild[static_cast<size_t>(p.second)]), 5);
    }
    // Ratios are taken after levels and rotation, since those spectra are the ones that get coded.
    // The list is compact, in core order without the LFE and silent channels, so entry i is not
    // necessarily channel i.
    std::vector<float*> active;
    for (int c = 0; c < n; ++c)
        if (!(mc->hasLfe && c == mc->lfeIndex) && !silentFlags[static_cast<size_t>(c)])
            active.push_back(flat[static_cast<size_t>(c)].data());
    std::vector<int16_t> ratio(active.size());
    GetChRatio(static_cast<int16_t>(active.size()), active.data(), ratio.data(), 0, 0);
    for (int16_t r : ratio) w.Put(static_cast<uint32_t>(r), 6);
    std::vector<int16_t> groups(static_cast<size_t>(n), 1);
    const int32_t available =
        GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(w.BitPos()), groups.data(), static_cast<int16_t>(n), 0);
    std::vector<int16_t> bytes(static_cast<size_t>(n));
    // Receives the compact ratios together with the per-channel silence flags and the LFE's byte
    // count, and fills one byte budget per channel.
    McBitsAllocationHasSiL(available, ratio.data(), static_cast<int16_t>(n), bytes.data(), silentFlags.data(),
                           mc->hasLfe, mc->lfeBytes);
    std::vector<double> q(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        int mode, code;
        // Channels are written in core order, each within its own budget. A failure returns before
        // payload and noise are touched.
        if (!WriteQc(d->neuralCodec, d->neuralHyperCodec, flat[static_cast<size_t>(c)].data(), bytes[static_cast<size_t>(c)],
                     w, &q[static_cast<size_t>(c)], &mode, &code))
            return false;
    }
    // Quantiser noise per flattened line of each core through the pairs and
    // levels, then through each core's envelope.
    std::vector<double> slotNoise(static_cast<size_t>(n));
    for (int s = 0; s < n; ++s) slotNoise[static_cast<size_t>(s)] = q[static_cast<size_t>(coreOfSlot[static_cast<size_t>(s)])];
    // Undoes the pairs last to first, as the rotations were applied first to last. Each output of
    // a rotation is a scaled sum or difference of two independent errors, so both receive the
    // mean: noise of 2 and 4 becomes 3 and 3.
    for (auto p = pairs.rbegin(); p != pairs.rend(); ++p) {
        const double m = 0.5 * (slotNoise[static_cast<size_t>(p->first)] + slotNoise[static_cast<size_t>(p->second)]);
        slotNoise[static_cast<size_t>(p->first)] = slotNoise[static_cast<size_t>(p->second)] = m;
    }
    double total = 0;
    for (int s = 0; s < n; ++s) {
        const int c = coreOfSlot[static_cast<size_t>(s)];
        double f = 1;
        // The level factor multiplies amplitudes, so it enters the noise energy squared.
        if (ild[static_cast<size_t>(s)] != AVS3_MC_ILD_NONE) f = mcIldCodebook[ild[static_cast<size_t>(s)]];
        // LFE lines from 32 up are already counted in full in extra, so its quantiser noise stops
        // there.
        const int top = (mc->hasLfe && c == mc->lfeIndex) ? 32 : N;
        total += slotNoise[static_cast<size_t>(s)] * f * f * EnvEnergy(env[static_cast<size_t>(c)].data(), 0, top) +
                 extra[static_cast<size_t>(c)];
    }
    *noise = total;
    Finish(w, d->bitsPerFrame, payload);
    return true;
}

// Encoder side of one MCR stereo frame: the downmix coded in the first
// channel, both channels with the same envelope, and per band the codebook
// vector whose rotations best give the two channels from the downmix.
bool EncodeMcrFrame(Avs3Decoder* d, const float* spanL, const float* spanR, const StaticScene& layout,
                    std::vector<uint8_t>* payload, double* noise) {
    Avs3DecoderCore* c0 = d->cores[0];
    const int16_t lowRate = c0->isLowRate;
    // The envelope that flattens the downmix's coded lines best.
    std::vector<float> mix(2 * N);
    // The time signals are averaged so that the envelope search sees the downmix itself, limited
    // to the lines below the bandwidth extension where there is one.
    for (int t = 0; t < 2 * N; ++t) mix[static_cast<size_t>(t)] = 0.5f * (spanL[t] + spanR[t]);
    const Lsf chosen = LfeLsf(mix.data(), c0->bwePresent ? c0->bweConfig.startLine : N, lowRate, Lsf{12, 40, 9, 30, 5, 0, 0});
    const int16_t* lsf = chosen.data();
    std::array<float, N> l, r, env, envR, down;
    Flatten(spanL, lsf, l.data(), env.data(), lowRate);
    Flatten(spanR, lsf, r.data(), envR.data(), lowRate);
    // Averaging flattened lines equals flattening the average only because both channels were
    // given the same indices.
    for (int k = 0; k < N; ++k) down[static_cast<size_t>(k)] = 0.5f * (l[static_cast<size_t>(k)] + r[static_cast<size_t>(k)]);
    // Rotation of band b (even or odd lines): L = D (cos a + sin a),
    // R = D (cos a - sin a); the angle that fits the band's two channels.
    const McrConfig& cfg = d->stereoData->mcrConfig;
    double want[2][MCR_BANDS];
    for (int parity = 0; parity < 2; ++parity)
        for (int b = 0; b < MCR_BANDS; ++b) {
            double sl = 0, sr = 0;
            for (int k = mcr_sfb_table_fb[b]; k < mcr_sfb_table_fb[b + 1]; ++k) {
                // Band edges count pairs of lines, so band b covers 2 * k + parity for k between
                // its two table entries. Magnitudes are summed, so lines of opposite sign do not
                // cancel.
                sl += std::fabs(l[static_cast<size_t>(2 * k + parity)]);
                sr += std::fabs(r[static_cast<size_t>(2 * k + parity)]);
            }
            // Dividing L - R by L + R in the two formulas above leaves sin a / cos a. Sums of 3
            // and 1 give 0.5 and an angle of 0.464; a silent band gets the zero angle. The ratio
            // lies within -1..1, so the angle stays within a quarter of pi.
            const double ratio = sl + sr > 0 ? (sl - sr) / (sl + sr) : 0.0;  // tan a
            want[parity][b] = std::atan(ratio);
            // The downmix that the rotation scales back: D = L / (cos a + sin a).
        }
    int16_t index[2][MCR_VECTORS];
    for (int parity = 0; parity < 2; ++parity)
        for (int v = 0; v < cfg.numVectors[0]; ++v) {
            double best = 1e30;
            for (int i = 0; i < cfg.codebookSize[0]; ++i) {
                double e = 0;
                // One codebook vector covers three neighbouring bands: vector 2 stands for bands
                // 6, 7 and 8. The nearest by squared distance wins, the first one on a tie.
                for (int j = 0; j < 3; ++j) e += std::pow(cfg.codebook[0][i][j] - want[parity][v * 3 + j], 2);
                if (e < best) best = e, index[parity][v] = static_cast<int16_t>(i);
            }
        }
    std::array<int16_t, 8> bweEnergy{};
    double extra = 0;
    if (c0->bwePresent) extra = BweEncode(&c0->bweConfig, down.data(), env.data(), bweEnergy.data());
    BitWriter w;
    PutMetadata(w, 0, {}, -1, layout);
    // Both channels send the same indices and the same extension energies, since a single downmix
    // stands for both.
    for (int c = 0; c < 2; ++c)
        PutCoreSide(w, lsf, d->cores[c]->bwePresent ? &d->cores[c]->bweConfig : nullptr, bweEnergy.data(), lowRate);
    for (int v = 0; v < cfg.numVectors[0]; ++v)
        w.Put(static_cast<uint32_t>(index[0][v]), cfg.indexBits[0]), w.Put(static_cast<uint32_t>(index[1][v]), cfg.indexBits[0]);
    const int16_t groups[1] = {1};
    const int32_t available = GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(w.BitPos()), groups, 1, 0);
    // One coded channel takes the whole rest of the frame, cut to full bytes: 1003 bits give 125.
    const int bytes = static_cast<int>(std::floor(static_cast<float>(available) * 0.125f));
    double q = 0;
    int mode, code;
    if (!WriteQc(d->neuralCodec, d->neuralHyperCodec, down.data(), bytes, w, &q, &mode, &code)) return false;
    // Both channels carry the downmix's quantiser noise (times the rotation
    // gain, 1 for the zero angle) and the extension's.
    *noise = 2 * (q * EnvEnergy(env.data(), 0, N) + extra);
    Finish(w, d->bitsPerFrame, payload);
    return true;
}

// Encoder side of one HOA frame: coded channel signals (direction signals
// first, then residual channels, or every ambisonic channel) and, in the
// directional mode, the direction indices. noiseOf gets each coded
// channel's predicted error energy.
bool EncodeHoaFrame(Avs3Decoder* d, const std::vector<const float*>& spans, const std::vector<int16_t>& directions,
                    bool pairFirstTwo, const StaticScene& layout, std::vector<uint8_t>* payload,
                    std::vector<double>* noiseOf) {
    // The spans must hold numCodedChannels entries in the order of the decoder's cores. That order
    // also places them in the groups, through groupStart.
    Avs3HoaConfig* cfg = d->hoaData->config;
    const int n = cfg->numCodedChannels;
    std::vector<std::array<float, N>> flat(static_cast<size_t>(n)), env(static_cast<size_t>(n));
    std::vector<Lsf> lsf(static_cast<size_t>(n));
    std::vector<double> extra(static_cast<size_t>(n), 0.0);
    std::vector<std::array<int16_t, 8>> bweEnergy(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        lsf[static_cast<size_t>(c)] = LsfOf(c);
        Flatten(spans[static_cast<size_t>(c)], lsf[static_cast<size_t>(c)].data(), flat[static_cast<size_t>(c)].data(),
                env[static_cast<size_t>(c)].data());
        Avs3DecoderCore* core = d->cores[c];
        if (core->bwePresent)
            extra[static_cast<size_t>(c)] += BweEncode(&core->bweConfig, flat[static_cast<size_t>(c)].data(),
                                                       env[static_cast<size_t>(c)].data(),
                                                       bweEnergy[static_cast<size_t>(c)].data());
    }
    if (pairFirstTwo) {
        // Pair 0 of group 0, every band: sum and difference over lines 0..767.
        for (int k = 0; k < hoa_sfb_table_low_bitrate[AVS3_HOA_BANDS]; ++k) {
            const float u = flat[0][static_cast<size_t>(k)], v = flat[1][static_cast<size_t>(k)];
            flat[0][static_cast<size_t>(k)] = (u + v) * 0.70710677f;
            flat[1][static_cast<size_t>(k)] = (u - v) * 0.70710677f;
        }
    }
    BitWriter w;
    PutMetadata(w, 0, {}, -1, layout);
    for (int c = 0; c < n; ++c) {
        const Avs3DecoderCore* core = d->cores[c];
        PutCoreSide(w, lsf[static_cast<size_t>(c)].data(), core->bwePresent ? &core->bweConfig : nullptr,
                    bweEnergy[static_cast<size_t>(c)].data());
    }
    w.Put(0, 4);  // hoaCode
    w.Put(static_cast<uint32_t>(cfg->directionalMode), 1);
    if (cfg->directionalMode == 1) {
        // The number of directions has 4 bits and each table index 12, so indices must stay below
        // 4096.
        w.Put(static_cast<uint32_t>(directions.size()), 4);
        for (int16_t idx : directions) w.Put(static_cast<uint32_t>(idx), 12);
    }
    for (int g = 0; g < cfg->numGroups; ++g) {
        const bool paired = pairFirstTwo && g == 0;
        w.Put(paired ? 1 : 0, 4);
        if (!paired) continue;
        // The channel pair has index 0 in its group, and the per-channel levels that follow all
        // say that no level applies.
        w.Put(0, cfg->pairIndexBits[g]);  // channels (0, 1) of the group
        w.Put(0, 1);                      // every band
        for (int k = 0; k < cfg->groupChannels[g]; ++k) w.Put(AVS3_MC_ILD_NONE, 5);
    }
    int16_t groupShare[AVS3_HOA_MAX_GROUPS] = {};
    int16_t shares[AVS3_HOA_MAX_GROUPS][AVS3_MAX_CHANNELS] = {};
    for (int g = 0; g < cfg->numGroups; ++g) {
        // A single group claims the full 15; otherwise all groups get an equal 8.
        groupShare[g] = static_cast<int16_t>(cfg->numGroups == 1 ? 15 : 8);
        w.Put(static_cast<uint32_t>(groupShare[g]), 4);
        double top = 0;
        std::vector<double> norms;
        for (int k = 0; k < cfg->groupChannels[g]; ++k) {
            double e = 0;
            for (float v : flat[static_cast<size_t>(cfg->groupStart[g] + k)]) e += double(v) * v;
            norms.push_back(std::sqrt(e));
            top = std::max(top, norms.back());
        }
        for (int k = 0; k < cfg->groupChannels[g]; ++k) {
            // Shares follow the amplitude relative to the loudest channel of the group and are
            // held within 2..15. Norms of 10, 5 and 0 give 15, 8 and 2. A wholly silent group
            // avoids the division and ends at 2 for each channel.
            int share = top > 0 ? static_cast<int>(std::lround(15.0 * norms[static_cast<size_t>(k)] / top)) : 1;
            share = std::min(15, std::max(2, share));
            shares[g][k] = static_cast<int16_t>(share);
            w.Put(static_cast<uint32_t>(share), 4);
        }
    }
    std::vector<int16_t> groups(static_cast<size_t>(n), 1);
    const int32_t available =
        GetAvailableBits(d->bitsPerFrame, static_cast<int32_t>(w.BitPos()), groups.data(), static_cast<int16_t>(n), 0);
    int16_t bytes[AVS3_MAX_CHANNELS] = {};
    // A non-zero result means that the bytes could not be split, and the frame is given up.
    if (HoaSplitBytesGroup(cfg, bytes, groupShare, shares, available)) return false;
    std::vector<double> q(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        int mode, code;
        if (!WriteQc(d->neuralCodec, d->neuralHyperCodec, flat[static_cast<size_t>(c)].data(), bytes[c], w,
                     &q[static_cast<size_t>(c)], &mode, &code))
            return false;
    }
    // Undoing the sum and difference spreads the two errors evenly over both channels.
    if (pairFirstTwo) q[0] = q[1] = 0.5 * (q[0] + q[1]);
    noiseOf->assign(static_cast<size_t>(n), 0.0);
    for (int c = 0; c < n; ++c)
        (*noiseOf)[static_cast<size_t>(c)] = q[static_cast<size_t>(c)] * EnvEnergy(env[static_cast<size_t>(c)].data(), 0, N) +
                                              extra[static_cast<size_t>(c)];
    Finish(w, d->bitsPerFrame, payload);
    return true;
}

}  // namespace

// The fields are table indices, not rates or channel counts. StereoMs and StereoMcr differ only in
// bitrateIndex, as do Hoa3 and Hoa3Directional, so the rate alone makes the decoder choose the
// other coding tool.
HeaderFields StreamHeader(StreamMode mode) {
    HeaderFields h;
    h.fsIndex = 2;
    switch (mode) {
    case StreamMode::Mono: h.profile = 0, h.channelIndex = 0, h.bitrateIndex = 8; break;
    case StreamMode::StereoMs: h.profile = 0, h.channelIndex = 1, h.bitrateIndex = 8; break;
    case StreamMode::StereoMcr: h.profile = 0, h.channelIndex = 1, h.bitrateIndex = 1; break;
    case StreamMode::Surround51: h.profile = 0, h.channelIndex = 2, h.bitrateIndex = 7; break;
    case StreamMode::BedAndObjects:
        h.profile = 1, h.bedType = 1, h.bedIndex = 1, h.bedBitrateIndex = 8, h.objects = 2, h.objectBitrateIndex = 8;
        break;
    case StreamMode::Objects3: h.profile = 1, h.bedType = 0, h.objects = 3, h.objectBitrateIndex = 8; break;
    case StreamMode::Foa: h.profile = 2, h.hoaOrder = 1, h.bitrateIndex = 4; break;
    case StreamMode::Hoa2: h.profile = 2, h.hoaOrder = 2, h.bitrateIndex = 5; break;
    case StreamMode::Hoa3: h.profile = 2, h.hoaOrder = 3, h.bitrateIndex = 5; break;
    case StreamMode::Hoa3Directional: h.profile = 2, h.hoaOrder = 3, h.bitrateIndex = 2; break;
    }
    return h;
}

namespace {

// Plane waves from table directions: the ambisonic channels are the sum of
// each source times the real spherical harmonics of its direction.
std::vector<std::vector<float>> Ambisonics(int channels, const std::vector<std::vector<float>>& sources,
                                           const std::vector<int16_t>& directions) {
    // Needs at least one source, none longer than the first, and no more than 16 channels, the
    // size of the basis array and the channel count of third order.
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(sources[0].size(), 0.0f));
    for (size_t s = 0; s < sources.size(); ++s) {
        float basis[16];
        GetSingleNeighborBasisCoeff(avs3_hoa_fixed_angle_basis_matrix[directions[s]], basis);
        for (int a = 0; a < channels; ++a)
            for (size_t i = 0; i < sources[s].size(); ++i) out[static_cast<size_t>(a)][i] += basis[a] * sources[s][i];
    }
    return out;
}

}  // namespace

const char* StreamModeName(StreamMode mode) {
    switch (mode) {
    case StreamMode::Mono: return "Mono";
    case StreamMode::StereoMs: return "StereoMs";
    case StreamMode::StereoMcr: return "StereoMcr";
    case StreamMode::Surround51: return "Surround51";
    case StreamMode::BedAndObjects: return "BedAndObjects";
    case StreamMode::Objects3: return "Objects3";
    case StreamMode::Foa: return "Foa";
    case StreamMode::Hoa2: return "Hoa2";
    case StreamMode::Hoa3: return "Hoa3";
    case StreamMode::Hoa3Directional: return "Hoa3Directional";
    }
    return "?";
}

namespace {

// A decoder for streams of `header`, whose configuration the encoder reads;
// s gets the header's length. Null when the decoder refuses the header.
Avs3DecoderLibHandle* OpenStream(const HeaderFields& header, const std::string& modelPath, TestStream* s) {
    std::vector<uint8_t> first = WriteFrameHeader(header);
    // Recorded before padding, or it would report the padded size. The caller owns the returned
    // handle and has to close it.
    s->headerBytes = static_cast<int>(first.size());
    first.resize(AVS3_MAX_HEADER_BYTES, 0);
    Avs3DecoderLibHandle* h = nullptr;
    return Avs3DecoderLibCreate(&h, first.data(), modelPath.c_str()) == 0 ? h : nullptr;
}

// Header with the payload's CRC, then the payload.
void AppendFrame(TestStream* s, const HeaderFields& header, const std::vector<uint8_t>& payload, double noise) {
    HeaderFields hf = header;
    // The checksum covers the payload including its zero padding, so it can be computed only once
    // the payload is final. A copy of the header takes it, leaving the caller's header reusable
    // for the next frame.
    hf.crc = Crc16(payload.data(), static_cast<int32_t>(payload.size()));
    std::vector<uint8_t> frame = WriteFrameHeader(hf);
    frame.insert(frame.end(), payload.begin(), payload.end());
    s->frames.push_back(frame);
    s->noise.push_back(noise);
}

}  // namespace

// Encodes the requested number of frames of a fixed signal for the mode. The signals cover the
// extra block that the last span reads, and the result holds the PCM a decoder should give, the
// frames and their predicted noise. If opening or encoding fails, a default TestStream comes back
// instead of a partial one.
TestStream BuildStream(StreamMode mode, const std::string& modelPath, int frames, bool staticMetadata) {
    TestStream s;
    const HeaderFields header = StreamHeader(mode);
    Avs3DecoderLibHandle* h = OpenStream(header, modelPath, &s);
    if (!h) return TestStream{};
    Avs3Decoder* d = h->decoder;
    s.channels = d->numChannels;
    s.sampleRate = static_cast<int>(d->sampleRate);

    // Differs from s.input only in the directional mode, where direction signals and residuals are
    // coded in place of the ambisonic channels.
    std::vector<std::vector<float>> coded;  // what the encoder codes, per coded channel
    std::vector<int> silent;
    std::vector<std::pair<int, int>> pairs;
    std::vector<int16_t> directions;
    int objects = 0;
    switch (mode) {
    case StreamMode::Mono:
        s.input.push_back(Tones(frames, {{3000, 0.031, 0}, {1200, 0.27, 1}, {300, 1.9, 2}}));
        break;
    case StreamMode::StereoMs:
        s.input.push_back(Tones(frames, {{3000, 0.031, 0}, {900, 0.21, 1}}));
        s.input.push_back(Tones(frames, {{2500, 0.031, 0.3}, {700, 0.33, 2}}));
        break;
    case StreamMode::StereoMcr: {
        // A centred source: both channels rebuilt from the downmix with the
        // zero rotation of every band.
        std::vector<float> centre = Tones(frames, {{800, 0.029, 0}, {200, 0.083, 1}});
        s.input = {centre, centre};
        break;
    }
    case StreamMode::Surround51:
        s.input.push_back(Tones(frames, {{4000, 0.041, 0}, {800, 0.23, 1}}));      // L
        s.input.push_back(Tones(frames, {{3000, 0.041, 0.2}, {600, 0.23, 1.1}}));  // R, like L
        s.input.push_back(Tones(frames, {{2500, 0.057, 0.5}}));                    // C
        s.input.push_back(Tones(frames, {{150, 0.026, 0}}));                       // LFE, below line 32
        s.input.push_back(Tones(frames, {}));                                      // Ls: silent
        s.input.push_back(Tones(frames, {{1500, 0.11, 2}, {400, 0.6, 0}}));        // Rs
        // Silence is given by channel number, pairs by slot number; EncodeMcFrame translates the
        // slots.
        silent = {4};
        pairs = {{0, 1}};
        break;
    case StreamMode::BedAndObjects:
    case StreamMode::Objects3: {
        const int bed = mode == StreamMode::BedAndObjects ? 2 : 0;
        objects = d->numObjects;
        if (bed) {
            s.input.push_back(Tones(frames, {{3500, 0.036, 0}, {700, 0.19, 1}}));
            s.input.push_back(Tones(frames, {{2000, 0.036, 0.4}, {500, 0.19, 1.3}}));
            pairs = {{0, 1}};
        }
        for (int o = 0; o < objects; ++o) {
            // Level, frequency and phase depend on the object, so swapped objects would show up in
            // the comparison.
            s.input.push_back(Tones(frames, {{2500.0 - 400 * o, 0.05 + 0.02 * o, double(o)}}));
            s.objectGainCodes.push_back(30 + 20 * o);
        }
        break;
    }
    case StreamMode::Foa:
    case StreamMode::Hoa2:
    case StreamMode::Hoa3:
    case StreamMode::Hoa3Directional: {
        directions = {37, 905};
        std::vector<std::vector<float>> sources = {Tones(frames, {{9000, 0.043, 0}, {2000, 0.17, 1}}),
                                                   Tones(frames, {{7000, 0.067, 0.5}})};
        s.input = Ambisonics(s.channels, sources, directions);
        s.delay = AVS3_HOA_HALF;
        // With a delay, frame 0 would be compared with samples before the start of the input, so
        // Measure has to begin later.
        s.firstChecked = 2;
        if (mode == StreamMode::Hoa3Directional) {
            // Residual content in the first channels, coded in the second group.
            const int other = d->hoaData->config->otherGroupChannels;
            std::vector<float> residual = Tones(frames, {{1500, 0.09, 0.7}});
            // Mixes the residual into the expected output with the weights 1, 0.8, 0.6 and 0.4.
            // The coded residual channels below use the same weights, so decoding should give back
            // this sum.
            for (int r = 0; r < 4 && r < other; ++r)
                for (size_t i = 0; i < residual.size(); ++i) s.input[static_cast<size_t>(r)][i] += residual[i] * (1.0f - 0.2f * r);
            coded = sources;
            for (int r = 0; r < other; ++r) {
                std::vector<float> ch(residual.size(), 0.0f);
                if (r < 4)
                    for (size_t i = 0; i < residual.size(); ++i) ch[i] = residual[i] * (1.0f - 0.2f * r);
                // Every residual channel is added, silent ones included, so that the coded list
                // has an entry for each channel of the second group after the two sources.
                coded.push_back(ch);
            }
            s.firstChecked = 3;
        }
        break;
    }
    }
    s.silentChannels = silent;
    if (coded.empty()) coded = s.input;
    // The layout a renderer needs, as a stream of the mode describes it.
    StaticScene layout;
    // Without static metadata the layout stays at its default value. The object modes leave it
    // there as well, because their scene comes from the flag given to EncodeMcFrame.
    if (staticMetadata) {
        switch (mode) {
        case StreamMode::Mono: layout = {AVS3_PACK_DIRECT_SPEAKERS, 1, 1}; break;
        case StreamMode::StereoMs:
        case StreamMode::StereoMcr: layout = {AVS3_PACK_DIRECT_SPEAKERS, 2, 2}; break;
        case StreamMode::Surround51: layout = {AVS3_PACK_DIRECT_SPEAKERS, 3, 6}; break;
        case StreamMode::Foa:
        case StreamMode::Hoa2:
        case StreamMode::Hoa3:
        case StreamMode::Hoa3Directional: layout = {AVS3_PACK_HOA, 0, s.channels}; break;
        case StreamMode::BedAndObjects:
        case StreamMode::Objects3: break;  // the scene of objects
        }
    }

    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> payload;
        double noise = 0;
        bool ok = true;
        std::vector<const float*> spans;
        // Spans advance by N but are 2 * N long, so consecutive frames share half their samples,
        // as the overlapping transform needs.
        for (const auto& c : coded) spans.push_back(c.data() + static_cast<size_t>(f) * N);
        // Follows the coding mode the decoder derived from the header, not the requested stream
        // mode, so the encoder matches what will decode the frame.
        switch (d->codingMode) {
        case AVS3_MONO: {
            const int16_t lsf[7] = {3, 17, 9, 40, 5, 2, 11};
            EncodedFrame e =
                EncodeMonoFrame(d->neuralCodec, d->neuralHyperCodec, spans[0], d->bitsPerFrame, lsf, MonoTools{}, layout);
            // The mono and mid/side encoders report failure through an empty payload instead of a
            // return value.
            ok = !e.payload.empty();
            payload = e.payload, noise = e.expectedNoise;
            break;
        }
        case AVS3_STEREO: {
            if (d->stereoData->isMcr) {
                ok = EncodeMcrFrame(d, spans[0], spans[1], layout, &payload, &noise);
                break;
            }
            const Lsf l = LsfOf(0), r = LsfOf(1);
            EncodedFrame e = EncodeStereoMsFrame(d->neuralCodec, d->neuralHyperCodec, spans[0], spans[1], d->bitsPerFrame,
                                                 l.data(), r.data(), 4, layout);
            ok = !e.payload.empty();
            payload = e.payload, noise = e.expectedNoise;
            break;
        }
        case AVS3_MULTICHANNEL:
            ok = EncodeMcFrame(d, spans, silent, pairs, objects, s.objectGainCodes, staticMetadata, layout, &payload,
                               &noise);
            break;
        case AVS3_HOA: {
            std::vector<double> perCoded;
            ok = EncodeHoaFrame(d, spans, directions, mode == StreamMode::Foa, layout, &payload, &perCoded);
            const Avs3HoaConfig* cfg = d->hoaData->config;
            if (cfg->directionalMode == 1) {
                // Direction signals reach every channel through their basis;
                // residuals add to their own channel.
                for (size_t k = 0; k < directions.size(); ++k) {
                    float basis[16];
                    GetSingleNeighborBasisCoeff(avs3_hoa_fixed_angle_basis_matrix[directions[k]], basis);
                    // An error in a direction signal reaches output channel a scaled by basis[a],
                    // so its energy grows by the sum of the squared basis values. With a sum of 4,
                    // an error energy of 5 adds 20.
                    for (int a = 0; a < s.channels; ++a) noise += double(basis[a]) * basis[a] * perCoded[k];
                }
                for (size_t k = directions.size(); k < perCoded.size(); ++k) noise += perCoded[k];
            } else {
                for (double v : perCoded) noise += v;
            }
            break;
        }
        default:
            ok = false;
        }
        if (!ok) {
            // The handle is released on this path too, before the frames collected so far are
            // dropped.
            Avs3DecoderLibClose(&h);
            return TestStream{};
        }
        AppendFrame(&s, header, payload, noise);
    }
    Avs3DecoderLibClose(&h);
    return s;
}

std::vector<int16_t> WindowSequence(const std::vector<float>& input, int frames) {
    constexpr int S = AVS3_SHORT_LENGTH, O = AVS3_SHORT_OFFSET;
    std::vector<char> isShort(static_cast<size_t>(frames), 0);
    // Samples after the last full segment are ignored.
    const int segments = static_cast<int>(input.size()) / S;
    std::vector<double> e(static_cast<size_t>(segments), 0.0);
    for (int j = 0; j < segments; ++j)
        for (int i = 0; i < S; ++i) e[static_cast<size_t>(j)] += double(input[static_cast<size_t>(j * S + i)]) * input[static_cast<size_t>(j * S + i)];
    for (int j = 1; j < segments; ++j) {
        double before = 0;
        int count = 0;
        // The mean covers up to eight earlier segments, fewer near the start, and the segment
        // itself is left out so that an attack does not raise its own threshold.
        for (int k = std::max(0, j - 8); k < j; ++k) before += e[static_cast<size_t>(k)], ++count;
        // A floor of an amplitude of 10 keeps near-silence from triggering.
        if (!(e[static_cast<size_t>(j)] > 20.0 * (before / count) + 100.0 * S)) continue;
        // The frame whose short blocks hold the segment at least one short
        // block after their start (span O + S .. N + O + S): the frame
        // before, a long-to-short one, ends its window at span N + O + S and
        // so does not reach it.
        const int start = j * S;
        if (start < O) continue;
        // Starts from O up to O + S belong to frame 0, which has no predecessor to take them.
        // Beyond that, a start of N + O + S gives frame 1 and any smaller one frame 0.
        const int f = start < O + S ? 0 : (start - O - S) / N;
        if (f < frames) isShort[static_cast<size_t>(f)] = 1;
    }
    std::vector<int16_t> type(static_cast<size_t>(frames), AVS3_LONG_WINDOW);
    for (int f = 0; f < frames; ++f) {
        const bool prev = f > 0 && isShort[static_cast<size_t>(f - 1)], next = f + 1 < frames && isShort[static_cast<size_t>(f + 1)];
        // A long frame between two short ones becomes short as well, because each transition
        // window has a short slope on one side only. Flags of 0, 0, 1, 0 give long, long-to-short,
        // short and short-to-long.
        if (isShort[static_cast<size_t>(f)] || (prev && next))
            type[static_cast<size_t>(f)] = AVS3_EIGHT_SHORT_WINDOW;
        else if (next)
            type[static_cast<size_t>(f)] = AVS3_LONG_TO_SHORT_WINDOW;
        else if (prev)
            type[static_cast<size_t>(f)] = AVS3_SHORT_TO_LONG_WINDOW;
    }
    return type;
}

// The input must hold at least (frames + 1) * N samples, since the last span reads two blocks.
// When frameInfo is given it is cleared and gets one entry per encoded frame; after a failure it
// keeps the entries made before it.
TestStream BuildMonoToolStream(const std::vector<float>& input, const std::string& modelPath, int frames,
                               const MonoToolOptions& options, std::vector<EncodedFrame>* frameInfo) {
    TestStream s;
    const HeaderFields header = StreamHeader(StreamMode::Mono);
    Avs3DecoderLibHandle* h = OpenStream(header, modelPath, &s);
    if (!h) return TestStream{};
    Avs3Decoder* d = h->decoder;
    s.channels = 1;
    s.input = {input};
    // Window types are settled for the whole signal beforehand, because a frame's type depends on
    // whether the next one is short.
    const std::vector<int16_t> types =
        options.windowSwitching ? WindowSequence(input, frames) : std::vector<int16_t>(static_cast<size_t>(frames), 0);
    const int16_t lsf[7] = {3, 17, 9, 40, 5, 2, 11};
    if (frameInfo) frameInfo->clear();
    for (int f = 0; f < frames; ++f) {
        MonoTools tools;
        tools.transformType = types[static_cast<size_t>(f)];
        tools.tns = options.tns;
        tools.noiseFilling = options.noiseFilling;
        EncodedFrame e = EncodeMonoFrame(d->neuralCodec, d->neuralHyperCodec, input.data() + static_cast<size_t>(f) * N,
                                         d->bitsPerFrame, lsf, tools);
        if (e.payload.empty()) {
            Avs3DecoderLibClose(&h);
            return TestStream{};
        }
        AppendFrame(&s, header, e.payload, e.expectedNoise);
        if (frameInfo) frameInfo->push_back(e);
    }
    Avs3DecoderLibClose(&h);
    return s;
}

Measured Measure(const TestStream& s, const std::vector<std::vector<int16_t>>& out) {
    Measured m;
    const int channels = s.channels;
    std::vector<double> err(static_cast<size_t>(channels), 0.0), pow(static_cast<size_t>(channels), 0.0),
        silentSum(static_cast<size_t>(channels), 0.0);
    double noise = 0;
    int compared = 0;
    // Stops at the shorter of decoded and encoded frames, so output missing at the end does not
    // count as error.
    for (size_t f = static_cast<size_t>(s.firstChecked); f < out.size() && f < s.noise.size(); ++f) {
        noise += s.noise[f];
        ++compared;
        for (int c = 0; c < channels; ++c)
            for (int t = 0; t < N; ++t) {
                // Shifts the expected signal by the decoder's delay: output sample i + delay is
                // compared with input sample i. The index must not be negative, so firstChecked *
                // N has to reach the delay.
                const long i = static_cast<long>(f) * N + t - s.delay;
                const double want = s.input[static_cast<size_t>(c)][static_cast<size_t>(i)];
                // Decoded frames are planar, with all N samples of channel 0 before those of
                // channel 1.
                const double got = out[f][static_cast<size_t>(c * N + t)];
                err[static_cast<size_t>(c)] += (got - want) * (got - want);
                pow[static_cast<size_t>(c)] += want * want;
                silentSum[static_cast<size_t>(c)] += got * got;
            }
    }
    double e = 0, p = 0;
    for (int c = 0; c < channels; ++c) {
        const bool silent = std::find(s.silentChannels.begin(), s.silentChannels.end(), c) != s.silentChannels.end();
        if (silent) {
            m.channelSnrDb.push_back(0);
            // A silent channel has no signal power to relate an error to, so its loudest RMS is
            // kept instead, and it stays out of the overall ratio. The check avoids dividing by
            // zero when no frame was compared.
            if (compared > 0)
                m.silentRms = std::max(m.silentRms, std::sqrt(silentSum[static_cast<size_t>(c)] / (double(compared) * N)));
            continue;
        }
        m.channelSnrDb.push_back(10 * std::log10(pow[static_cast<size_t>(c)] / err[static_cast<size_t>(c)]));
        e += err[static_cast<size_t>(c)];
        p += pow[static_cast<size_t>(c)];
    }
    m.snrDb = 10 * std::log10(p / e);
    // Adds the error of rounding output to 16-bit integers, 1/12 per sample for steps of 1, to the
    // encoders' predicted energy. Signal power 100 times the total noise gives 20 dB, directly
    // comparable with snrDb.
    m.predictedDb = 10 * std::log10(p / (noise + double(compared) * N * channels / 12.0));
    return m;
}

}  // namespace av3a_test
