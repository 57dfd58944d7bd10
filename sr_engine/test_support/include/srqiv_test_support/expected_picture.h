// What the known-weights networks make of a picture, computed on the CPU:
// the stage-1 Y bytes, the network output with the quantised bilinear
// kernel, the low-frequency map and the final RGB of the third stage.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "srqiv_test_support/render_reference.h"

namespace srqiv_ext_test {

// A w x h RGBA8 input picture (row 0 first): a flat left part and a
// high-contrast pseudo-random right part.
std::vector<uint8_t> make_input_picture(int w, int h);

struct ExpectedRoad {
    srqiv_test::Picture origin;    // stage-1 YUV, as the stage-1 buffer holds it
    srqiv_test::Picture network;   // stage-2: four sub-pixels / 255
    srqiv_test::Picture low_freq;  // the map, red / 255
    std::vector<uint8_t> y_bytes;  // stage-1 Y, row 0 first
};

// The bilinear kernel of the main network for channel count c, in the
// (out, in, ky, kx) order of the kernel network's output.
std::vector<float> bilinear_kernel(int c);

// `per_channel`: the device quantises the DCNN weights per output channel.
ExpectedRoad expect_road(const std::vector<uint8_t>& rgba, int w, int h, int c, bool per_channel);

// The same road in half floats, as the HiAI road runs it: stage 1 keeps YUV
// as half floats, the network interpolates them in binary16 (or gives
// `network_value` everywhere when that is not NaN) and the output stage reads
// the network's value unscaled (`y_bytes` stays empty). `c` channels: the
// border mirrors pixels (1) or 2 x 2 blocks (4).
ExpectedRoad expect_half_road(const std::vector<uint8_t>& rgba, int w, int h, double network_value, int c = 1);

// RGB of output pixel (x, y).
std::array<double, 3> expected_output(const ExpectedRoad& road, int x, int y, double out_scale,
                                      double out_zero_point);

// Largest RGB difference allowed between the engine's output and the model:
// one level of rounding in each byte on the way. A stage-1 U byte moves blue
// by 2.017 / 255 (0.0079); a luma byte moves every channel by at most 0.0041
// (a network byte by 0.58215 / 255, the stage-1 Y by twice that, weighted 0.8
// where the low-frequency map is 50); together 0.0120. GPU and NNAPI rounding
// do meet such ties (the U of a grey pixel is exactly 127.5): the largest
// difference seen on Mesa is 0.0098.
constexpr double kOutputTolerance = 0.0125;

struct Comparison {
    int bad = 0;           // RGB values further off than the tolerance
    double worst = 0.0;    // largest difference
    std::string first_bad; // the first few, for the failure message
};

// Compares a read-back RGBA float output of 2w x 2h (row 0 first) with the
// model for the known weights (output scale 1/255, zero point 0).
Comparison compare_with_expected(const std::vector<float>& rgba, const ExpectedRoad& road, int w, int h);
// The same for the unquantised output stage (no scale, no low-frequency map)
// with the given tolerance.
Comparison compare_with_half_road(const std::vector<float>& rgba, const ExpectedRoad& road, int w, int h,
                                  double tolerance);

}  // namespace srqiv_ext_test
