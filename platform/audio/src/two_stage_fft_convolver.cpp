// Uniformly partitioned overlap-add convolution. Each input block of B samples
// is zero-padded to 2B and transformed once; partition i of the response is
// applied to the block that arrived i blocks ago. The sum over all older
// blocks is formed once per block; within a block only the block being filled
// is transformed again on every call, so output is never delayed.
#include <fftconvolver/TwoStageFFTConvolver.h>

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fftconvolver {
namespace {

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

}  // namespace

struct TwoStageFFTConvolver::Impl {
    size_t block = 0;       // B
    size_t bins = 0;        // B + 1 complex values
    size_t partitions = 0;  // P
    size_t current = 0;     // ring slot of the block being filled
    size_t inputPos = 0;
    FloatBuffer ir;         // P spectra, interleaved complex
    FloatBuffer segments;   // P spectra of past input blocks
    FloatBuffer preSum;     // sum over older blocks, for the current block
    FloatBuffer conv;       // spectrum of the current output block
    FloatBuffer fftIn;      // 2B
    FloatBuffer fftOut;     // 2B
    FloatBuffer overlap;    // B
    FloatBuffer inputBlock; // B
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    ~Impl() { release(); }

    // Spectra are stored 64-byte aligned so FFTW's SIMD plans apply to each.
    size_t stride() const { return (2 * bins + 15) / 16 * 16; }

    void release() {
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
        }
        forward = inverse = nullptr;
        for (FloatBuffer* b : {&ir, &segments, &preSum, &conv, &fftIn, &fftOut, &overlap, &inputBlock})
            b->release();
        block = bins = partitions = current = inputPos = 0;
    }

    void clearState() {
        segments.clear();
        preSum.clear();
        conv.clear();
        overlap.clear();
        inputBlock.clear();
        current = 0;
        inputPos = 0;
    }

    // acc += a * b over `bins` complex values.
    void multiplyAdd(const float* a, const float* b, float* acc) const {
        for (size_t k = 0; k < bins; ++k) {
            const float ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
            acc[2 * k] += ar * br - ai * bi;
            acc[2 * k + 1] += ar * bi + ai * br;
        }
    }
};

TwoStageFFTConvolver::TwoStageFFTConvolver() : impl_(new Impl()) {}

TwoStageFFTConvolver::~TwoStageFFTConvolver() { delete impl_; }

bool TwoStageFFTConvolver::init(size_t headBlockSize, size_t tailBlockSize, const float* ir, size_t irLen) {
    Impl& s = *impl_;
    s.release();
    if (headBlockSize == 0) return false;
    const size_t head = nextPowerOfTwo(headBlockSize);
    const size_t tail = nextPowerOfTwo(std::max<size_t>(tailBlockSize, 1));
    if (tail < head) return false;
    // Drop trailing zeros: they cost partitions and add nothing.
    while (irLen > 0 && ir[irLen - 1] == 0.f) --irLen;
    if (irLen == 0) return true;  // an empty response convolves to silence
    s.block = head;
    s.bins = head + 1;
    s.partitions = (irLen + head - 1) / head;
    const size_t spectrum = s.stride();
    if (!s.ir.alloc(s.partitions * spectrum) || !s.segments.alloc(s.partitions * spectrum) ||
        !s.preSum.alloc(spectrum) || !s.conv.alloc(spectrum) || !s.fftIn.alloc(2 * head) ||
        !s.fftOut.alloc(2 * head + 2) || !s.overlap.alloc(head) || !s.inputBlock.alloc(head)) {
        s.release();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(plannerMutex());
        s.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * head), s.fftIn.data,
                                          reinterpret_cast<fftwf_complex*>(s.conv.data), FFTW_ESTIMATE);
        s.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * head), reinterpret_cast<fftwf_complex*>(s.conv.data),
                                          s.fftOut.data, FFTW_ESTIMATE);
    }
    if (!s.forward || !s.inverse) {
        s.release();
        return false;
    }
    // Partition spectra carry the inverse transform's 1/(2B) scale.
    const float scale = 1.f / static_cast<float>(2 * head);
    for (size_t p = 0; p < s.partitions; ++p) {
        s.fftIn.clear();
        const size_t n = std::min(head, irLen - p * head);
        for (size_t i = 0; i < n; ++i) s.fftIn.data[i] = ir[p * head + i] * scale;
        fftwf_execute_dft_r2c(s.forward, s.fftIn.data, reinterpret_cast<fftwf_complex*>(s.ir.data + p * spectrum));
    }
    s.clearState();
    s.fftIn.clear();
    return true;
}

void TwoStageFFTConvolver::process(const float* input, float* output, size_t len) {
    Impl& s = *impl_;
    if (s.partitions == 0) {
        if (len) std::memset(output, 0, sizeof(float) * len);
        return;
    }
    const size_t B = s.block;
    const size_t spectrum = s.stride();
    size_t done = 0;
    while (done < len) {
        const bool blockStarts = s.inputPos == 0;
        const size_t n = std::min(len - done, B - s.inputPos);
        std::memcpy(s.inputBlock.data + s.inputPos, input + done, sizeof(float) * n);

        float* segment = s.segments.data + s.current * spectrum;
        std::memcpy(s.fftIn.data, s.inputBlock.data, sizeof(float) * B);
        std::memset(s.fftIn.data + B, 0, sizeof(float) * B);
        fftwf_execute_dft_r2c(s.forward, s.fftIn.data, reinterpret_cast<fftwf_complex*>(segment));

        if (blockStarts) {
            s.preSum.clear();
            for (size_t i = 1; i < s.partitions; ++i) {
                const size_t slot = (s.current + s.partitions - i) % s.partitions;
                s.multiplyAdd(s.segments.data + slot * spectrum, s.ir.data + i * spectrum, s.preSum.data);
            }
        }
        std::memcpy(s.conv.data, s.preSum.data, sizeof(float) * spectrum);
        s.multiplyAdd(segment, s.ir.data, s.conv.data);
        fftwf_execute_dft_c2r(s.inverse, reinterpret_cast<fftwf_complex*>(s.conv.data), s.fftOut.data);

        const float* result = s.fftOut.data + s.inputPos;
        const float* carried = s.overlap.data + s.inputPos;
        for (size_t i = 0; i < n; ++i) output[done + i] = result[i] + carried[i];

        s.inputPos += n;
        done += n;
        if (s.inputPos == B) {
            std::memcpy(s.overlap.data, s.fftOut.data + B, sizeof(float) * B);
            std::memset(s.inputBlock.data, 0, sizeof(float) * B);
            s.inputPos = 0;
            s.current = (s.current + 1) % s.partitions;
        }
    }
}

void TwoStageFFTConvolver::reset() {
    if (impl_->partitions) impl_->clearState();
}

}  // namespace fftconvolver
