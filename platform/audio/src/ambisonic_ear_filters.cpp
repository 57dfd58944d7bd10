// Fixed filters from every field channel to both ears, by overlap-add in
// blocks of the caller's frame count.
#include <orvia_audio/ambisonic_ear_filters.h>

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include <spatialaudio/AmbisonicBinauralizer.h>
#include <spatialaudio/BFormat.h>

#include "fftw_support.h"

namespace orvia_audio {
namespace {

// FFTW keeps one planner per process, shared with every other user of it in
// the player (other plug-ins plan under locks of their own): FFTW is told to
// serialise planning itself, once, when the library is loaded (the dynamic
// loader runs load-time initialisers one at a time).
[[maybe_unused]] const bool kPlannerThreadSafe = (fftwf_make_planner_thread_safe(), true);

}  // namespace

// configure() fills this once per object, and process() then works in these buffers alone, so one
// instance serves one thread at a time. A complex bin is two floats, real then imaginary, and the
// filter of channel c for ear e is row 2 * c + e of `spectra`.
struct AmbisonicEarFilters::Impl {
    size_t channels = 0, frames = 0, size = 0, bins = 0;
    std::vector<float> spectra;  // per channel and ear, interleaved complex bins
    std::vector<float> overlap[2];
    FftwBuffer in, spectrum, acc[2], out;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    ~Impl() {
        // Destroying a plan changes the planner's shared state just as making one does, so it
        // takes the same lock.
        std::lock_guard<std::mutex> lock(plannerMutex());
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
    }

    // responses: channels x 2 (left, right) responses of `taps` samples.
    bool configure(size_t channelCount, size_t frameCount, size_t taps, const std::vector<float>& responses) {
        channels = channelCount;
        frames = frameCount;
        // The size is the first power of two that holds a whole block convolved with a whole
        // response, so the circular product cannot wrap its tail onto the start. With 512 frames
        // and 200 taps, 712 gives n = 1024 and 513 bins.
        size_t n = 2;
        while (n < frames + taps) n <<= 1;
        size = n;
        bins = n / 2 + 1;
        spectra.assign(channels * 2 * 2 * bins, 0.f);
        overlap[0].assign(n, 0.f);
        overlap[1].assign(n, 0.f);
        in = fftwBuffer(n);
        spectrum = fftwBuffer(2 * bins);
        acc[0] = fftwBuffer(2 * bins);
        acc[1] = fftwBuffer(2 * bins);
        out = fftwBuffer(n);
        if (!in || !spectrum || !acc[0] || !acc[1] || !out) return false;
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            // process() overwrites only the first `frames` samples of `in` and relies on the zeros
            // after them, so the forward plan must leave its input intact.
            forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.get(),
                                            reinterpret_cast<fftwf_complex*>(spectrum.get()),
                                            FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(acc[0].get()),
                                            out.get(), FFTW_ESTIMATE);
        }
        if (!forward || !inverse) return false;
        // Responses carry the inverse transform's 1/n.
        const float scale = 1.f / static_cast<float>(n);
        for (size_t f = 0; f < 2 * channels; ++f) {
            std::fill(in.get(), in.get() + n, 0.f);
            for (size_t i = 0; i < taps; ++i) in[i] = responses[f * taps + i] * scale;
            fftwf_execute(forward);
            std::memcpy(&spectra[f * 2 * bins], spectrum.get(), sizeof(float) * 2 * bins);
        }
        // The last response is still in `in`; left there, its samples beyond `frames` would be
        // convolved along with every later block.
        std::fill(in.get(), in.get() + n, 0.f);
        return true;
    }
};

AmbisonicEarFilters::AmbisonicEarFilters() = default;
AmbisonicEarFilters::~AmbisonicEarFilters() = default;

bool AmbisonicEarFilters::measure(CAmbisonicBinauralizer& binauralizer, CBFormat& field, size_t channels,
                                  size_t block, size_t taps, size_t frames) {
    // A repeated call starts from a fresh object, so old plans are freed and old tails dropped.
    // The object exists even when a check below fails, so process() may follow only a return of
    // true.
    impl_.reset(new (std::nothrow) Impl());
    if (!impl_ || block == 0 || frames == 0 || channels == 0) return false;
    taps = std::max<size_t>(taps, 1);
    // Rounded up to whole blocks: 600 taps in blocks of 256 take 3, and of the 768 samples heard
    // the first 600 are kept.
    const size_t blocks = (taps + block - 1) / block;
    std::vector<float> impulse(block, 0.f), silence(block, 0.f), left(block), right(block);
    std::vector<float> heard[2] = {std::vector<float>(blocks * block), std::vector<float>(blocks * block)};
    float* ears[2] = {left.data(), right.data()};
    std::vector<float> responses(channels * 2 * taps, 0.f);
    impulse[0] = 1.f;
    for (size_t c = 0; c < channels; ++c) {
        // Clears what the previous channel left ringing, which would otherwise be added to this
        // channel's response.
        binauralizer.Reset();
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t k = 0; k < channels; ++k)
                field.InsertStream(b == 0 && k == c ? impulse.data() : silence.data(), static_cast<unsigned>(k),
                                   static_cast<unsigned>(block));
            binauralizer.Process(&field, ears);
            std::copy(left.begin(), left.end(), heard[0].begin() + static_cast<std::ptrdiff_t>(b * block));
            std::copy(right.begin(), right.end(), heard[1].begin() + static_cast<std::ptrdiff_t>(b * block));
        }
        for (int e = 0; e < 2; ++e)
            std::copy(heard[e].begin(), heard[e].begin() + static_cast<std::ptrdiff_t>(taps),
                      responses.begin() + static_cast<std::ptrdiff_t>((2 * c + e) * taps));
    }
    binauralizer.Reset();
    for (size_t k = 0; k < channels; ++k)
        field.InsertStream(silence.data(), static_cast<unsigned>(k), static_cast<unsigned>(block));
    return impl_->configure(channels, frames, taps, responses);
}

// Drops the tails of earlier blocks but keeps filters and plans, so the next block starts from
// silence without measuring again.
void AmbisonicEarFilters::reset() {
    if (!impl_) return;
    std::fill(impl_->overlap[0].begin(), impl_->overlap[0].end(), 0.f);
    std::fill(impl_->overlap[1].begin(), impl_->overlap[1].end(), 0.f);
}

void AmbisonicEarFilters::process(const float* const* planes, float* left, float* right) {
    Impl& s = *impl_;
    const size_t bins = s.bins;
    std::fill(s.acc[0].get(), s.acc[0].get() + 2 * bins, 0.f);
    std::fill(s.acc[1].get(), s.acc[1].get() + 2 * bins, 0.f);
    for (size_t c = 0; c < s.channels; ++c) {
        std::memcpy(s.in.get(), planes[c], sizeof(float) * s.frames);
        fftwf_execute(s.forward);
        const float* x = s.spectrum.get();
        for (int ear = 0; ear < 2; ++ear) {
            const float* h = &s.spectra[(2 * c + ear) * 2 * bins];
            float* acc = s.acc[ear].get();
            for (size_t k = 0; k < bins; ++k) {
                // Complex product, summed over the channels: bins 1 + 2i and 3 + 4i add 3 - 8 = -5
                // to the real part and 4 + 6 = 10 to the imaginary part.
                const float xr = x[2 * k], xi = x[2 * k + 1], hr = h[2 * k], hi = h[2 * k + 1];
                acc[2 * k] += xr * hr - xi * hi;
                acc[2 * k + 1] += xr * hi + xi * hr;
            }
        }
    }
    float* ears[2] = {left, right};
    const size_t n = s.size, frames = s.frames;
    for (int ear = 0; ear < 2; ++ear) {
        // One plan serves both ears: it was made on acc[0], and FFTW lets it run on other arrays
        // of the same alignment, which fftwf_malloc provides.
        fftwf_execute_dft_c2r(s.inverse, reinterpret_cast<fftwf_complex*>(s.acc[ear].get()), s.out.get());
        float* overlap = s.overlap[ear].data();
        const float* out = s.out.get();
        // Responses longer than a block leave a tail that is paid out over several calls, so the
        // overlap spans n - frames samples. The shift below must run upwards, because each value
        // is read `frames` places ahead of where it is written.
        for (size_t i = 0; i < frames; ++i) ears[ear][i] = out[i] + overlap[i];
        // What reaches past this block waits for the next ones.
        for (size_t i = 0; i + frames < n; ++i) overlap[i] = out[frames + i] + overlap[frames + i];
        // The shift leaves stale values in the last `frames` places; without this they would be
        // heard a second time.
        std::fill(overlap + (n - frames), overlap + n, 0.f);
    }
}

}  // namespace orvia_audio
