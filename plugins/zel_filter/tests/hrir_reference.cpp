/*
 * Reduces a stereo signal to a level and a time difference between the ears, and produces the same
 * figures for a measured head. The reference path looks up the filter pair of one direction,
 * delays and convolves the input for each ear, and passes both results to measure, so reference
 * and rendering are judged alike. The noise is seeded, so a seed repeats its input.
 */
#include "hrir_reference.h"

#include <mysofa.h>

#include <cmath>
#include <random>

Interaural measure(const std::vector<float>& l, const std::vector<float>& r, int maxLag) {
    Interaural out;
    double el = 0, er = 0;
    for (size_t i = 0; i < l.size(); ++i) el += double(l[i]) * l[i], er += double(r[i]) * r[i];
    out.ildDb = 10 * std::log10(el / er);
    double best = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double s = 0;
        // Leaving maxLag samples free at both ends keeps i + lag inside r, provided r is as long
        // as l, and gives every lag equally many products.
        for (size_t i = maxLag; i + maxLag < l.size(); ++i) s += double(l[i]) * r[i + lag];
        if (s > best) best = s, out.lag = lag;
    }
    return out;
}

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = g(rng);
    return v;
}

Interaural sofaReference(const char* path, int rate, double az, double el, const std::vector<float>& x) {
    int filterLength = 0, err = 0;
    // Cached: loading and resampling the file takes about half a second.
    MYSOFA_EASY* hrtf = mysofa_open_cached(path, static_cast<float>(rate), &filterLength, &err);
    if (hrtf == nullptr) return {};
    std::vector<float> hl(filterLength), hr(filterLength);
    float dl = 0, dr = 0;
    const double a = az * M_PI / 180, e = el * M_PI / 180;
    mysofa_getfilter_float(hrtf, float(std::cos(a) * std::cos(e)), float(std::sin(a) * std::cos(e)),
                           float(std::sin(e)), hl.data(), hr.data(), &dl, &dr);
    mysofa_close_cached(hrtf);
    // The delays come in seconds: 0.0005 s at 48000 Hz becomes 24 samples.
    const int shiftL = int(std::lround(dl * rate)), shiftR = int(std::lround(dr * rate));
    std::vector<float> yl(x.size(), 0.f), yr(x.size(), 0.f);
    for (size_t n = 0; n < x.size(); ++n) {
        double sl = 0, sr = 0;
        for (int k = 0; k < filterLength; ++k) {
            long il = long(n) - k - shiftL, ir = long(n) - k - shiftR;
            if (il >= 0) sl += double(hl[k]) * x[il];
            if (ir >= 0) sr += double(hr[k]) * x[ir];
        }
        yl[n] = float(sl), yr[n] = float(sr);
    }
    // Drops the first 1024 samples, where the filters are still filling, so x must be longer than
    // that.
    return measure(std::vector<float>(yl.begin() + 1024, yl.end()), std::vector<float>(yr.begin() + 1024, yr.end()));
}
