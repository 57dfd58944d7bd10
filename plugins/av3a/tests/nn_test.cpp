// Network layers against the defining formulas in double: forward
// convolution, the general transposed convolution, the two-phase stride-2
// form, GDN and IGDN; the loader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "avs3_nn.h"
#include "avs3_vector.h"

namespace {

// One layer as a test describes it, before it becomes file bytes or an expected result. The field
// order of the first seven values is the order LayerSection writes them in. Activation 0 is ReLU,
// 4 GDN and 5 IGDN in the reference formulas here; beta and gamma stay empty for the others.
struct LayerSpec {
    int padding = 0, stride = 1, useBias = 1, activation = 1, k = 3, cin = 2, cout = 3;
    std::vector<float> weights, bias, beta, gamma;  // gamma in file order: j * C + i
};

// The seed alone fixes the values, so a failing case repeats exactly. Padding stays 0 and the bias
// flag 1 unless the caller changes them afterwards.
LayerSpec Random(int type, int stride, int k, int cin, int cout, int activation, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    LayerSpec s;
    s.stride = stride, s.k = k, s.cin = cin, s.cout = cout, s.activation = activation;
    s.weights.resize(static_cast<size_t>(k * cin * cout));
    for (auto& v : s.weights) v = u(rng);
    s.bias.resize(static_cast<size_t>(cout));
    for (auto& v : s.bias) v = u(rng);
    // Beta lies in 0.5 to 1.5 and gamma in 0 to 0.1, so the sum under the square root is at least
    // 0.5 and neither the root nor the division can fail.
    if (activation == 4 || activation == 5) {
        s.beta.resize(static_cast<size_t>(cout));
        for (auto& v : s.beta) v = 0.5f + std::abs(u(rng));
        s.gamma.resize(static_cast<size_t>(cout * cout));
        for (auto& v : s.gamma) v = 0.1f * std::abs(u(rng));
    }
    (void)type;
    return s;
}

// Seven 16-bit header words, 14 bytes in all, come before the floats, low byte first whatever the
// host's order. Activations without beta and gamma need no test here, since their vectors are
// empty and write nothing.
std::vector<uint8_t> LayerSection(const LayerSpec& s) {
    std::vector<uint8_t> out;
    auto u16 = [&](int v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto f32 = [&](float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
    };
    u16(s.padding), u16(s.stride), u16(s.useBias), u16(s.activation), u16(s.k), u16(s.cin), u16(s.cout);
    for (float v : s.weights) f32(v);
    if (s.useBias == 1)
        for (float v : s.bias) f32(v);
    for (float v : s.beta) f32(v);
    for (float v : s.gamma) f32(v);
    return out;
}

// The stream ends at bytes.size(), before the extra byte. That byte only keeps copy.data() a real
// address when the section is empty.
int16_t LoadLayer(const std::vector<uint8_t>& bytes, CnnLayer* layer, int type, int lin) {
    std::vector<uint8_t> copy(bytes);
    copy.push_back(0);
    FILE* f = fmemopen(copy.data(), bytes.size(), "rb");
    const int16_t r = InitCnnLayer(f, layer, static_cast<int16_t>(type), static_cast<int16_t>(lin));
    fclose(f);
    return r;
}

// Channel-major: channel c at time t sits at c * l + t, the layout the reference functions index.
std::vector<float> Input(int c, int l, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2, 2);
    std::vector<float> x(static_cast<size_t>(c * l));
    for (auto& v : x) v = u(rng);
    return x;
}

// W(k, a, b) as stored: a = Cin, b = Cout forward; a = Cout, b = Cin transposed.
double W(const LayerSpec& s, int tap, int a, int b, bool transposed) {
    // The last index runs fastest and a whole tap is A * B weights apart. With 2 inputs and 3
    // outputs, forward tap 1, input 1, output 2 is weight (1 * 2 + 1) * 3 + 2 = 11.
    const int A = transposed ? s.cout : s.cin, B = transposed ? s.cin : s.cout;
    return s.weights[static_cast<size_t>((tap * A + a) * B + b)];
}

// Finishes a reference result in place: bias first, then the activation, because ReLU and the
// normalisation act on the biased sum. Codes 1, 2 and 3 leave that sum as it is.
void Activate(const LayerSpec& s, std::vector<double>& y, int lout) {
    for (int o = 0; o < s.cout; ++o)
        for (int t = 0; t < lout; ++t) {
            double& v = y[static_cast<size_t>(o * lout + t)];
            if (s.useBias == 1) v += s.bias[static_cast<size_t>(o)];
            if (s.activation == 0) v = std::max(v, 0.0);
        }
    if (s.activation == 4 || s.activation == 5) {
        // Each norm needs all channels at the same time step as they were before normalisation.
        // Reading them from y would mix in channels the loop has already rescaled.
        const std::vector<double> x = y;
        for (int i = 0; i < s.cout; ++i)
            for (int t = 0; t < lout; ++t) {
                double n = s.beta[static_cast<size_t>(i)];
                for (int j = 0; j < s.cout; ++j) {
                    const double xv = x[static_cast<size_t>(j * lout + t)];
                    n += s.gamma[static_cast<size_t>(j * s.cout + i)] * xv * xv;
                }
                double& v = y[static_cast<size_t>(i * lout + t)];
                // GDN divides by the root of the norm and IGDN multiplies by it. Both use the norm
                // of their own input, so one does not exactly undo the other.
                v = s.activation == 4 ? v / std::sqrt(n) : v * std::sqrt(n);
            }
    }
}

// The forward convolution with same padding, the odd zero behind.
std::vector<double> ForwardRef(const LayerSpec& s, const std::vector<float>& x, int lin) {
    // Input left over after the division gets no output of its own but reduces the padding. For
    // length 33, stride 4 and kernel 8: lout = 8, p = 28 + 8 - 33 = 3, so one zero goes before and
    // two behind.
    const int lout = lin / s.stride, p = (lout - 1) * s.stride + s.k - lin, before = p / 2;
    std::vector<double> y(static_cast<size_t>(s.cout * lout), 0.0);
    for (int o = 0; o < s.cout; ++o)
        for (int t = 0; t < lout; ++t)
            for (int c = 0; c < s.cin; ++c)
                for (int k = 0; k < s.k; ++k) {
                    const int i = s.stride * t + k - before;
                    // Positions outside the input stand for the padding zeros, so their products
                    // are skipped rather than read out of range.
                    if (i >= 0 && i < lin) y[static_cast<size_t>(o * lout + t)] += W(s, k, c, o, false) * x[static_cast<size_t>(c * lin + i)];
                }
    Activate(s, y, lout);
    return y;
}

// The general transposed form for any stride: upsample with each sample at
// the last position of its stride group, pad, correlate with the reversed
// kernel.
std::vector<double> TransposedRef(const LayerSpec& s, const std::vector<float>& x, int lin) {
    // Here p comes to k - 1 for any stride. Each padded row then has lout + k - 1 places, just
    // enough for the last window, which is why the loops below need no range check.
    const int st = s.stride, lout = st * lin, p = lout + s.k - 1 - st * lin, before = p / 2;
    std::vector<double> u(static_cast<size_t>(s.cin * (lout + s.k - 1)), 0.0);
    const int row = lout + s.k - 1;
    // With stride 2 and kernel 3, sample 0 lands at place 2. Output 0 meets it with tap 0, output
    // 1 with tap 1 and output 2 with tap 2, so even outputs use the even taps and odd outputs the
    // odd ones. The two-phase form rests on this split.
    for (int c = 0; c < s.cin; ++c)
        for (int t = 0; t < lin; ++t) u[static_cast<size_t>(c * row + before + st * t + st - 1)] = x[static_cast<size_t>(c * lin + t)];
    std::vector<double> y(static_cast<size_t>(s.cout * lout), 0.0);
    for (int o = 0; o < s.cout; ++o)
        for (int n = 0; n < lout; ++n)
            for (int c = 0; c < s.cin; ++c)
                for (int m = 0; m < s.k; ++m)
                    y[static_cast<size_t>(o * lout + n)] += W(s, s.k - 1 - m, o, c, true) * u[static_cast<size_t>(c * row + n + m)];
    Activate(s, y, lout);
    return y;
}

// The tolerance grows with the value: 1e-4 near zero, 1e-3 at 9. The caller must know that got
// holds want.size() floats. A failed assertion leaves only this helper, and the calling test goes
// on.
void ExpectClose(const float* got, const std::vector<double>& want) {
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::abs(want[i]))) << i;
}

// In this table type 0 is forward and type 1 transposed; lin is the input length per channel,
// which the loader needs to size the layer.
struct ConvCase {
    int type, stride, k, cin, cout, lin, activation;
};

class Avs3Conv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Avs3Conv, MatchesTheDefiningFormula) {
    const auto p = GetParam();
    const LayerSpec s = Random(p.type, p.stride, p.k, p.cin, p.cout, p.activation, 31u * p.k + p.lin);
    CnnLayer layer;
    ASSERT_EQ(LoadLayer(LayerSection(s), &layer, p.type, p.lin), 0);
    const auto x = Input(p.cin, p.lin, 5);
    // outLength is asserted before the comparison because the reference length decides how many
    // floats are read from layer.output.
    if (p.type == CNN_FORWARD) {
        ASSERT_EQ(layer.outLength, p.lin / p.stride);
        Conv1D(&layer, x.data());
        ExpectClose(layer.output, ForwardRef(s, x, p.lin));
    } else {
        ASSERT_EQ(layer.outLength, p.lin * p.stride);
        // Stride 1 takes the general routine and the table's other transposed stride, 2, the
        // two-phase one. Both are held to the same reference.
        if (p.stride == 1)
            Conv1DTranspose(&layer, x.data());
        else
            Conv1DTranspose2Part(&layer, x.data());
        ExpectClose(layer.output, TransposedRef(s, x, p.lin));
    }
    DestroyCnnLayer(&layer);
    EXPECT_EQ(layer.output, nullptr);
}

// Lengths 17 and 33 do not divide by their strides and so test the dropped remainder. Even kernels
// test uneven padding, but only forward or at stride 1, since a transposed stride-2 layer with
// kernel 4 is refused. Activations 2 and 3 expect the plain biased sum.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Avs3Conv,
    ::testing::Values(ConvCase{0, 1, 3, 2, 3, 16, 1}, ConvCase{0, 2, 5, 3, 4, 17, 0}, ConvCase{0, 2, 4, 2, 2, 20, 1},
                      ConvCase{0, 4, 8, 1, 9, 33, 4}, ConvCase{0, 1, 1, 8, 8, 10, 2},
                      ConvCase{1, 1, 3, 3, 2, 12, 1}, ConvCase{1, 1, 4, 2, 3, 9, 0}, ConvCase{1, 1, 1, 5, 5, 7, 5},
                      ConvCase{1, 2, 3, 3, 4, 11, 1}, ConvCase{1, 2, 5, 2, 3, 13, 0}, ConvCase{1, 2, 5, 4, 4, 8, 5},
                      ConvCase{1, 2, 3, 9, 2, 16, 4}, ConvCase{1, 1, 5, 3, 3, 16, 3}));

// The two phases of a stride-2 layer are matrix products of the weights with
// the input's patches; with fewer than eight products per output the layer
// forms them directly, and must give the matrix product's floats exactly
// (signed zeros included): here against MatrixMultGemm on patches made as the
// phases define them.
TEST(Avs3Conv, ShallowTwoPhaseLayersEqualTheMatrixProduct) {
    // An even-phase output takes cin * (k + 1) / 2 products. The largest in the list is 6 (three
    // channels with kernel 3, or two with kernel 5), so each case stays below the limit of eight.
    struct Case {
        int k, cin, cout, lin;
    };
    // Every form the machine has (four lanes, up to sixteen).
    for (const int wide : {0, 2}) {
        for (const Case c : {Case{3, 1, 1, 1}, Case{3, 2, 1, 512}, Case{3, 3, 4, 37}, Case{5, 1, 2, 64}, Case{5, 2, 3, 29},
                             Case{3, 1, 5, 8}, Case{3, 2, 2, 56}}) {
            // The call inside the message also selects the form, so it has to run before the layer
            // is loaded and used.
            SCOPED_TRACE(testing::Message() << "kernel " << c.k << ", " << c.cin << " -> " << c.cout << ", length " << c.lin
                                            << ", up to " << Avs3FftWideForm(wide) << " lanes");
            const LayerSpec s = Random(1, 2, c.k, c.cin, c.cout, 1, 7u * c.lin + c.cin);
            CnnLayer layer;
            ASSERT_EQ(LoadLayer(LayerSection(s), &layer, 1, c.lin), 0);
            std::vector<float> x = Input(c.cin, c.lin, 9);
            // Every fifth input becomes a zero, negative at even indices and positive at odd ones,
            // so that the sign of a zero sum depends on how the products are added.
            for (size_t i = 0; i < x.size(); i += 5) x[i] = i % 2 ? 0.0f : -0.0f;  // zero products of both signs
            Conv1DTranspose2Part(&layer, x.data());
            // h and g count the even and odd taps: 2 and 1 for kernel 3, 3 and 2 for kernel 5.
            const int h = (c.k + 1) / 2, g = (c.k - 1) / 2, row = c.lin + 2;
            // Row c of the input with one zero before and after; phase patches
            // start at t (taps q) of those rows, or are the input itself for the
            // odd phase of a 3-tap kernel.
            auto padded = [&](int ch, int t) {
                // Place 0 of a padded row is the front zero and place t holds sample t - 1. An
                // even patch at t with kernel 3 is therefore samples t - 1 and t.
                const int i = t - 1;
                return i < 0 || i >= c.lin ? 0.0f : x[static_cast<size_t>(ch * c.lin + i)];
            };
            std::vector<float> even(static_cast<size_t>(c.lin * c.cin * h)), odd(static_cast<size_t>(c.lin * c.cin * g));
            for (int t = 0; t < c.lin; ++t)
                for (int ch = 0; ch < c.cin; ++ch) {
                    for (int q = 0; q < h; ++q) even[static_cast<size_t>((t * c.cin + ch) * h + q)] = padded(ch, t + q);
                    for (int q = 0; q < g; ++q)
                        odd[static_cast<size_t>((t * c.cin + ch) * g + q)] =
                            c.k == 5 ? padded(ch, t + q) : x[static_cast<size_t>(ch * c.lin + t)];
                }
            (void)row;
            std::vector<float> ye(static_cast<size_t>(c.cout * c.lin)), yo(ye.size());
            // Weights and patches both keep the shared dimension, cin * h, along their rows. Each
            // result is one weight row times one patch, giving cout rows of lin values.
            GemmMatrix a{layer.matrix, c.cout, c.cin * h}, b{even.data(), c.lin, c.cin * h}, y{ye.data(), c.cout, c.lin};
            MatrixMultGemm(&a, &b, &y);
            GemmMatrix ao{layer.matrixOdd, c.cout, c.cin * g}, bo{odd.data(), c.lin, c.cin * g}, yy{yo.data(), c.cout, c.lin};
            MatrixMultGemm(&ao, &bo, &yy);
            for (size_t i = 0; i < ye.size(); ++i) {
                // Bytes are compared because == would accept -0 for +0. The phase buffers are
                // checked rather than layer.output, since the plain matrix products have no bias
                // added.
                ASSERT_EQ(std::memcmp(&layer.yEven[i], &ye[i], sizeof(float)), 0) << "even " << i << ": " << layer.yEven[i] << " vs " << ye[i];
                ASSERT_EQ(std::memcmp(&layer.yOdd[i], &yo[i], sizeof(float)), 0) << "odd " << i << ": " << layer.yOdd[i] << " vs " << yo[i];
            }
            DestroyCnnLayer(&layer);
        }
    }
    // The selected form outlives the test, so the widest is put back for whatever runs next.
    Avs3FftWideForm(2);
}

TEST(Avs3Activations, VectorAndRowForms) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float in[5] = {-1.5f, 0.0f, 2.0f, nan, 30.0f}, out[5];
    ApplyReluActFuncVec(in, 5, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 2.0f);
    // ReLU must turn NaN into 0, not pass it on.
    EXPECT_EQ(out[3], 0.0f);
    ApplySigmoidActFuncVec(in, 5, out);
    EXPECT_NEAR(out[0], 1 / (1 + std::exp(1.5)), 1e-7);
    EXPECT_NEAR(out[4], 1.0f, 1e-7);
    ApplyTanhActFuncVec(in, 5, out);
    EXPECT_NEAR(out[2], std::tanh(2.0), 1e-6);
    float* rows[1] = {in};
    float* outs[1] = {out};
    ApplyLinearActFunc2D(rows, 1, 3, outs);
    // out still holds the tanh results, about 0.96 at this place, so reading 2 shows that the
    // linear form really wrote its input there.
    EXPECT_EQ(out[2], 2.0f);
}

// truncate is the number of bytes cut from the end of an otherwise complete section.
struct BadLayer {
    const char* name;
    int type, stride, k, cin, cout, lin, padding;
    size_t truncate;
};

class Avs3BadLayer : public ::testing::TestWithParam<BadLayer> {};

TEST_P(Avs3BadLayer, IsRefused) {
    const auto p = GetParam();
    // Activation 4 puts beta and gamma at the end of the section. With kernel 3 and 2 by 2
    // channels that is 94 bytes: cutting 1 breaks the last gamma value, and cutting 40 leaves 10
    // of the 12 weights.
    LayerSpec s = Random(p.type, p.stride, p.k, p.cin, p.cout, 4, 1);
    s.padding = p.padding;
    auto bytes = LayerSection(s);
    // The cut is held to the section's size, so 1000 leaves an empty stream instead of wrapping
    // below zero.
    bytes.resize(bytes.size() - std::min(bytes.size(), p.truncate));
    CnnLayer layer;
    EXPECT_EQ(LoadLayer(bytes, &layer, p.type, p.lin), -1);
    // The test never destroys the layer, so a refusal must not leave buffers behind for the caller
    // to free.
    EXPECT_EQ(layer.output, nullptr);
    EXPECT_EQ(layer.weights, nullptr);
}

// Rows that cut nothing carry all the data their header asks for, so the shape or padding alone
// must cause the refusal. For negative_padding, length 10 at stride 4 gives 2 outputs, which span
// 4 + 3 = 7 samples: a padding of -3.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Avs3BadLayer,
    ::testing::Values(BadLayer{"truncated_weights", 0, 1, 3, 2, 2, 8, 0, 40},
                      BadLayer{"truncated_gamma", 0, 1, 3, 2, 2, 8, 0, 1},
                      BadLayer{"header_only", 0, 1, 3, 2, 2, 8, 0, 1000},
                      BadLayer{"padding_type_1", 0, 1, 3, 2, 2, 8, 1, 0},
                      BadLayer{"kernel_0", 0, 1, 0, 2, 2, 8, 0, 0},
                      BadLayer{"no_channels", 0, 1, 3, 0, 2, 8, 0, 0},
                      BadLayer{"stride_0", 0, 0, 3, 2, 2, 8, 0, 0},
                      BadLayer{"negative_padding", 0, 4, 3, 2, 2, 10, 0, 0},
                      BadLayer{"transposed_stride_3", 1, 3, 3, 2, 2, 8, 0, 0},
                      BadLayer{"stride_2_kernel_4", 1, 2, 4, 2, 2, 8, 0, 0},
                      BadLayer{"too_many_channels", 0, 1, 3, 2, 2000, 8, 0, 0},
                      BadLayer{"input_shorter_than_stride", 0, 2, 3, 2, 2, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// GDN and IGDN over a parameter that a library caller built with
// InitGdnParam alone (no layer, so no scratch sized at load), from a struct
// whose memory held garbage before: against the formula in double.
std::vector<uint8_t> GdnSection(const LayerSpec& s) {
    // There is no header, so the channel count has to come from whoever calls InitGdnParam.
    std::vector<uint8_t> out;
    auto f32 = [&](float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
    };
    for (float v : s.beta) f32(v);
    for (float v : s.gamma) f32(v);
    return out;
}

// The vector is taken by value so the added byte stays local. keep sets where the stream ends and
// must not exceed the section's size.
int16_t LoadGdn(std::vector<uint8_t> bytes, size_t keep, GdnActFuncStruct* p, int channels) {
    bytes.push_back(0);
    FILE* f = fmemopen(bytes.data(), keep, "rb");
    EXPECT_NE(f, nullptr);
    const int16_t r = InitGdnParam(f, p, static_cast<int16_t>(channels));
    fclose(f);
    return r;
}

TEST(Avs3Gdn, AParameterBuiltByInitGdnParamAloneNormalises) {
    for (int activation : {4, 5}) {
        const int c = 5;
        LayerSpec s = Random(0, 1, 1, c, c, activation, 77);
        // Random always fills a bias, and Activate would add it to the expected values although a
        // lone GDN parameter has none.
        s.useBias = 0;
        GdnActFuncStruct p;
        std::memset(&p, 0xA5, sizeof p);  // what a caller's stack may hold
        const auto bytes = GdnSection(s);
        ASSERT_EQ(LoadGdn(bytes, bytes.size(), &p, c), 0);
        // Loading must clear the scratch pointers over the garbage; they are still null here
        // because the first apply call is what sizes them.
        EXPECT_EQ(p.squares, nullptr);
        EXPECT_EQ(p.products, nullptr);
        for (int length : {7, 40, 3}) {  // the scratch grows, then serves a shorter call
            const auto x = Input(c, length, static_cast<unsigned>(length));
            std::vector<double> want(x.begin(), x.end());
            Activate(s, want, length);
            std::vector<float> y = x;
            // Input and output are the same buffer, so the norms must be complete before any value
            // they depend on is overwritten.
            const int16_t r = activation == 4 ? ApplyGdnActFunc(&p, y.data(), static_cast<uint16_t>(length), c, y.data())
                                              : ApplyIgdnActFunc(&p, y.data(), static_cast<uint16_t>(length), c, y.data());
            ASSERT_EQ(r, 0) << "length " << length;
            ExpectClose(y.data(), want);
            // Guards against a call that returns 0 but changes nothing.
            EXPECT_NE(y, x);
        }
        // A channel count other than the parameter's reads past gamma: refused,
        // and the caller's values stay as they were.
        std::vector<float> y = Input(c + 1, 4, 1);
        const auto before = y;
        EXPECT_EQ(ApplyGdnActFunc(&p, y.data(), 4, c + 1, y.data()), -1);
        EXPECT_EQ(ApplyIgdnActFunc(&p, y.data(), 4, c - 1, y.data()), -1);
        EXPECT_EQ(y, before);
        EXPECT_EQ(DestroyGdnParam(&p), 0);
        EXPECT_EQ(p.beta, nullptr);
        EXPECT_EQ(p.squares, nullptr);
        EXPECT_EQ(ApplyGdnActFunc(&p, y.data(), 4, c, y.data()), -1);  // destroyed: nothing to normalise with
    }
}

// Refused parameters leave every field defined, so DestroyGdnParam frees
// only what InitGdnParam allocated (garbage before: a crash or a double free
// under the sanitizers otherwise).
TEST(Avs3Gdn, ARefusedParameterCanBeDestroyed) {
    const LayerSpec s = Random(0, 1, 1, 3, 3, 4, 5);
    const auto bytes = GdnSection(s);
    struct Case {
        int channels;
        size_t keep;
    };
    // Three channels need 3 + 9 floats, 48 bytes. Keeping 47 fails in the last gamma value and
    // keeping 2 inside the first beta, while 0 and -4 channels must be refused although the data
    // is complete.
    for (const Case k : {Case{3, bytes.size() - 1}, Case{3, 2}, Case{0, bytes.size()}, Case{-4, bytes.size()},
                         Case{CNN_MAX_CHANNELS + 1, bytes.size()}}) {
        SCOPED_TRACE(testing::Message() << k.channels << " channels, " << k.keep << " bytes");
        GdnActFuncStruct p;
        std::memset(&p, 0xA5, sizeof p);
        EXPECT_EQ(LoadGdn(bytes, k.keep, &p, k.channels), -1);
        EXPECT_EQ(p.squares, nullptr);
        EXPECT_EQ(p.products, nullptr);
        EXPECT_EQ(DestroyGdnParam(&p), 0);
    }
}

}  // namespace
