// Virtual loudspeakers rendered straight through the measured head: each
// loudspeaker's signal is convolved with the SOFA file's head-related impulse
// response pair for the loudspeaker's direction relative to the head, and the
// ears sum them. A low-order ambisonic detour would blur the directions (a
// first-order decode keeps barely half the interaural level difference of a
// lateral source).
//
// Overlap-save over FFTW in blocks of the caller's frame count: one forward
// transform per loudspeaker and one inverse transform per ear a block. When
// the directions change (the head turns), the block is rendered through the
// old and the new responses and faded linearly from one to the other, so a
// turning head does not click.
#pragma once

#include <cstddef>
#include <memory>

namespace orvia_audio {

// Directions in the SOFA frame: +x front, +y left, +z up (any length > 0).
struct Direction {
    double x, y, z;
};

class SpeakerHrirs {
public:
    SpeakerHrirs();
    ~SpeakerHrirs();
    SpeakerHrirs(const SpeakerHrirs&) = delete;
    SpeakerHrirs& operator=(const SpeakerHrirs&) = delete;

    // Loads `sofaPath` (resampled to `rate` and normalised by libmysofa) for
    // `speakers` loudspeakers and blocks of `frames` frames. False when the
    // file cannot be loaded or memory or an FFTW plan cannot be had.
    bool configure(const char* sofaPath, int rate, size_t speakers, size_t frames);
    // Head-relative direction of every loudspeaker, for the next block; the
    // first call before any block takes effect at once.
    void setDirections(const Direction* directions);
    // planes[s]: `frames` samples of loudspeaker s, scaled by `gain`; left
    // and right receive `frames` samples each.
    void process(const float* const* planes, float gain, float* left, float* right);
    // Length of the responses in samples (delays included).
    size_t taps() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvia_audio
