/*
 * Evaluates one-dimensional convolution layers, plain and transposed, on channel-major float
 * arrays, where value t of channel c sits at c * length + t. InitCnnLayer has to come first: it
 * reads a layer from the model file, sizes its work arrays and reorders the weights into matrices.
 * A pass then multiplies patches of the input by those matrices, adds the bias and applies the
 * activation. The result stays in the layer's output array until the next pass overwrites it. The
 * work arrays belong to the layer as well, so one layer cannot serve two threads at once.
 */
#include "avs3_nn.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "avs3_internal.h"
#include "avs3_vector.h"

namespace {

using avs3_internal::Float4;
using avs3_internal::ReadLe;

// Stops at the first failed read and leaves the rest of out untouched.
bool ReadFloats(FILE* f, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!ReadLe(f, &out[i])) return false;
    return true;
}

// Zeroed storage. A count of 0 still asks for one element, because calloc may return null for 0
// and callers take null as out of memory.
float* Floats(size_t n) { return static_cast<float*>(calloc(n == 0 ? 1 : n, sizeof(float))); }

// Clearing the pointer makes a second release harmless, which the clean-up of half-built layers
// relies on.
void FreeAndNull(float*& p) {
    free(p);
    p = nullptr;
}

// Same padding: the odd zero goes behind.
int PadBefore(int total) { return total / 2; }

// c(i, j) is row i of a times row j of b. Both have ac columns, so b is passed with its rows
// already laid out as the vectors to multiply, and c is ar x br.
void Gemm(float* a, int ar, int ac, float* b, int br, float* c) {
    GemmMatrix A{a, ar, ac}, B{b, br, ac}, C{c, ar, br};
    MatrixMultGemm(&A, &B, &C);
}

// y(o, t) = 0 + (0 + w(o, 0, 0) x(0, t) + w(o, 0, 1) x(0, t + 1) + .. +
// w(o, 1, 0) x(1, t) + ..), the sum taken left to right, where w(o, c, q) is
// matrix[(o * cin + c) * taps + q] and x(c, t) is rows[c * rowLength + t]:
// the matrix product of the matrix with the patches of the rows when the
// depth cin * taps is below eight.
#if AVS3_HAVE_FLOAT16
using avs3_internal::Float16;
using avs3_internal::Load16;
using avs3_internal::Store16;

// TransposedPhase below with sixteen positions a vector (AVX-512), 32 at a
// time where they exist: each position's sum the same terms from 0 in the
// same order.
__attribute__((target("avx512f"))) void TransposedPhaseWide(const float* matrix, int cout, int cin, int taps,
                                                            const float* rows, int rowLength, int length, float* y) {
    const int terms = cin * taps;
    for (int o = 0; o < cout; ++o) {
        float* out = y + o * length;
        const float* w = matrix + o * terms;
        int t = 0;
        // A length of 50 is covered as one block of 32, one of 16 and two single positions.
        for (; t + 32 <= length; t += 32) {
            Float16 acc0 = {}, acc1 = {};
            for (int c = 0; c < cin; ++c)
                for (int q = 0; q < taps; ++q) {
                    const float* x = rows + c * rowLength + q + t;
                    const float v = w[c * taps + q];
                    acc0 += v * Load16(x);
                    acc1 += v * Load16(x + 16);
                }
            const Float16 zero = {};
            Store16(out + t, zero + acc0);
            Store16(out + t + 16, zero + acc1);
        }
        for (; t + 16 <= length; t += 16) {
            Float16 acc = {};
            for (int c = 0; c < cin; ++c)
                for (int q = 0; q < taps; ++q) acc += w[c * taps + q] * Load16(rows + c * rowLength + q + t);
            const Float16 zero = {};
            Store16(out + t, zero + acc);
        }
        for (; t < length; ++t) {
            float sum = 0.0f;
            for (int c = 0; c < cin; ++c)
                for (int q = 0; q < taps; ++q) sum += w[c * taps + q] * rows[c * rowLength + q + t];
            out[t] = 0.0f + sum;
        }
    }
}
#endif

// Position t reads elements t .. t + taps - 1 of each row, so rowLength must be at least length +
// taps - 1.
void TransposedPhase(const float* matrix, int cout, int cin, int taps, const float* rows, int rowLength, int length,
                     float* y) {
#if AVS3_HAVE_FLOAT16
    // The wide routine is compiled for AVX-512 regardless of the target of the code around it, so
    // it may only be entered after this run-time check.
    if (Avs3WideLevel() == 2) {
        TransposedPhaseWide(matrix, cout, cin, taps, rows, rowLength, length, y);
        return;
    }
#endif
    // Sixteen positions at a time, their sums held in registers through the
    // terms (the same terms in the same order as term by term over the row).
    const int terms = cin * taps;
    for (int o = 0; o < cout; ++o) {
        float* out = y + o * length;
        const float* w = matrix + o * terms;
        int t = 0;
        for (; t + 16 <= length; t += 16) {
            Float4 acc[4] = {};
            for (int c = 0; c < cin; ++c)
                for (int q = 0; q < taps; ++q) {
                    const float* x = rows + c * rowLength + q + t;
                    const float v = w[c * taps + q];
                    const Float4 wv = {v, v, v, v};
                    for (int j = 0; j < 4; ++j) {
                        Float4 xj;
                        // Copying through memcpy allows any float address. x moves by single
                        // elements with q and is mostly not aligned for a vector.
                        std::memcpy(&xj, x + 4 * j, sizeof(xj));
                        acc[j] += wv * xj;
                    }
                }
            for (int j = 0; j < 4; ++j) {
                const Float4 sum = Float4{0.0f, 0.0f, 0.0f, 0.0f} + acc[j];
                std::memcpy(out + t + 4 * j, &sum, sizeof(sum));
            }
        }
        for (; t < length; ++t) {
            float sum = 0.0f;
            for (int c = 0; c < cin; ++c)
                for (int q = 0; q < taps; ++q) sum += w[c * taps + q] * rows[c * rowLength + q + t];
            out[t] = 0.0f + sum;
        }
    }
}

// Zeros to add so that the last window ends exactly at the end of the padded row. With inLength
// 1024, stride 2, kernel 5 and outLength 512 this is 511 * 2 + 5 - 1024 = 3: one in front, two
// behind. It turns negative when the windows leave input at the end unread, as with inLength 8,
// stride 4, kernel 3: 4 + 3 - 8 = -1.
int ForwardPadding(const CnnLayer* l) {
    return (l->outLength - 1) * l->stride + l->kernelSize - l->inLength;
}

// Works in place on the layer's output, bias first, since the activation is applied to the biased
// sum. The bias array exists only when useBias is exactly 1.
void BiasAndActivation(CnnLayer* l) {
    const int cout = l->outChannels, lout = l->outLength;
    if (l->useBias == 1)
        for (int o = 0; o < cout; ++o)
            for (int t = 0; t < lout; ++t) l->output[o * lout + t] += l->bias[o];
    const int n = cout * lout;
    switch (l->activation) {
    case ACT_RELU:
        // The comparison is false for NaN, so a NaN leaves as 0.
        for (int i = 0; i < n; ++i) l->output[i] = l->output[i] > 0.0f ? l->output[i] : 0.0f;
        break;
    case ACT_GDN: ApplyGdnActFunc(l->gdnParam, l->output, static_cast<uint16_t>(lout), static_cast<uint16_t>(cout), l->output); break;
    case ACT_IGDN: ApplyIgdnActFunc(l->gdnParam, l->output, static_cast<uint16_t>(lout), static_cast<uint16_t>(cout), l->output); break;
    default: break;  // linear, and every other value: nothing
    }
}

// The scratch arrays hold at least n elements afterwards, or the call fails
// with the parameter as it was.
bool ReserveScratch(GdnActFuncStruct* p, size_t n) {
    if (n <= static_cast<size_t>(p->scratchElements)) return true;
    if (n > CNN_MAX_ELEMENTS) return false;
    // Both new arrays are obtained before either old one is released, which keeps the parameter
    // usable on failure. Old contents are not carried over, as Normalise refills the scratch on
    // each call.
    float* squares = Floats(n);
    float* products = Floats(n);
    if (!squares || !products) {
        free(squares);
        free(products);
        return false;
    }
    free(p->squares);
    free(p->products);
    p->squares = squares;
    p->products = products;
    p->scratchElements = static_cast<int32_t>(n);
    return true;
}

// Scales each value by the root of a weighted energy of all channels at the same position: divided
// for GDN, multiplied for the inverse. With one channel, beta 1, gamma 3 and x = 1, n = 1 + 3 = 4
// and the root is 2, giving 0.5 or 2. A channel count other than the one loaded returns -1 and
// leaves output as it was.
int16_t Normalise(GdnActFuncStruct* p, const float* input, int length, int channels, float* output, bool inverse) {
    if (!p || !p->beta || !p->gamma || channels != p->channels || channels <= 0 ||
        !ReserveScratch(p, static_cast<size_t>(length) * static_cast<size_t>(channels)))
        return -1;
    // n(i, t) = beta(i) + sum_j gamma(j, i) x(j, t)^2 as one matrix product of
    // the squared, position-major input with the stored gamma.
    for (int j = 0; j < channels; ++j)
        for (int t = 0; t < length; ++t) {
            const float x = input[j * length + t];
            p->squares[t * channels + j] = x * x;
        }
    // products(t, i) pairs row t of the squares with row i of gamma, both running over j.
    Gemm(p->squares, length, channels, p->gamma, channels, p->products);
    for (int i = 0; i < channels; ++i)
        for (int t = 0; t < length; ++t) {
            const float root = std::sqrt(p->beta[i] + p->products[t * channels + i]);
            float& y = output[i * length + t];
            y = inverse ? y * root : y / root;
        }
    return 0;
}

}  // namespace

extern "C" {

// The parameter is zeroed first, so after a failure its pointers are null or valid. What was
// allocated by then is not released here; the caller does that with DestroyGdnParam.
int16_t InitGdnParam(FILE* f, GdnActFuncStruct* p, int16_t channels) {
    std::memset(p, 0, sizeof(*p));
    if (channels <= 0 || channels > CNN_MAX_CHANNELS) return -1;
    const size_t c = static_cast<size_t>(channels);
    p->channels = channels;
    p->beta = Floats(c);
    p->gamma = Floats(c * c);
    if (!p->beta || !p->gamma || !ReadFloats(f, p->beta, c)) return -1;
    // The file runs through i fastest for each j, while storage keeps all j of one i together, as
    // the product in Normalise needs. For two channels, the four file values go to places 0, 2, 1,
    // 3.
    for (size_t j = 0; j < c; ++j)
        for (size_t i = 0; i < c; ++i)
            if (!ReadLe(f, &p->gamma[i * c + j])) return -1;
    return 0;
}

// Releases the arrays but not the struct itself. The scratch size must return to 0 with them, or
// ReserveScratch would take the null arrays for large enough.
int16_t DestroyGdnParam(GdnActFuncStruct* p) {
    FreeAndNull(p->beta);
    FreeAndNull(p->gamma);
    FreeAndNull(p->squares);
    FreeAndNull(p->products);
    p->scratchElements = 0;
    p->channels = 0;
    return 0;
}

// Needs the shape fields and gdnParam to be set already. On failure, arrays obtained so far stay
// in the layer for the caller to release.
int16_t CnnMallocRuntimeBuffer(CnnLayer* l) {
    const size_t cin = static_cast<size_t>(l->inChannels), cout = static_cast<size_t>(l->outChannels);
    const size_t k = static_cast<size_t>(l->kernelSize), s = static_cast<size_t>(l->stride);
    const size_t lin = static_cast<size_t>(l->inLength), lout = static_cast<size_t>(l->outLength);
    bool ok = true;
    if (l->layerType == CNN_FORWARD) {
        // A padded row is (lout - 1) * s + k long, which equals the input length plus
        // ForwardPadding.
        ok = (l->padded = Floats(cin * ((lout - 1) * s + k))) && (l->patches = Floats(lout * cin * k)) &&
             (l->matrix = Floats(cout * cin * k));
    } else if (l->stride == 1) {
        ok = (l->upsampled = Floats(lin * cin)) && (l->padded = Floats(cin * (lout + k - 1))) &&
             (l->patches = Floats(lin * cin * k)) && (l->matrix = Floats(cout * cin * k));
    } else if (l->stride == 2) {
        // With stride 2 each output position meets only every other kernel tap, so the kernel
        // splits into h and g taps: 3 and 2 for kernel 5, 2 and 1 for kernel 3. Each part yields
        // lin values per channel.
        const size_t h = (k + 1) / 2, g = (k - 1) / 2;
        ok = (l->padded = Floats(cin * (lin + 2))) && (l->matrix = Floats(cout * cin * h)) &&
             (l->matrixOdd = Floats(cout * cin * g)) && (l->patches = Floats(lin * cin * h)) &&
             (l->patchesOdd = Floats(lin * cin * g)) && (l->yEven = Floats(cout * lin)) && (l->yOdd = Floats(cout * lin));
    }
    // The normaliser's scratch, sized once here so that no frame allocates.
    if (ok && l->gdnParam) ok = ReserveScratch(l->gdnParam, cout * lout);
    return ok ? 0 : -1;
}

// This also drops the weight matrices, which only InitCnnLayer fills. Calling
// CnnMallocRuntimeBuffer afterwards gives zero matrices, so the layer must be loaded anew before
// use.
void CnnFreeRuntimeBuffer(CnnLayer* l) {
    FreeAndNull(l->padded);
    FreeAndNull(l->upsampled);
    FreeAndNull(l->patches);
    FreeAndNull(l->patchesOdd);
    FreeAndNull(l->matrix);
    FreeAndNull(l->matrixOdd);
    FreeAndNull(l->yEven);
    FreeAndNull(l->yOdd);
}

// Works on a partly built layer and may be repeated, since absent arrays are null. The CnnLayer
// struct itself stays with the caller.
int16_t DestroyCnnLayer(CnnLayer* l) {
    CnnFreeRuntimeBuffer(l);
    FreeAndNull(l->weights);
    FreeAndNull(l->bias);
    FreeAndNull(l->output);
    if (l->gdnParam) {
        DestroyGdnParam(l->gdnParam);
        free(l->gdnParam);
        l->gdnParam = nullptr;
    }
    return 0;
}

// Reads seven 16-bit header fields, the weights, the bias if used, then the GDN parameters if the
// activation has them. This order is the file format, and on success the file stands right behind
// the layer. The layer is zeroed without releasing anything, so a loaded one must be destroyed
// first. After -1 it owns no memory.
int16_t InitCnnLayer(FILE* f, CnnLayer* l, int16_t layerType, int16_t inLength) {
    std::memset(l, 0, sizeof(*l));
    l->layerType = layerType;
    uint16_t padding, stride, useBias, k, cin, cout;
    int16_t activation;
    if (!ReadLe(f, &padding) || !ReadLe(f, &stride) || !ReadLe(f, &useBias) || !ReadLe(f, &activation) ||
        !ReadLe(f, &k) || !ReadLe(f, &cin) || !ReadLe(f, &cout))
        return -1;
    l->paddingType = padding;
    l->stride = static_cast<int16_t>(stride);
    l->useBias = static_cast<int16_t>(useBias);
    l->activation = activation;
    l->kernelSize = static_cast<int16_t>(k);
    l->inChannels = static_cast<int16_t>(cin);
    l->outChannels = static_cast<int16_t>(cout);
    l->inLength = inLength;
    // Only same padding, positive shapes within bounds, and the strides and
    // kernels the computations cover.
    if (padding != 0 || k == 0 || k > CNN_MAX_KERNEL || cin == 0 || cin > CNN_MAX_CHANNELS || cout == 0 ||
        cout > CNN_MAX_CHANNELS || inLength <= 0 || inLength > CNN_MAX_LENGTH || stride == 0)
        return -1;
    if (layerType == CNN_FORWARD) {
        // The division drops any remainder. A stride above inLength gives 0 and is refused below,
        // which also catches strides too large for int16_t.
        l->outLength = static_cast<int16_t>(inLength / stride);
        if (l->outLength <= 0 || ForwardPadding(l) < 0) return -1;
    } else if (layerType == CNN_TRANSPOSED) {
        // Conv1DTranspose covers stride 1 and Conv1DTranspose2Part covers stride 2 with kernels 3
        // and 5; other combinations have no computation.
        if (stride > 2 || (stride == 2 && k != 3 && k != 5)) return -1;
        // The product is checked as int before it is narrowed to int16_t.
        if (static_cast<int>(inLength) * stride > CNN_MAX_LENGTH) return -1;
        l->outLength = static_cast<int16_t>(inLength * stride);
    } else {
        return -1;
    }
    // Three sizes are bounded before any allocation: the weights, the output and the patch matrix.
    const size_t weights = static_cast<size_t>(k) * cin * cout;
    if (weights > CNN_MAX_ELEMENTS || static_cast<size_t>(cout) * static_cast<size_t>(l->outLength) > CNN_MAX_ELEMENTS ||
        static_cast<size_t>(l->outLength) * cin * k > CNN_MAX_ELEMENTS)
        return -1;
    l->weights = Floats(weights);
    bool ok = l->weights && ReadFloats(f, l->weights, weights);
    if (ok && useBias == 1) ok = (l->bias = Floats(cout)) && ReadFloats(f, l->bias, cout);
    if (ok && (activation == ACT_GDN || activation == ACT_IGDN)) {
        l->gdnParam = static_cast<GdnActFuncStruct*>(calloc(1, sizeof(GdnActFuncStruct)));
        if (!l->gdnParam) fputs("Error in malloc GdnActFuncStruct in initCnnLayer func!!\n", stderr);
        ok = l->gdnParam && InitGdnParam(f, l->gdnParam, static_cast<int16_t>(cout)) == 0;
    }
    ok = ok && (l->output = Floats(static_cast<size_t>(cout) * static_cast<size_t>(l->outLength))) &&
         CnnMallocRuntimeBuffer(l) == 0;
    // Every pointer was zeroed at the start, so the clean-up is valid whichever step failed.
    if (!ok) {
        DestroyCnnLayer(l);
        return -1;
    }
    // Weight matrices for the layer's computation, read row by row.
    const int K = k, A = layerType == CNN_FORWARD ? cin : cout, B = layerType == CNN_FORWARD ? cout : cin;
    auto w = [&](int tap, int a, int b) { return l->weights[(static_cast<size_t>(tap) * A + a) * B + b]; };
    if (layerType == CNN_FORWARD) {
        // One matrix row per output channel, made of cin runs of K taps. The patch rows built in
        // Conv1D must keep this same layout.
        for (int o = 0; o < cout; ++o)
            for (int c = 0; c < cin; ++c)
                for (int t = 0; t < K; ++t) l->matrix[(o * cin + c) * K + t] = w(t, c, o);
    } else if (stride == 1) {
        // The taps are reversed because a transposed convolution spreads each input over the
        // outputs; gathered per output, later inputs meet earlier taps. For K = 3, places 0, 1, 2
        // take taps 2, 1, 0.
        for (int o = 0; o < cout; ++o)
            for (int c = 0; c < cin; ++c)
                for (int m = 0; m < K; ++m) l->matrix[(o * cin + c) * K + m] = w(K - 1 - m, o, c);
    } else {
        // Reversed again, but split by tap parity: for K = 5 matrix gets taps 4, 2, 0 and
        // matrixOdd gets 3, 1; for K = 3 they get 2, 0 and 1. Even and odd refer to taps here, not
        // to output positions.
        const int h = (K + 1) / 2, g = (K - 1) / 2;
        for (int o = 0; o < cout; ++o)
            for (int c = 0; c < cin; ++c) {
                for (int q = 0; q < h; ++q) l->matrix[(o * cin + c) * h + q] = w(K - 1 - 2 * q, o, c);
                for (int q = 0; q < g; ++q) l->matrixOdd[(o * cin + c) * g + q] = w(K - 2 - 2 * q, o, c);
            }
    }
    return 0;
}

// The input holds inChannels rows of inLength values.
void Conv1D(CnnLayer* l, const float* input) {
    const int cin = l->inChannels, k = l->kernelSize, s = l->stride, lin = l->inLength, lout = l->outLength;
    const int p = ForwardPadding(l);
    if (p < 0) return;  // refused at load
    const int row = lin + p, before = PadBefore(p);
    for (int c = 0; c < cin; ++c) {
        float* r = l->padded + c * row;
        std::memset(r, 0, sizeof(float) * row);
        std::memcpy(r + before, input + c * lin, sizeof(float) * lin);
    }
    // Row t of the patches collects the window starting at s * t from every channel, so one matrix
    // product yields all output channels and positions.
    for (int t = 0; t < lout; ++t)
        for (int c = 0; c < cin; ++c)
            for (int j = 0; j < k; ++j) l->patches[(t * cin + c) * k + j] = l->padded[c * row + s * t + j];
    Gemm(l->matrix, l->outChannels, cin * k, l->patches, lout, l->output);
    BiasAndActivation(l);
}

void Conv1DTranspose(CnnLayer* l, const float* input) {
    if (l->stride != 1) return;  // stride-2 layers take the two-phase form
    const int cin = l->inChannels, k = l->kernelSize, lin = l->inLength, lout = l->outLength;
    // With stride 1 the output is as long as the input, so p is k - 1: kernel 3 gets one zero on
    // each side, kernel 4 one in front and two behind.
    const int p = lout + k - 1 - lin, row = lout + k - 1, before = PadBefore(p);
    std::memcpy(l->upsampled, input, sizeof(float) * cin * lin);
    for (int c = 0; c < cin; ++c) {
        float* r = l->padded + c * row;
        std::memset(r, 0, sizeof(float) * row);
        std::memcpy(r + before, l->upsampled + c * lin, sizeof(float) * lin);
    }
    for (int t = 0; t < lout; ++t)
        for (int c = 0; c < cin; ++c)
            for (int m = 0; m < k; ++m) l->patches[(t * cin + c) * k + m] = l->padded[c * row + t + m];
    Gemm(l->matrix, l->outChannels, cin * k, l->patches, lout, l->output);
    BiasAndActivation(l);
}

// Stride-2 upsampling without inserting zeros: each tap parity is computed as its own convolution
// over the input, and the two results are interleaved. A layer of any other shape returns with its
// output unchanged.
void Conv1DTranspose2Part(CnnLayer* l, const float* input) {
    const int cin = l->inChannels, cout = l->outChannels, k = l->kernelSize, lin = l->inLength;
    if (l->stride != 2 || (k != 3 && k != 5)) return;
    // One zero on each side is enough, as output positions 2t and 2t + 1 draw on no inputs beyond
    // t - 1 .. t + 1.
    const int h = (k + 1) / 2, g = (k - 1) / 2, row = lin + 2;
    for (int c = 0; c < cin; ++c) {
        float* r = l->padded + c * row;
        r[0] = 0.0f;
        std::memcpy(r + 1, input + c * lin, sizeof(float) * lin);
        r[row - 1] = 0.0f;
    }
    // Patches are built only for the matrix product; TransposedPhase reads the padded rows
    // directly.
    for (int t = 0; t < lin && cin * h >= 8; ++t)
        for (int c = 0; c < cin; ++c) {
            for (int q = 0; q < h; ++q) l->patches[(t * cin + c) * h + q] = l->padded[c * row + t + q];
            // The odd taps of kernel 5 need inputs t - 1 and t. Kernel 3 has a single odd tap,
            // which meets input t alone, so no padding is involved.
            if (k == 5) {
                for (int q = 0; q < 2; ++q) l->patchesOdd[(t * cin + c) * 2 + q] = l->padded[c * row + t + q];
            } else {
                l->patchesOdd[t * cin + c] = input[c * lin + t];
            }
        }
    // The odd part has fewer taps than the even one, so this test covers both. With kernel 5, two
    // input channels give 6 terms and come here; three give 9 and take the matrix product.
    if (cin * h < 8) {
        // Products fewer than the matrix product's blocks of eight: it adds
        // them one by one from 0 and then adds that to 0; the same here,
        // every output position at once.
        TransposedPhase(l->matrix, cout, cin, h, l->padded, row, lin, l->yEven);
        if (k == 5)
            TransposedPhase(l->matrixOdd, cout, cin, g, l->padded, row, lin, l->yOdd);
        else
            TransposedPhase(l->matrixOdd, cout, cin, g, input, lin, lin, l->yOdd);
    } else {
        Gemm(l->matrix, cout, cin * h, l->patches, lin, l->yEven);
        Gemm(l->matrixOdd, cout, cin * g, l->patchesOdd, lin, l->yOdd);
    }
    // Which phase comes first depends on how many leading samples same padding cuts from the full
    // result. Kernel 3 cuts none, so the even taps land on even positions. Kernel 5 has 3 surplus
    // samples and cuts one in front, which shifts the even taps to odd positions.
    for (int o = 0; o < cout; ++o)
        for (int t = 0; t < lin; ++t) {
            const float e = l->yEven[o * lin + t], d = l->yOdd[o * lin + t];
            l->output[o * 2 * lin + 2 * t] = k == 3 ? e : d;
            l->output[o * 2 * lin + 2 * t + 1] = k == 3 ? d : e;
        }
    BiasAndActivation(l);
}

void ApplyReluActFuncVec(const float* in, uint16_t n, float* out) {
    for (int i = 0; i < n; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
}

// memmove allows the two ranges to overlap.
void ApplyLinearActFuncVec(const float* in, uint16_t n, float* out) {
    if (in != out) std::memmove(out, in, sizeof(float) * n);
}

// The exponential is taken in double and narrowed to float before 1 is added; moving the cast can
// change the last bits of the result. An input of 0 gives 1 / (1 + 1) = 0.5.
void ApplySigmoidActFuncVec(const float* in, uint16_t n, float* out) {
    for (int i = 0; i < n; ++i) out[i] = 1.0f / (static_cast<float>(std::exp(-static_cast<double>(in[i]))) + 1.0f);
}

// Uses tanh(x) = 2 / (exp(-2x) + 1) - 1, with the same narrowing before the addition as the
// sigmoid. An input of 0 gives 2 / 2 - 1 = 0.
void ApplyTanhActFuncVec(const float* in, uint16_t n, float* out) {
    for (int i = 0; i < n; ++i)
        out[i] = 2.0f / (static_cast<float>(std::exp(-2.0 * static_cast<double>(in[i]))) + 1.0f) - 1.0f;
}

// Each row has its own pointer, so rows need not be contiguous. cols must not be negative: the
// cast would turn -1 into 65535 elements. The same holds for the other 2D forms.
void ApplyReluActFunc2D(float** in, int16_t rows, int16_t cols, float** out) {
    for (int r = 0; r < rows; ++r) ApplyReluActFuncVec(in[r], static_cast<uint16_t>(cols), out[r]);
}

void ApplyLinearActFunc2D(float** in, int16_t rows, int16_t cols, float** out) {
    for (int r = 0; r < rows; ++r) ApplyLinearActFuncVec(in[r], static_cast<uint16_t>(cols), out[r]);
}

void ApplySigmoidActFunc2D(float** in, int16_t rows, int16_t cols, float** out) {
    for (int r = 0; r < rows; ++r) ApplySigmoidActFuncVec(in[r], static_cast<uint16_t>(cols), out[r]);
}

void ApplyTanhActFunc2D(float** in, int16_t rows, int16_t cols, float** out) {
    for (int r = 0; r < rows; ++r) ApplyTanhActFuncVec(in[r], static_cast<uint16_t>(cols), out[r]);
}

int16_t ApplyGdnActFunc(GdnActFuncStruct* param, const float* input, uint16_t length, uint16_t channels,
                        float* output) {
    return Normalise(param, input, length, channels, output, false);
}

// Not an exact inverse of ApplyGdnActFunc under the same parameters, because the root comes from
// this call's own input. With beta 1 and gamma 3, GDN takes 1 to 0.5, and this takes 0.5 to 0.5 *
// sqrt(1.75), about 0.66.
int16_t ApplyIgdnActFunc(GdnActFuncStruct* param, const float* input, uint16_t length, uint16_t channels,
                         float* output) {
    return Normalise(param, input, length, channels, output, true);
}

}  // extern "C"
