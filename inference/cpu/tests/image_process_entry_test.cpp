// ImageProcess over host buffers: target selection (in place for NHWC, an
// NC4HW4 temporary for planar destinations), transforms, fill and
// normalisation against numpy references (data/image_process_fixtures.inc,
// written by gen_image_process_fixtures.py), and its checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "hnq_cpu/image_process.h"
#include "hnq_kernels/image_kernels.h"
#include "orvia_platform/log_capture.h"

namespace hnq {
namespace {

#include "data/image_process_fixtures.inc"

// The source is read as kH rows of kW RGBA pixels, 24 bytes a row. The reference arrays are
// indexed for shapes built from these two numbers, so a new size needs new fixtures too.
constexpr int kW = 6, kH = 4;

// One conversion with its reference. The type of the data behind want is not stored with it: the
// comparison loop infers it from the element type and from whether the pointer is kBilinear.
struct Case {
  const char* what;
  int filter, wrap, src, dst;
  float mean[3], normal[3];
  // Row-major, mapping destination pixels to source pixels. In the half-size row x becomes 2x + 1,
  // so destination columns 0, 1, 2 read source columns 1, 3, 5; the half turn reads column 5 - x.
  // The bilinear row asks for 5 x 3 pixels, one less each way, so that its furthest sample, (4.5,
  // 2.25), still has its neighbours inside the image. The shift reads x + 3, which leaves the
  // image from destination column 3 on.
  float transform[9];
  std::vector<int> shape;
  DimensionType layout;
  ElementType type;
  const void* want;
  // Absolute for bytes, where 0 demands equality, but scaled by the size of the reference for
  // floats.
  double tolerance;
};

TEST(ImageProcessEntry, MatchesNumpyReferences) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Case cases[] = {
      {"RGBA to RGB in place", 0, 0, IMAGE_RGBA, IMAGE_RGB, {0, 0, 0}, {1, 1, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, kH, kW, 3}, DIMENSION_NHWC, kUInt8, kRgb, 0},
      {"RGBA to normalised BGR floats, planar", 0, 0, IMAGE_RGBA, IMAGE_BGR, {10, 20, 30}, {0.5f, 0.25f, 2},
       {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 3, kH, kW}, DIMENSION_NCHW, kFloat32, kBgrPlanar, 1e-5},
      {"RGBA to RGB bytes, planar", 0, 0, IMAGE_RGBA, IMAGE_RGB, {0, 0, 0}, {1, 1, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, 3, kH, kW}, DIMENSION_NCHW, kUInt8, kRgbPlanar, 0},
      {"RGBA to gray", 0, 0, IMAGE_RGBA, IMAGE_GRAY, {0, 0, 0}, {1, 1, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, kH, kW, 1}, DIMENSION_NHWC, kUInt8, kGray, 2},
      {"half size, nearest", 0, 0, IMAGE_RGBA, IMAGE_RGBA, {0, 0, 0}, {1, 1, 1}, {2, 0, 1, 0, 2, 1, 0, 0, 1},
       {1, kH / 2, kW / 2, 4}, DIMENSION_NHWC, kUInt8, kHalfNearest, 0},
      {"half turn", 0, 0, IMAGE_RGBA, IMAGE_RGBA, {0, 0, 0}, {1, 1, 1}, {-1, 0, 5, 0, -1, 3, 0, 0, 1},
       {1, kH, kW, 4}, DIMENSION_NHWC, kUInt8, kHalfTurn, 0},
      {"bilinear between pixels", 1, 0, IMAGE_RGBA, IMAGE_RGBA, {0, 0, 0}, {1, 1, 1},
       {1, 0, 0.5f, 0, 1, 0.25f, 0, 0, 1}, {1, 3, 5, 4}, DIMENSION_NHWC, kUInt8, kBilinear, 1},
      {"shift with clipping", 0, 1, IMAGE_RGBA, IMAGE_RGBA, {0, 0, 0}, {1, 1, 1}, {1, 0, 3, 0, 1, 0, 0, 0, 1},
       {1, kH, kW, 4}, DIMENSION_NHWC, kUInt8, kShiftedClipped, 0},
  };
  (void)id;
  for (const Case& c : cases) {
    // The ASSERT checks below leave the whole test at the first failure, so later rows do not run;
    // the trace names the row that stopped it.
    SCOPED_TRACE(c.what);
    ImageProcessConfig config;
    config.filter = c.filter;
    config.wrap = c.wrap;
    config.sourceFormat = c.src;
    config.destFormat = c.dst;
    // The case carries three values; the fourth entry of mean and normal keeps the config's
    // default.
    for (int i = 0; i < 3; ++i) {
      config.mean[i] = c.mean[i];
      config.normal[i] = c.normal[i];
    }
    std::unique_ptr<ImageProcess> process(ImageProcess::create(config));
    TransformMatrix m;
    m.setValues(c.transform);
    ASSERT_TRUE(process->setTransform(m));
    std::unique_ptr<Tensor> out(Tensor::createHost(c.shape, c.type, nullptr, c.layout));
    // A non-zero fill makes elements that convert leaves unwritten show up as 238, where fresh
    // zeroed memory could pass for a black pixel.
    std::memset(out->host, 0xEE, size_t(out->byteSize()));
    // The source rows are packed, and stride 0 stands for that: 24 bytes from one row to the next.
    ASSERT_EQ(process->convert(kSource, kW, kH, 0, out.get()), NO_ERROR);
    const int n = out->elementCount();
    for (int i = 0; i < n; ++i) {
      if (c.type == kFloat32) {
        const float want = c.want == kBilinear ? kBilinear[i] : static_cast<const float*>(c.want)[i];
        // For a reference of 100 and a tolerance of 1e-5 the allowed error is 1e-5 x 101, about
        // 0.001. The added 1 keeps the bound above zero when the reference is 0.
        ASSERT_NEAR(out->data<float>()[i], want, c.tolerance * (1 + std::fabs(want))) << "element " << i;
      } else if (c.want == kBilinear) {
        // Bytes against float references: truncated, within one.
        ASSERT_NEAR(out->host[i], kBilinear[i], 1.0 + c.tolerance) << "element " << i;
      } else {
        ASSERT_NEAR(out->host[i], static_cast<const uint8_t*>(c.want)[i], c.tolerance) << "element " << i;
      }
    }
  }
}

TEST(ImageProcessEntry, StrideIsHonoured) {
  // The same image with 5 bytes of padding after each row.
  const int stride = kW * 4 + 5;
  // Row y starts at byte 29y here. A conversion that assumed packed rows would look for row 1 at
  // byte 24 and take the 0xAB padding for pixels.
  std::vector<uint8_t> padded(size_t(stride) * kH, 0xAB);
  for (int y = 0; y < kH; ++y) std::memcpy(&padded[size_t(y) * stride], kSource + y * kW * 4, kW * 4);
  std::unique_ptr<ImageProcess> process(ImageProcess::createWithFormats(IMAGE_RGBA, IMAGE_RGB));
  std::unique_ptr<Tensor> out(Tensor::createHost({1, kH, kW, 3}, kUInt8, nullptr, DIMENSION_NHWC));
  ASSERT_EQ(process->convert(padded.data(), kW, kH, stride, out.get()), NO_ERROR);
  // The reference is the one the packed RGBA to RGB case uses, so padding must make no difference.
  // sizeof gives the full byte count only while kRgb is an array; for a pointer it would compare
  // just the pointer's size.
  EXPECT_EQ(0, std::memcmp(out->host, kRgb, sizeof kRgb));
}

TEST(ImageProcessEntry, ConfigurationAndChecks) {
  // Indexed by format code, so the table needs one entry for each of the 16 codes the loop visits.
  // Codes without a channel count give 0, as does the negative code below.
  const int channels[] = {4, 3, 3, 1, 4, 3, 3, 3, 3, 2, 2, 0, 0, 0, 0, -1 + 1};
  for (int f = 0; f < 16; ++f) EXPECT_EQ(ImageProcess::formatChannelCount(f), channels[f]) << f;
  EXPECT_EQ(ImageProcess::formatChannelCount(-1), 0);

  std::unique_ptr<ImageProcess> plain(ImageProcess::createWithFormats(IMAGE_RGB, IMAGE_BGR, nullptr, 0, nullptr, 0));
  const ImageProcessConfig& c = plain->config();
  EXPECT_EQ(c.filter, 0);
  EXPECT_EQ(c.wrap, 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(c.mean[i], 0.0f);
    EXPECT_EQ(c.normal[i], 1.0f);
  }
  // Counts above four stop at four; a negative count changes nothing.
  const float six[6] = {1, 2, 3, 4, 5, 6};
  std::unique_ptr<ImageProcess> many(ImageProcess::createWithFormats(IMAGE_RGB, IMAGE_BGR, six, 6, six, -2));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(many->config().mean[i], six[i]);
    EXPECT_EQ(many->config().normal[i], 1.0f);
  }

  // A transform that cannot be inverted is reported.
  TransformMatrix singular;
  // The second row is twice the first, so the determinant is 1 x 4 - 2 x 2 = 0.
  const float v[9] = {1, 2, 0, 2, 4, 0, 0, 0, 1};
  singular.setValues(v);
  EXPECT_FALSE(plain->setTransform(singular));
  TransformMatrix ok;
  ok.setTranslation(1, 2);
  // Set on the same object that has just refused a matrix: a refusal does not block later
  // transforms.
  EXPECT_TRUE(plain->setTransform(ok));

  // Null arguments and a destination without storage: 10 with a log line.
  std::unique_ptr<Tensor> out(Tensor::createHost({1, 2, 2, 3}, kUInt8, nullptr, DIMENSION_NHWC));
  // Same shape, type and layout as out, so missing storage is the one difference the check can
  // react to.
  std::unique_ptr<Tensor> bare(Tensor::createUnallocated({1, 2, 2, 3}, kUInt8, DIMENSION_NHWC));
  // Twelve bytes are exactly 2 x 2 pixels of 3 channels, the RGB source that plain expects.
  const uint8_t px[12] = {};
  struct Check {
    const char* what;
    const uint8_t* src;
    Tensor* dst;
    const char* log;
  };
  const Check checks[] = {{"null source", nullptr, out.get(), "null dest or source for image process"},
                          {"null destination", px, nullptr, "null dest or source for image process"},
                          {"no storage", px, bare.get(), "Invalid Tensor, the session may not be ready"}};
  for (const Check& k : checks) {
    // The first two rows expect the same text, so without clearing, the second could pass on the
    // line logged by the first.
    orvia::platform::log_clear();
    EXPECT_EQ(plain->convert(k.src, 2, 2, 0, k.dst), MODEL_RELEASED) << k.what;
    EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", k.log)) << k.what;
  }
  // A pair the execution cannot convert is reported, not hidden.
  std::unique_ptr<ImageProcess> hsvSource(ImageProcess::createWithFormats(IMAGE_HSV, IMAGE_RGB));
  // Any code but NO_ERROR passes; the particular error is left open, here and for the YUV source
  // below.
  EXPECT_NE(hsvSource->convert(px, 2, 2, 0, out.get()), NO_ERROR);
  // A YUV source code has no channel count, so the wrapped image is empty.
  std::unique_ptr<ImageProcess> yuv(ImageProcess::createWithFormats(IMAGE_YUV_NV21, IMAGE_RGB));
  EXPECT_NE(yuv->convert(px, 2, 2, 0, out.get()), NO_ERROR);
}

}  // namespace
}  // namespace hnq
