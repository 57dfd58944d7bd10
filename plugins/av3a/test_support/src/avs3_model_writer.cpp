/*
 * Serialises small hand-made codec models to bytes and builds the two models that make up the test
 * model file. ModelLayer::Set places single weights, Layer and Codec append layers, scales and
 * probability tables to one growing byte vector, and TestModelFile writes the main codec before
 * the hyper codec. The bytes carry no names or offsets, so the order of the writes is the format.
 */
#include "av3a_test_encoder/avs3_model_writer.h"

#include <cmath>
#include <cstring>

namespace av3a_test {

// Weights are stored tap first, then a, then b, where a transposed layer swaps the two channel
// roles. With 2 inputs and 1 output transposed, Set(1, 0, 1) writes index (1 * 1 + 0) * 2 + 1 = 3.
// Kernel and channel counts must be set before the first call, since they fix the size and the
// stride.
void ModelLayer::Set(int tap, int a, int b, float v, bool transposed) {
    const int A = transposed ? outChannels : inChannels, B = transposed ? inChannels : outChannels;
    weights.resize(static_cast<size_t>(kernel * A * B), 0.0f);
    weights[static_cast<size_t>((tap * A + a) * B + b)] = v;
}

void ModelWriter::I16(int v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
}

void ModelWriter::F32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(b >> (8 * i)));
}

void ModelWriter::Layer(const ModelLayer& l) {
    I16(0), I16(l.stride), I16(l.useBias), I16(l.activation), I16(l.kernel), I16(l.inChannels), I16(l.outChannels);
    std::vector<float> w = l.weights;
    // Pads a layer whose weights were not all set, so the count matches the header just written.
    w.resize(static_cast<size_t>(l.kernel * l.inChannels * l.outChannels), 0.0f);
    for (float v : w) F32(v);
    if (l.useBias == 1)
        for (float v : l.bias) F32(v);
    for (float v : l.beta) F32(v);
    for (float v : l.gamma) F32(v);
}

void ModelWriter::Codec(const ModelCodec& c, bool withScales) {
    I16(static_cast<int>(c.analysis.size()));
    for (const auto& l : c.analysis) Layer(l);
    I16(static_cast<int>(c.synthesis.size()));
    for (const auto& l : c.synthesis) Layer(l);
    for (float m : c.medians) F32(m);
    if (withScales) {
        I16(static_cast<int>(c.scales.size()));
        for (float s : c.scales) F32(s);
    }
    // The sizes of all tables come before their offsets and values, because the values follow
    // without separators.
    for (const auto& cdf : c.cdfs) I16(static_cast<int>(cdf.size()));
    for (int16_t o : c.cdfOffsets) I16(o);
    for (const auto& cdf : c.cdfs)
        for (int32_t v : cdf) {
            const uint32_t u = static_cast<uint32_t>(v);
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
        }
}

std::vector<int32_t> LaplacianCdf(int symbols, double scale, int center) {
    const int n = symbols + 1;
    std::vector<double> p(static_cast<size_t>(n));
    double sum = 0;
    for (int k = 0; k < n; ++k)
        sum += p[static_cast<size_t>(k)] = scale > 0 ? std::exp(-std::abs(k - center) / scale) : 1.0;
    std::vector<int32_t> cdf(static_cast<size_t>(n + 1));
    int acc = 0;
    for (int k = 0; k < n; ++k) {
        cdf[static_cast<size_t>(k)] = acc;
        // Sharing out 65536 - n and adding 1 gives even a vanishing probability a non-empty
        // interval.
        int w = static_cast<int>(std::lround(p[static_cast<size_t>(k)] / sum * (65536 - n))) + 1;
        // Rounding up may overshoot, so the width is cut to leave one unit for each later entry.
        // The same cut one step earlier guarantees that at least 1 remains here.
        if (acc + w > 65536 - (n - k - 1)) w = 65536 - (n - k - 1) - acc;
        acc += w;
    }
    cdf[static_cast<size_t>(n)] = 65536;
    return cdf;
}

std::vector<int32_t> ZeroHeavyCdf(int symbols, double zeroShare, double scale) {
    const int n = symbols + 1;
    std::vector<double> p(static_cast<size_t>(n));
    double tail = 0;
    for (int k = 1; k < n; ++k) tail += p[static_cast<size_t>(k)] = std::exp(-(k - 1) / scale);
    p[0] = zeroShare;
    // Scales the tail to 1 - zeroShare, so the sum is 1 and no division is needed below. With a
    // share of 0.9 and n = 17, entry 0 gets round(0.9 * 65519) + 1 = 58968.
    for (int k = 1; k < n; ++k) p[static_cast<size_t>(k)] *= (1.0 - zeroShare) / tail;
    std::vector<int32_t> cdf(static_cast<size_t>(n + 1));
    int acc = 0;
    for (int k = 0; k < n; ++k) {
        cdf[static_cast<size_t>(k)] = acc;
        int w = static_cast<int>(std::lround(p[static_cast<size_t>(k)] * (65536 - n))) + 1;
        if (acc + w > 65536 - (n - k - 1)) w = 65536 - (n - k - 1) - acc;
        acc += w;
    }
    cdf[static_cast<size_t>(n)] = 65536;
    return cdf;
}

ModelCodec TestMainCodec() {
    ModelCodec c;
    ModelLayer fold;
    fold.kernel = 2, fold.stride = 2, fold.inChannels = 1, fold.outChannels = 2;
    fold.Set(0, 0, 0, 1.0f, false);
    fold.Set(1, 0, 1, 1.0f, false);
    c.analysis.push_back(fold);
    ModelLayer unfold;
    unfold.kernel = 3, unfold.stride = 2, unfold.inChannels = 2, unfold.outChannels = 1;
    unfold.Set(0, 0, 0, 1.0f, true);  // even lines: channel 0
    unfold.Set(1, 0, 1, 1.0f, true);  // odd lines: channel 1
    c.synthesis.push_back(unfold);
    c.medians = {0.25f, -0.125f};
    // A first, very narrow scale: an all-zero region (a silent channel, the
    // LFE's upper lines) costs next to nothing.
    c.scales.push_back(0.0625f);
    c.cdfs.push_back(LaplacianCdf(33, 0.0625, 16));
    // Offset -16 with the peak at entry 16 centres the table on value 0.
    c.cdfOffsets.push_back(-16);
    for (int k = 0; k < 8; ++k) {
        c.scales.push_back(0.5f * static_cast<float>(1 << k));
        c.cdfs.push_back(LaplacianCdf(33, 0.5 * (1 << k), 16));
        c.cdfOffsets.push_back(-16);
    }
    return c;
}

ModelCodec TestHyperCodec() {
    ModelCodec c;
    ModelLayer down;
    down.kernel = 4, down.stride = 4, down.inChannels = 2, down.outChannels = 2;
    // Tap 0 alone has weight, so one value in four survives per channel; the two stride 2 layers
    // below spread it over four positions again.
    down.Set(0, 0, 0, 1.0f, false);
    down.Set(0, 1, 1, 1.0f, false);
    c.analysis.push_back(down);
    for (int i = 0; i < 2; ++i) {
        ModelLayer up;
        up.kernel = 3, up.stride = 2, up.inChannels = 2, up.outChannels = 2;
        up.activation = i == 1 ? 0 : 1;
        for (int o = 0; o < 2; ++o) {
            up.Set(0, o, o, 1.0f, true);  // even positions repeat the value
            up.Set(1, o, o, 1.0f, true);  // odd positions too
        }
        c.synthesis.push_back(up);
    }
    c.medians = {0.0f, 0.0f};
    for (int ch = 0; ch < 2; ++ch) {
        c.cdfs.push_back(ZeroHeavyCdf(16, 0.9, 3.0));
        c.cdfOffsets.push_back(0);
    }
    return c;
}

std::vector<uint8_t> TestModelFile() {
    ModelWriter w;
    w.Codec(TestMainCodec(), true);
    w.Codec(TestHyperCodec(), false);
    return w.bytes;
}

}  // namespace av3a_test
