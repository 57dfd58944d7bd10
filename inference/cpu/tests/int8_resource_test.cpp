// The int8 convolution resource: what it takes from the op, its one-time
// requantisation checked against the meaning of its numbers (the real bias and
// the real rescale factor stay the same), the sparse-weight test and the block
// reordering against hand-worked layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "cpu_test_util.h"
#include "hnq_cpu/conv/int8_convolution.h"
#include "hnq_kernels/int8_kernel_table.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::OwnedOp;

struct Int8Op {
  std::vector<int8_t> weights;
  std::vector<int32_t> bias;
  std::vector<float> scale;
  int oc = 10, ic = 3, kernel = 3;
  bool relu6 = false;
  int8_t inputZero = 3, outputZero = -5, clampMin = -100, clampMax = 120;
  int nbits = 7;
};

flatbuffers::DetachedBuffer buildConvInt8(const Int8Op& o) {
  flatbuffers::FlatBufferBuilder b;
  auto common = CreateConvCommon(b, 1, 1, o.kernel, o.kernel, 1, 1, 1, 1, 0, 1, o.oc, o.ic, false, o.relu6);
  auto int8 = CreateInt8QuantParams(b, b.CreateVector(o.weights), b.CreateVector(o.bias), b.CreateVector(o.scale), 0,
                                    0, o.nbits, o.inputZero, o.outputZero, o.clampMin, o.clampMax);
  b.Finish(CreateConvParams(b, common, 0, 0, 0, int8));
  return b.Release();
}

Int8Op tenChannels() {
  Int8Op o;
  const int k = o.ic * o.kernel * o.kernel;
  for (int i = 0; i < o.oc * k; ++i) o.weights.push_back(int8_t((i * 37) % 255 - 127));
  for (int c = 0; c < o.oc; ++c) {
    o.bias.push_back(1000 * c - 4321);
    o.scale.push_back(0.001f * float(c + 1));
  }
  return o;
}

TEST(Int8ConvolutionResource, TakesWeightsBiasScaleAndQuantisationFromTheOp) {
  CpuFixture f(1);
  initInt8KernelTable();
  Int8Op o = tenChannels();
  o.relu6 = true;
  auto buffer = buildConvInt8(o);
  const ConvParams* conv = flatbuffers::GetRoot<ConvParams>(buffer.data());
  auto r = createInt8ConvolutionResource(f.backend.get(), conv, {0.5f, 2, -127, 127}, {0.25f, -1, -127, 127});
  ASSERT_TRUE(r != nullptr);
  // 10 channels in units of 4: 12 entries, the last two zero.
  ASSERT_EQ(r->bias->elementCount(), 12);
  ASSERT_EQ(r->scale->elementCount(), 12);
  for (int c = 0; c < 12; ++c) {
    EXPECT_EQ(r->bias->data<int32_t>()[c], c < 10 ? o.bias[size_t(c)] : 0);
    EXPECT_EQ(r->scale->data<float>()[c], c < 10 ? o.scale[size_t(c)] : 0.0f);
  }
  ASSERT_EQ(r->weight->elementCount(), int(o.weights.size()));
  EXPECT_EQ(std::memcmp(r->weight->host, o.weights.data(), o.weights.size()), 0);
  const int k = int(o.weights.size()) / o.oc;
  ASSERT_EQ(r->weightSums.size(), size_t(o.oc));
  for (int c = 0; c < o.oc; ++c)
    EXPECT_EQ(r->weightSums[size_t(c)],
              std::accumulate(o.weights.begin() + c * k, o.weights.begin() + (c + 1) * k, 0));
  EXPECT_EQ(r->inputScale, 0.5f);
  EXPECT_EQ(r->outputScale, 0.25f);
  EXPECT_EQ(r->inputZeroPoint, 3);
  EXPECT_EQ(r->outputZeroPoint, -5);
  EXPECT_EQ(r->clampMin, -100);
  EXPECT_EQ(r->clampMax, 120);
  EXPECT_EQ(r->bitCount, 7);
  EXPECT_EQ(r->outputChannels, 10);
  EXPECT_EQ(r->reluFlag, 1);
}

TEST(Int8ConvolutionResource, WithoutQuantisationAndWithoutWeights) {
  CpuFixture f(1);
  Int8Op o = tenChannels();
  auto buffer = buildConvInt8(o);
  auto r = createInt8ConvolutionResource(f.backend.get(), flatbuffers::GetRoot<ConvParams>(buffer.data()), {}, {});
  ASSERT_TRUE(r != nullptr);
  EXPECT_EQ(r->inputScale, 0.0f);
  EXPECT_EQ(r->outputScale, 0.0f);
  EXPECT_EQ(r->reluFlag, 0);
  // No weights anywhere: no resource.
  o.weights.clear();
  auto empty = buildConvInt8(o);
  EXPECT_TRUE(createInt8ConvolutionResource(f.backend.get(), flatbuffers::GetRoot<ConvParams>(empty.data()), {}, {}) ==
              nullptr);
}

// What the bias means, in real units up to the per-channel weight scale:
// (bias + inputZero x weightSum - outputZero / scale) x inputScale.
double realBias(int32_t bias, int32_t sum, int inputZero, int outputZero, double scale, double inputScale) {
  return (double(bias) + double(inputZero) * sum - double(outputZero) / scale) * inputScale;
}

TEST(Int8ConvolutionResource, RequantisationKeepsRealBiasAndFactorOnce) {
  CpuFixture f(1);
  Int8Op o = tenChannels();
  auto buffer = buildConvInt8(o);
  const ConvParams* conv = flatbuffers::GetRoot<ConvParams>(buffer.data());
  struct Case {
    std::vector<float> in, out;
  };
  for (const Case& q : {Case{{0.5f, 7, -127, 127}, {0.2f, 4, -60, 90}},     // both scales and zeros change
                        Case{{0.25f, 3, -127, 127}, {0.25f, 9, -127, 127}},  // input scale only
                        Case{{0.5f, -4, -127, 127}, {0.4f, -5, -127, 127}}}) {  // output scale only
    const float oldIn = 0.5f, oldOut = 0.25f;
    auto r = createInt8ConvolutionResource(f.backend.get(), conv, {oldIn, 3, -127, 127}, {oldOut, -5, -127, 127});
    ASSERT_TRUE(r != nullptr);
    std::vector<double> before;
    for (int c = 0; c < o.oc; ++c)
      before.push_back(realBias(o.bias[size_t(c)], r->weightSums[size_t(c)], 3, -5, o.scale[size_t(c)], oldIn));
    Int8ConvolutionResource::updateQuantScales(r.get(), q.in, q.out);
    EXPECT_EQ(r->inputScale, q.in[0]);
    EXPECT_EQ(r->outputScale, q.out[0]);
    EXPECT_EQ(r->inputZeroPoint, int(q.in[1]));
    EXPECT_EQ(r->outputZeroPoint, int(q.out[1]));
    EXPECT_EQ(r->clampMin, int8_t(q.out[2]));
    EXPECT_EQ(r->clampMax, int8_t(q.out[3]));
    for (int c = 0; c < o.oc; ++c) {
      const double scale = r->scale->data<float>()[c];
      // The factor from accumulator to output: weight scale x in / out.
      EXPECT_NEAR(scale, double(o.scale[size_t(c)]) * (q.in[0] / oldIn) * (oldOut / q.out[0]), 1e-6 * scale) << c;
      // Truncations cost at most a few accumulator units.
      const double after = realBias(r->bias->data<int32_t>()[c], r->weightSums[size_t(c)], int(q.in[1]),
                                    int(q.out[1]), scale, q.in[0]);
      EXPECT_NEAR(after, before[size_t(c)], 3.0 * std::max(oldIn, q.in[0])) << c;
    }
    // Only the first call counts.
    std::vector<int32_t> bias(r->bias->data<int32_t>(), r->bias->data<int32_t>() + 12);
    Int8ConvolutionResource::updateQuantScales(r.get(), {0.9f, 1, -127, 127}, {0.9f, 1, -127, 127});
    EXPECT_EQ(std::vector<int32_t>(r->bias->data<int32_t>(), r->bias->data<int32_t>() + 12), bias);
    EXPECT_EQ(r->inputScale, q.in[0]);
  }
}

TEST(Int8ConvolutionResource, ZeroScaleLeavesItUnchangedForGood) {
  CpuFixture f(1);
  Int8Op o = tenChannels();
  auto buffer = buildConvInt8(o);
  auto r = createInt8ConvolutionResource(f.backend.get(), flatbuffers::GetRoot<ConvParams>(buffer.data()),
                                         {0.5f, 3, -127, 127}, {0.25f, -5, -127, 127});
  ASSERT_TRUE(r != nullptr);
  Int8ConvolutionResource::updateQuantScales(r.get(), {0.0f, 1, -127, 127}, {0.3f, 1, -127, 127});
  Int8ConvolutionResource::updateQuantScales(r.get(), {0.7f, 1, -127, 127}, {0.3f, 1, -127, 127});
  EXPECT_EQ(r->inputScale, 0.5f);
  EXPECT_EQ(r->outputScale, 0.25f);
  EXPECT_EQ(r->inputZeroPoint, 3);
  for (int c = 0; c < o.oc; ++c) {
    EXPECT_EQ(r->bias->data<int32_t>()[c], o.bias[size_t(c)]);
    EXPECT_EQ(r->scale->data<float>()[c], o.scale[size_t(c)]);
  }
}

TEST(Int8ConvolutionResource, SparseWeightTest) {
  auto decide = [](int nnz, bool withCount) {
    flatbuffers::FlatBufferBuilder b;
    auto common = CreateConvCommon(b, 0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 10, 10);
    std::vector<flatbuffers::Offset<AttrEntry>> args = {
        CreateAttrEntry(b, 0, 4, false, b.CreateString("sparseBlockOC"))};
    if (withCount) args.push_back(CreateAttrEntry(b, 0, nnz, false, b.CreateString("NNZElement")));
    auto sparse = CreateSparseParams(b, 0, b.CreateVectorOfSortedTables(&args));
    b.Finish(CreateConvParams(b, common, 0, 0, 0, 0, sparse));
    return hasSparseInt8Weights(flatbuffers::GetRoot<ConvParams>(b.GetBufferPointer()));
  };
  EXPECT_FALSE(decide(85, true));  // 15 zeros of 100
  EXPECT_TRUE(decide(80, true));   // 20 zeros: a fifth
  EXPECT_FALSE(decide(0, false));  // no count of non-zero weights
}

TEST(ReorderBlocked, HandWorkedTiles) {
  // 3 rows x 3 columns of 1-byte elements in 2 x 2 tiles (a = b = 2).
  const uint8_t m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(reorderBlockedSize(3, 3, 1, 2, 2), 16u);
  std::vector<uint8_t> rowWise(16, 0xFF), columnWise(16, 0xFF);
  reorderBlocked(rowWise.data(), m, 3, 3, 1, 2, 2, 1);
  reorderBlocked(columnWise.data(), m, 3, 3, 1, 2, 2, 0);
  EXPECT_EQ(rowWise, (std::vector<uint8_t>{1, 2, 4, 5, 3, 0, 6, 0, 7, 8, 0, 0, 9, 0, 0, 0}));
  EXPECT_EQ(columnWise, (std::vector<uint8_t>{1, 4, 2, 5, 3, 6, 0, 0, 7, 0, 8, 0, 9, 0, 0, 0}));
  // 2-byte elements: a tile holds the low bytes of its cells, then the high
  // bytes. 1 row x 2 columns, a = 2, b = 1.
  const uint8_t pairs[4] = {0x11, 0x12, 0x21, 0x22};
  ASSERT_EQ(reorderBlockedSize(2, 1, 2, 2, 1), 4u);
  std::vector<uint8_t> bytes(4);
  reorderBlocked(bytes.data(), pairs, 2, 1, 2, 2, 1, 1);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x11, 0x21, 0x12, 0x22}));
}

TEST(Int8KernelTable, TileShape) {
  initInt8KernelTable();
  int unit = 0, source = 0, destination = 0;
  getInt8KernelTable()->getInt8GemmTileShape(&unit, &source, &destination);
  EXPECT_EQ(unit, 4);
  EXPECT_EQ(source, 16);
  EXPECT_EQ(destination, 4);
}

// Quantisation method 1 asks for the tile product with 16-bit lane sums over
// the whole depth; the convolution takes it only where those sums cannot wrap
// (a depth of one 16-byte step). Both cases run with codes at the ends of the
// int8 range against an int64 reference: the 1x1 of 16 channels (one step,
// the 16-bit form) and the 3x3 of 32 channels (18 steps, where 16-bit lanes
// would wrap: the exact form). Through the forms chosen for this machine and
// through every NEON form (whose word 1 keeps 16-bit lanes; on x86 with VNNI
// the chosen word 1 is the exact byte dot product).
struct MethodCase {
  int ic, oc, kernel, h, w;
};

TEST(Int8TiledConvolutionExecution, MethodOneKeepsExactSums) {
  initInt8KernelTable();
  for (bool everyNeon : {false, true}) {
    for (const MethodCase& m : {MethodCase{16, 8, 1, 5, 7}, MethodCase{32, 8, 3, 6, 5}}) {
      selectInt8KernelForms(everyNeon);
      CpuFixture f(1);
      const int k = m.kernel, pad = k / 2;
      std::vector<int8_t> w(size_t(m.oc) * m.ic * k * k);
      // Weights at +-127, inputs at -128 or 127: 16-bit lane sums of two
      // products reach 32512 in magnitude, and wrap beyond one step.
      for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(i % 5 == 3 ? -127 : 127);
      std::vector<int32_t> bias(size_t(m.oc));
      std::vector<float> scale(size_t(m.oc));
      for (int c = 0; c < m.oc; ++c) {
        bias[size_t(c)] = 1000 * c - 3000;
        scale[size_t(c)] = 1.0f / float(4096 * (c + 1));
      }
      OwnedOp op = testing_util::makeOp(OpType_ConvInt8, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& b) {
        auto common = CreateConvCommon(b, pad, pad, k, k, 1, 1, 1, 1, 0, 1, m.oc, m.ic);
        auto int8 = CreateInt8QuantParams(b, b.CreateVector(w), b.CreateVector(bias), b.CreateVector(scale), 0,
                                          /*method*/ 1);
        return CreateConvParams(b, common, 0, 0, 0, int8).Union();
      });
      Tensor* in = f.tensor({1, m.ic, m.h, m.w}, kInt8, DIMENSION_NC4HW4);
      Tensor* out = f.tensor({1, m.oc, m.h, m.w}, kInt8, DIMENSION_NC4HW4);
      // NC4HW4: channel c of pixel p at ((c / 4) x area + p) x 4 + c % 4.
      const int area = m.h * m.w;
      auto at = [&](int c, int p) { return (size_t(c / 4) * area + p) * 4 + c % 4; };
      for (int c = 0; c < m.ic; ++c)
        for (int p = 0; p < area; ++p) in->data<int8_t>()[at(c, p)] = int8_t((c * 7 + p) % 3 == 0 ? 127 : -128);
      std::unique_ptr<Execution> e(f.backend->onCreateExecution({in}, {out}, op.op()));
      ASSERT_TRUE(e != nullptr && e->valid());
      ASSERT_EQ(e->onResize({in}, {out}), NO_ERROR);
      f.backend->onBeginExecute();
      ASSERT_EQ(e->onExecute({in}, {out}), NO_ERROR);
      f.backend->onEndExecute();
      for (int o = 0; o < m.oc; ++o)
        for (int y = 0; y < m.h; ++y)
          for (int x = 0; x < m.w; ++x) {
            int64_t sum = bias[size_t(o)];
            for (int c = 0; c < m.ic; ++c)
              for (int ky = 0; ky < k; ++ky)
                for (int kx = 0; kx < k; ++kx) {
                  const int sy = y + ky - pad, sx = x + kx - pad;
                  if (sy < 0 || sy >= m.h || sx < 0 || sx >= m.w) continue;
                  sum += int64_t(w[((size_t(o) * m.ic + c) * k + ky) * k + kx]) *
                         in->data<int8_t>()[at(c, sy * m.w + sx)];
                }
            const double r = std::round(double(float(sum) * scale[size_t(o)]));
            const int8_t expected = int8_t(std::max(-128.0, std::min(127.0, r)));
            EXPECT_EQ(out->data<int8_t>()[at(o, y * m.w + x)], expected)
                << m.ic << " channels, kernel " << k << ", output " << o << " at " << x << "," << y
                << (everyNeon ? ", NEON forms" : "");
          }
    }
  }
  selectInt8KernelForms(false);
}

}  // namespace
}  // namespace hnq
