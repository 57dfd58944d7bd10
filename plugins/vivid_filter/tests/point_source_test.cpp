// The whole renderer against the head it was made from: a point source encoded
// and decoded at order N must reach each ear with the magnitude response of the
// measured head-related impulse response pair at that direction (MIT's KEMAR,
// as Debian's libmysofa ships it, resampled to 48 kHz by libmysofa). Compared in
// third-octave bands from 200 Hz up to N x 600 Hz, where order N can hold the
// head's directivity; over one common band the error must fall as N rises.
#include <gtest/gtest.h>
#include <mysofa.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <complex>
#include <string>
#include <vector>

#include "binaural_renderer.h"
#include "sh_reference.h"

extern "C" const unsigned char vivid_sh_hrir_sets[];
extern "C" const unsigned long vivid_sh_hrir_sets_size;

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 1024;
constexpr int kDft = 2048;

struct Direction {
    float azimuth, elevation;  // degrees; azimuth positive to the left
};
const Direction kDirections[] = {{30, 0}, {90, 0}, {-60, 20}, {150, -20}, {-120, 10}, {0, 40}};

// Power of x in the third-octave band around fc (2048-point DFT, double).
double bandPower(const std::vector<float>& x, double fc) {
    const double lo = fc * std::pow(2.0, -1.0 / 6), hi = fc * std::pow(2.0, 1.0 / 6);
    double p = 0;
    for (int k = static_cast<int>(std::ceil(lo * kDft / kRate)); k * double(kRate) / kDft <= hi; ++k) {
        std::complex<double> s = 0;
        for (size_t t = 0; t < x.size(); ++t) s += double(x[t]) * std::polar(1.0, -2 * M_PI * double(k) * t / kDft);
        p += std::norm(s);
    }
    return p;
}

std::vector<double> centres(double fmax) {
    std::vector<double> c;
    for (double f = 200; f <= fmax; f *= std::pow(2.0, 1.0 / 3)) c.push_back(f);
    return c;
}

struct Ears {
    std::vector<float> left, right;
};

// The measured pair at a direction.
Ears measured(MYSOFA_EASY* sofa, int length, const Direction& d) {
    const double a = d.azimuth * M_PI / 180, e = d.elevation * M_PI / 180;
    Ears ears{std::vector<float>(static_cast<size_t>(length)), std::vector<float>(static_cast<size_t>(length))};
    float delayL = 0, delayR = 0;
    mysofa_getfilter_float(sofa, float(std::cos(a) * std::cos(e)), float(std::sin(a) * std::cos(e)),
                           float(std::sin(e)), ears.left.data(), ears.right.data(), &delayL, &delayR);
    return ears;
}

// The renderer's answer to a unit impulse from that direction at distance 1.
Ears rendered(int order, const Direction& d) {
    audio_context* c = nullptr;
    EXPECT_EQ(audio_create_context(&c, order, kBlock, kRate), 0);
    audio_initialize_context(c);
    const double a = d.azimuth * M_PI / 180, e = d.elevation * M_PI / 180;
    const float p[3] = {float(std::sin(a) * std::cos(e)), float(std::sin(e)), float(std::cos(a) * std::cos(e))};
    int id = -1;
    audio_add_source(c, SOURCE_SPATIALISED, p, &id, false);
    std::vector<float> impulse(kBlock, 0.0f), out(2 * kBlock);
    impulse[0] = 1.0f;
    audio_submit_source_buffer(c, id, impulse.data(), kBlock);
    audio_get_interleaved_binaural_buffer(c, out.data(), kBlock, false);
    audio_destroy(c);
    Ears ears;
    for (int i = 0; i < kBlock; ++i) ears.left.push_back(out[2 * i]), ears.right.push_back(out[2 * i + 1]);
    return ears;
}

// Mean absolute level difference in dB over both ears and all directions.
double meanError(MYSOFA_EASY* sofa, int length, int order, double fmax) {
    double sum = 0;
    int n = 0;
    for (const Direction& d : kDirections) {
        const Ears m = measured(sofa, length, d), r = rendered(order, d);
        for (double fc : centres(fmax)) {
            sum += std::fabs(10 * std::log10(bandPower(r.left, fc) / bandPower(m.left, fc)));
            sum += std::fabs(10 * std::log10(bandPower(r.right, fc) / bandPower(m.right, fc)));
            n += 2;
        }
    }
    return sum / n;
}

TEST(PointSourceTest, MatchesTheMeasuredHeadBelowNTimes600Hz) {
    int err = 0, length = 0;
    MYSOFA_EASY* sofa = mysofa_open("/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa", kRate, &length, &err);
    ASSERT_NE(sofa, nullptr) << err;
    ASSERT_LE(length, kDft - kBlock);
    double previous = 1e9;
    for (int order : {1, 3, 5, 7}) {
        const double own = meanError(sofa, length, order, 600.0 * order);
        const double common = meanError(sofa, length, order, 4200.0);
        RecordProperty("order" + std::to_string(order) + "_below_N600_dB", std::to_string(own));
        RecordProperty("order" + std::to_string(order) + "_to_4200_dB", std::to_string(common));
        std::printf("order %d: %.2f dB up to %d Hz, %.2f dB up to 4200 Hz\n", order, own, 600 * order, common);
        EXPECT_LT(own, 2.0) << order;
        EXPECT_LT(common, previous) << order;
        previous = common;
    }
    // The sides are right: a source on the left is louder in the left ear.
    const Ears left = rendered(7, {90, 0});
    EXPECT_GT(bandPower(left.left, 1000), 4 * bandPower(left.right, 1000));
    mysofa_close(sofa);
}

// Direction check: broadband noise from a point source at a table of
// azimuths (the head facing front; the host tool turns scenes by moving their
// sources) must reach the ears with the interaural level and time differences
// of the same order-7 rendering computed from the renderer's HRIR data in
// double precision: the source's SN3D coefficients weight the left-ear
// responses of the order-7 set, and the right ear mirrors the channels of
// negative degree m.
struct Interaural {
    double ildDb;
    int lag;  // samples the right ear lags the left
};

Interaural interaural(const std::vector<double>& l, const std::vector<double>& r) {
    Interaural out{0, 0};
    double el = 0, er = 0;
    for (size_t i = 0; i < l.size(); ++i) el += l[i] * l[i], er += r[i] * r[i];
    out.ildDb = 10 * std::log10(el / er);
    double best = -1e300;
    const int maxLag = 48;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double sum = 0;
        for (size_t i = maxLag; i + maxLag < l.size(); ++i) sum += l[i] * r[i + lag];
        if (sum > best) best = sum, out.lag = lag;
    }
    return out;
}

TEST(PointSourceTest, LateralisesAsTheOrder7ResponsesSay) {
    constexpr int kOrder = 7, kTaps = 256, kChannels = (kOrder + 1) * (kOrder + 1);
    // The sets of orders 1 to 7, one after the other: the order-7 set is last.
    const size_t setStart = size_t(4 + 9 + 16 + 25 + 36 + 49) * kTaps * 4;
    ASSERT_EQ(vivid_sh_hrir_sets_size, setStart + size_t(kChannels) * kTaps * 4);
    std::vector<double> h(size_t(kChannels) * kTaps);
    for (size_t i = 0; i < h.size(); ++i) {
        float v;
        std::memcpy(&v, vivid_sh_hrir_sets + setStart + 4 * i, 4);
        h[i] = v;
    }
    const int blocks = 8;
    std::vector<float> x(size_t(blocks) * kBlock);
    std::mt19937 rng(21);
    std::normal_distribution<float> g(0.f, 0.1f);
    for (float& v : x) v = g(rng);
    for (double azimuth : {0.0, 30.0, 60.0, 90.0, -30.0, -90.0, 135.0}) {
        const double a = azimuth * M_PI / 180;
        audio_context* c = nullptr;
        ASSERT_EQ(audio_create_context(&c, kOrder, kBlock, kRate), 0);
        audio_initialize_context(c);
        const float p[3] = {float(std::sin(a)), 0.f, float(std::cos(a))};
        int id = -1;
        audio_add_source(c, SOURCE_SPATIALISED, p, &id, false);
        std::vector<double> gotL, gotR;
        std::vector<float> out(2 * kBlock);
        for (int b = 0; b < blocks; ++b) {
            audio_submit_source_buffer(c, id, x.data() + size_t(b) * kBlock, kBlock);
            audio_get_interleaved_binaural_buffer(c, out.data(), kBlock, false);
            for (int i = 0; i < kBlock; ++i) gotL.push_back(out[2 * i]), gotR.push_back(out[2 * i + 1]);
        }
        audio_destroy(c);
        // The reference: both ears' responses for the direction, then the
        // noise through them.
        const std::vector<double> y = vivid_test::sn3d(kOrder, std::cos(a), std::sin(a), 0.0);
        std::vector<double> hl(kTaps, 0.0), hr(kTaps, 0.0);
        for (int n = 0, ch = 0; n <= kOrder; ++n)
            for (int m = -n; m <= n; ++m, ++ch)
                for (int t = 0; t < kTaps; ++t) {
                    hl[size_t(t)] += y[size_t(ch)] * h[size_t(ch) * kTaps + size_t(t)];
                    hr[size_t(t)] += (m < 0 ? -1.0 : 1.0) * y[size_t(ch)] * h[size_t(ch) * kTaps + size_t(t)];
                }
        std::vector<double> wantL(x.size(), 0.0), wantR(x.size(), 0.0);
        for (size_t i = 0; i < x.size(); ++i)
            for (int t = 0; t < kTaps && size_t(t) <= i; ++t)
                wantL[i] += hl[size_t(t)] * x[i - size_t(t)], wantR[i] += hr[size_t(t)] * x[i - size_t(t)];
        // Past the first block, where the renderer's gains settle.
        const auto tail = [](const std::vector<double>& v) { return std::vector<double>(v.begin() + kBlock, v.end()); };
        const Interaural got = interaural(tail(gotL), tail(gotR)), want = interaural(tail(wantL), tail(wantR));
        std::printf("azimuth %6.1f: ILD %6.2f dB, ITD %3d samples; order-7 responses %6.2f dB, %3d samples\n", azimuth,
                    got.ildDb, got.lag, want.ildDb, want.lag);
        EXPECT_NEAR(got.ildDb, want.ildDb, 0.5) << azimuth;
        EXPECT_LE(std::abs(got.lag - want.lag), 1) << azimuth;
    }
}

}  // namespace
