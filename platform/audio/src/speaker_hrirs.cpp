/*
 * Filters each loudspeaker's signal with the measured left and right responses for its direction
 * and sums the results into two ear signals. configure() comes first, then setDirections() as the
 * head or a loudspeaker moves, and process() once per block. After its first call setDirections()
 * just records what is wanted; process() compares that with the directions in use and, on a
 * change, builds a second set of spectra, renders the block through both sets and fades between
 * them. Filtering is by overlap-save, so the state carried between blocks is past input, not past
 * output.
 */
#include <orvia_audio/speaker_hrirs.h>

#include <fftw3.h>
#include <orvia_audio/sofa_responses.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "fftw_support.h"

namespace orvia_audio {
namespace {

// A measured pair may come with onset delays of its own (SOFA's Data.Delay);
// they are folded into the responses, up to this long.
constexpr double kMaxDelaySeconds = 0.002;

// Exact comparison without a tolerance: the smallest turn brings a fade, while an unmoved head
// yields identical numbers and takes the cheaper path.
bool sameDirection(const Direction& a, const Direction& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

}  // namespace

struct SpeakerHrirs::Impl {
    // Loading a SOFA file takes a while, so every renderer of the process
    // shares one loaded copy per file and rate.
    std::shared_ptr<SofaResponses> sofa;
    int rate = 0;
    size_t speakers = 0, frames = 0, size = 0, bins = 0;
    size_t measured = 0;  // samples of one measured response
    size_t length = 0;    // with the longest delay folded in
    size_t maxDelay = 0;
    std::vector<float> history;               // per loudspeaker, the last `size` input samples
    std::vector<float> spectra[2];            // current and next: per loudspeaker and ear, complex bins
    int current = 0;
    std::vector<Direction> made, wanted;      // directions of the current spectra; of the next block
    bool haveDirections = false;
    std::vector<float> irLeft, irRight;
    FftwBuffer in, spectrum, acc[2][2], out[2][2];
    fftwf_plan forward = nullptr, inverse = nullptr;

    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            if (forward) fftwf_destroy_plan(forward);
            if (inverse) fftwf_destroy_plan(inverse);
        }
    }

    bool configure(const char* path, int sampleRate, size_t speakerCount, size_t frameCount) {
        sofa = SofaResponses::open(path, sampleRate);
        if (!sofa) return false;
        const int filterLength = sofa->length();
        if (filterLength <= 0) return false;
        rate = sampleRate;
        speakers = speakerCount;
        frames = frameCount;
        measured = static_cast<size_t>(filterLength);
        maxDelay = static_cast<size_t>(std::ceil(kMaxDelaySeconds * sampleRate));
        length = measured + maxDelay;
        // Overlap-save: a block of `frames` outputs needs length - 1 earlier
        // inputs besides its own.
        size_t n = 2;
        while (n < frames + length - 1) n <<= 1;
        // With 512 measured samples at 48000 Hz, maxDelay is 96 and length is 608; blocks of 256
        // then need 863 samples, so n = 1024 with 513 bins.
        size = n;
        bins = n / 2 + 1;
        history.assign(speakers * n, 0.f);
        for (auto& s : spectra) s.assign(speakers * 2 * 2 * bins, 0.f);
        made.assign(speakers, Direction{1, 0, 0});
        wanted = made;
        irLeft.assign(measured, 0.f);
        irRight.assign(measured, 0.f);
        in = fftwBuffer(n);
        spectrum = fftwBuffer(2 * bins);
        if (!in || !spectrum) return false;
        for (int set = 0; set < 2; ++set)
            for (int ear = 0; ear < 2; ++ear) {
                acc[set][ear] = fftwBuffer(2 * bins);
                out[set][ear] = fftwBuffer(n);
                if (!acc[set][ear] || !out[set][ear]) return false;
            }
        {
            std::lock_guard<std::mutex> lock(plannerMutex());
            forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.get(),
                                            reinterpret_cast<fftwf_complex*>(spectrum.get()),
                                            FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
            inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(acc[0][0].get()),
                                            out[0][0].get(), FFTW_ESTIMATE);
        }
        if (!forward || !inverse) return false;
        // Spectra for the placeholder directions, straight ahead, give process() filters to work
        // with even before setDirections() is called.
        makeSpectra(made, spectra[current]);
        return true;
    }

    // The responses of every loudspeaker for `directions`, as spectra that
    // carry the inverse transform's 1/n.
    void makeSpectra(const std::vector<Direction>& directions, std::vector<float>& to) {
        const float scale = 1.f / static_cast<float>(size);
        for (size_t s = 0; s < speakers; ++s) {
            const Direction& d = directions[s];
            float delay[2] = {0.f, 0.f};
            sofa->filter(static_cast<float>(d.x), static_cast<float>(d.y), static_cast<float>(d.z), irLeft.data(),
                         irRight.data(), &delay[0], &delay[1]);
            const float* ir[2] = {irLeft.data(), irRight.data()};
            for (int ear = 0; ear < 2; ++ear) {
                // A delay that is not finite counts as none, because lround has no defined result
                // for it.
                long shift = std::isfinite(delay[ear]) ? std::lround(double(delay[ear]) * rate) : 0;
                // Clamping keeps the last sample written, shift + measured - 1, below `length`. A
                // larger shift would break the room that n leaves for the response and let it wrap
                // into the output.
                shift = std::clamp(shift, 0L, static_cast<long>(maxDelay));
                std::fill(in.get(), in.get() + size, 0.f);
                for (size_t i = 0; i < measured; ++i) in[static_cast<size_t>(shift) + i] = ir[ear][i] * scale;
                fftwf_execute(forward);
                std::memcpy(&to[(2 * s + ear) * 2 * bins], spectrum.get(), sizeof(float) * 2 * bins);
            }
        }
    }

    // The ears' spectra accumulated through one set of responses, transformed
    // back into out[set].
    void render(const std::vector<float>& inputSpectra, const std::vector<float>& responses, int set) {
        for (int ear = 0; ear < 2; ++ear) std::fill(acc[set][ear].get(), acc[set][ear].get() + 2 * bins, 0.f);
        for (size_t s = 0; s < speakers; ++s) {
            const float* x = &inputSpectra[s * 2 * bins];
            for (int ear = 0; ear < 2; ++ear) {
                const float* h = &responses[(2 * s + ear) * 2 * bins];
                float* a = acc[set][ear].get();
                for (size_t k = 0; k < bins; ++k) {
                    const float xr = x[2 * k], xi = x[2 * k + 1], hr = h[2 * k], hi = h[2 * k + 1];
                    a[2 * k] += xr * hr - xi * hi;
                    a[2 * k + 1] += xr * hi + xi * hr;
                }
            }
        }
        // The inverse transform may destroy acc[set], which is cleared again at the start of the
        // next call. All n samples land in out[set], though just the last `frames` of them are
        // usable.
        for (int ear = 0; ear < 2; ++ear)
            fftwf_execute_dft_c2r(inverse, reinterpret_cast<fftwf_complex*>(acc[set][ear].get()), out[set][ear].get());
    }

    std::vector<float> inputSpectra;

    void process(const float* const* planes, float gain, float* left, float* right) {
        const size_t n = size, keep = n - frames;
        // Allocates in the first block only, as the size does not change afterwards.
        inputSpectra.resize(speakers * 2 * bins);
        for (size_t s = 0; s < speakers; ++s) {
            float* h = &history[s * n];
            // With n = 1024 and 256 frames, the newest 768 samples move to the front and the new
            // block fills the last 256 places. Source and destination overlap, hence memmove.
            std::memmove(h, h + frames, sizeof(float) * keep);
            // The gain is applied on entry, so samples already in the history keep the gain they
            // arrived with.
            for (size_t i = 0; i < frames; ++i) h[keep + i] = planes[s][i] * gain;
            std::memcpy(in.get(), h, sizeof(float) * n);
            fftwf_execute(forward);
            std::memcpy(&inputSpectra[s * 2 * bins], spectrum.get(), sizeof(float) * 2 * bins);
        }
        bool turned = false;
        for (size_t s = 0; s < speakers && !turned; ++s) turned = !sameDirection(made[s], wanted[s]);
        float* ears[2] = {left, right};
        render(inputSpectra, spectra[current], 0);
        if (!turned) {
            // The first length - 1 outputs are spoiled by circular wrap. The choice of n makes
            // `keep` at least that large, so everything from `keep` on is a true convolution.
            for (int ear = 0; ear < 2; ++ear) std::memcpy(ears[ear], out[0][ear].get() + keep, sizeof(float) * frames);
            return;
        }
        const int next = 1 - current;
        // This has to wait until all input spectra are stored, since makeSpectra() reuses `in` and
        // `spectrum`. It is also the slow step of a turning block: filter() takes a lock shared
        // with other renderers of the file and may resample measurements.
        makeSpectra(wanted, spectra[next]);
        render(inputSpectra, spectra[next], 1);
        const float step = 1.f / static_cast<float>(frames);
        for (int ear = 0; ear < 2; ++ear) {
            const float* from = out[0][ear].get() + keep;
            const float* to = out[1][ear].get() + keep;
            for (size_t i = 0; i < frames; ++i) {
                // With 4 frames, t runs 0.25, 0.5, 0.75, 1: the block ends wholly on the new
                // responses, and the next one continues from them without a jump.
                const float t = static_cast<float>(i + 1) * step;
                ears[ear][i] = from[i] + (to[i] - from[i]) * t;
            }
        }
        // The set just faded in becomes the current one, and the old set's storage is reused at
        // the next turn.
        current = next;
        made = wanted;
    }
};

SpeakerHrirs::SpeakerHrirs() = default;
SpeakerHrirs::~SpeakerHrirs() = default;

bool SpeakerHrirs::configure(const char* sofaPath, int rate, size_t speakers, size_t frames) {
    // Any earlier state, history included, is dropped even if the arguments are then refused, so
    // the other calls need a configure() that returned true.
    impl_.reset(new (std::nothrow) Impl());
    if (!impl_ || sofaPath == nullptr || rate <= 0 || speakers == 0 || frames == 0) return false;
    return impl_->configure(sofaPath, rate, speakers, frames);
}

void SpeakerHrirs::setDirections(const Direction* directions) {
    Impl& s = *impl_;
    // Reads one direction per configured loudspeaker, in the same order as the planes given to
    // process().
    for (size_t k = 0; k < s.speakers; ++k) s.wanted[k] = directions[k];
    if (!s.haveDirections) {
        // Nothing has been heard yet: no fade from the placeholder directions.
        s.haveDirections = true;
        s.made = s.wanted;
        s.makeSpectra(s.made, s.spectra[s.current]);
    }
}

void SpeakerHrirs::process(const float* const* planes, float gain, float* left, float* right) {
    impl_->process(planes, gain, left, right);
}

// Zero before configure(); after it succeeds, the response length including the room reserved for
// onset delays.
size_t SpeakerHrirs::taps() const { return impl_ ? impl_->length : 0; }

}  // namespace orvia_audio
