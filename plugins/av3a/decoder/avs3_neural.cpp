#include "avs3_neural.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "avs3_band_tools.h"
#include "avs3_internal.h"
#include "avs3_vector.h"

namespace {

constexpr int kMaxScales = 4096;

using avs3_internal::Float4;
using avs3_internal::Int4;
using avs3_internal::Load4;
using avs3_internal::Store4;
using avs3_internal::ReadLe;

void DestroyList(CnnLayerList*& list) {
    if (!list) return;
    for (int i = 0; i < NEURAL_MAX_LAYERS; ++i)
        if (list->layers[i]) {
            DestroyCnnLayer(list->layers[i]);
            free(list->layers[i]);
            list->layers[i] = nullptr;
        }
    free(list);
    list = nullptr;
}

// Reads a layer list; each layer's input length is the previous output
// length and its input channels must be the previous output channels.
bool ReadList(FILE* f, CnnLayerList** out, int16_t type, int16_t inLength, int16_t inChannels) {
    *out = static_cast<CnnLayerList*>(calloc(1, sizeof(CnnLayerList)));
    if (!*out) {
        fputs(type == CNN_FORWARD ? "Malloc encoder structure error!\n" : "Malloc decoder structure error!\n", stderr);
        return false;
    }
    int16_t count;
    if (!ReadLe(f, &count) || count < 1 || count > NEURAL_MAX_LAYERS) return false;
    int16_t length = inLength;
    for (int i = 0; i < count; ++i) {
        CnnLayer* layer = static_cast<CnnLayer*>(calloc(1, sizeof(CnnLayer)));
        if (!layer) {
            fputs(type == CNN_FORWARD ? "Malloc encoder cnn layer error!!\n" : "Malloc decoder cnn layer error!!\n",
                  stderr);
            return false;
        }
        (*out)->layers[i] = layer;
        (*out)->numLayers = static_cast<int16_t>(i + 1);
        if (InitCnnLayer(f, layer, type, length) != 0) return false;
        if (inChannels > 0 && layer->inChannels != inChannels) return false;
        length = layer->outLength;
        inChannels = layer->outChannels;
    }
    return true;
}

const CnnLayer* Last(const CnnLayerList* list) { return list->layers[list->numLayers - 1]; }

const float* RunSynthesis(CnnLayerList* list, const float* input) {
    const float* x = input;
    for (int i = 0; i < list->numLayers; ++i) {
        CnnLayer* layer = list->layers[i];
        if (layer->stride == 2)
            Conv1DTranspose2Part(layer, x);
        else
            Conv1DTranspose(layer, x);
        x = layer->output;
    }
    return x;
}

// The range-decoded L x C values (position-major) channel-major as the
// dequantised latent.
void SymbolsToLatent(NeuralCodec* codec, const int32_t* symbols) {
    const int L = codec->latentLength, C = codec->latentChannels;
    // Channel by channel, so the rows are written in order (two channels,
    // the models' case, with a constant stride the optimiser can vectorise).
    float* latent = codec->latent;
    if (C == 2) {
        for (int c = 0; c < 2; ++c) {
            const float m = codec->quantizer->medians[c];
            for (int t = 0; t < L; ++t) latent[c * L + t] = m + static_cast<float>(symbols[2 * t + c]);
        }
        return;
    }
    for (int c = 0; c < C; ++c) {
        const float m = codec->quantizer->medians[c];
        for (int t = 0; t < L; ++t) latent[c * L + t] = m + static_cast<float>(symbols[t * C + c]);
    }
}

uint16_t StringLength(int16_t length) { return static_cast<uint16_t>(length < 0 ? 0 : length); }

// Range-decodes L x C values (position-major, CDF per value) and turns them
// channel-major into the dequantised latent.
void DecodeLatent(NeuralCodec* codec, const uint8_t* bytes, int16_t length) {
    const int L = codec->latentLength, C = codec->latentChannels;
    RangeDecodeProcess(codec->rangeCoder, codec->symbols, static_cast<int16_t>(L * C), codec->cdfIndex, bytes,
                       StringLength(length));
    SymbolsToLatent(codec, codec->symbols);
}

// Every hyper value has the CDF of its channel.
void FillHyperCdfIndices(NeuralCodec* hyper) {
    const int L = hyper->latentLength, C = hyper->latentChannels;
    if (C == 2) {
        // The models' case as one run the optimiser can vectorise.
        for (int i = 0; i < 2 * L; ++i) hyper->cdfIndex[i] = static_cast<int16_t>(i & 1);
        return;
    }
    for (int t = 0; t < L; ++t)
        for (int c = 0; c < C; ++c) hyper->cdfIndex[t * C + c] = static_cast<int16_t>(c);
}

int LatentBandwidth(const NeuralCodec* main, int coded) {
    int b = coded;
    const CnnLayerList* list = main->synthesisLayers;
    for (int i = 0; i < list->numLayers; ++i) b = list->layers[i]->stride ? b / list->layers[i]->stride : 0;
    return b;
}


#if AVS3_HAVE_FLOAT16
using avs3_internal::Float16;
using avs3_internal::Load16;

// LatentCdfIndices of a two-channel latent with sixteen positions a vector
// (AVX-512): each count the scales below the value (all of them for NaN), as
// the four-lane form counts them, written interleaved; returns the positions
// done (a multiple of 16).
__attribute__((target("avx512f"))) int CdfIndicesTwoWide(const float* table, int last, const float* scales, int L,
                                                         int16_t* cdfIndex) {
    typedef int32_t Int16x16 __attribute__((vector_size(64)));
    typedef int16_t Short16 __attribute__((vector_size(32)));
    const Int16x16 all = Int16x16{} + last;
    int t = 0;
    for (; t + 16 <= L; t += 16) {
        const Float16 x0 = Load16(scales + t), x1 = Load16(scales + L + t);
        Int16x16 k0 = {}, k1 = {};
        for (int j = 0; j < last; ++j) {
            const Float16 v = Float16{} + table[j];
            k0 -= v < x0;
            k1 -= v < x1;
        }
        k0 = x0 != x0 ? all : k0;
        k1 = x1 != x1 ? all : k1;
        const Short16 lo = __builtin_convertvector(
            __builtin_shufflevector(k0, k1, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), Short16);
        const Short16 hi = __builtin_convertvector(
            __builtin_shufflevector(k0, k1, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31), Short16);
        std::memcpy(cdfIndex + 2 * t, &lo, sizeof(lo));
        std::memcpy(cdfIndex + 2 * t + 16, &hi, sizeof(hi));
    }
    return t;
}
#endif

}  // namespace

extern "C" {

void LatentCdfIndices(const float* table, int16_t numScales, const float* scales, int16_t length, int16_t channels,
                      int16_t* cdfIndex) {
    // The first scale at or above s, the last one when none is or s is not a
    // number. The table is ascending (checked at load), so the scales below s
    // (all when s is not a number) come before it, and counting them finds
    // it: eight positions at a time, their counts held in registers through
    // the scales (each scale spread over a vector once).
    const int L = length, C = channels, last = numScales - 1;
    constexpr int kSpread = 64;
    Float4 spread[kSpread];
    const int spreadCount = last < kSpread ? last : kSpread;
    for (int j = 0; j < spreadCount; ++j) spread[j] = Float4{table[j], table[j], table[j], table[j]};
    if (C == 2) {
        // The models' two channels: eight positions of both at a time, their
        // numbers interleaved as the values are and stored as runs.
#if !defined(__SSE2__)
        typedef int16_t Short8 __attribute__((vector_size(16)));
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "counts read as their low halves");
#endif
        const float* s0 = scales;
        const float* s1 = scales + L;
        const Int4 all = {last, last, last, last};
        int t = 0;
#if AVS3_HAVE_FLOAT16
        // Counts up to 4095 narrowed to 16 bits: exact.
        if (Avs3WideLevel() == 2) t = CdfIndicesTwoWide(table, last, scales, L, cdfIndex);
#endif
        for (; t + 8 <= L; t += 8) {
            Float4 x[4];
            std::memcpy(&x[0], s0 + t, sizeof(Float4));
            std::memcpy(&x[1], s0 + t + 4, sizeof(Float4));
            std::memcpy(&x[2], s1 + t, sizeof(Float4));
            std::memcpy(&x[3], s1 + t + 4, sizeof(Float4));
            Int4 k[4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
            for (int j = 0; j < spreadCount; ++j)
                for (int v = 0; v < 4; ++v) k[v] -= spread[j] < x[v];
            for (int j = spreadCount; j < last; ++j) {
                const Float4 sj = {table[j], table[j], table[j], table[j]};
                for (int v = 0; v < 4; ++v) k[v] -= sj < x[v];
            }
            for (int v = 0; v < 4; ++v) k[v] = x[v] != x[v] ? all : k[v];
            // The counts (0 to 4095) interleaved, then narrowed to 16 bits.
            for (int half = 0; half < 2; ++half) {
                const Int4 lo = __builtin_shufflevector(k[half], k[2 + half], 0, 4, 1, 5);
                const Int4 hi = __builtin_shufflevector(k[half], k[2 + half], 2, 6, 3, 7);
#if defined(__SSE2__)
                const __m128i both = _mm_packs_epi32(reinterpret_cast<__m128i>(lo), reinterpret_cast<__m128i>(hi));
#else
                // Each count's low half (lane 2i of the halves) is its value.
                const Short8 both = __builtin_shufflevector(reinterpret_cast<Short8>(lo), reinterpret_cast<Short8>(hi),
                                                            0, 2, 4, 6, 8, 10, 12, 14);
#endif
                std::memcpy(cdfIndex + 2 * (t + 4 * half), &both, sizeof(both));
            }
        }
        for (; t < L; ++t)
            for (int c = 0; c < 2; ++c) {
                int k = 0;
                for (int j = 0; j < last; ++j) k += !(table[j] >= scales[c * L + t]);
                cdfIndex[2 * t + c] = static_cast<int16_t>(k);
            }
        return;
    }
    for (int c = 0; c < C; ++c) {
        const float* s = scales + c * L;
        int t = 0;
        for (; t + 8 <= L; t += 8) {
            Float4 x0, x1;
            std::memcpy(&x0, s + t, sizeof(x0));
            std::memcpy(&x1, s + t + 4, sizeof(x1));
            Int4 k0 = {0, 0, 0, 0}, k1 = k0;
            // The table holds no NaN, so not (v >= s) is v < s where s is a
            // number; a NaN s counts every scale.
            for (int j = 0; j < spreadCount; ++j) {  // -1 where v < s
                k0 -= spread[j] < x0;
                k1 -= spread[j] < x1;
            }
            for (int j = spreadCount; j < last; ++j) {
                const Float4 v = {table[j], table[j], table[j], table[j]};
                k0 -= v < x0;
                k1 -= v < x1;
            }
            const Int4 all = {last, last, last, last};
            k0 = x0 != x0 ? all : k0;
            k1 = x1 != x1 ? all : k1;
            for (int m = 0; m < 4; ++m) {
                cdfIndex[(t + m) * C + c] = static_cast<int16_t>(k0[m]);
                cdfIndex[(t + 4 + m) * C + c] = static_cast<int16_t>(k1[m]);
            }
        }
        for (; t < L; ++t) {
            int k = 0;
            for (int j = 0; j < last; ++j) k += !(table[j] >= s[t]);
            cdfIndex[t * C + c] = static_cast<int16_t>(k);
        }
    }
}

int16_t InitQuantizer(FILE* f, Quantizer* q, int16_t numChannels) {
    q->numChannels = numChannels;
    q->medians = static_cast<float*>(calloc(numChannels > 0 ? static_cast<size_t>(numChannels) : 1, sizeof(float)));
    if (!q->medians) {
        fputs("Malloc quantile median error!\n", stderr);
        return -1;
    }
    for (int c = 0; c < numChannels; ++c)
        if (!ReadLe(f, &q->medians[c]) || !std::isfinite(q->medians[c])) return -1;
    return 0;
}

int16_t DestroyQuantizer(Quantizer* q) {
    free(q->medians);
    q->medians = nullptr;
    return 0;
}

void LatentQuantize(const Quantizer* q, const float* latent, int32_t* output, int16_t length, int16_t channels) {
    if (channels != q->numChannels) return;
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < length; ++t)
            output[c * length + t] = static_cast<int32_t>(std::floor(latent[c * length + t] + 0.5f - q->medians[c]));
}

int16_t LatentDequantize(const Quantizer* q, const int32_t* input, float* output, int16_t length, int16_t channels) {
    if (channels != q->numChannels) return -1;
    for (int c = 0; c < channels; ++c)
        for (int t = 0; t < length; ++t)
            output[c * length + t] = q->medians[c] + static_cast<float>(input[c * length + t]);
    return 0;
}

void DestroyModel(NeuralCodec** codec) {
    NeuralCodec* m = *codec;
    if (!m) return;
    DestroyList(m->analysisLayers);
    DestroyList(m->synthesisLayers);
    if (m->quantizer) {
        DestroyQuantizer(m->quantizer);
        free(m->quantizer);
    }
    if (m->rangeCoder) {
        DestroyRangeCoderConfig(m->rangeCoder);
        free(m->rangeCoder);
    }
    free(m->scaleTable);
    free(m->cdfIndex);
    free(m->symbols);
    free(m->latent);
    free(m->cdfIndexPair);
    free(m->symbolsPair);
    free(m);
    *codec = nullptr;
}

int16_t InitModel(FILE* f, NeuralCodec** codec, int16_t withScaleTable, int16_t inputLength) {
    NeuralCodec* m = static_cast<NeuralCodec*>(calloc(1, sizeof(NeuralCodec)));
    *codec = m;
    if (!m) {
        fputs("Malloc codec structure error!\n", stderr);
        return -1;
    }
    m->inputLength = inputLength;
    bool ok = ReadList(f, &m->analysisLayers, CNN_FORWARD, inputLength, 0);
    if (ok) {
        m->latentLength = Last(m->analysisLayers)->outLength;
        m->latentChannels = Last(m->analysisLayers)->outChannels;
        ok = static_cast<int>(m->latentLength) * m->latentChannels <= INT16_MAX;
    }
    ok = ok && ReadList(f, &m->synthesisLayers, CNN_TRANSPOSED, m->latentLength, m->latentChannels);
    if (ok) {
        m->quantizer = static_cast<Quantizer*>(calloc(1, sizeof(Quantizer)));
        if (!m->quantizer) fputs("Malloc quantizer handle error!\n", stderr);
        ok = m->quantizer && InitQuantizer(f, m->quantizer, m->latentChannels) == 0;
    }
    if (ok && withScaleTable) {
        ok = ReadLe(f, &m->numScales) && m->numScales >= 1 && m->numScales <= kMaxScales;
        if (ok) ok = (m->scaleTable = static_cast<float*>(calloc(static_cast<size_t>(m->numScales), sizeof(float))));
        for (int i = 0; ok && i < m->numScales; ++i)
            ok = ReadLe(f, &m->scaleTable[i]) && !std::isnan(m->scaleTable[i]) &&
                 (i == 0 || m->scaleTable[i] >= m->scaleTable[i - 1]);
    }
    if (ok) {
        m->rangeCoder = static_cast<RangeCoderConfig*>(calloc(1, sizeof(RangeCoderConfig)));
        if (!m->rangeCoder) fputs("Malloc range coder handle error!\n", stderr);
        const uint16_t numCdfs = static_cast<uint16_t>(withScaleTable ? m->numScales : m->latentChannels);
        ok = m->rangeCoder && InitRangeCoderConfig(f, m->rangeCoder, numCdfs) == 0;
    }
    if (ok) {
        const size_t n = static_cast<size_t>(m->latentLength) * static_cast<size_t>(m->latentChannels);
        m->cdfIndex = static_cast<int16_t*>(calloc(n, sizeof(int16_t)));
        m->symbols = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
        m->latent = static_cast<float*>(calloc(n, sizeof(float)));
        m->cdfIndexPair = static_cast<int16_t*>(calloc(n, sizeof(int16_t)));
        m->symbolsPair = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
        ok = m->cdfIndex && m->symbols && m->latent && m->cdfIndexPair && m->symbolsPair;
    }
    if (!ok) {
        DestroyModel(codec);
        return -1;
    }
    return 0;
}

int16_t InitNeuralCodec(FILE* f, NeuralCodec** mainCodec, NeuralCodec** hyperCodec, int16_t withHyper) {
    *hyperCodec = nullptr;
    if (!withHyper) return InitModel(f, mainCodec, 0, AVS3_FRAME_LENGTH);
    if (InitModel(f, mainCodec, 1, AVS3_FRAME_LENGTH) != 0) return -1;
    NeuralCodec* m = *mainCodec;
    bool ok = InitModel(f, hyperCodec, 0, m->latentLength) == 0;
    if (ok) {
        // Decoding reads one scale per main-latent value and takes the
        // spectrum from a 1024-position synthesis output of one or two
        // channels.
        const CnnLayer* hyperOut = Last((*hyperCodec)->synthesisLayers);
        const CnnLayer* mainOut = Last(m->synthesisLayers);
        ok = hyperOut->outChannels == m->latentChannels && hyperOut->outLength == m->latentLength &&
             mainOut->outLength == AVS3_FRAME_LENGTH && (mainOut->outChannels == 1 || mainOut->outChannels == 2);
    }
    if (!ok) {
        DestroyNeuralCodec(mainCodec, hyperCodec);
        return -1;
    }
    return 0;
}

int16_t DestroyNeuralCodec(NeuralCodec** mainCodec, NeuralCodec** hyperCodec) {
    DestroyModel(mainCodec);
    if (hyperCodec) DestroyModel(hyperCodec);
    return 0;
}

int16_t InitNeuralQcData(NeuralQcData* d) {
    std::memset(d, 0, sizeof(*d));
    d->globalGain = 1.0f;
    d->gainCode = -1;
    d->nfIndex[0] = d->nfIndex[1] = -1;
    return 0;
}

const float* DecodeHyperLatent(NeuralCodec* hyper, const uint8_t* bytes, int16_t length) {
    FillHyperCdfIndices(hyper);
    DecodeLatent(hyper, bytes, length);
    return RunSynthesis(hyper->synthesisLayers, hyper->latent);
}

}  // extern "C"

namespace {

// Steps shared by both variants: hyper latent, scale indices, main latent,
// noise filling.
int16_t QcLength(int16_t length) { return length > NEURAL_QC_BYTES ? NEURAL_QC_BYTES : length; }

// The main latent from its range-decoded values, with the noise filled in.
void FinishMainLatent(NeuralCodec* main, NeuralQcData* qc, const int32_t* symbols, int latentBandwidth,
                      int16_t windowGroupCount, const int16_t* flags, Avs3Random* random) {
    const int L = main->latentLength, C = main->latentChannels;
    SymbolsToLatent(main, symbols);
    LatentNoiseFilling(main->latent, main->quantizer->medians, static_cast<int16_t>(L), static_cast<int16_t>(C),
                       static_cast<int16_t>(latentBandwidth), windowGroupCount, flags, qc->nfLevel, qc->nfIndex,
                       random);
}

void DecodeMainLatent(NeuralCodec* main, NeuralCodec* hyper, NeuralQcData* qc, int latentBandwidth,
                      int16_t windowGroupCount, const int16_t* flags, Avs3Random* random) {
    const int L = main->latentLength, C = main->latentChannels;
    const float* scales = DecodeHyperLatent(hyper, qc->hyperBytes, QcLength(qc->hyperBytesLen));
    LatentCdfIndices(main->scaleTable, main->numScales, scales, static_cast<int16_t>(L), static_cast<int16_t>(C),
                     main->cdfIndex);
    RangeDecodeProcess(main->rangeCoder, main->symbols, static_cast<int16_t>(L * C), main->cdfIndex, qc->mainBytes,
                       StringLength(QcLength(qc->mainBytesLen)));
    FinishMainLatent(main, qc, main->symbols, latentBandwidth, windowGroupCount, flags, random);
}

// x[i] /= g, i < n: compiled as built and for AVX-512 (each quotient the
// same; the division is the costly part).
__attribute__((always_inline)) inline void DivideLoop(float* x, int n, float g) {
    for (int i = 0; i < n; ++i) x[i] /= g;
}

void Divide(float* x, int n, float g) { DivideLoop(x, n, g); }

#if AVS3_HAVE_FLOAT16
__attribute__((target("avx512f,prefer-vector-width=512"))) void DivideWide(float* x, int n, float g) {
    DivideLoop(x, n, g);
}
#endif

// After the main latent: the gain and the synthesis into output. With
// `packed`, output[k] is the spectrum's line k (AVS3_FRAME_LENGTH of them:
// what the even places output[2k] hold otherwise).
void FinishHyper(NeuralCodec* main, NeuralQcData* qc, float* output, bool packed = false) {
    const int L = main->latentLength, C = main->latentChannels;
    float g = qc->gainMode != 0
                  ? static_cast<float>(std::pow(10.0, static_cast<double>(static_cast<float>(qc->gainCode) / 86.0f)))
                  : static_cast<float>(qc->gainCode) / 127.0f;
    if (g == 0.0f) g = 1.0f;
    qc->globalGain = g;
#if AVS3_HAVE_FLOAT16
    if (Avs3WideLevel() == 2)
        DivideWide(main->latent, L * C, g);
    else
#endif
        Divide(main->latent, L * C, g);
    const float* y = RunSynthesis(main->synthesisLayers, main->latent);
    const CnnLayer* last = Last(main->synthesisLayers);
    const int n = last->outLength;
    if (packed) {
        // The loader admits one or two channels of AVS3_FRAME_LENGTH
        // positions; the even places are then the first channel's.
        std::memcpy(output, y, sizeof(float) * AVS3_FRAME_LENGTH);
        return;
    }
    if (last->outChannels == 2) {
        for (int t = 0; t < n; ++t) {
            output[2 * t] = y[t];
            output[2 * t + 1] = y[n + t];
        }
    } else if (last->outChannels == 1) {
        // Four values a step into the even places, the odd ones written
        // back as they were: two stores where there were four.
        int t = 0;
        for (; t + 4 <= n; t += 4) {
            const Float4 v = Load4(y + t), a = Load4(output + 2 * t), b = Load4(output + 2 * t + 4);
            Store4(output + 2 * t, __builtin_shufflevector(v, a, 0, 5, 1, 7));
            Store4(output + 2 * t + 4, __builtin_shufflevector(v, b, 2, 5, 3, 7));
        }
        for (; t < n; ++t) output[2 * t] = y[t];
    } else {
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < last->outChannels; ++c) output[2 * t + c] = y[c * n + t];
    }
}

// The low-complexity form: the latent itself is the spectrum (with `packed`
// as FinishHyper's, at output[t C + c] rather than output[2 (t C + c)]).
void FinishHyperLc(NeuralCodec* main, NeuralQcData* qc, float* output, bool packed = false) {
    const int L = main->latentLength, C = main->latentChannels;
    float g = static_cast<float>(
        std::pow(10.0, static_cast<double>(static_cast<float>(qc->gainCode - 255) / 31.875f)));
    if (g == 0.0f) g = 1.0f;
    qc->globalGain = g;
    const int step = packed ? 1 : 2;
    for (int t = 0; t < L; ++t)
        for (int c = 0; c < C; ++c) output[step * (t * C + c)] = main->latent[c * L + t] / g;
}

}  // namespace

extern "C" {

int16_t MdctDequantDecodeHyper(NeuralCodec* main, NeuralCodec* hyper, NeuralQcData* qc, float* output,
                               int16_t codedBandwidth, int16_t windowGroupCount, const int16_t* flags,
                               Avs3Random* random) {
    DecodeMainLatent(main, hyper, qc, LatentBandwidth(main, codedBandwidth), windowGroupCount, flags, random);
    FinishHyper(main, qc, output);
    return 0;
}

int16_t MdctDequantDecodeHyperLc(NeuralCodec* main, NeuralCodec* hyper, NeuralQcData* qc, float* output,
                                 int16_t codedBandwidth, int16_t windowGroupCount, const int16_t* flags,
                                 Avs3Random* random) {
    const int L = main->latentLength, C = main->latentChannels;
    // The latent itself is the spectrum: it must fit the output's lines.
    if (L * C > AVS3_FRAME_LENGTH) return -1;
    DecodeMainLatent(main, hyper, qc, codedBandwidth / C, windowGroupCount, flags, random);
    FinishHyperLc(main, qc, output);
    return 0;
}

int16_t MdctDequantDecodeHyperPair(int16_t lowComplexity, NeuralCodec* main, NeuralCodec* hyper,
                                   NeuralQcData* const qc[2], float* const output[2], const int16_t codedBandwidth[2],
                                   const int16_t windowGroupCount[2], const int16_t* const flags[2],
                                   Avs3Random* random) {
    const int L = main->latentLength, C = main->latentChannels;
    if (lowComplexity && L * C > AVS3_FRAME_LENGTH) return -1;
    // Both hyper strings, then each channel's scales and CDF numbers (the
    // hyper synthesis's buffers serve one channel at a time).
    const int HL = hyper->latentLength, HC = hyper->latentChannels;
    FillHyperCdfIndices(hyper);
    RangeDecodeProcessPair(hyper->rangeCoder, hyper->symbols, static_cast<int16_t>(HL * HC), hyper->cdfIndex,
                           qc[0]->hyperBytes, StringLength(QcLength(qc[0]->hyperBytesLen)), hyper->symbolsPair,
                           static_cast<int16_t>(HL * HC), hyper->cdfIndex, qc[1]->hyperBytes,
                           StringLength(QcLength(qc[1]->hyperBytesLen)));
    int16_t* cdfIndex[2] = {main->cdfIndex, main->cdfIndexPair};
    const int32_t* hyperSymbols[2] = {hyper->symbols, hyper->symbolsPair};
    for (int k = 0; k < 2; ++k) {
        SymbolsToLatent(hyper, hyperSymbols[k]);
        const float* scales = RunSynthesis(hyper->synthesisLayers, hyper->latent);
        LatentCdfIndices(main->scaleTable, main->numScales, scales, static_cast<int16_t>(L), static_cast<int16_t>(C),
                         cdfIndex[k]);
    }
    RangeDecodeProcessPair(main->rangeCoder, main->symbols, static_cast<int16_t>(L * C), cdfIndex[0],
                           qc[0]->mainBytes, StringLength(QcLength(qc[0]->mainBytesLen)), main->symbolsPair,
                           static_cast<int16_t>(L * C), cdfIndex[1], qc[1]->mainBytes,
                           StringLength(QcLength(qc[1]->mainBytesLen)));
    const int32_t* symbols[2] = {main->symbols, main->symbolsPair};
    for (int k = 0; k < 2; ++k) {
        const int bandwidth = lowComplexity ? codedBandwidth[k] / C : LatentBandwidth(main, codedBandwidth[k]);
        FinishMainLatent(main, qc[k], symbols[k], bandwidth, windowGroupCount[k], flags[k], random);
        if (lowComplexity) {
            // The lines past the latent's read 0.
            std::memset(output[k], 0, sizeof(float) * AVS3_FRAME_LENGTH);
            FinishHyperLc(main, qc[k], output[k], true);
        } else {
            FinishHyper(main, qc[k], output[k], true);
        }
    }
    return 0;
}

}  // extern "C"
