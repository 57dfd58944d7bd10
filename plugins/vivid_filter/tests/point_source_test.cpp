// The whole renderer against the head it was made from: a point source encoded
// and decoded at order N must reach each ear with the magnitude response of the
// measured head-related impulse response pair at that direction (MIT's KEMAR,
// as Debian's libmysofa ships it, resampled to 48 kHz by libmysofa). Compared in
// third-octave bands from 200 Hz up to N x 600 Hz, where order N can hold the
// head's directivity; over one common band the error must fall as N rises.
#include <gtest/gtest.h>
#include <mysofa.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "binaural_renderer.h"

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

}  // namespace
