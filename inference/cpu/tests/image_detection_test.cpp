// Image-process kernels and execution, detection output, detection
// post-processing and proposal executions: worked numbers, identities against
// double-precision colour formulas, edge cases and refusals, with 1 and 4
// threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "cpu_test_util.h"
#include "hnq_kernels/image_kernels.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::OwnedOp;

// ---- pixel kernels ---------------------------------------------------------

TEST(ImageKernels, ColourWorkedNumbers) {
  // A conversion of a single pixel. The function pointer has the signature of swapRedBlueC3; the
  // lambdas capture nothing, so they convert to it and fix the extra flags of the other
  // converters.
  struct Case {
    const char* what;
    void (*convert)(const uint8_t*, uint8_t*, size_t);
    uint8_t in[3];
    uint8_t want[3];
  };
  // The last flag of the HSV converter picks the hue scale. Green lies at 120 degrees, which is
  // 120 / 2 = 60 on the scale of 180 and 120 * 256 / 360 = 85 on that of 256. Gray and black have
  // no hue and no saturation, so both must be 0 without a division by the zero spread.
  const Case cases[] = {
      {"hsv of gray", [](const uint8_t* s, uint8_t* d, size_t n) { convertRGBToHSV(s, d, n, false, false); },
       {77, 77, 77}, {0, 0, 77}},
      {"hsv of black", [](const uint8_t* s, uint8_t* d, size_t n) { convertRGBToHSV(s, d, n, false, false); },
       {0, 0, 0}, {0, 0, 0}},
      // Pure green: hue 60 of 180, 85 of 256; full saturation.
      {"hsv of green", [](const uint8_t* s, uint8_t* d, size_t n) { convertRGBToHSV(s, d, n, false, false); },
       {0, 255, 0}, {60, 255, 255}},
      {"hsv full of green", [](const uint8_t* s, uint8_t* d, size_t n) { convertRGBToHSV(s, d, n, false, true); },
       {0, 255, 0}, {85, 255, 255}},
      // Z of white is 278 before saturation.
      {"xyz of white", [](const uint8_t* s, uint8_t* d, size_t n) { convertRGBToXYZ(s, d, n, false); },
       {255, 255, 255}, {242, 255, 255}},
      {"xyz of bgr white", [](const uint8_t* s, uint8_t* d, size_t n) { convertRGBToXYZ(s, d, n, true); },
       {255, 255, 255}, {242, 255, 255}},
      {"bgr to rgb", swapRedBlueC3, {1, 2, 3}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    uint8_t out[3];
    c.convert(c.in, out, 1);
    EXPECT_EQ(0, std::memcmp(out, c.want, 3)) << c.what << ": " << int(out[0]) << " " << int(out[1]) << " "
                                              << int(out[2]);
  }
  const uint8_t white[3] = {255, 255, 255};
  uint16_t packed;
  // The two output bytes are written straight into a uint16_t and compared as a number, so the
  // expected constants do not depend on the byte order as seen from outside.
  convertRGBToBGR555(white, reinterpret_cast<uint8_t*>(&packed), 1, false);
  EXPECT_EQ(packed, 0x7FFF);  // top bit 0
  convertRGBToBGR565(white, reinterpret_cast<uint8_t*>(&packed), 1, false);
  EXPECT_EQ(packed, 0xFFFF);
  const uint8_t red[3] = {255, 0, 0};
  convertRGBToBGR565(red, reinterpret_cast<uint8_t*>(&packed), 1, false);
  // Red fills the top five bits: 31 << 11 = 0xF800. White sets every bit and could not show two
  // channels being swapped, so this colour is needed as well.
  EXPECT_EQ(packed, 0xF800);
  convertRGBToBGR565(red, reinterpret_cast<uint8_t*>(&packed), 1, true);  // read as BGR: blue
  EXPECT_EQ(packed, 0x001F);
}

// Fixed-point BT.601 luma and colour differences within 1 of the double
// formulas; gray weights summing to 64 map a gray pixel to itself.
TEST(ImageKernels, YuvAndGrayMatchDoublePrecision) {
  // The seed is fixed, so a failing pixel can be reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> rgb(3 * 500), ycc(3 * 500), yuv(3 * 500), gray(500);
  for (uint8_t& v : rgb) v = uint8_t(rng() & 255);
  // The last flag changes both the factors and the order of the colour differences. Without it the
  // red difference comes second and the blue one third; with it the blue one (U) comes second and
  // the red one (V) third.
  convertRGBToYUV(rgb.data(), ycc.data(), 500, false, false);
  convertRGBToYUV(rgb.data(), yuv.data(), 500, false, true);
  for (int i = 0; i < 500; ++i) {
    const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    EXPECT_NEAR(ycc[3 * i], y, 1.0);
    EXPECT_NEAR(ycc[3 * i + 1], (r - y) * 0.713 + 128, 1.0);
    EXPECT_NEAR(ycc[3 * i + 2], (b - y) * 0.564 + 128, 1.0);
    const double u = (b - y) * 0.492 + 128, v = (r - y) * 0.877 + 128;
    // U and V leave 0..255 for saturated colours; their low 8 bits are kept.
    if (u >= 1 && u <= 254) {
      EXPECT_NEAR(yuv[3 * i + 1], u, 1.0);
    }
    // Pure red shows why the range is tested first: y is 76.2 and V is 178.8 * 0.877 + 128, about
    // 284.8, whose low eight bits are 28. The margin of 1 at both ends keeps a value that rounds
    // across the limit from wrapping and failing the comparison.
    if (v >= 1 && v <= 254) {
      EXPECT_NEAR(yuv[3 * i + 2], v, 1.0);
    }
  }
  for (int v = 0; v < 256; ++v) {
    // The fourth byte differs from the gray level, so alpha leaking into the sum would show. With
    // three equal channels the order of the weights does not matter, just their sum of 64.
    const uint8_t px[4] = {uint8_t(v), uint8_t(v), uint8_t(v), 9};
    uint8_t out[4] = {};
    convertRGBToGray(px, out, 1);
    convertBGRAToGray(px, out + 1, 1);
    EXPECT_EQ(out[0], v);
    EXPECT_EQ(out[1], v);
  }
}

TEST(ImageKernels, NV21Conversion) {
  // Y, then the V,U pairs; pixels 0-1 share the first pair, 2-3 the second.
  const uint8_t line[8] = {255, 255, 0, 128, /* pairs */ 128, 255, 0, 128};
  uint8_t rgb[12], bgra[16];
  convertNV21ToRGB(line, rgb, 4);
  // Y 255, U 255: blue (16320 + 16510) >> 6 saturates; V' 0 keeps red at Y.
  EXPECT_EQ(rgb[0], 255);
  // Here V' is 0 and U' is 127, so green is (16320 - 3175) >> 6 = 205. It is the one channel of
  // this pixel that does not saturate, and so the one that checks the factor.
  EXPECT_EQ(rgb[1], (64 * 255 - 25 * 127) >> 6);
  EXPECT_EQ(rgb[2], 255);
  // Y 0, V 0: red is negative and clamps to 0; green (37 * 128) >> 6 = 74.
  EXPECT_EQ(rgb[6], 0);
  // The third pixel is the first to use the second pair, so this also shows that the chroma moves
  // on after two pixels.
  EXPECT_EQ(rgb[7], 74);
  EXPECT_EQ(rgb[8], 0);
  convertNV21ToBGRA(line, bgra, 4);
  for (int k = 0; k < 4; ++k) {
    // Both converters must agree on each pixel, with red and blue exchanged and alpha set to 255.
    // This covers the fourth pixel too, which has no worked number of its own.
    EXPECT_EQ(bgra[4 * k], rgb[3 * k + 2]);
    EXPECT_EQ(bgra[4 * k + 2], rgb[3 * k]);
    EXPECT_EQ(bgra[4 * k + 3], 255);
  }
}

TEST(ImageKernels, SamplersClampToTheEdgeAndOddLinesTakeRoundedUpPairs) {
  // A 3 x 2 gray image.
  const uint8_t img[6] = {10, 20, 30, 40, 50, 60};
  uint8_t out[4] = {};
  // The four floats are the start point and the step to the next one: from (-5, 7), each of the
  // four samples moves by (4, -4). The walk leaves the image on every side, so each edge gets
  // clamped.
  SamplerArgs a{img, out, {-5.0f, 7.0f, 4.0f, -4.0f}, 0, 4, 0, 3, 2, 3};
  sampleNearestC1Wrapper(a);
  // (-5, 7) -> (0, 1); (-1, 3) -> (0, 1); (3, -1) -> (2, 0); (7, -5) -> (2, 0).
  const uint8_t want[4] = {40, 40, 30, 30};
  EXPECT_EQ(0, std::memcmp(out, want, 4));
  // Bilinear on one byte truncates: half way between 10 and 20 is 15; a
  // quarter between 10 and 40 (down) is 17.5 -> 17.
  a.points = {0.5f, 0.0f, 0.0f, 0.25f};
  // The args object is used again, so the count must drop to 2 along with the new points; the
  // nearest test left it at 4.
  a.count = 2;
  sampleBilinearC1Wrapper(a);
  EXPECT_EQ(out[0], 15);
  EXPECT_EQ(out[1], 22);  // (15 + (45 - 15) * 0.25) = 22.5
  // NV21 of a 4 x 2 picture: three pixels take two chroma pairs (4 bytes).
  uint8_t nv21[8 + 4] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 102, 103};
  uint8_t cache[16];
  // The buffer is filled with 0xEE, so the eighth byte shows whether a sampler writes more than
  // its three luma and four chroma bytes.
  std::memset(cache, 0xEE, sizeof(cache));
  SamplerArgs y{nv21, cache, {0.0f, 0.0f, 1.0f, 0.0f}, 0, 3, 3, 4, 2, 4};
  sampleNearestNV21(y);
  // Three pixels need one and a half pairs, rounded up to two. The chroma follows the three luma
  // bytes directly, not at the picture's width of 4.
  const uint8_t wantLine[8] = {1, 2, 3, 100, 101, 102, 103, 0xEE};
  EXPECT_EQ(0, std::memcmp(cache, wantLine, 8));
  std::memset(cache, 0xEE, sizeof(cache));
  sampleNearestNV12(y);
  // The NV12 sampler reads the same bytes but exchanges the two of each pair, while the luma is
  // unchanged.
  const uint8_t swapped[8] = {1, 2, 3, 101, 100, 103, 102, 0xEE};
  EXPECT_EQ(0, std::memcmp(cache, swapped, 8));
}

// ---- ImageProcess execution ----------------------------------------------

struct ImageOpSpec {
  // With the defaults the op changes nothing but the format: identity transform, mean 0 and factor
  // 1. A test sets just the fields it is about.
  int8_t filter = 0;
  int src = 0, dst = 0;
  int8_t wrap = 0;
  int8_t padding = 0;
  std::vector<float> mean{0, 0, 0, 0}, norm{1, 1, 1, 1};
  // A 3 x 3 matrix stored by rows that takes output positions to positions in the source. The
  // third entry is the shift in x: with -1000 there, output column 0 reads source column -1000.
  std::vector<float> transform{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The vectors are made inside the argument list. That is allowed because arguments are evaluated
// before CreateImageProcessParams opens its table; the same calls after a builder was started
// would be nested.
OwnedOp imageOp(const ImageOpSpec& s) {
  return testing_util::makeOp(OpType_ImageProcess, OpParams_ImageProcessParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreateImageProcessParams(b, s.filter, s.src, s.dst, s.wrap, b.CreateVector(s.mean), b.CreateVector(s.norm),
                                    b.CreateVector(s.transform), s.padding)
        .Union();
  });
}

// The parameter is the number of threads given to the fixture.
class ImageProcessOp : public ::testing::TestWithParam<int> {};

TEST_P(ImageProcessOp, ConvertersKeepOrSwapChannels) {
  CpuFixture f(GetParam());
  Tensor* in = f.tensor({1, 1, 2, 4}, kUInt8, DIMENSION_NHWC);
  const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(in->host, px, 8);
  struct Case {
    int src, dst;
    uint8_t want[6];
  };
  // BGRA to RGB yields R, G, B; RGBA to RGB keeps the first three bytes.
  const Case cases[] = {{4, 1, {3, 2, 1, 7, 6, 5}}, {0, 1, {1, 2, 3, 5, 6, 7}}, {0, 2, {3, 2, 1, 7, 6, 5}}};
  for (const Case& c : cases) {
    Tensor* out = f.tensor({1, 1, 2, 3}, kUInt8, DIMENSION_NHWC);
    ImageOpSpec s;
    s.src = c.src;
    s.dst = c.dst;
    OwnedOp op = imageOp(s);
    ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
    // Six bytes are compared, so the second pixel shows that the source advances by four bytes
    // while the output advances by three.
    EXPECT_EQ(0, std::memcmp(out->host, c.want, 6)) << c.src << " -> " << c.dst;
  }
}

TEST_P(ImageProcessOp, GrayToFourFloatLanesAndPaddedChunks) {
  CpuFixture f(GetParam());
  // 300 columns: one full chunk and one of 44 beyond the image's 256.
  Tensor* in = f.tensor({1, 2, 256, 1}, kUInt8, DIMENSION_NHWC);
  // The product is cut to eight bits, so neighbouring pixels differ and a shifted row or column
  // would be noticed.
  for (int i = 0; i < 512; ++i) in->host[i] = uint8_t(i * 7);
  Tensor* out = f.tensor({1, 2, 300, 4}, kFloat32, DIMENSION_NHWC);
  ImageOpSpec s;
  s.src = s.dst = IMAGE_GRAY;
  // The wrap mode under which positions outside the image take the padding value, set to 5 below,
  // instead of the nearest edge pixel.
  s.wrap = 1;
  s.padding = 5;
  s.mean = {2, 0, 0, 0};
  s.norm = {0.5f, 1, 1, 1};
  OwnedOp op = imageOp(s);
  // The identity with a wider output is not a whole-run copy: columns past
  // the image are padding.
  ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
  const float* o = out->data<float>();
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 300; ++x) {
      // Padding passes through the same normalisation as the pixels, so the columns from 256 on
      // become (5 - 2) * 0.5 = 1.5 and not the raw 5.
      const int v = x < 256 ? uint8_t((y * 256 + x) * 7) : 5;
      const float* p = o + (size_t(y) * 300 + x) * 4;
      ASSERT_EQ(p[0], (float(v) - 2.0f) * 0.5f) << y << "," << x;
      // The gray value goes into lane 0 of each four-float pixel, and the remaining lanes have to
      // be written as zero, not left as they were.
      ASSERT_EQ(p[1], 0.0f);
      ASSERT_EQ(p[3], 0.0f);
    }
  }
  // A chunk entirely left of the image is all padding.
  s.transform = {1, 0, -1000, 0, 1, 0, 0, 0, 1};
  OwnedOp left = imageOp(s);
  ASSERT_EQ(f.run(left.op(), {in}, {out}), NO_ERROR);
  // The last output column reads source column 299 - 1000 = -701, so no column touches the image
  // and each one is the normalised padding, 1.5.
  for (int i = 0; i < 2 * 300; ++i) ASSERT_EQ(out->data<float>()[4 * i], 1.5f);
}

TEST_P(ImageProcessOp, RefusesWhatItCannotProduce) {
  CpuFixture f(GetParam());
  Tensor* rgb = f.tensor({1, 2, 2, 3}, kUInt8, DIMENSION_NHWC);
  Tensor* rgba = f.tensor({1, 2, 2, 4}, kUInt8, DIMENSION_NHWC);
  Tensor* outF3 = f.tensor({1, 2, 2, 3}, kFloat32, DIMENSION_NHWC);
  Tensor* outU4 = f.tensor({1, 2, 2, 4}, kUInt8, DIMENSION_NHWC);
  Tensor* outU2 = f.tensor({1, 2, 2, 2}, kUInt8, DIMENSION_NHWC);
  struct Case {
    const char* what;
    int src, dst;
    Tensor* in;
    Tensor* out;
    ErrorCode want;
  };
  // Two kinds of refusal are kept apart. MODEL_RELEASED is expected where there is no converter or
  // normaliser for the pair of formats, NOT_SUPPORTED where the formats exist but the tensors do
  // not have the channels or the height they need. For NV21 the image height covers luma and
  // chroma, so 2 rows would mean a luma height of 4 / 3.
  const Case cases[] = {
      {"HSV is no source", IMAGE_HSV, IMAGE_RGB, rgb, outU4, MODEL_RELEASED},
      {"RGB to BGRA is missing", IMAGE_RGB, IMAGE_BGRA, rgb, outU4, MODEL_RELEASED},
      {"float HSV has no normaliser", IMAGE_RGB, IMAGE_HSV, rgb, outF3, MODEL_RELEASED},
      {"four floats into three channels", IMAGE_RGBA, IMAGE_RGBA, rgba, outF3, NOT_SUPPORTED},
      {"three bytes into two channels", IMAGE_RGB, IMAGE_RGB, rgb, outU2, NOT_SUPPORTED},
      {"RGBA pixels in a 3-channel image", IMAGE_RGBA, IMAGE_RGBA, rgb, outU4, NOT_SUPPORTED},
      {"YUV height not 3/2 of an even luma", IMAGE_YUV_NV21, IMAGE_RGB, rgb, outU4, NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    ImageOpSpec s;
    s.src = c.src;
    s.dst = c.dst;
    OwnedOp op = imageOp(s);
    EXPECT_EQ(f.run(op.op(), {c.in}, {c.out}), c.want) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ImageProcessOp, ::testing::Values(1, 4));

// ---- detection ------------------------------------------------------------

OwnedOp detectionOutputOp(int classes, float nms, int keep, float conf) {
  return testing_util::makeOp(OpType_DetectionOutput, OpParams_DetectionOutputParams,
                              [&](flatbuffers::FlatBufferBuilder& b) {
                                DetectionOutputParamsBuilder p(b);
                                p.add_numClasses(classes);
                                p.add_nmsThreshold(nms);
                                p.add_keepTopK(keep);
                                p.add_confidenceThreshold(conf);
                                return p.Finish().Union();
                              });
}

class DetectionOps : public ::testing::TestWithParam<int> {};

// Two priors whose boxes overlap with IoU exactly 1/3 (two unit squares
// sharing half their width), two classes; zero locations decode to the priors.
struct TwoPriors {
  // The tensors come from the fixture, so the struct has nothing to free and must not be used
  // after the fixture is gone.
  Tensor *loc, *conf, *prior, *out;
  TwoPriors(CpuFixture& f, int keep) {
    loc = f.tensor({1, 8, 1, 1});
    conf = f.tensor({1, 4, 1, 1});
    prior = f.tensor({1, 2, 8, 1});
    // With keep 0 the output still gets one row, so that the tensor has storage; the op is
    // expected to reduce the extent itself.
    out = f.tensor({1, 1, std::max(keep, 1), 6});
    std::memset(loc->host, 0, 32);
    const float c[4] = {0.1f, 0.9f, 0.2f, 0.8f};  // prior k: background, class 1
    std::memcpy(conf->host, c, 16);
    // The first eight numbers are the corners of both boxes, (0, 0, 1, 1) and (0.5, 0, 1.5, 1):
    // intersection 0.5, union 1.5. The second eight are the variances, which have no effect while
    // the locations they scale are zero.
    const float p[16] = {0, 0, 1, 1, 0.5f, 0, 1.5f, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.1f, 0.1f, 0.2f, 0.2f};
    std::memcpy(prior->host, p, 64);
  }
};

TEST_P(DetectionOps, DetectionOutputWorkedNumbers) {
  CpuFixture f(GetParam());
  struct Case {
    const char* what;
    int classes, keep;
    float nms;
    int wantRows;
  };
  const Case cases[] = {
      {"IoU equal to the threshold keeps both", 2, 5, 1.0f / 3.0f, 2},
      {"IoU above the threshold suppresses", 2, 5, 0.3f, 1},
      {"background only", 1, 5, 0.5f, 0},
      {"keepTopK 0", 2, 0, 0.5f, 0},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the op changes the row extent of its output: a tensor left
    // at 0 or 1 rows would not offer the next case its full size.
    TwoPriors t(f, c.keep);
    OwnedOp op = detectionOutputOp(c.classes, c.nms, c.keep, 0.05f);
    ASSERT_EQ(f.run(op.op(), {t.loc, t.conf, t.prior}, {t.out}), NO_ERROR) << c.what;
    // The number of detections is reported through the extent. Equality with the threshold keeps
    // both boxes, so suppression needs an IoU strictly above it. Both scores, 0.9 and 0.8, are
    // well over the confidence limit of 0.05 and cannot be the reason for a lower count.
    EXPECT_EQ(t.out->dims[2].extent, c.wantRows) << c.what;
    if (c.wantRows >= 1) {
      // Best first: label 1, score 0.9, the first prior's box (lane 0 of
      // each NCHW pixel).
      const float* o = t.out->data<float>();
      EXPECT_EQ(o[0], 1.0f);
      EXPECT_EQ(o[1], 0.9f);
      EXPECT_EQ(o[2], 0.0f);
      EXPECT_EQ(o[4], 1.0f);
    }
  }
}

TEST_P(DetectionOps, DetectionOutputRefusesLocationsThatDoNotMatchThePriors) {
  CpuFixture f(GetParam());
  // Two priors need 2 * 4 = 8 locations; 12 would belong to three.
  Tensor* loc = f.tensor({1, 12, 1, 1});
  Tensor* conf = f.tensor({1, 4, 1, 1});
  Tensor* prior = f.tensor({1, 2, 8, 1});
  Tensor* out = f.tensor({1, 1, 2, 6});
  OwnedOp op = detectionOutputOp(2, 0.5f, 2, 0.1f);
  EXPECT_EQ(f.run(op.op(), {loc, conf, prior}, {out}), NOT_SUPPORTED);
  // Class scores shorter than priors x classes cannot be read.
  Tensor* loc8 = f.tensor({1, 8, 1, 1});
  // Five classes for two priors need 10 scores and the tensor has 4. The locations are right this
  // time, so the refusal must come from the scores.
  OwnedOp many = detectionOutputOp(5, 0.5f, 2, 0.1f);
  EXPECT_EQ(f.run(many.op(), {loc8, conf, prior}, {out}), NOT_SUPPORTED);
}

// The fixed 3 is the number of classes without the background, so a row of scores has four
// entries. The length of scales is up to the caller, which lets a test pass too few.
OwnedOp postProcessOp(int maxDet, int maxClasses, bool regular, std::vector<float> scales) {
  return testing_util::makeOp(OpType_DetectionPostProcess, OpParams_DetectionPostProcessParams,
                              [&](flatbuffers::FlatBufferBuilder& b) {
                                return CreateDetectionPostProcessParams(b, maxDet, maxClasses, 0, 0.0f, 0.5f, 3,
                                                                        regular, b.CreateVector(scales))
                                    .Union();
                              });
}

TEST_P(DetectionOps, DetectionPostProcessEntriesPerKeptBox) {
  CpuFixture f(GetParam());
  // Two far-apart boxes with zero encodings (decoded = anchors), 3 classes
  // after one background entry.
  Tensor* enc = f.tensor({1, 2, 4});
  Tensor* cls = f.tensor({1, 2, 4});
  Tensor* anchors = f.tensor({2, 4});
  std::memset(enc->host, 0, 32);
  const float s[8] = {0.99f, 0.2f, 0.7f, 0.4f, /* box 1 */ 0.99f, 0.6f, 0.1f, 0.3f};
  std::memcpy(cls->host, s, 32);
  // Centre (1, 1) with size 2 decodes to the corners (0, 0, 2, 2), the second anchor to (9, 9, 11,
  // 11). They do not overlap, so suppression cannot remove either box.
  const float a[8] = {1, 1, 2, 2, 10, 10, 2, 2};  // (yc, xc, h, w)
  std::memcpy(anchors->host, a, 32);
  for (int classes : {1, 2}) {
    Tensor* boxes = f.tensor({1, 2 * classes, 4});
    Tensor* ids = f.tensor({1, 2 * classes});
    Tensor* scores = f.tensor({1, 2 * classes});
    Tensor* count = f.tensor({1});
    OwnedOp op = postProcessOp(2, classes, false, {10, 10, 5, 5});
    ASSERT_EQ(f.run(op.op(), {enc, cls, anchors}, {boxes, ids, scores, count}), NO_ERROR);
    // The count is of entries, not of boxes: each of the two kept boxes adds one entry for each
    // class asked for, which also sets the size of the outputs.
    EXPECT_EQ(count->data<float>()[0], float(2 * classes));
    // Box 0 scores best (0.7): first entry; its classes 1 then 2.
    EXPECT_EQ(ids->data<float>()[0], 1.0f);
    // The best score of 0.7 is in column 2 of the row; ids leave out the background in column 0,
    // so it is class 1. The 0.99 of the background must not win.
    EXPECT_EQ(scores->data<float>()[0], 0.7f);
    const float want0[4] = {0, 0, 2, 2};
    EXPECT_EQ(0, std::memcmp(boxes->host, want0, 16));
    if (classes == 2) {
      EXPECT_EQ(ids->data<float>()[1], 2.0f);
      EXPECT_EQ(scores->data<float>()[1], 0.4f);
      // Entries are grouped by box: the 0.6 of the second box comes after the 0.4 of the first.
      // Sorting all entries by score would give another order.
      EXPECT_EQ(ids->data<float>()[2], 0.0f);  // box 1, class 0 (0.6)
    }
  }
  Tensor* boxes = f.tensor({1, 2, 4});
  Tensor* ids = f.tensor({1, 2});
  Tensor* scores = f.tensor({1, 2});
  Tensor* count = f.tensor({1});
  OwnedOp regular = postProcessOp(2, 1, true, {10, 10, 5, 5});
  EXPECT_EQ(f.run(regular.op(), {enc, cls, anchors}, {boxes, ids, scores, count}), NOT_SUPPORTED);
  OwnedOp threeScales = postProcessOp(2, 1, false, {10, 10, 5});
  EXPECT_EQ(f.run(threeScales.op(), {enc, cls, anchors}, {boxes, ids, scores, count}), INVALID_VALUE);
  Tensor* oneAnchor = f.tensor({1, 4});
  OwnedOp op = postProcessOp(2, 1, false, {10, 10, 5, 5});
  // Two encoded boxes need two anchors. The scales are valid in this op, so the anchor count alone
  // causes the refusal.
  EXPECT_EQ(f.run(op.op(), {enc, cls, oneAnchor}, {boxes, ids, scores, count}), INVALID_VALUE);
}

// The ratio and scale tensors hold a single 1, which gives one anchor for each map position. Both
// are finished before CreateProposalParams opens the outer table.
OwnedOp proposalOp(int pre, int post, float nms, int minSize) {
  return testing_util::makeOp(OpType_Proposal, OpParams_ProposalParams, [&](flatbuffers::FlatBufferBuilder& b) {
    const float one = 1.0f;
    auto ratios = CreateTensorData(b, 0, DataFormat_NCHW, 1, 0, 0, 0, 0, b.CreateVector(&one, 1));
    auto scales = CreateTensorData(b, 0, DataFormat_NCHW, 1, 0, 0, 0, 0, b.CreateVector(&one, 1));
    return CreateProposalParams(b, 4, 4, pre, post, nms, minSize, ratios, scales).Union();
  });
}

TEST_P(DetectionOps, ProposalWorkedNumbers) {
  CpuFixture f(GetParam());
  // One anchor (ratio 1, scale 1, base 4): (0, 0, 4, 4), over a 1 x 2 map
  // with stride 4; zero deltas reproduce the shifted anchors.
  Tensor* scores = f.tensor({1, 2, 1, 2}, kFloat32, DIMENSION_NC4HW4);
  Tensor* deltas = f.tensor({1, 4, 1, 2}, kFloat32, DIMENSION_NC4HW4);
  Tensor* info = f.tensor({3});
  // The whole byte size is cleared, padding lanes included, before the single scores are set by
  // their packed position, pixel * 4 + channel.
  std::memset(scores->host, 0, size_t(scores->byteSize()));
  std::memset(deltas->host, 0, size_t(deltas->byteSize()));
  // A background score, which must not appear among the results; the object scores are 0.6 and
  // 0.8.
  scores->data<float>()[1 * 4 + 0] = 0.3f;  // pixel 1, lane 0 would be channel 0
  scores->data<float>()[0 * 4 + 1] = 0.6f;  // channel 1 (object), x = 0
  scores->data<float>()[1 * 4 + 1] = 0.8f;  // channel 1, x = 1
  const float im[3] = {100, 100, 1};
  std::memcpy(info->host, im, 12);
  struct Case {
    const char* what;
    int pre, post;
    float nms;
    int minSize, wantRows;
  };
  // The boxes (0, 0, 4, 4) and (4, 0, 8, 4) touch at x = 4: IoU 0.
  const Case cases[] = {{"both kept, preNmsTopN 0 sorts all", 0, 3, 0.0f, 0, 2},
                        {"postNmsTopN 1", 0, 1, 0.0f, 0, 1},
                        {"too small for minSize 6", 0, 3, 0.0f, 6, 0}};
  // The threshold is 0 and so is the IoU, so keeping both boxes requires suppression to be strict
  // here too. In the last case the boxes are 4 wide and the minimum is 6, so both are dropped
  // before any ranking matters.
  for (const Case& c : cases) {
    Tensor* rois = f.tensor({3, 5, 1, 1}, kFloat32, DIMENSION_NC4HW4);
    Tensor* out = f.tensor({3, 1, 1, 1});
    OwnedOp op = proposalOp(c.pre, c.post, c.nms, c.minSize);
    ASSERT_EQ(f.run(op.op(), {scores, deltas, info}, {rois, out}), NO_ERROR) << c.what;
    const float* r = rois->data<float>();
    // The rows are ordered by score: the 0.8 at x = 1 comes first, with its anchor shifted by the
    // stride to (4, 0, 8, 4). The first number of each row is the batch index.
    const float want[2][5] = {{0, 4, 0, 8, 4}, {0, 0, 0, 4, 4}};
    for (int i = 0; i < 3; ++i) {
      // (batch, x1, y1, x2) in block 0, y2 in block 1.
      const float got[5] = {r[4 * i], r[4 * i + 1], r[4 * i + 2], r[4 * i + 3], r[4 * (3 + i)]};
      // Rows beyond the kept boxes must be zero in both outputs; here the extents stay at 3 and
      // the number of results is not reported through them.
      for (int k = 0; k < 5; ++k) EXPECT_EQ(got[k], i < c.wantRows ? want[i][k] : 0.0f) << c.what << " " << i;
      EXPECT_EQ(out->data<float>()[i], i < c.wantRows ? (i == 0 ? 0.8f : 0.6f) : 0.0f) << c.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, DetectionOps, ::testing::Values(1, 4));

}  // namespace
}  // namespace hnq
