// Several signals convolved in step with fixed impulse responses into several
// sums, with the same zero-latency two-stage partitioning as
// TwoStageFFTConvolver (which is the bank of one input, one output and one
// response). Each input is transformed once per step and each output
// transformed back once per step; the routes into an output are summed as
// spectra. An addition of this build to the FFTConvolver interface: the
// surround effect's loudspeaker-to-ear matrix runs through it.
#pragma once

#include <cstddef>

namespace fftconvolver {

class ConvolverBank {
public:
    // One response from input `input` into output `output`.
    struct Route {
        size_t input = 0;
        size_t output = 0;
        const float* ir = nullptr;
        size_t irLen = 0;
    };

    ConvolverBank();
    ~ConvolverBank();
    ConvolverBank(const ConvolverBank&) = delete;
    ConvolverBank& operator=(const ConvolverBank&) = delete;

    // Block sizes as for TwoStageFFTConvolver::init. False for a head block of
    // 0, a tail block smaller than the head block, a route naming an input or
    // output out of range, or when memory cannot be had. Resets all state.
    bool init(size_t headBlockSize, size_t tailBlockSize, size_t inputs, size_t outputs, const Route* routes,
              size_t routeCount);
    // outputs[o][n] = sum over the routes r into o of (ir_r * inputs[input_r])[n]
    // over the whole stream so far, for any number of samples per call; an
    // output may be the same array as an input.
    void process(const float* const* inputs, float* const* outputs, size_t len);
    void reset();
    // Outputs of the last successful init (0 before one, or after a failed one).
    size_t outputs() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace fftconvolver
