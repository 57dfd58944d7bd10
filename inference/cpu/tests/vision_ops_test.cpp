// Resampling, region and top-k executions through the CPU back end: worked
// numbers, edge cases and refused inputs, with 1 and 4 threads. The numpy
// fixtures of the interpreter tests cover whole tensors; these pin single
// values against hand-computed ones.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu_test_util.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::makeOp;
using testing_util::OwnedOp;

class VisionOps : public ::testing::TestWithParam<int> {};

// NC4HW4 tensor of batch N, channels C, from values given as NCHW.
Tensor* packedTensor(CpuFixture& f, int N, int C, int H, int W, const std::vector<float>& nchw) {
  Tensor* t = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
  std::unique_ptr<Tensor> host(Tensor::createHost({N, C, H, W}, kFloat32, const_cast<float*>(nchw.data())));
  t->copyFromHost(host.get());
  return t;
}

std::vector<float> readNCHW(const Tensor* t) {
  std::vector<float> v(size_t(t->elementCount()));
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kFloat32, v.data()));
  t->copyToHost(host.get());
  return v;
}

OwnedOp interpOp(int method, float ws, float hs, float wo, float ho) {
  return makeOp(OpType_Interp, OpParams_InterpParams, [=](flatbuffers::FlatBufferBuilder& b) {
    InterpParamsBuilder p(b);
    p.add_widthScale(ws);
    p.add_heightScale(hs);
    p.add_widthOffset(wo);
    p.add_heightOffset(ho);
    p.add_resizeType(method);
    return p.Finish().Union();
  });
}

// One row of 6 columns, values 10 * column + 1, batch 2 and 3 channels.
struct InterpCase {
  int method;
  float widthScale, widthOffset;
  std::vector<float> want;  // first output row of batch 0, channel 0
};

TEST_P(VisionOps, InterpWorkedNumbers) {
  CpuFixture f(GetParam());
  const std::vector<InterpCase> cases = {
      // A zero scale reads the column at the offset's floor throughout.
      {1, 0.0f, 2.7f, {21, 21, 21}},
      // Rounding mode: 2.5 reads column 2, 2.501 column 3.
      {4, 0.0f, 2.5f, {21, 21, 21}},
      {4, 0.0f, 2.501f, {31, 31, 31}},
      // Bilinear beyond the last pixel clamps both taps; below 0 too.
      {2, 1.0f, 4.5f, {46, 51, 51}},
      {2, 0.0f, -0.5f, {1, 1, 1}},
      // Cubic at whole coordinates reads the pixel itself.
      {3, 1.0f, 2.0f, {21, 31, 41}},
  };
  for (const InterpCase& c : cases) {
    std::vector<float> in(2 * 3 * 6);
    for (int k = 0; k < 6; ++k)
      for (int p = 0; p < 6; ++p) in[size_t(k) * 6 + p] = 10.0f * p + 1.0f + 100.0f * k;
    Tensor* x = packedTensor(f, 2, 3, 1, 6, in);
    Tensor* y = f.tensor({2, 3, 1, 3}, kFloat32, DIMENSION_NC4HW4);
    OwnedOp op = interpOp(c.method, c.widthScale, 1.0f, c.widthOffset, 0.0f);
    ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
    const std::vector<float> out = readNCHW(y);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[size_t(i)], c.want[size_t(i)]) << "method " << c.method;
    // Batch 1, channel 2 sees the same columns shifted by 500.
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[size_t(5 * 3 + i)], c.want[size_t(i)] + 500.0f);
  }
  // At s = -0.25 the cubic taps are 0, 0, 1, 2 with t = 0.75 (truncation
  // toward zero, fraction against the floor).
  {
    std::vector<float> in = {1, 2, 4, 8};
    Tensor* x = packedTensor(f, 1, 1, 1, 4, in);
    Tensor* y = f.tensor({1, 1, 1, 1}, kFloat32, DIMENSION_NC4HW4);
    OwnedOp op = interpOp(3, 1.0f, 1.0f, -0.25f, 0.0f);
    ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
    auto W = [](double d) {
      d = std::fabs(d);
      return d <= 1 ? 1.25 * d * d * d - 2.25 * d * d + 1 : -0.75 * d * d * d + 3.75 * d * d - 6 * d + 3;
    };
    const double want = 1 * W(1.75) + 1 * W(0.75) + 2 * W(0.25) + 4 * W(1.25);
    EXPECT_NEAR(readNCHW(y)[0], want, 1e-5);
  }
}

TEST_P(VisionOps, InterpWithoutMethodFailsEveryRun) {
  CpuFixture f(GetParam());
  Tensor* x = packedTensor(f, 1, 1, 2, 2, {1, 2, 3, 4});
  Tensor* y = f.tensor({1, 1, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  OwnedOp op = interpOp(0, 1, 1, 0, 0);
  EXPECT_EQ(f.run(op.op(), {x}, {y}), NOT_SUPPORTED);
}

// The kernels read packed float planes: a model can give Interp tensors of
// another element type (a 16-bit input was read as floats, twice its bytes),
// layout or channel count. Refused at resize; only resize runs here, so that
// without the check nothing is read out of bounds.
TEST_P(VisionOps, InterpRefusesTensorsItCannotRead) {
  CpuFixture f(GetParam());
  constexpr ElementType kUInt16{1, 16, 1}, kInt16{0, 16, 1};
  struct Case {
    ElementType inputType;
    DimensionType inputLayout;
    int outputChannels;
    ErrorCode expected;
  };
  const Case cases[] = {
      {kFloat32, DIMENSION_NC4HW4, 5, NO_ERROR},       {kUInt16, DIMENSION_NC4HW4, 5, NOT_SUPPORTED},
      {kInt16, DIMENSION_NC4HW4, 5, NOT_SUPPORTED},    {kInt32, DIMENSION_NC4HW4, 5, NOT_SUPPORTED},
      {kFloat32, DIMENSION_NCHW, 5, NOT_SUPPORTED},    {kFloat32, DIMENSION_NC4HW4, 9, NOT_SUPPORTED},
  };
  OwnedOp op = interpOp(2, 0.5f, 0.5f, 0, 0);
  for (const Case& c : cases) {
    Tensor* x = f.tensor({2, 5, 7, 7}, c.inputType, c.inputLayout);
    Tensor* y = f.tensor({2, c.outputChannels, 14, 14}, kFloat32, DIMENSION_NC4HW4);
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({x}, {y}, op.op()));
    ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->onResize({x}, {y}), c.expected)
        << c.inputType.code << "/" << int(c.inputType.bits) << " layout " << c.inputLayout << ", " << c.outputChannels;
  }
}

OwnedOp topkOp(bool largest) {
  return makeOp(OpType_TopKV2, OpParams_TopKV2Params, [=](flatbuffers::FlatBufferBuilder& b) {
    TopKV2ParamsBuilder p(b);
    p.add_largest(largest);
    return p.Finish().Union();
  });
}

struct TopKCase {
  bool largest;
  int k;
  std::vector<float> row;
  std::vector<int32_t> indices;
  std::vector<float> values;
};

TEST_P(VisionOps, TopKWorkedNumbers) {
  CpuFixture f(GetParam());
  const std::vector<TopKCase> cases = {
      {true, 2, {3, 7, 7, 1}, {1, 2}, {7, 7}},
      {false, 2, {3, 1, 1, 5}, {2, 1}, {1, 1}},
      // k = 1: lanes keep their first maximum and the lower lane wins.
      {true, 1, {0, 5, 0, 0, 5, 0, 0, 0}, {4}, {5}},
      {true, 1, {0, 5, 0, 0, 5, 0}, {1}, {5}},
      // Rows shorter than one block of four on the arg-max path.
      {true, 1, {2, 9}, {1}, {9}},
      // k beyond the row: the row sorted, then zeros.
      {true, 5, {1, 4, 2}, {1, 2, 0, 0, 0}, {4, 2, 1, 0, 0}},
      {false, 3, {5, -1, 3, -1, 8, 0}, {3, 1, 5}, {-1, -1, 0}},
  };
  for (const TopKCase& c : cases) {
    const int L = int(c.row.size());
    // Two rows: the second is the first negated plus an offset, checked by
    // running it as its own case would be tedious; only row 0 is checked
    // here and row 1 must equal row 0's answer for the same data.
    Tensor* x = f.tensor({2, L});
    for (int r = 0; r < 2; ++r) std::memcpy(x->data<float>() + r * L, c.row.data(), size_t(L) * 4);
    Tensor* k = f.tensor({1}, kInt32);
    k->data<int32_t>()[0] = c.k;
    Tensor* values = f.tensor({2, c.k});
    Tensor* indices = f.tensor({2, c.k}, kInt32);
    for (int i = 0; i < 2 * c.k; ++i) {
      values->data<float>()[i] = 99.0f;
      indices->data<int32_t>()[i] = 99;
    }
    OwnedOp op = topkOp(c.largest);
    ASSERT_EQ(f.run(op.op(), {x, k}, {values, indices}), NO_ERROR);
    for (int r = 0; r < 2; ++r) {
      for (int i = 0; i < c.k; ++i) {
        EXPECT_EQ(indices->data<int32_t>()[r * c.k + i], c.indices[size_t(i)]) << "case k=" << c.k << " i=" << i;
        EXPECT_EQ(values->data<float>()[r * c.k + i], c.values[size_t(i)]) << "case k=" << c.k << " i=" << i;
      }
    }
  }
}

TEST_P(VisionOps, TopKInt32AndRefusals) {
  CpuFixture f(GetParam());
  Tensor* x = f.tensor({1, 5}, kInt32);
  const int32_t row[5] = {4, -2, 9, 9, 0};
  std::memcpy(x->host, row, sizeof(row));
  Tensor* k = f.tensor({1}, kInt32);
  k->data<int32_t>()[0] = 3;
  Tensor* values = f.tensor({1, 3}, kInt32);
  Tensor* indices = f.tensor({1, 3}, kInt32);
  OwnedOp op = topkOp(true);
  ASSERT_EQ(f.run(op.op(), {x, k}, {values, indices}), NO_ERROR);
  EXPECT_EQ(std::vector<int32_t>(indices->data<int32_t>(), indices->data<int32_t>() + 3), (std::vector<int32_t>{2, 3, 0}));
  EXPECT_EQ(std::vector<int32_t>(values->data<int32_t>(), values->data<int32_t>() + 3), (std::vector<int32_t>{9, 9, 4}));
  // A k the outputs cannot hold, or below 1, is refused before any write.
  for (int bad : {4, 0, -3}) {
    k->data<int32_t>()[0] = bad;
    EXPECT_EQ(f.run(op.op(), {x, k}, {values, indices}), INVALID_VALUE) << bad;
  }
  // An 8-bit input is not supported and says so.
  Tensor* x8 = f.tensor({1, 5}, kInt8);
  k->data<int32_t>()[0] = 2;
  EXPECT_EQ(f.run(op.op(), {x8, k}, {values, indices}), NOT_SUPPORTED);
}

OwnedOp gridOp(int sampleMode, int paddingMode, bool align) {
  return makeOp(OpType_GridSample, OpParams_GridSampleParams, [=](flatbuffers::FlatBufferBuilder& b) {
    return CreateGridSampleParams(b, int8_t(sampleMode), int8_t(paddingMode), align).Union();
  });
}

TEST_P(VisionOps, GridSampleEdgeCases) {
  CpuFixture f(GetParam());
  // A 1 x 4 image per channel, batch 2 and 5 channels; channel c of batch n
  // holds (10, 20, 30, 40) + 100 c + 1000 n.
  std::vector<float> in(2 * 5 * 4);
  for (int n = 0; n < 2; ++n)
    for (int c = 0; c < 5; ++c)
      for (int x = 0; x < 4; ++x) in[size_t((n * 5 + c) * 4 + x)] = 10.0f * (x + 1) + 100.0f * c + 1000.0f * n;
  struct Case {
    int sample, padding;
    bool align;
    float gx;
    float want;  // batch 0, channel 0
  };
  // Not aligned: x = ((g + 1) * 4 - 1) / 2.
  const std::vector<Case> cases = {
      {0, 0, true, -1.0f, 10.0f},   // aligned -1 maps to column 0
      {0, 0, true, 1.0f, 40.0f},    // aligned +1 maps to column 3
      {0, 0, false, -1.0f, 5.0f},   // x = -0.5: half the edge value with zeros
      {0, 1, false, -1.0f, 10.0f},  // border padding: the edge value
      {1, 0, false, 0.0f, 30.0f},   // nearest at x = 1.5 reads column 2
      {1, 0, false, -1.0f, 10.0f},  // nearest at x = -0.5 reads column 0
  };
  for (const Case& c : cases) {
    Tensor* x = packedTensor(f, 2, 5, 1, 4, in);
    Tensor* grid = f.tensor({2, 1, 1, 2});
    for (int n = 0; n < 2; ++n) {
      grid->data<float>()[2 * n] = c.gx;
      grid->data<float>()[2 * n + 1] = 0.0f;
    }
    Tensor* y = f.tensor({2, 5, 1, 1}, kFloat32, DIMENSION_NC4HW4);
    OwnedOp op = gridOp(c.sample, c.padding, c.align);
    ASSERT_EQ(f.run(op.op(), {x, grid}, {y}), NO_ERROR);
    const std::vector<float> out = readNCHW(y);
    EXPECT_FLOAT_EQ(out[0], c.want) << c.gx;
    // Batch 1, channel 4: the same position in its own plane.
    const float shifted = c.want == 5.0f ? 0.5f * (10.0f + 400.0f + 1000.0f) : c.want + 400.0f + 1000.0f;
    EXPECT_FLOAT_EQ(out[9], shifted) << c.gx;
  }
}

TEST_P(VisionOps, GridSampleRefusesAGridOfAnotherShape) {
  CpuFixture f(GetParam());
  Tensor* x = packedTensor(f, 2, 3, 2, 2, std::vector<float>(24, 1.0f));
  Tensor* grid = f.tensor({1, 2, 2, 2});  // one batch of grid for two images
  Tensor* y = f.tensor({2, 3, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  OwnedOp op = gridOp(0, 0, false);
  EXPECT_EQ(f.run(op.op(), {x, grid}, {y}), NOT_SUPPORTED);
}

// A kernel table without the interpolation step makes no GridSample
// execution, and says why.
TEST(VisionOpsTable, GridSampleNeedsItsInterpolationKernel) {
  CpuFixture f(1);
  Tensor* x = packedTensor(f, 1, 3, 2, 2, std::vector<float>(12, 1.0f));
  Tensor* grid = f.tensor({1, 2, 2, 2});
  Tensor* y = f.tensor({1, 3, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  OwnedOp op = gridOp(0, 0, false);
  // The table is the process's own (built on the heap); its word is put
  // back before anything else runs.
  CoreKernelTable* table = const_cast<CoreKernelTable*>(f.backend->coreTable());
  const auto interpolate = table->gridSampleInterpolate;
  table->gridSampleInterpolate = nullptr;
  orvia::platform::log_clear();
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({x, grid}, {y}, op.op()));
  table->gridSampleInterpolate = interpolate;
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Don't has function for CPUGridSample\n"));
  EXPECT_EQ(f.run(op.op(), {x, grid}, {y}), NO_ERROR);
}

OwnedOp cropOp(int method, float extrapolation) {
  return makeOp(OpType_CropAndResize, OpParams_CropAndResizeParams, [=](flatbuffers::FlatBufferBuilder& b) {
    return CreateCropAndResizeParams(b, extrapolation, int8_t(method)).Union();
  });
}

TEST_P(VisionOps, CropAndResizeNearestRoundsHalfAway) {
  CpuFixture f(GetParam());
  // One 6 x 1 image of one channel: row y holds y.
  Tensor* img = f.tensor({1, 6, 1, 1});
  for (int y = 0; y < 6; ++y) img->data<float>()[y] = float(y);
  // Box rows 0.5 .. 0.5 of 5 rows: in_y = 2.5 reads row 3.
  Tensor* boxes = f.tensor({2, 4});
  const float b[8] = {0.5f, 0, 0.5f, 0, 0.5f, 0, 0.5f, 0};
  std::memcpy(boxes->host, b, sizeof(b));
  Tensor* index = f.tensor({2}, kInt32);
  index->data<int32_t>()[0] = 0;
  index->data<int32_t>()[1] = -1;  // no such image: output stays zero
  Tensor* out = f.tensor({2, 1, 1, 1});
  out->data<float>()[1] = 7.0f;
  OwnedOp op = cropOp(1, 0.0f);
  ASSERT_EQ(f.run(op.op(), {img, boxes, index}, {out}), NO_ERROR);
  EXPECT_EQ(out->data<float>()[0], 3.0f);
  EXPECT_EQ(out->data<float>()[1], 0.0f);
}

// The image, crops and boxes must be planar float tensors and the indices
// int32: an int8 image of the same extents holds a quarter of the bytes the
// float reads walk, a float index tensor would be read as integers, and a
// packed image is laid out otherwise. Each is refused at the resize.
TEST_P(VisionOps, CropAndResizeRefusesOtherElementTypesAndThePackedLayout) {
  struct Case {
    const char* name;
    ElementType image, boxes, index, out;
    DimensionType imageLayout;
  };
  const Case cases[] = {
      {"int8 image and crops", kInt8, kFloat32, kInt32, kInt8, DIMENSION_NCHW},
      {"int8 image, float crops", kInt8, kFloat32, kInt32, kFloat32, DIMENSION_NCHW},
      {"float indices", kFloat32, kFloat32, kFloat32, kFloat32, DIMENSION_NCHW},
      {"int32 boxes", kFloat32, kInt32, kInt32, kFloat32, DIMENSION_NCHW},
      {"packed image", kFloat32, kFloat32, kInt32, kFloat32, DIMENSION_NC4HW4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuFixture f(GetParam());
    Tensor* img = f.tensor({2, 6, 7, 3}, c.image, c.imageLayout);
    Tensor* boxes = f.tensor({2, 4}, c.boxes);
    Tensor* index = f.tensor({2}, c.index);
    Tensor* out = f.tensor({2, 3, 3, 3}, c.out);
    ASSERT_TRUE(img != nullptr && boxes != nullptr && index != nullptr && out != nullptr);
    const float b[8] = {0.0f, 0.0f, 1.0f, 1.0f, 0.25f, 0.25f, 1.0f, 1.0f};
    std::memcpy(boxes->host, b, sizeof(b));
    const int32_t i[2] = {1, 1};
    std::memcpy(index->host, i, sizeof(i));
    OwnedOp op = cropOp(0, 0.0f);
    EXPECT_EQ(f.run(op.op(), {img, boxes, index}, {out}), NOT_SUPPORTED);
  }
}

OwnedOp roiOp(OpType type, int ph, int pw, float scale, int ratio, bool aligned, int poolType) {
  return makeOp(type, OpParams_RoiPoolingParams, [=](flatbuffers::FlatBufferBuilder& b) {
    return CreateRoiPoolingParams(b, pw, ph, scale, ratio, aligned, int8_t(poolType)).Union();
  });
}

TEST_P(VisionOps, RoiOpsGiveZerosForABatchOutsideTheMap) {
  CpuFixture f(GetParam());
  std::vector<float> map(2 * 3 * 4 * 4);
  for (size_t i = 0; i < map.size(); ++i) map[i] = 1.0f + float(i % 7);
  for (OpType type : {OpType_ROIPooling, OpType_ROIAlign}) {
    Tensor* x = packedTensor(f, 2, 3, 4, 4, map);
    Tensor* rois = f.tensor({2, 5});
    const float r[10] = {2, 0, 0, 3, 3, 1e9f, 0, 0, 3, 3};
    std::memcpy(rois->host, r, sizeof(r));
    Tensor* y = f.tensor({2, 3, 2, 2}, kFloat32, DIMENSION_NC4HW4);
    OwnedOp op = roiOp(type, 2, 2, 1.0f, -1, false, 1);
    ASSERT_EQ(f.run(op.op(), {x, rois}, {y}), NO_ERROR);
    for (float v : readNCHW(y)) EXPECT_EQ(v, 0.0f);
  }
}

// The map is read and the output written as packed float planes; a model
// can give the output another element type or layout (a 16-bit output was
// cleared as floats, past its end). Refused at resize, which alone runs here.
TEST_P(VisionOps, RoiOpsRefuseOutputsTheyCannotWrite) {
  CpuFixture f(GetParam());
  constexpr ElementType kHalfBits{2, 16, 1};
  struct Case {
    DimensionType mapLayout, outputLayout;
    ElementType outputType;
    ErrorCode expected;
  };
  const Case cases[] = {
      {DIMENSION_NC4HW4, DIMENSION_NC4HW4, kFloat32, NO_ERROR},
      {DIMENSION_NC4HW4, DIMENSION_NC4HW4, kHalfBits, NOT_SUPPORTED},
      {DIMENSION_NC4HW4, DIMENSION_NCHW, kFloat32, NOT_SUPPORTED},
      {DIMENSION_NCHW, DIMENSION_NC4HW4, kFloat32, NOT_SUPPORTED},
  };
  for (OpType type : {OpType_ROIPooling, OpType_ROIAlign}) {
    OwnedOp op = roiOp(type, 2, 2, 1.0f, -1, false, 1);
    for (const Case& c : cases) {
      Tensor* x = f.tensor({2, 3, 4, 4}, kFloat32, c.mapLayout);
      Tensor* rois = f.tensor({2, 5});
      Tensor* y = f.tensor({2, 3, 2, 2}, c.outputType, c.outputLayout);
      std::unique_ptr<Execution> e(f.backend->onCreateExecution({x, rois}, {y}, op.op()));
      ASSERT_TRUE(e != nullptr);
      EXPECT_EQ(e->onResize({x, rois}, {y}), c.expected)
          << int(type) << ": map " << c.mapLayout << ", output " << c.outputLayout << " of " << int(c.outputType.bits);
    }
  }
}

TEST_P(VisionOps, RoiWorkedNumbers) {
  CpuFixture f(GetParam());
  // A 4 x 4 map of one channel, value 10 y + x; batch 2 (batch 1 adds 100).
  std::vector<float> map(2 * 1 * 16);
  for (int n = 0; n < 2; ++n)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) map[size_t(n * 16 + y * 4 + x)] = 10.0f * y + x + 100.0f * n;
  {
    // ROIPooling, a region whose end precedes its start: 1-pixel extent at
    // (2, 1); every bin of a 2 x 1 grid covers row 2, column 1.
    Tensor* x = packedTensor(f, 2, 1, 4, 4, map);
    Tensor* rois = f.tensor({1, 5});
    const float r[5] = {1, 1, 2, 0, 0};
    std::memcpy(rois->host, r, sizeof(r));
    Tensor* y = f.tensor({1, 1, 2, 1}, kFloat32, DIMENSION_NC4HW4);
    OwnedOp op = roiOp(OpType_ROIPooling, 2, 1, 1.0f, -1, false, 1);
    ASSERT_EQ(f.run(op.op(), {x, rois}, {y}), NO_ERROR);
    const std::vector<float> out = readNCHW(y);
    EXPECT_EQ(out[0], 121.0f);
    EXPECT_EQ(out[1], 121.0f);
  }
  {
    // ROIAlign of a zero-size region without alignment samples a 1 x 1
    // area: one sample at (y, x) = (1.5, 2.5) of batch 0.
    Tensor* x = packedTensor(f, 2, 1, 4, 4, map);
    Tensor* rois = f.tensor({1, 4});
    const float r[4] = {2, 1, 2, 1};
    std::memcpy(rois->host, r, sizeof(r));
    Tensor* batch = f.tensor({1}, kInt32);
    batch->data<int32_t>()[0] = 0;
    Tensor* y = f.tensor({1, 1, 1, 1}, kFloat32, DIMENSION_NC4HW4);
    OwnedOp op = roiOp(OpType_ROIAlign, 1, 1, 1.0f, -1, false, 1);
    ASSERT_EQ(f.run(op.op(), {x, rois, batch}, {y}), NO_ERROR);
    EXPECT_FLOAT_EQ(readNCHW(y)[0], 17.5f);
    // An unknown pooling type is refused.
    OwnedOp bad = roiOp(OpType_ROIAlign, 1, 1, 1.0f, -1, false, 3);
    EXPECT_EQ(f.run(bad.op(), {x, rois, batch}, {y}), NOT_SUPPORTED);
  }
}

// ROIAlign against a double-precision reference of its sampling (bilinear,
// a sample beyond one pixel outside the map is 0): regions inside, partly
// and wholly outside the map, one with a huge extent (256 x 256 samples per
// bin), average and maximum, on a map of negative values (where the zeros
// outside show in the maximum).
TEST_P(VisionOps, RoiAlignMatchesReferenceInsideAndOutsideTheMap) {
  CpuFixture f(GetParam());
  const int C = 5, H = 4, W = 5, PH = 3, PW = 2;
  std::vector<float> map(size_t(C) * H * W);
  for (size_t i = 0; i < map.size(); ++i) map[i] = float(-1.0 - 4.0 * std::fabs(std::sin(double(i) * 0.731)));
  auto at = [&](int c, int y, int x) { return double(map[(size_t(c) * H + y) * W + x]); };
  auto sample = [&](int c, double y, double x) {
    if (!(y >= -1.0 && y <= H && x >= -1.0 && x <= W)) return 0.0;
    y = std::max(y, 0.0);
    x = std::max(x, 0.0);
    int yl = int(y), xl = int(x), yh = yl + 1, xh = xl + 1;
    if (yl >= H - 1) yl = yh = H - 1, y = yl;
    if (xl >= W - 1) xl = xh = W - 1, x = xl;
    const double ly = y - yl, lx = x - xl;
    return at(c, yl, xl) * (1 - lx) * (1 - ly) + at(c, yl, xh) * lx * (1 - ly) + at(c, yh, xl) * (1 - lx) * ly +
           at(c, yh, xh) * lx * ly;
  };
  struct Case {
    float box[4];  // x1, y1, x2, y2
    float scale;
    int ratio;
  };
  const Case cases[] = {
      {{1, 1, 3, 2}, 1.0f, 2},          {{-9, -9, 2, 3}, 1.0f, 2},   {{-50, 1, -20, 3}, 1.0f, -1},
      {{3, -30, 40, 60}, 1.0f, -1},     {{0, 0, 4, 3}, 1.0f, 3},     {{1, 1, 2, 2}, 1e30f, -1},
      {{1, 2, 2, 3}, -3e38f, -1},       {{2, -3, 9000, 2}, 1.0f, -1}, {{0, -2, 3, 3}, 1.0f, 2},
  };
  for (int poolType : {0, 1}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << "pool " << poolType << ", box " << k.box[0] << " " << k.box[1] << " "
                                        << k.box[2] << " " << k.box[3] << ", scale " << k.scale);
      Tensor* x = packedTensor(f, 1, C, H, W, map);
      Tensor* rois = f.tensor({1, 4});
      std::memcpy(rois->host, k.box, sizeof(k.box));
      Tensor* batch = f.tensor({1}, kInt32);
      batch->data<int32_t>()[0] = 0;
      Tensor* y = f.tensor({1, C, PH, PW}, kFloat32, DIMENSION_NC4HW4);
      OwnedOp op = roiOp(OpType_ROIAlign, PH, PW, k.scale, k.ratio, false, poolType);
      ASSERT_EQ(f.run(op.op(), {x, rois, batch}, {y}), NO_ERROR);
      const std::vector<float> got = readNCHW(y);
      const double s = k.scale;
      const double startW = double(k.box[0]) * s, startH = double(k.box[1]) * s;
      const double roiW = std::max(double(k.box[2]) * s - startW, 1.0);
      const double roiH = std::max(double(k.box[3]) * s - startH, 1.0);
      auto grid = [&](double extent, int pooled) {
        if (k.ratio >= 1) return std::min(k.ratio, 256);
        const double q = std::ceil(extent / pooled);
        return q >= 256.0 ? 256 : (q >= 1.0 ? int(q) : 1);
      };
      const int gh = grid(roiH, PH), gw = grid(roiW, PW);
      for (int c = 0; c < C; ++c)
        for (int ph = 0; ph < PH; ++ph)
          for (int pw = 0; pw < PW; ++pw) {
            double sum = 0.0, mx = -1e300;
            for (int iy = 0; iy < gh; ++iy)
              for (int ix = 0; ix < gw; ++ix) {
                const double v = sample(c, startH + ph * roiH / PH + (iy + 0.5) * roiH / PH / gh,
                                        startW + pw * roiW / PW + (ix + 0.5) * roiW / PW / gw);
                sum += v;
                mx = std::max(mx, v);
              }
            const double want = poolType == 1 ? sum / (gh * gw) : mx;
            EXPECT_NEAR(got[(size_t(c) * PH + ph) * PW + pw], want, 1e-4 * (1.0 + std::fabs(want)))
                << "c " << c << ", bin " << ph << " " << pw;
          }
    }
  }
}

struct NmsCase {
  const char* name;
  std::vector<float> boxes;  // (y1, x1, y2, x2) per box
  std::vector<float> scores;
  int maxOutput;
  std::vector<float> thresholds;  // IoU, then score; absent ones not given
  std::vector<int32_t> want;      // the output, -1 after the kept indices
};

TEST_P(VisionOps, NonMaxSuppressionWorkedNumbers) {
  CpuFixture f(GetParam());
  // Boxes 0 and 1 are 1 x 2, one column apart: intersection 1, union 3.
  // Box 3 has its corners reversed.
  const std::vector<float> boxes = {0, 0, 1, 2, 0, 1, 1, 3, 5, 5, 6, 6, 9, 9, 8, 8};
  const std::vector<NmsCase> cases = {
      // Three inputs: IoU threshold 0, any overlap suppresses.
      {"iou0", boxes, {0.9f, 0.8f, 0.7f, 0.6f}, 4, {}, {0, 2, 3, -1}},
      // An IoU equal to the threshold keeps the box.
      {"equal_threshold", boxes, {0.9f, 0.8f, 0.7f, 0.6f}, 4, {1.0f / 3.0f}, {0, 1, 2, 3}},
      // The score threshold is strict and the count is limited.
      {"score_threshold", boxes, {0.9f, 0.8f, 0.7f, 0.6f}, 4, {0.5f, 0.7f}, {0, 1, -1, -1}},
      {"max_output", boxes, {0.1f, 0.8f, 0.7f, 0.6f}, 2, {0.5f}, {1, 2}},
  };
  for (const NmsCase& c : cases) {
    const int N = int(c.scores.size());
    Tensor* b = f.tensor({N, 4});
    std::memcpy(b->host, c.boxes.data(), c.boxes.size() * 4);
    Tensor* s = f.tensor({N});
    std::memcpy(s->host, c.scores.data(), size_t(N) * 4);
    Tensor* m = f.tensor({1}, kInt32);
    m->data<int32_t>()[0] = c.maxOutput;
    std::vector<Tensor*> in = {b, s, m};
    for (float t : c.thresholds) {
      in.push_back(f.tensor({1}));
      in.back()->data<float>()[0] = t;
    }
    Tensor* out = f.tensor({int(c.want.size())}, kInt32);
    for (size_t i = 0; i < c.want.size(); ++i) out->data<int32_t>()[i] = 77;
    OwnedOp op = testing_util::makeBareOp(OpType_NonMaxSuppressionV2);
    ASSERT_EQ(f.run(op.op(), in, {out}), NO_ERROR) << c.name;
    EXPECT_EQ(std::vector<int32_t>(out->data<int32_t>(), out->data<int32_t>() + c.want.size()), c.want) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, VisionOps, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "threads";
                         });

}  // namespace
}  // namespace hnq
