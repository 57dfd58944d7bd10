// surround-ir-gen: writes the impulse responses of the enhancement filter's
// surround and bass effect as one block of little-endian int16 taps, from the
// MIT KEMAR measurements Debian ships with libmysofa.
//
//   surround-ir-gen <sofa file> <output .bin>
//
// Layout (tables in this order, taps at 48 kHz):
//   3D stereo      4 x 13000  divisor 10000  virtual loudspeakers at +-45 deg, diffuse tail
//   3D 5.1        12 x 8544   divisor 20000  loudspeakers 30, -30, 0, LFE, 110, -110
//   3D 7.1        16 x 8640   divisor 20000  loudspeakers 30, -30, 0, LFE, 90, -90, 150, -150
//   bass           1 x 6000   divisor 24000  unit impulse plus half a 120 Hz low-pass
//   MegaBass      84 x 7000   divisor 20000  per mode 1..3: 7.1 set, 5.1 set, stereo set
//
// The output is the same byte for byte on every run: the measured responses
// (resampled to 48 kHz by libmysofa) are taken at the nearest measured
// direction, the diffuse tails come from a fixed integer generator, and
// everything else uses only +, -, *, / and sqrt.
#include <mysofa.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 48000;
using Taps = std::vector<double>;

struct Hrir {
    Taps left, right;
};

MYSOFA_EASY* g_sofa = nullptr;
int g_length = 0;
double g_scale = 1.0;  // makes the frontal response's energy one per ear

Hrir measured(int azimuthDeg) {
    // The nearest measured direction is taken as it is; the measurement grid
    // is 5 degrees wide on the horizontal plane, so the last bits of the
    // direction cannot change which one.
    const double a = azimuthDeg * M_PI / 180.0;
    std::vector<float> l(g_length), r(g_length);
    float dl = 0, dr = 0;
    mysofa_getfilter_float_nointerp(g_sofa, float(std::cos(a)), float(std::sin(a)), 0.f, l.data(), r.data(), &dl,
                                    &dr);
    Hrir h;
    h.left.assign(l.begin(), l.end());
    h.right.assign(r.begin(), r.end());
    for (double& v : h.left) v *= g_scale;
    for (double& v : h.right) v *= g_scale;
    return h;
}

// Two cascaded one-pole low-passes at about 120 Hz (pole 0.984415): unity
// gain at DC, causal, no latency.
Taps lowpass(size_t n) {
    const double a = 0.984415, b = 1.0 - a;
    Taps h(n);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        s1 = a * s1 + b * (i == 0 ? 1.0 : 0.0);
        s2 = a * s2 + b * s1;
        h[i] = s2;
    }
    return h;
}

// Diffuse tail: approximately Gaussian noise (sum of 12 uniforms) from a
// 32-bit xorshift, decaying by `decay` per sample from `start`, faded out
// over the last 512 taps.
void addTail(Taps& h, uint32_t seed, double level, double decay, size_t start) {
    uint32_t s = seed ? seed : 1;
    double env = level;
    for (size_t i = start; i < h.size(); ++i) {
        double g = -6.0;
        for (int k = 0; k < 12; ++k) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            g += s / 4294967296.0;
        }
        double fade = i + 512 >= h.size() ? double(h.size() - i) / 512.0 : 1.0;
        h[i] += g * env * fade;
        env *= decay;
    }
}

Taps sized(const Taps& src, size_t n, double gain) {
    Taps h(n, 0.0);
    for (size_t i = 0; i < src.size() && i < n; ++i) h[i] = src[i] * gain;
    return h;
}

bool g_clipped = false;
void write(std::FILE* f, const Taps& h, double divisor) {
    std::vector<unsigned char> bytes;
    bytes.reserve(2 * h.size());
    for (double v : h) {
        double q = v * divisor;
        q = q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5);
        if (q > 32767 || q < -32768) {
            g_clipped = true;
            q = q > 0 ? 32767 : -32768;
        }
        int16_t t = int16_t(q);
        bytes.push_back(uint8_t(uint16_t(t) & 0xff));
        bytes.push_back(uint8_t(uint16_t(t) >> 8));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
}

// 3D surround: each loudspeaker's measured pair with its downmix gain plus a
// diffuse tail; the LFE goes low-passed to both ears.
void surroundSet(std::FILE* f, const int* azimuths, const double* gains, int channels, int lfe, size_t taps,
                 double divisor, double tailLevel, uint32_t seed) {
    for (int c = 0; c < channels; ++c) {
        Taps left, right;
        if (c == lfe) {
            left = right = sized(lowpass(taps), taps, gains[c]);
        } else {
            Hrir h = measured(azimuths[c]);
            left = sized(h.left, taps, gains[c]);
            right = sized(h.right, taps, gains[c]);
            addTail(left, seed + 2 * c, tailLevel * gains[c], 0.99965, 240);
            addTail(right, seed + 2 * c + 1, tailLevel * gains[c], 0.99965, 240);
        }
        write(f, left, divisor);
        write(f, right, divisor);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: surround-ir-gen <sofa file> <output .bin>\n");
        return 2;
    }
    int err = 0;
    g_sofa = mysofa_open_no_norm(argv[1], float(kRate), &g_length, &err);
    if (g_sofa == nullptr) {
        std::fprintf(stderr, "surround-ir-gen: cannot read %s (libmysofa error %d)\n", argv[1], err);
        return 1;
    }
    {
        Hrir front = measured(0);
        double e = 0;
        for (double v : front.left) e += v * v;
        g_scale = 1.0 / std::sqrt(e);
    }
    std::FILE* f = std::fopen(argv[2], "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "surround-ir-gen: cannot write %s\n", argv[2]);
        return 1;
    }

    // 3D stereo: loudspeakers at +45 (channel 0) and -45 degrees (channel 1).
    {
        const int az[] = {45, -45};
        const double gain[] = {1.0, 1.0};
        surroundSet(f, az, gain, 2, -1, 13000, 10000, 0.015, 101);
    }
    const double h = 0.70710678118654752;
    {
        const int az[] = {30, -30, 0, 0, 110, -110};
        const double gain[] = {1.0, 1.0, h, h, h, h};
        surroundSet(f, az, gain, 6, 3, 8544, 20000, 0.01, 201);
    }
    {
        const int az[] = {30, -30, 0, 0, 90, -90, 150, -150};
        const double gain[] = {1.0, 1.0, h, h, h, h, h, h};
        surroundSet(f, az, gain, 8, 3, 8640, 20000, 0.01, 301);
    }
    // Bass output filter: unit impulse plus half the low-pass.
    {
        Taps bass = sized(lowpass(6000), 6000, 0.5);
        bass[0] += 1.0;
        write(f, bass, 24000);
    }
    // MegaBass: a plain downmix whose every path carries extra low end; more
    // of it in each higher mode. Channel 3 (LFE) has no table.
    const double modeBass[] = {0.4, 1.0, 1.8};
    for (double g : modeBass) {
        Taps path = sized(lowpass(7000), 7000, g);
        path[0] += 1.0;
        auto pair = [&](double l, double r) {
            write(f, sized(path, 7000, l), 20000);
            write(f, sized(path, 7000, r), 20000);
        };
        // 7.1 set: j = 0..6 for channels 7, 6, 5, 4, 2, 1, 0.
        pair(0, h), pair(h, 0), pair(0, h), pair(h, 0), pair(h, h), pair(0, 1), pair(1, 0);
        // 5.1 set: j = 0..4 for channels 5, 4, 2, 1, 0.
        pair(0, h), pair(h, 0), pair(h, h), pair(0, 1), pair(1, 0);
        // Stereo set: tables 0, 1 the added low end, 2, 3 the direct path.
        Taps low = sized(lowpass(7000), 7000, g), direct(7000, 0.0);
        direct[0] = 1.0;
        write(f, low, 20000), write(f, low, 20000), write(f, direct, 20000), write(f, direct, 20000);
    }
    mysofa_close(g_sofa);
    const long size = std::ftell(f);
    if (std::fclose(f) != 0 || size != 2L * 886768) {
        std::fprintf(stderr, "surround-ir-gen: wrote %ld bytes, expected %ld\n", size, 2L * 886768);
        return 1;
    }
    if (g_clipped) {
        std::fprintf(stderr, "surround-ir-gen: a tap does not fit 16 bits\n");
        return 1;
    }
    return 0;
}
