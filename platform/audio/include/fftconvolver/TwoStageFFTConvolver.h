// Zero-latency partitioned FFT convolution of a running signal with a fixed
// impulse response: the subset of FFTConvolver's interface the effect library
// uses, built over FFTW3 (single precision).
#pragma once

#include <cstddef>
#include <vector>

namespace fftconvolver {

class TwoStageFFTConvolver {
public:
    TwoStageFFTConvolver();
    virtual ~TwoStageFFTConvolver();
    TwoStageFFTConvolver(const TwoStageFFTConvolver&) = delete;
    TwoStageFFTConvolver& operator=(const TwoStageFFTConvolver&) = delete;

    // Block sizes are rounded up to powers of two. The head block sets the
    // partition length of the first taps; taps from 8 head blocks on are
    // convolved in partitions of 8 head blocks (the tail size asked for is
    // checked but the split is this one). Resets all state.
    // False for a head block of 0, a tail block smaller than the head block,
    // or when memory cannot be had.
    bool init(size_t headBlockSize, size_t tailBlockSize, const float* ir, size_t irLen);
    // output[n] = sum_k ir[k] * input[n - k] over the whole stream so far, for
    // any number of samples per call; input and output may be the same array.
    void process(const float* input, float* output, size_t len);
    void reset();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace fftconvolver
