/*
 * Loads an HRTF from a SOFA file through libmysofa and gives a left and right response for a
 * direction at the caller's rate. open() hands out one shared object per path and rate. Where the
 * file's rate differs, just the frontal measurement is resampled at load, and filter() resamples
 * the measurement nearest a direction and its neighbours on first use, before libmysofa
 * interpolates. If that route fails, or the rates already match, mysofa_open prepares everything
 * at once, and an empty `ready` marks that state. A mutex in each object guards the responses
 * while they fill in.
 */
#include <orvia_audio/sofa_responses.h>

#include <mysofa.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace orvia_audio {
namespace {

struct HrtfFree {
    void operator()(MYSOFA_HRTF* h) const { mysofa_free(h); }
};
using Hrtf = std::unique_ptr<MYSOFA_HRTF, HrtfFree>;

// The measurements `which` of `file` (responses of `taps` samples each at
// `fromRate`, in `from`, laid out as the file's) resampled to `rate` by
// mysofa_resample, in a MYSOFA_HRTF of their own; `delays` (may be null)
// travel along and are scaled as the file's. Null when libmysofa refuses.
Hrtf resampledPart(const MYSOFA_HRTF& file, const float* from, size_t taps, float fromRate,
                   const std::vector<int>& which, float rate, std::vector<float>* delays) {
    // Zeroed, so that pointers not set yet are null and mysofa_free can release the part from any
    // early return below.
    Hrtf part(static_cast<MYSOFA_HRTF*>(std::calloc(1, sizeof(MYSOFA_HRTF))));
    if (!part) return nullptr;
    const size_t block = file.R * taps;
    part->I = file.I;
    part->C = file.C;
    part->R = file.R;
    part->E = file.E;
    part->N = static_cast<unsigned>(taps);
    part->M = static_cast<unsigned>(which.size());
    // Allocated with malloc because libmysofa frees this array itself when it puts the resampled
    // one in its place.
    part->DataIR.values = static_cast<float*>(std::malloc(sizeof(float) * block * which.size()));
    part->DataSamplingRate.values = static_cast<float*>(std::malloc(sizeof(float)));
    if (!part->DataIR.values || !part->DataSamplingRate.values) return nullptr;
    part->DataIR.elements = static_cast<unsigned>(block * which.size());
    for (size_t k = 0; k < which.size(); ++k)
        std::memcpy(part->DataIR.values + k * block, from + static_cast<size_t>(which[k]) * block, sizeof(float) * block);
    part->DataSamplingRate.values[0] = fromRate;
    part->DataSamplingRate.elements = 1;
    if (delays && !delays->empty()) {
        part->DataDelay.values = static_cast<float*>(std::malloc(sizeof(float) * delays->size()));
        if (!part->DataDelay.values) return nullptr;
        std::memcpy(part->DataDelay.values, delays->data(), sizeof(float) * delays->size());
        part->DataDelay.elements = static_cast<unsigned>(delays->size());
    }
    if (mysofa_resample(part.get(), rate) != MYSOFA_OK) return nullptr;
    // Callers step through the result by its new N, so the element count has to agree with it.
    if (part->DataIR.elements != part->R * part->N * part->M) return nullptr;
    if (delays && !delays->empty()) {
        if (part->DataDelay.elements != delays->size()) return nullptr;
        std::memcpy(delays->data(), part->DataDelay.values, sizeof(float) * delays->size());
    }
    return part;
}

std::mutex& cacheMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

struct SofaResponses::Impl {
    MYSOFA_EASY* easy = nullptr;
    // Lazily resampled: the file's responses at its own rate, and which
    // measurements easy->hrtf holds already.
    std::vector<float> source;
    size_t sourceTaps = 0;
    float sourceRate = 0.f;
    std::vector<char> ready;
    float factor = 1.f;
    int neighbours = 0;  // looked at per measurement
    mutable std::mutex mutex;

    ~Impl() {
        if (easy) mysofa_close(easy);
    }

    // Builds what mysofa_open builds, with only the frontal pair resampled.
    // False (and nothing built) where the file or libmysofa does not behave
    // as this expects; open() then falls back on mysofa_open.
    bool lazy(const char* path, float rate) {
        int err = 0;
        Hrtf hrtf(mysofa_load(path, &err));
        if (!hrtf || err != MYSOFA_OK || mysofa_check(hrtf.get()) != MYSOFA_OK) return false;
        MYSOFA_HRTF& h = *hrtf;
        // The lazy route needs a single sampling rate and a table whose size matches its
        // dimensions. Equal rates also return false: there is nothing to resample, so mysofa_open
        // costs no more.
        if (h.DataSamplingRate.elements != 1 || h.M == 0 || h.R == 0 || h.N == 0 ||
            h.DataIR.elements != h.M * h.R * h.N || h.DataSamplingRate.values[0] == rate)
            return false;
        const size_t block = h.R * h.N;
        // Copied before the probe below overwrites the responses; prepare() keeps reading from
        // this copy.
        source.assign(h.DataIR.values, h.DataIR.values + h.DataIR.elements);
        sourceTaps = h.N;
        sourceRate = h.DataSamplingRate.values[0];
        // Which pair the loudness is taken from: responses whose only sample
        // is sqrt(m + 1) make libmysofa's factor sqrt(2 / (m + 1)).
        for (unsigned m = 0; m < h.M; ++m) {
            std::fill(h.DataIR.values + m * block, h.DataIR.values + (m + 1) * block, 0.f);
            h.DataIR.values[m * block] = std::sqrt(static_cast<float>(m + 1));
        }
        // If measurement 4 is the frontal one, its energy is 5 and the factor sqrt(2 / 5) = 0.632;
        // 2 / 0.632^2 = 5 then gives back index 4. A result further than 1e-3 from a whole number
        // means the factor is not formed as assumed, and the lazy route is given up.
        const float probe = mysofa_loudness(&h);
        if (!(probe > 0.f)) return false;
        const double measured = 2.0 / (double(probe) * probe);
        const long frontal = std::lround(measured) - 1;
        if (frontal < 0 || frontal >= static_cast<long>(h.M) || std::fabs(measured - double(frontal + 1)) > 1e-3)
            return false;
        std::vector<float> delays(h.DataDelay.values, h.DataDelay.values + h.DataDelay.elements);
        // All of the file's delays travel with this one response so that they are scaled exactly
        // once; prepare() passes none.
        Hrtf front = resampledPart(h, source.data(), sourceTaps, sourceRate, {static_cast<int>(frontal)}, rate, &delays);
        if (!front) return false;
        const size_t taps = front->N, newBlock = h.R * taps;
        // Room for every measurement, silent until resampled, so that libmysofa can index it as a
        // complete table.
        auto* values = static_cast<float*>(std::calloc(newBlock * h.M, sizeof(float)));
        if (!values) return false;
        std::memcpy(values + frontal * newBlock, front->DataIR.values, sizeof(float) * newBlock);
        std::free(h.DataIR.values);
        h.DataIR.values = values;
        h.DataIR.elements = static_cast<unsigned>(newBlock * h.M);
        h.N = static_cast<unsigned>(taps);
        h.DataSamplingRate.values[0] = front->DataSamplingRate.values[0];
        std::copy(delays.begin(), delays.end(), h.DataDelay.values);
        // libmysofa scales the table in place by the factor it returns. Just the frontal pair is
        // there to be scaled so far, so the factor is kept for prepare() to apply to the others.
        factor = mysofa_loudness(&h);
        ready.assign(h.M, 0);
        ready[frontal] = 1;

        // The lookup works on Cartesian coordinates, so the positions are converted before it is
        // built.
        mysofa_tocartesian(&h);
        auto* e = static_cast<MYSOFA_EASY*>(std::calloc(1, sizeof(MYSOFA_EASY)));
        if (!e) return false;
        e->fir = static_cast<float*>(std::malloc(sizeof(float) * h.N * h.R));
        e->lookup = mysofa_lookup_init(&h);
        e->neighborhood = e->lookup ? mysofa_neighborhood_init_withstepdefine(&h, e->lookup,
                                                                              MYSOFA_DEFAULT_NEIGH_STEP_ANGLE,
                                                                              MYSOFA_DEFAULT_NEIGH_STEP_RADIUS)
                                    : nullptr;
        // `easy` takes ownership before the check below, so that after a failure open() can
        // release the partly built object with mysofa_close.
        e->hrtf = hrtf.release();
        easy = e;
        // libmysofa's neighbourhood holds six measurements (up to two each
        // in azimuth, elevation and radius, -1 where none) a measurement.
        if (!e->fir || !e->neighborhood || e->neighborhood->elements != static_cast<int>(h.M)) return false;
        neighbours = 6;
        return true;
    }

    // Resamples (and scales by the loudness factor) every measurement of
    // `which` that is not resampled yet.
    void prepare(const std::vector<int>& which) {
        // The caller must hold the mutex, since this writes to the shared response table and to
        // `ready`.
        std::vector<int> missing;
        for (int m : which)
            if (m >= 0 && m < static_cast<int>(ready.size()) && !ready[m]) {
                missing.push_back(m);
                // Marked as soon as it is listed, so a measurement named twice in `which` is
                // resampled once. The -1 of an absent neighbour has already been skipped.
                ready[m] = 1;
            }
        if (missing.empty()) return;
        MYSOFA_HRTF& h = *easy->hrtf;
        Hrtf part = resampledPart(h, source.data(), sourceTaps, sourceRate, missing, h.DataSamplingRate.values[0], nullptr);
        const size_t block = h.R * h.N;
        for (size_t k = 0; k < missing.size(); ++k) {
            float* to = h.DataIR.values + static_cast<size_t>(missing[k]) * block;
            if (!part || part->N != h.N) {
                // Cannot happen with a resampler that took the frontal pair.
                std::fill(to, to + block, 0.f);
                continue;
            }
            const float* from = part->DataIR.values + k * block;
            for (size_t i = 0; i < block; ++i) to[i] = from[i] * factor;
        }
    }
};

SofaResponses::SofaResponses() : impl_(new Impl()) {}
SofaResponses::~SofaResponses() = default;

std::shared_ptr<SofaResponses> SofaResponses::open(const std::string& path, int rate) {
    // Held through the whole load, so a second thread asking for the same file waits and shares
    // the result. Requests for other files wait as well.
    std::lock_guard<std::mutex> lock(cacheMutex());
    static std::map<std::pair<std::string, int>, std::shared_ptr<SofaResponses>> cache;
    // The first request inserts a null entry. It stays null if loading fails, so the next call
    // tries again; a loaded entry is kept until the process ends.
    auto& entry = cache[{path, rate}];
    if (entry) return entry;
    std::shared_ptr<SofaResponses> made(new (std::nothrow) SofaResponses());
    if (!made) return nullptr;
    Impl& s = *made->impl_;
    const float at = static_cast<float>(rate);
    if (!s.lazy(path.c_str(), at)) {
        if (s.easy) mysofa_close(s.easy);
        s.easy = nullptr;
        s.source.clear();
        s.ready.clear();
        int length = 0, err = 0;
        s.easy = mysofa_open(path.c_str(), at, &length, &err);
        if (!s.easy || length <= 0) return nullptr;
    }
    entry = made;
    return made;
}

size_t SofaResponses::measurements() const { return impl_->easy->hrtf->M; }

size_t SofaResponses::resampled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->ready.empty()) return measurements();
    size_t n = 0;
    for (char r : impl_->ready) n += r != 0;
    return n;
}

// Samples per ear after resampling; the `left` and `right` buffers given to filter() must hold
// this many.
int SofaResponses::length() const { return static_cast<int>(impl_->easy->hrtf->N); }

void SofaResponses::filter(float x, float y, float z, float* left, float* right, float* delayLeft, float* delayRight) {
    Impl& s = *impl_;
    // Held to the end because the interpolation also uses the object's one `fir` buffer, so
    // renderers sharing a file take turns here.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ready.empty()) {
        // A copy, because mysofa_lookup may move the point into the measured radius in place.
        float c[3] = {x, y, z};
        const int nearest = mysofa_lookup(s.easy->lookup, c);
        if (nearest >= 0) {
            // The interpolation blends the nearest measurement with neighbours of it; one not yet
            // resampled would be blended in as silence.
            std::vector<int> which{nearest};
            const int* around = mysofa_neighborhood(s.easy->neighborhood, nearest);
            for (int k = 0; around && k < s.neighbours; ++k) which.push_back(around[k]);
            s.prepare(which);
        }
    }
    mysofa_getfilter_float(s.easy, x, y, z, left, right, delayLeft, delayRight);
}

}  // namespace orvia_audio
