/*
 * Models on the CPU what the engine draws for a picture, so that a read-back can be compared with
 * it. One road builder rounds to bytes after stage 1 and after the network and adds the
 * low-frequency map; the other rounds to half floats and builds no map. Both flip the rows in
 * stage 1 and share one bilinear network, passing in how weights and sums are rounded. The
 * comparisons then evaluate the third-stage formula for each output pixel, so a road has to go to
 * the comparison of its own kind.
 */
#include "srqiv_test_support/expected_picture.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include <orvia_common/half_float.h>

#include "srqiv/dcnn_weights.h"

namespace srqiv_ext_test {
namespace {

using srqiv_test::Picture;
using srqiv_test::Texel;

constexpr int kBorder = 8;

// Halves round up, so 0.5 becomes 127.5 and then 128, and values outside [0, 1] saturate. The long
// literals match the result of lround, because std::clamp takes one type for all three arguments.
uint8_t to_byte(double v) { return uint8_t(std::clamp(std::lround(v * 255.0), 0L, 255L)); }

// Bilinear taps (full-resolution sample, weight) of doubled coordinate `z`.
std::array<std::pair<int, double>, 2> taps(int z) {
    // Sample centres sit at half positions: z = 0 gives u = -0.25 and the taps (-1, 0.25) and (0,
    // 0.75); z = 1 gives (0, 0.75) and (1, 0.25). At the ends of an axis the taps reach -1 and n,
    // which the caller has to fold back.
    const double u = (z + 0.5) / 2.0 - 0.5;
    // A plain cast would turn -0.25 into 0 and make the fraction negative.
    const int lo = int(std::floor(u));
    const double frac = u - lo;
    return {{{lo, 1.0 - frac}, {lo + 1, frac}}};
}

// The sample the network reads for picture index `i` of an axis of `n`
// samples: the mirrored border repeats whole positions (pixels for one
// channel, 2 x 2 blocks for four).
int mirrored(int i, int n, int c) {
    // The edge sample is repeated: with n = 8, index -1 reads 0 and index 8 reads 7.
    if (c == 1) return i < 0 ? -1 - i : (i >= n ? 2 * n - 1 - i : i);
    const int blocks = n / 2;
    // Integer division truncates towards zero, so negative indices need their own form to round
    // down: -1 belongs to block -1 at position 1.
    int b = i >= 0 ? i / 2 : -((1 - i) / 2);
    const int s = i - 2 * b;
    // Only the block is mirrored, the position inside it stays. With n = 8, index -1 reads sample
    // 1 and index 8 reads sample 6. One fold is made per side, which is enough for taps one sample
    // outside.
    if (b < 0) b = -1 - b;
    if (b >= blocks) b = 2 * blocks - 1 - b;
    return 2 * b + s;
}

// The network's four sub-pixel values per texel of a w x h picture: the
// bilinear taps of the doubled picture over the mirrored samples Y(y, x),
// every tap weight wy x wx through `weight` and every sum through `finish`.
template <typename Sample, typename Weight, typename Finish>
Picture subpixel_network(int w, int h, int c, Sample Y, Weight weight, Finish finish) {
    Picture network{w, h, std::vector<Texel>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            Texel& t = network.texels[size_t(y) * size_t(w) + size_t(x)];
            for (int s = 0; s < 4; ++s) {
                double sum = 0.0;
                // Sub-pixel s lies at row s / 2 and column s % 2 of the texel's 2 x 2 output
                // pixels. stage3_channel relies on this order when it picks a channel.
                for (const auto& [sy, wy] : taps(2 * y + s / 2))
                    for (const auto& [sx, wx] : taps(2 * x + s % 2))
                        sum += weight(wy * wx) * Y(mirrored(sy, h, c), mirrored(sx, w, c));
                t[size_t(s)] = finish(sum);
            }
        }
    }
    return network;
}

}  // namespace

std::vector<uint8_t> make_input_picture(int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
    uint32_t seed = 12345u;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The generator also steps over the flat left part, so a pixel's value depends on its
            // position in the whole picture and on w. Unsigned overflow wraps, which keeps the
            // sequence the same on every platform.
            seed = seed * 1664525u + 1013904223u;
            uint8_t v = 128;
            if (x >= w / 2) v = (seed >> 24) & 1u ? 220 : 40;
            uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // Equal channels keep chroma at its zero, so the contrast is all in luma: 128, 220 and
            // 40 become the Y bytes 126, 205 and 50.
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
    return rgba;
}

std::vector<float> bilinear_kernel(int c) {
    const int block = c == 1 ? 1 : 2;
    const int out = 4 * c;
    std::vector<float> k(size_t(out) * out * 9, 0.0f);
    for (int o = 0; o < out; ++o) {
        // Row and column of output o in the doubled cell, which is 2 x 2 for one channel and 4 x 4
        // for four.
        const int r = c == 1 ? o / 2 : o / 4, col = c == 1 ? o % 2 : o % 4;
        for (const auto& [dy, wy] : taps(r)) {
            for (const auto& [dx, wx] : taps(col)) {
                // Splits a tap into a neighbouring cell (-1, 0 or 1) and a position inside it,
                // rounding down. With block = 2, dy = -1 gives by = -1 and sy = 1, and dy = 2
                // gives by = 1 and sy = 0.
                const int by = dy >= 0 ? dy / block : -((block - 1 - dy) / block), sy = dy - by * block;
                const int bx = dx >= 0 ? dx / block : -((block - 1 - dx) / block), sx = dx - bx * block;
                const int in = c == 1 ? o : (o / 4) * 4 + sy * 2 + sx;
                // The four taps of an output land in different places and weigh 0.5625, 0.1875
                // twice and 0.0625, so each output channel sums to 1. The + 1 moves cell offset 0
                // to the centre of the 3 x 3 kernel.
                k[((size_t(o) * out + in) * 3 + size_t(by + 1)) * 3 + size_t(bx + 1)] += float(wy * wx);
            }
        }
    }
    return k;
}

ExpectedRoad expect_road(const std::vector<uint8_t>& rgba, int w, int h, int c, bool per_channel) {
    ExpectedRoad road;
    road.origin = Picture{w, h, std::vector<Texel>(size_t(w) * size_t(h))};
    road.y_bytes.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The first stage draws with the vertical flip.
            const uint8_t* p = &rgba[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4];
            const auto yuv = srqiv_test::rgb_to_yuv({p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, 1.0});
            const uint8_t luma = to_byte(yuv[0]);
            road.y_bytes[size_t(y) * size_t(w) + size_t(x)] = luma;
            road.origin.texels[size_t(y) * size_t(w) + size_t(x)] = {
                luma / 255.0, to_byte(yuv[1]) / 255.0, to_byte(yuv[2]) / 255.0, 1.0};
        }
    }
    // The weights as the device holds them: the kernel quantised the way the
    // back end does it, by value (every output channel has the same largest
    // weight, so one value always quantises alike).
    const std::vector<float> kernel = bilinear_kernel(c);
    const int out = 4 * c;
    const srqiv::QuantisedWeights q =
        per_channel ? srqiv::quantise_per_channel(kernel, out) : srqiv::quantise_per_tensor(kernel);
    std::map<float, double> effective;
    const size_t per_out = kernel.size() / size_t(out);
    for (size_t k = 0; k < kernel.size(); ++k) {
        // Output channel is the outermost index of the kernel, so k / per_out selects its scale.
        // Per-channel bytes are read as signed without a zero point, per-tensor bytes as unsigned
        // with one.
        const double value = per_channel ? double(int8_t(q.bytes[k])) * q.scales[k / per_out]
                                         : (double(q.bytes[k]) - q.zero_point) * q.scales[0];
        effective[kernel[k]] = value;
    }
    auto Y = [&](int y, int x) { return double(road.y_bytes[size_t(y) * size_t(w) + size_t(x)]); };
    // The lookup by float finds its key because the tap products are exact binary fractions, such
    // as 0.5625; a weight missing from the map would silently count as 0. Sums are in byte units,
    // hence the division before rounding.
    road.network = subpixel_network(w, h, c, Y, [&](double k) { return effective[float(k)]; },
                                    [](double sum) { return to_byte(sum / 255.0) / 255.0; });
    // The low-frequency map from the Y bytes.
    const int mw = w / 4, mh = h / 4;
    std::vector<double> g(size_t(w) * size_t(h), 0.0);
    // Turns a squared central difference of bytes into the square of half the difference in [0, 1]
    // units.
    const double k = 1.0 / (4.0 * 255.0 * 255.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double v = 0.0;
            // Border samples lack a neighbour on one side and contribute nothing along that axis.
            if (x >= 1 && x <= w - 2) v += k * std::pow(Y(y, x + 1) - Y(y, x - 1), 2);
            if (y >= 1 && y <= h - 2) v += k * std::pow(Y(y + 1, x) - Y(y - 1, x), 2);
            g[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    road.low_freq = Picture{mw, mh, std::vector<Texel>(size_t(mw) * size_t(mh))};
    // About 0.00277 for the sum over a 4 x 4 block. If all 16 samples have a horizontal difference
    // of 7 and no vertical one, the sum is 16 * 49 / 260100 = 0.00301 and the block counts as
    // detailed; with 6 it is 0.00221 and does not.
    const double threshold = std::pow(4.0 * 0.013157895, 2);
    for (int my = 0; my < mh; ++my)
        for (int mx = 0; mx < mw; ++mx) {
            double s = 0.0;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) s += g[size_t(4 * my + y) * size_t(w) + size_t(4 * mx + x)];
            // A weight of 1 takes the network's luma alone, while 50 / 255 leaves about 0.8 of the
            // result to the stage-1 luma.
            road.low_freq.texels[size_t(my) * size_t(mw) + size_t(mx)] = {s > threshold ? 1.0 : 50.0 / 255.0, 0, 0, 0};
        }
    return road;
}

ExpectedRoad expect_half_road(const std::vector<uint8_t>& rgba, int w, int h, double network_value, int c) {
    // Rounds a value to binary16 and back. low_freq stays empty on this road, so it must not reach
    // expected_output, which samples the map.
    auto half = [](double v) { return double(orvia::half_to_float(orvia::double_to_half(v))); };
    ExpectedRoad road;
    road.origin = Picture{w, h, std::vector<Texel>(size_t(w) * size_t(h))};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The first stage draws with the vertical flip.
            const uint8_t* p = &rgba[(size_t(h - 1 - y) * size_t(w) + size_t(x)) * 4];
            const auto yuv = srqiv_test::rgb_to_yuv({p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, 1.0});
            road.origin.texels[size_t(y) * size_t(w) + size_t(x)] = {half(yuv[0]), half(yuv[1]), half(yuv[2]), 1.0};
        }
    }
    auto Y = [&](int y, int x) { return road.origin.at(x, y)[0]; };
    // Weights stay exact and each sum is rounded once, at the end. A given network_value is used
    // as it is, without rounding to half.
    road.network = subpixel_network(w, h, c, Y, [](double k) { return k; }, [&](double sum) {
        return std::isnan(network_value) ? half(sum) : network_value;
    });
    return road;
}

std::array<double, 3> expected_output(const ExpectedRoad& road, int x, int y, double out_scale,
                                      double out_zero_point) {
    srqiv_test::Stage3Inputs in{&road.network, &road.origin, &road.low_freq, nullptr, true, out_scale,
                                out_zero_point};
    return srqiv_test::stage3_pixel(in, x, y);
}

namespace {

// Every RGB value of a read-back output of 2w x 2h against `want` (x, y).
template <typename Want>
Comparison compare_output(const std::vector<float>& rgba, int w, int h, double tolerance, Want want) {
    Comparison c;
    // A failed read-back arrives as an empty vector; it counts as one bad value so that a test on
    // `bad` fails, and nothing is indexed.
    if (rgba.size() != size_t(2 * w) * size_t(2 * h) * 4) {
        c.bad = 1;
        c.first_bad = " no output picture";
        return c;
    }
    std::ostringstream first;
    for (int y = 0; y < 2 * h; ++y) {
        for (int x = 0; x < 2 * w; ++x) {
            const std::array<double, 3> expected = want(x, y);
            for (int k = 0; k < 3; ++k) {
                const double d =
                    std::fabs(rgba[(size_t(y) * size_t(2 * w) + size_t(x)) * 4 + size_t(k)] - expected[size_t(k)]);
                c.worst = std::max(c.worst, d);
                // The increment runs only for values beyond the tolerance, so `bad` counts them
                // all while the text stops after five. Alpha is not compared.
                if (d > tolerance && ++c.bad <= 5)
                    first << " pixel " << x << "," << y << " channel " << k << ": " << d << ";";
            }
        }
    }
    c.first_bad = first.str();
    return c;
}

}  // namespace

Comparison compare_with_expected(const std::vector<float>& rgba, const ExpectedRoad& road, int w, int h) {
    return compare_output(rgba, w, h, kOutputTolerance,
                          [&](int x, int y) { return expected_output(road, x, y, 1.0 / 255.0, 0.0); });
}

Comparison compare_with_half_road(const std::vector<float>& rgba, const ExpectedRoad& road, int w, int h,
                                  double tolerance) {
    // The scale and zero point are placeholders, as stage3_pixel reads them only when quantised.
    const srqiv_test::Stage3Inputs in{&road.network, &road.origin, nullptr, nullptr, false, -1.0, -1.0};
    return compare_output(rgba, w, h, tolerance, [&](int x, int y) { return srqiv_test::stage3_pixel(in, x, y); });
}

}  // namespace srqiv_ext_test
