// FFTW helpers shared by the renderer's filter stages.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

namespace orvia_audio {

// FFTW's planner is not thread-safe; renderers are created on several
// threads. One lock for every plan the renderer makes.
inline std::mutex& plannerMutex() {
    static std::mutex m;
    return m;
}

struct FftwFree {
    void operator()(float* p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<float[], FftwFree>;

// n zeroed floats aligned for FFTW, or null.
inline FftwBuffer fftwBuffer(size_t n) {
    FftwBuffer b(static_cast<float*>(fftwf_malloc(sizeof(float) * n)));
    if (b) std::memset(b.get(), 0, sizeof(float) * n);
    return b;
}

}  // namespace orvia_audio
