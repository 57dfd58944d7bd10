// Two stages of uniformly partitioned overlap-add convolution.
//
// Head: the first T taps in partitions of B (the head block). Each input block
// of B samples is zero-padded to 2B and transformed; partition i applies to
// the block that arrived i blocks ago. The sum over older blocks is formed
// once per block; the block being filled is transformed again on every call,
// so output is never delayed.
//
// Tail: taps T onwards in partitions of T = 8B. Their contribution to output
// sample n needs input only up to n - T, so the tail works a whole block of T
// behind: when an input block completes, its convolution with the tail is
// computed and played out over the next T samples. Per sample this costs
// about len/T instead of len/B complex products for the long responses.
//
// Several inputs and outputs (a bank) share the partitioning: every input is
// transformed once per step, the products of all routes into an output are
// summed as spectra, and every output is transformed back once per step.
//
// Spectra are kept split, all real parts and then all imaginary parts (bins
// padded to a multiple of 8 with zeros), so that the complex products run on
// whole vectors with no shuffles; a sum of products is formed eight bins at a
// time in registers over all its terms, so the sum is not written back and
// read again for every term. Every buffer is allocated by init, none while
// processing.
#include <fftconvolver/ConvolverBank.h>
#include <fftconvolver/TwoStageFFTConvolver.h>

#include <fftw3.h>

#include "orvia_common/cpu_level.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace fftconvolver {
namespace {

// FFTW keeps one planner per process, shared with every other user of it in
// the player (other plug-ins plan under locks of their own): FFTW is told to
// serialise planning itself, once, when the library is loaded (the dynamic
// loader runs load-time initialisers one at a time).
[[maybe_unused]] const bool kPlannerThreadSafe = (fftwf_make_planner_thread_safe(), true);

// FFTW's planner is not thread-safe; effects are created on several threads.
std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

size_t nextPowerOfTwo(size_t v) {
    size_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

struct FloatBuffer {
    float* data = nullptr;
    size_t size = 0;
    bool alloc(size_t n) {
        data = static_cast<float*>(fftwf_malloc(sizeof(float) * std::max<size_t>(n, 1)));
        size = n;
        if (data) std::memset(data, 0, sizeof(float) * std::max<size_t>(n, 1));
        return data != nullptr;
    }
    void release() {
        if (data) fftwf_free(data);
        data = nullptr;
        size = 0;
    }
    void clear() {
        if (data) std::memset(data, 0, sizeof(float) * size);
    }
};

// One clone per vector width (ORVIA_CLONES_AVX2, orvia_common/cpu_level.h);
// neither contracts to fused multiply-adds, so every clone gives the same
// floats.

// Eight floats: two SSE or NEON registers, or one AVX register.
typedef float Vec8 __attribute__((vector_size(32)));

// out = base + x_0 h_0 + x_1 h_1 + ... (complex, bin by bin, terms added in
// order) over `pad` bins of split spectra: x_j and h_j point at `pad` real
// parts followed by `pad` imaginary parts; base likewise, or null for zero.
// Per term re += xr hr - xi hi, im += xr hi + xi hr: the scalar complex
// product. `out` (split) may be base.
ORVIA_CLONES_AVX2 void sumProducts(const float* const* xs, const float* const* hs, size_t terms,
                                     const float* base, float* out, size_t pad) {
    for (size_t k = 0; k < pad; k += 8) {
        Vec8 re = {}, im = {};
        if (base) {
            std::memcpy(&re, base + k, sizeof re);
            std::memcpy(&im, base + pad + k, sizeof im);
        }
        for (size_t j = 0; j < terms; ++j) {
            Vec8 xr, xi, hr, hi;
            std::memcpy(&xr, xs[j] + k, sizeof xr);
            std::memcpy(&xi, xs[j] + pad + k, sizeof xi);
            std::memcpy(&hr, hs[j] + k, sizeof hr);
            std::memcpy(&hi, hs[j] + pad + k, sizeof hi);
            re = re + (xr * hr - xi * hi);
            im = im + (xr * hi + xi * hr);
        }
        std::memcpy(out + k, &re, sizeof re);
        std::memcpy(out + pad + k, &im, sizeof im);
    }
}

// One uniformly partitioned stage of a bank: partitions of B taps, FFT size 2B.
struct Stage {
    struct RouteState {
        size_t input = 0, output = 0;
        size_t partitions = 0;  // of this route's response; 0: none in this stage
        FloatBuffer ir;         // partitions: split spectra
    };
    struct Input {
        FloatBuffer fftIn;     // 2B: the block being filled, then B zeros
        FloatBuffer segments;  // P past input spectra, split
    };
    struct Output {
        bool fed = false;      // some route of this stage reaches it
        FloatBuffer preSum;    // sum over older blocks, for the current block (split)
        size_t terms = 0;      // products into it: partitions past the first of its routes
        FloatBuffer overlap;   // B
        FloatBuffer ready;     // B: the tail's output for the block being filled
    };

    size_t block = 0;       // B
    size_t bins = 0;        // B + 1 complex values
    size_t pad = 0;         // bins rounded up to 8; a split spectrum is 2 x pad floats
    size_t partitions = 0;  // P: the longest route's partitions (0: stage unused)
    size_t current = 0;     // ring slot of the block being filled
    size_t inputPos = 0;
    std::vector<RouteState> routes;
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    FloatBuffer conv;       // one spectrum, interleaved (FFTW's form)
    FloatBuffer sum;        // one spectrum, split
    FloatBuffer fftOut;     // 2B
    std::vector<const float*> xs, hs;  // the terms of one sum of products
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    ~Stage() { release(); }

    float* slot(const FloatBuffer& b, size_t p) const { return b.data + 2 * p * pad; }

    void release() {
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
        }
        forward = inverse = nullptr;
        for (RouteState& r : routes) r.ir.release();
        for (Input& i : inputs) {
            i.fftIn.release();
            i.segments.release();
        }
        for (Output& o : outputs) {
            o.preSum.release();
            o.overlap.release();
            o.ready.release();
        }
        routes.clear();
        inputs.clear();
        outputs.clear();
        conv.release();
        sum.release();
        fftOut.release();
        xs.clear();
        hs.clear();
        block = bins = pad = partitions = current = inputPos = 0;
    }

    void clearState() {
        for (Input& i : inputs) {
            i.fftIn.clear();
            i.segments.clear();
        }
        for (Output& o : outputs) {
            o.preSum.clear();
            o.overlap.clear();
            o.ready.clear();
        }
        conv.clear();
        sum.clear();
        current = 0;
        inputPos = 0;
    }

    // Spectrum of `time` (2B samples) into conv (interleaved).
    void transform(float* time) {
        fftwf_execute_dft_r2c(forward, time, reinterpret_cast<fftwf_complex*>(conv.data));
    }

    // Route r of the bank takes taps [offset, offset + count) of its response
    // here (count 0: the route has nothing in this stage).
    bool init(size_t B, size_t inputCount, size_t outputCount, const ConvolverBank::Route* bankRoutes,
              size_t routeCount, size_t offset, size_t maxTaps) {
        release();
        size_t longest = 0;
        for (size_t r = 0; r < routeCount; ++r)
            if (bankRoutes[r].irLen > offset) longest = std::max(longest, bankRoutes[r].irLen - offset);
        if (longest == 0) return true;
        block = B;
        bins = B + 1;
        pad = (bins + 7) / 8 * 8;
        partitions = (std::min(longest, maxTaps) + B - 1) / B;
        routes.resize(routeCount);
        inputs.resize(inputCount);
        outputs.resize(outputCount);
        bool ok = conv.alloc(2 * bins) && sum.alloc(2 * pad) && fftOut.alloc(2 * B);
        for (Input& i : inputs) ok = ok && i.fftIn.alloc(2 * B) && i.segments.alloc(2 * partitions * pad);
        for (size_t r = 0; r < routeCount && ok; ++r) {
            RouteState& route = routes[r];
            route.input = bankRoutes[r].input;
            route.output = bankRoutes[r].output;
            const size_t len = bankRoutes[r].irLen > offset ? std::min(bankRoutes[r].irLen - offset, maxTaps) : 0;
            route.partitions = (len + B - 1) / B;
            if (route.partitions) outputs[route.output].fed = true;
            if (route.partitions > 1) outputs[route.output].terms += route.partitions - 1;
            ok = route.ir.alloc(2 * std::max<size_t>(route.partitions, 1) * pad);
        }
        size_t terms = routeCount;
        for (Output& o : outputs) {
            ok = ok && o.preSum.alloc(2 * pad) && o.overlap.alloc(B) && o.ready.alloc(B);
            terms = std::max(terms, o.terms);
        }
        try {
            xs.resize(terms);
            hs.resize(terms);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (ok) {
            std::lock_guard<std::mutex> lock(plannerMutex());
            float* time = inputs[0].fftIn.data;
            forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * B), time, reinterpret_cast<fftwf_complex*>(conv.data),
                                            FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * B), reinterpret_cast<fftwf_complex*>(conv.data),
                                            fftOut.data, FFTW_ESTIMATE);
        }
        if (!ok || !forward || !inverse) {
            release();
            return false;
        }
        // Partition spectra carry the inverse transform's 1/(2B) scale.
        const float scale = 1.f / static_cast<float>(2 * B);
        float* time = fftOut.data;
        for (size_t r = 0; r < routeCount; ++r) {
            RouteState& route = routes[r];
            const float* taps = bankRoutes[r].ir + offset;
            const size_t len = bankRoutes[r].irLen > offset ? std::min(bankRoutes[r].irLen - offset, maxTaps) : 0;
            for (size_t p = 0; p < route.partitions; ++p) {
                std::memset(time, 0, sizeof(float) * 2 * B);
                const size_t n = std::min(B, len - p * B);
                for (size_t i = 0; i < n; ++i) time[i] = taps[p * B + i] * scale;
                transform(time);
                split(slot(route.ir, p));
            }
        }
        clearState();
        return true;
    }

    // The spectrum in conv, split into `to` (the padding stays zero).
    void split(float* to) {
        const float* c = conv.data;
        for (size_t k = 0; k < bins; ++k) {
            to[k] = c[2 * k];
            to[pad + k] = c[2 * k + 1];
        }
    }

    // Every input's block being filled is transformed; then, output by output,
    // the full 2B-sample result of that block is formed in fftOut and handed
    // to `use(o)`.
    template <typename Use>
    void convolveCurrentBlock(bool blockStarts, Use use) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            transform(inputs[i].fftIn.data);
            split(slot(inputs[i].segments, current));
        }
        if (blockStarts) {
            // Partition p of a route meets the input of p blocks ago.
            for (size_t o = 0; o < outputs.size(); ++o) {
                size_t n = 0;
                for (const RouteState& r : routes) {
                    if (r.output != o) continue;
                    for (size_t p = 1; p < r.partitions; ++p, ++n) {
                        xs[n] = slot(inputs[r.input].segments, (current + partitions - p) % partitions);
                        hs[n] = slot(r.ir, p);
                    }
                }
                ORVIA_CLONE_AVX2(sumProducts)(xs.data(), hs.data(), n, nullptr, outputs[o].preSum.data, pad);
            }
        }
        for (size_t o = 0; o < outputs.size(); ++o) {
            Output& out = outputs[o];
            if (!out.fed) {
                std::memset(fftOut.data, 0, sizeof(float) * 2 * block);
                use(o);
                continue;
            }
            size_t n = 0;
            for (const RouteState& r : routes) {
                if (r.output != o || r.partitions == 0) continue;
                xs[n] = slot(inputs[r.input].segments, current);
                hs[n++] = slot(r.ir, 0);
            }
            ORVIA_CLONE_AVX2(sumProducts)(xs.data(), hs.data(), n, out.preSum.data, sum.data, pad);
            float* c = conv.data;
            for (size_t k = 0; k < bins; ++k) {
                c[2 * k] = sum.data[k];
                c[2 * k + 1] = sum.data[pad + k];
            }
            fftwf_execute_dft_c2r(inverse, reinterpret_cast<fftwf_complex*>(c), fftOut.data);
            use(o);
        }
    }

    void endBlock() {
        for (Input& i : inputs) std::memset(i.fftIn.data, 0, sizeof(float) * block);
        inputPos = 0;
        current = (current + 1) % partitions;
    }

    void takeInput(const float* const* in, size_t n) {
        for (size_t i = 0; i < inputs.size(); ++i)
            std::memcpy(inputs[i].fftIn.data + inputPos, in[i], sizeof(float) * n);
    }

    // Zero latency: n <= B - inputPos samples; outputs written.
    void processImmediate(const float* const* in, float* const* out, size_t n) {
        const bool blockStarts = inputPos == 0;
        const bool blockEnds = inputPos + n == block;
        takeInput(in, n);
        convolveCurrentBlock(blockStarts, [&](size_t o) {
            const float* y = fftOut.data + inputPos;
            const float* overlap = outputs[o].overlap.data + inputPos;
            for (size_t i = 0; i < n; ++i) out[o][i] = y[i] + overlap[i];
            if (blockEnds) std::memcpy(outputs[o].overlap.data, fftOut.data + block, sizeof(float) * block);
        });
        inputPos += n;
        if (blockEnds) endBlock();
    }

    // One block behind: n <= B - inputPos samples; outputs added to. What is
    // added is the convolution of the previous block, finished when it
    // completed.
    void processDelayed(const float* const* in, float* const* out, size_t n) {
        takeInput(in, n);
        for (size_t o = 0; o < outputs.size(); ++o) {
            const float* ready = outputs[o].ready.data + inputPos;
            for (size_t i = 0; i < n; ++i) out[o][i] += ready[i];
        }
        inputPos += n;
        if (inputPos == block) {
            convolveCurrentBlock(true, [&](size_t o) {
                Output& out = outputs[o];
                for (size_t i = 0; i < block; ++i) out.ready.data[i] = fftOut.data[i] + out.overlap.data[i];
                std::memcpy(out.overlap.data, fftOut.data + block, sizeof(float) * block);
            });
            endBlock();
        }
    }
};

}  // namespace

struct ConvolverBank::Impl {
    Stage head;
    Stage tail;
    size_t inputs = 0, outputs = 0;
    std::vector<FloatBuffer> chunks;  // one head block of each input, so inputs and outputs may alias
    std::vector<const float*> in;
    std::vector<float*> out;
    ~Impl() { releaseChunks(); }
    void releaseChunks() {
        for (FloatBuffer& c : chunks) c.release();
        chunks.clear();
    }
};

ConvolverBank::ConvolverBank() : impl_(new Impl()) {}

ConvolverBank::~ConvolverBank() { delete impl_; }

bool ConvolverBank::init(size_t headBlockSize, size_t tailBlockSize, size_t inputs, size_t outputs,
                         const Route* routes, size_t routeCount) {
    Impl& s = *impl_;
    s.head.release();
    s.tail.release();
    s.releaseChunks();
    s.inputs = s.outputs = 0;
    if (headBlockSize == 0) return false;
    const size_t head = nextPowerOfTwo(headBlockSize);
    const size_t tailRequested = nextPowerOfTwo(std::max<size_t>(tailBlockSize, 1));
    if (tailRequested < head) return false;
    // Trailing zeros dropped: they cost partitions and add nothing.
    std::vector<Route> trimmed(routes, routes + routeCount);
    for (Route& r : trimmed) {
        if (r.input >= inputs || r.output >= outputs || (r.irLen > 0 && r.ir == nullptr)) return false;
        while (r.irLen > 0 && r.ir[r.irLen - 1] == 0.f) --r.irLen;
    }
    s.inputs = inputs;
    s.outputs = outputs;
    const size_t T = 8 * head;
    try {
        s.chunks.resize(inputs);
        s.in.resize(inputs);
        s.out.resize(outputs);
    } catch (const std::bad_alloc&) {
        s.inputs = s.outputs = 0;
        return false;
    }
    bool ok = true;
    for (FloatBuffer& c : s.chunks) ok = ok && c.alloc(head);
    if (!ok || !s.head.init(head, inputs, outputs, trimmed.data(), trimmed.size(), 0, T) ||
        !s.tail.init(T, inputs, outputs, trimmed.data(), trimmed.size(), T, SIZE_MAX)) {
        s.head.release();
        s.tail.release();
        s.releaseChunks();
        s.inputs = s.outputs = 0;
        return false;
    }
    return true;
}

void ConvolverBank::process(const float* const* inputs, float* const* outputs, size_t len) {
    Impl& s = *impl_;
    if (s.head.partitions == 0) {
        for (size_t o = 0; o < s.outputs; ++o)
            if (len) std::memset(outputs[o], 0, sizeof(float) * len);
        return;
    }
    size_t done = 0;
    while (done < len) {
        size_t n = std::min(len - done, s.head.block - s.head.inputPos);
        if (s.tail.partitions) n = std::min(n, s.tail.block - s.tail.inputPos);
        for (size_t i = 0; i < s.inputs; ++i) {
            std::memcpy(s.chunks[i].data, inputs[i] + done, sizeof(float) * n);
            s.in[i] = s.chunks[i].data;
        }
        for (size_t o = 0; o < s.outputs; ++o) s.out[o] = outputs[o] + done;
        s.head.processImmediate(s.in.data(), s.out.data(), n);
        if (s.tail.partitions) s.tail.processDelayed(s.in.data(), s.out.data(), n);
        done += n;
    }
}

size_t ConvolverBank::outputs() const { return impl_->outputs; }

void ConvolverBank::reset() {
    if (impl_->head.partitions) impl_->head.clearState();
    if (impl_->tail.partitions) impl_->tail.clearState();
}

// The bank of one input, one output and one response.
struct TwoStageFFTConvolver::Impl {
    ConvolverBank bank;
};

TwoStageFFTConvolver::TwoStageFFTConvolver() : impl_(new Impl()) {}

TwoStageFFTConvolver::~TwoStageFFTConvolver() { delete impl_; }

bool TwoStageFFTConvolver::init(size_t headBlockSize, size_t tailBlockSize, const float* ir, size_t irLen) {
    ConvolverBank::Route route;
    route.ir = ir;
    route.irLen = irLen;
    return impl_->bank.init(headBlockSize, tailBlockSize, 1, 1, &route, 1);
}

void TwoStageFFTConvolver::process(const float* input, float* output, size_t len) {
    // Before a successful init the convolver has no response: silence.
    if (impl_->bank.outputs() == 0) {
        if (len) std::memset(output, 0, sizeof(float) * len);
        return;
    }
    impl_->bank.process(&input, &output, len);
}

void TwoStageFFTConvolver::reset() { impl_->bank.reset(); }

}  // namespace fftconvolver
