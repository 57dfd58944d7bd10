// The filters of a configured libspatialaudio binauraliser, read off it once
// and applied over FFTW: one forward transform per field channel and one
// inverse transform per ear a block (the spectra of all channels summed per
// ear), and no allocation while rendering. The binauraliser itself transforms
// every channel for each ear with kissfft.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class CAmbisonicBinauralizer;
class CBFormat;

namespace orvia_audio {

class AmbisonicEarFilters {
public:
    AmbisonicEarFilters();
    ~AmbisonicEarFilters();
    AmbisonicEarFilters(const AmbisonicEarFilters&) = delete;
    AmbisonicEarFilters& operator=(const AmbisonicEarFilters&) = delete;

    // Measures `binauralizer` (configured with `channels` field channels and
    // blocks of `block` frames; `field` configured likewise): its answer to a
    // unit impulse on each channel in turn, over as many blocks as `taps` (the
    // filter length it reported) needs. The binauraliser is reset afterwards
    // and `field` holds silence. The filters then run in blocks of `frames`.
    // False when memory or an FFTW plan cannot be had.
    bool measure(CAmbisonicBinauralizer& binauralizer, CBFormat& field, size_t channels, size_t block,
                 size_t taps, size_t frames);
    void reset();
    // planes[c]: `frames` samples of field channel c; left and right receive
    // `frames` samples each and may be any of the planes.
    void process(const float* const* planes, float* left, float* right);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvia_audio
