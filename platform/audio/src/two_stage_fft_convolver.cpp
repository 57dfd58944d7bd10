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
// Spectra are kept so that the complex multiply-accumulate runs on whole
// vectors with no shuffles: a response partition as interleaved pairs
// (re, im) beside its twin (-im, re); an input spectrum with each real part
// twice over and each imaginary part twice over. Every buffer is allocated
// by init, none while processing.
#include <fftconvolver/TwoStageFFTConvolver.h>

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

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

// Four floats; GCC and clang map the operations onto SSE or NEON registers,
// element by element, so the arithmetic is that of the scalar formula.
typedef float Vec4 __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof v); }

// One uniformly partitioned stage: partitions of B taps, FFT size 2B.
struct Stage {
    size_t block = 0;       // B
    size_t bins = 0;        // B + 1 complex values
    size_t stride = 0;      // 2 x bins floats rounded up to 16
    size_t partitions = 0;  // P
    size_t current = 0;     // ring slot of the block being filled
    size_t inputPos = 0;
    FloatBuffer ir;         // P partitions: (re, im) pairs, then (-im, re) pairs
    FloatBuffer segments;   // P past input spectra: real parts doubled, then imaginary parts doubled
    FloatBuffer preSum;     // sum over older blocks, for the current block
    FloatBuffer conv;       // spectrum of the current output block, interleaved
    FloatBuffer fftIn;      // 2B: the block being filled, then B zeros
    FloatBuffer fftOut;     // 2B
    FloatBuffer overlap;    // B
    FloatBuffer ready;      // B: the tail's output for the block being filled
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    ~Stage() { release(); }

    float* slot(FloatBuffer& b, size_t p) const { return b.data + 2 * p * stride; }

    void release() {
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
        }
        forward = inverse = nullptr;
        for (FloatBuffer* b : {&ir, &segments, &preSum, &conv, &fftIn, &fftOut, &overlap, &ready})
            b->release();
        block = bins = stride = partitions = current = inputPos = 0;
    }

    void clearState() {
        segments.clear();
        preSum.clear();
        conv.clear();
        overlap.clear();
        fftIn.clear();
        ready.clear();
        current = 0;
        inputPos = 0;
    }

    // Spectrum of fftIn into conv (interleaved).
    void transform() { fftwf_execute_dft_r2c(forward, fftIn.data, reinterpret_cast<fftwf_complex*>(conv.data)); }

    bool init(size_t B, const float* taps, size_t len) {
        release();
        if (len == 0) return true;
        block = B;
        bins = B + 1;
        stride = (2 * bins + 15) / 16 * 16;
        partitions = (len + B - 1) / B;
        if (!ir.alloc(2 * partitions * stride) || !segments.alloc(2 * partitions * stride) ||
            !preSum.alloc(stride) || !conv.alloc(stride) || !fftIn.alloc(2 * B) || !fftOut.alloc(2 * B) ||
            !overlap.alloc(B) || !ready.alloc(B)) {
            release();
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * B), fftIn.data,
                                            reinterpret_cast<fftwf_complex*>(conv.data),
                                            FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * B), reinterpret_cast<fftwf_complex*>(conv.data),
                                            fftOut.data, FFTW_ESTIMATE);
        }
        if (!forward || !inverse) {
            release();
            return false;
        }
        // Partition spectra carry the inverse transform's 1/(2B) scale.
        const float scale = 1.f / static_cast<float>(2 * B);
        for (size_t p = 0; p < partitions; ++p) {
            fftIn.clear();
            const size_t n = std::min(B, len - p * B);
            for (size_t i = 0; i < n; ++i) fftIn.data[i] = taps[p * B + i] * scale;
            transform();
            fftIn.clear();
            float* pairs = slot(ir, p);
            float* twins = pairs + stride;
            for (size_t k = 0; k < bins; ++k) {
                pairs[2 * k] = conv.data[2 * k];
                pairs[2 * k + 1] = conv.data[2 * k + 1];
                twins[2 * k] = -conv.data[2 * k + 1];
                twins[2 * k + 1] = conv.data[2 * k];
            }
        }
        clearState();
        return true;
    }

    // The spectrum in conv, spread into input slot p.
    void keepSegment(size_t p) {
        float* reals = slot(segments, p);
        float* imags = reals + stride;
        const size_t n = bins;
        for (size_t k = 0; k < n; ++k) {
            reals[2 * k] = reals[2 * k + 1] = conv.data[2 * k];
            imags[2 * k] = imags[2 * k + 1] = conv.data[2 * k + 1];
        }
    }

    // acc = base + segment * partition over the (padded) bins: per bin
    // re = base.re + (xr * hr + xi * -hi), im = base.im + (xr * hi + xi * hr),
    // the scalar complex product term by term. The padding stays zero.
    void multiplyAdd(size_t segment, size_t partition, const float* base, float* acc) {
        const float* xr = slot(segments, segment);
        const float* xi = xr + stride;
        const float* h = slot(ir, partition);
        const float* t = h + stride;
        const size_t n = stride;
        for (size_t k = 0; k < n; k += 4)
            store4(acc + k, load4(base + k) + (load4(xr + k) * load4(h + k) + load4(xi + k) * load4(t + k)));
    }

    // The full 2B-sample result of the block being filled, into fftOut.
    void convolveCurrentBlock(bool blockStarts) {
        transform();
        keepSegment(current);
        if (blockStarts) {
            preSum.clear();
            for (size_t i = 1; i < partitions; ++i)
                multiplyAdd((current + partitions - i) % partitions, i, preSum.data, preSum.data);
        }
        multiplyAdd(current, 0, preSum.data, conv.data);
        fftwf_execute_dft_c2r(inverse, reinterpret_cast<fftwf_complex*>(conv.data), fftOut.data);
    }

    void endBlock() {
        std::memcpy(overlap.data, fftOut.data + block, sizeof(float) * block);
        std::memset(fftIn.data, 0, sizeof(float) * block);
        inputPos = 0;
        current = (current + 1) % partitions;
    }

    // Zero latency: n <= B - inputPos samples; output written.
    void processImmediate(const float* in, float* out, size_t n) {
        const bool blockStarts = inputPos == 0;
        std::memcpy(fftIn.data + inputPos, in, sizeof(float) * n);
        convolveCurrentBlock(blockStarts);
        for (size_t i = 0; i < n; ++i) out[i] = fftOut.data[inputPos + i] + overlap.data[inputPos + i];
        inputPos += n;
        if (inputPos == block) endBlock();
    }

    // One block behind: n <= B - inputPos samples; output added. What is added
    // is the convolution of the previous block, finished when it completed.
    void processDelayed(const float* in, float* out, size_t n) {
        std::memcpy(fftIn.data + inputPos, in, sizeof(float) * n);
        for (size_t i = 0; i < n; ++i) out[i] += ready.data[inputPos + i];
        inputPos += n;
        if (inputPos == block) {
            convolveCurrentBlock(true);
            for (size_t i = 0; i < block; ++i) ready.data[i] = fftOut.data[i] + overlap.data[i];
            endBlock();
        }
    }
};

}  // namespace

struct TwoStageFFTConvolver::Impl {
    Stage head;
    Stage tail;
    FloatBuffer chunk;  // one head block of input, so input and output may alias
    ~Impl() { chunk.release(); }
};

TwoStageFFTConvolver::TwoStageFFTConvolver() : impl_(new Impl()) {}

TwoStageFFTConvolver::~TwoStageFFTConvolver() { delete impl_; }

bool TwoStageFFTConvolver::init(size_t headBlockSize, size_t tailBlockSize, const float* ir, size_t irLen) {
    Impl& s = *impl_;
    s.head.release();
    s.tail.release();
    s.chunk.release();
    if (headBlockSize == 0) return false;
    const size_t head = nextPowerOfTwo(headBlockSize);
    const size_t tailRequested = nextPowerOfTwo(std::max<size_t>(tailBlockSize, 1));
    if (tailRequested < head) return false;
    // Drop trailing zeros: they cost partitions and add nothing.
    while (irLen > 0 && ir[irLen - 1] == 0.f) --irLen;
    if (irLen == 0) return true;  // an empty response convolves to silence
    const size_t T = 8 * head;
    const size_t headTaps = std::min(irLen, T);
    if (!s.chunk.alloc(head) || !s.head.init(head, ir, headTaps) ||
        (irLen > T && !s.tail.init(T, ir + T, irLen - T))) {
        s.head.release();
        s.tail.release();
        s.chunk.release();
        return false;
    }
    return true;
}

void TwoStageFFTConvolver::process(const float* input, float* output, size_t len) {
    Impl& s = *impl_;
    if (s.head.partitions == 0) {
        if (len) std::memset(output, 0, sizeof(float) * len);
        return;
    }
    size_t done = 0;
    while (done < len) {
        size_t n = std::min(len - done, s.head.block - s.head.inputPos);
        if (s.tail.partitions) n = std::min(n, s.tail.block - s.tail.inputPos);
        std::memcpy(s.chunk.data, input + done, sizeof(float) * n);
        s.head.processImmediate(s.chunk.data, output + done, n);
        if (s.tail.partitions) s.tail.processDelayed(s.chunk.data, output + done, n);
        done += n;
    }
}

void TwoStageFFTConvolver::reset() {
    if (impl_->head.partitions) impl_->head.clearState();
    if (impl_->tail.partitions) impl_->tail.clearState();
}

}  // namespace fftconvolver
