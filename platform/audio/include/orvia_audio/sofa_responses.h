// A SOFA file's head-related impulse responses at a given rate, as
// libmysofa's mysofa_open gives them (resampled, normalised to the frontal
// pair's loudness, interpolated between the nearest measurement and its
// neighbours), sample for sample, but resampled only where a lookup needs
// them. Resampling every measurement of a file at load (1,420 responses of
// the MIT KEMAR file, at libmysofa's highest resampler quality) costs about a
// quarter of a second, while a renderer of a few fixed loudspeakers reads a
// few dozen of them.
//
// Each response is resampled on its own, through libmysofa's own resampler,
// the same way mysofa_open resamples all of them; the loudness factor is the
// one libmysofa computes from the frontal pair. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct MYSOFA_EASY;

namespace orvia_audio {

class SofaResponses {
public:
    // The file resampled to `rate`; null when libmysofa cannot load it. One
    // copy per file and rate is shared by the process (and kept for it).
    static std::shared_ptr<SofaResponses> open(const std::string& path, int rate);

    ~SofaResponses();
    SofaResponses(const SofaResponses&) = delete;
    SofaResponses& operator=(const SofaResponses&) = delete;

    // Samples of one response.
    int length() const;
    // As mysofa_getfilter_float on the file opened by mysofa_open at the rate.
    void filter(float x, float y, float z, float* left, float* right, float* delayLeft, float* delayRight);
    // Measurements resampled so far, of how many (equal where nothing is
    // resampled lazily: the file is at the rate, or it was read whole).
    size_t resampled() const;
    size_t measurements() const;

private:
    SofaResponses();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvia_audio
