// The convolution, Im2Col, deconvolution, matrix-product and InnerProduct
// rules: the steps and views they build. The values the lowered convolutions
// compute are checked end to end in the interpreter's convolution tests; here
// the im2col view is also evaluated slice by slice against the definition.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_geometry/conv_geometry.h"
#include "hnq_geometry/geometry.h"
#include "hnq_shape/shape_rules.h"

namespace hnq::conv_rules_test {
namespace {

// Owns the builder that holds the serialized op. op() points into the builder's memory, so it may
// be called only after Finish, and its result lasts only as long as this object.
struct OpBytes {
  flatbuffers::FlatBufferBuilder fbb;
  const ModelOp* op() const { return flatbuffers::GetRoot<ModelOp>(fbb.GetBufferPointer()); }
};

// The tests fill this by position, as in {3, 1, 1, 1, 0} for k, stride, dilate, pad and
// outputCount, so reordering the fields would silently change their ops. An outputCount of 0
// leaves the rule to take the count from the weights.
struct ConvSpec {
  int k = 3, stride = 1, dilate = 1, pad = 0, outputCount = 0;
  bool relu = false, relu6 = false, hasOutputShape = false;
};

std::unique_ptr<OpBytes> convOp(OpType type, const ConvSpec& s) {
  auto b = std::make_unique<OpBytes>();
  ConvCommonBuilder cb(b->fbb);
  cb.add_kernelX(s.k);
  cb.add_kernelY(s.k);
  cb.add_strideX(s.stride);
  cb.add_strideY(s.stride);
  cb.add_dilateX(s.dilate);
  cb.add_dilateY(s.dilate);
  cb.add_padX(s.pad);
  cb.add_padY(s.pad);
  cb.add_outputCount(s.outputCount);
  cb.add_relu(s.relu);
  cb.add_relu6(s.relu6);
  cb.add_hasOutputShape(s.hasOutputShape);
  // The common table has to be closed before CreateConvParams starts its own, because FlatBuffers
  // tables cannot nest. The params get no weights or bias; tests that need them pass tensors as
  // inputs.
  auto common = cb.Finish();
  auto params = CreateConvParams(b->fbb, common);
  b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_ConvParams, params.Union(), 0, 0, type));
  return b;
}

std::unique_ptr<OpBytes> matMulOp(OpType type, bool ta, bool tb) {
  auto b = std::make_unique<OpBytes>();
  // The two op types keep their transpose flags in different params tables, so the table written
  // has to match the type or the rule would read the wrong union member.
  if (type == OpType_BatchMatMul) {
    auto p = CreateBatchMatMulParams(b->fbb, ta, tb);
    b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_BatchMatMulParams, p.Union(), 0, 0, type));
  } else {
    MatMulParamsBuilder mp(b->fbb);
    mp.add_transposeA(ta);
    mp.add_transposeB(tb);
    auto p = mp.Finish();
    b->fbb.Finish(CreateModelOp(b->fbb, 0, OpParams_MatMulParams, p.Union(), 0, 0, type));
  }
  return b;
}

// Format is set apart from the dimension order: a packed and a planar tensor have the same
// four-entry shape here and differ only in the description's format field, which is what the
// convolution rule's choices below turn on.
std::unique_ptr<Tensor> tensor(std::vector<int> shape, DataFormat format = DataFormat_NCHW) {
  std::unique_ptr<Tensor> t(Tensor::createUnallocated(shape, kFloat32, DIMENSION_NCHW));
  getTensorDescription(t.get())->format = format;
  return t;
}

const std::vector<RasterSlice>& slices(const Tensor* t) { return getTensorDescription(t)->regions; }

// Registration runs once for the suite and has to come before SetUp, which looks up the runtime
// factory. Each test then gets its own single-threaded runtime and a backend made from it.
struct ConvRules : ::testing::Test {
  static void SetUpTestSuite() {
    registerCPUBackend();
    initShapeRules();
    initGeometryRules();
  }
  void SetUp() override {
    RuntimeRequest request;
    request.threadCount = 1;
    // The downcast relies on factory 0 being the CPU one registered above; static_cast does not
    // check it.
    runtime.reset(static_cast<CPUBackendRuntime*>(findRuntimeFactory(0)->onCreate(request)));
    backend.reset(runtime->onCreateBackend(nullptr));
  }
  // Declared before backend so that it is destroyed after it: members go in reverse order, and the
  // backend was created by this runtime.
  std::unique_ptr<CPUBackendRuntime> runtime;
  std::shared_ptr<Backend> backend;
};

// Evaluates a virtual tensor's slices over an origin holding 1, 2, 3, ...
// (positions no slice writes stay 0).
std::vector<int> evaluate(const Tensor* t, int count) {
  // count has to cover each destination position of the slices, since they are written without a
  // range check. The slice's origin is not looked at, so the result means something only for a
  // view whose slices all read the same tensor.
  std::vector<int> out(size_t(count), 0);
  for (const RasterSlice& s : slices(t))
    for (int i = 0; i < s.size[0]; ++i)
      for (int j = 0; j < s.size[1]; ++j)
        for (int k = 0; k < s.size[2]; ++k) {
          const int src = s.src.offset + i * s.src.stride[0] + j * s.src.stride[1] + k * s.src.stride[2];
          const int dst = s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2];
          // Storing the source index plus one keeps source element 0 apart from a position that no
          // slice wrote. Where slices overlap, the later one wins.
          out[size_t(dst)] = src + 1;
        }
  return out;
}

TEST_F(ConvRules, Im2ColViewOfA3x3PaddedConvolution) {
  // Kernel 3, stride 1, dilation 1 and pad 1, which keeps the 5 x 5 extent; the output count of 0
  // is taken from the weights' first dimension, 6.
  auto op = convOp(OpType_Convolution, {3, 1, 1, 1, 0});
  auto x = tensor({1, 4, 5, 5}), w = tensor({6, 4, 3, 3}), y = tensor({1, 6, 5, 5});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(findGeometryRule(OpType_Convolution, GeometryMode::Basic)->lower(op->op(), {x.get(), w.get()},
                                                                               {y.get()}, ctx, list));
  // col, weight view and product; one MatMul step (no clamp).
  ASSERT_EQ(list.ops.size(), 1u);
  EXPECT_EQ(list.ops[0]->op->type(), OpType_MatMul);
  // The patch matrix is [36, 25] and the weight view [6, 36]. With both transposed the product is
  // [25, 36] x [36, 6] = [25, 6], one row for each output position.
  EXPECT_TRUE(list.ops[0]->op->paramsAsMatMulParams()->transposeA());
  EXPECT_TRUE(list.ops[0]->op->paramsAsMatMulParams()->transposeB());
  Tensor* col = list.ops[0]->inputs[0];
  // 36 rows are 4 channels x 3 x 3 taps and 25 columns are the 5 x 5 output positions. Each tap
  // becomes one slice that covers all channels, hence nine slices.
  EXPECT_EQ(col->shape(), (std::vector<int>{36, 25}));
  ASSERT_EQ(slices(col).size(), 9u);
  const RasterSlice& first = slices(col)[0];
  EXPECT_EQ((std::vector<int>{first.size[0], first.size[1], first.size[2]}), (std::vector<int>{4, 4, 4}));
  EXPECT_EQ(first.src.offset, 0);
  // The top-left tap reads one row up and one column left of the window centre, so windows in
  // output row 0 or column 0 fall in the padding. The first usable column is 1 x 5 + 1 = 6, and 4
  // x 4 windows remain.
  EXPECT_EQ(first.dst.offset, 6);
  // Slice 4 is tap (1, 1), which sits on the window centre and therefore lies inside the input for
  // all 5 x 5 windows.
  const RasterSlice& centre = slices(col)[4];
  EXPECT_EQ((std::vector<int>{centre.size[0], centre.size[1], centre.size[2]}), (std::vector<int>{4, 5, 5}));
  // The output reads the product [25, 6] transposed into channel-first order.
  ASSERT_EQ(slices(y.get()).size(), 1u);
  // The convolution's output is itself a view on the product, so no separate transpose step
  // appears in the list.
  EXPECT_EQ(slices(y.get())[0].origin, list.ops[0]->outputs[0]);
  EXPECT_EQ(list.ops[0]->outputs[0]->shape(), (std::vector<int>{25, 6}));
}

// Every (stride, dilation, padding, batch) combination of the table: the
// view holds X[b, c, iy, ix] at row (c kh + ky) kw + kx, column (b oh + oy) ow + ox.
TEST_F(ConvRules, Im2ColViewMatchesItsDefinition) {
  struct Case {
    int batch, ic, ih, iw, k, stride, dilate, pad;
  } cases[] = {{1, 3, 7, 6, 3, 1, 1, 1}, {2, 2, 9, 8, 3, 2, 1, 0}, {1, 5, 10, 9, 3, 2, 2, 3},
               {2, 1, 4, 5, 5, 1, 1, 2}, {1, 2, 6, 6, 2, 3, 1, 1}};
  for (const Case& c : cases) {
    // The usual window count with integer division. For the third case, height 10 with pad 3,
    // kernel 3, dilation 2 and stride 2: (10 + 6 - 4 - 1) / 2 + 1 = 6.
    const int oh = (c.ih + 2 * c.pad - (c.k - 1) * c.dilate - 1) / c.stride + 1;
    const int ow = (c.iw + 2 * c.pad - (c.k - 1) * c.dilate - 1) / c.stride + 1;
    auto x = tensor({c.batch, c.ic, c.ih, c.iw});
    Tensor col(2, DIMENSION_NCHW);
    // The null pad source means positions in the padding get no slice; evaluate then reports 0 for
    // them, which is what the loop expects outside the input.
    buildIm2ColView(&col, x.get(), c.ic, c.k, c.k, c.batch, oh, ow, c.ih, c.iw, c.stride, c.stride, c.dilate,
                    c.dilate, {c.pad, c.pad}, 0, nullptr);
    const int rows = c.ic * c.k * c.k, columns = c.batch * oh * ow;
    ASSERT_EQ(col.shape(), (std::vector<int>{rows, columns}));
    const std::vector<int> got = evaluate(&col, rows * columns);
    for (int ch = 0; ch < c.ic; ++ch)
      for (int ky = 0; ky < c.k; ++ky)
        for (int kx = 0; kx < c.k; ++kx)
          for (int b = 0; b < c.batch; ++b)
            for (int oy = 0; oy < oh; ++oy)
              for (int ox = 0; ox < ow; ++ox) {
                const int iy = oy * c.stride - c.pad + ky * c.dilate, ix = ox * c.stride - c.pad + kx * c.dilate;
                const bool inside = iy >= 0 && iy < c.ih && ix >= 0 && ix < c.iw;
                // The linear NCHW index plus one, to match evaluate. In the first case, b 0, ch 1,
                // iy 2, ix 3 give (1 x 7 + 2) x 6 + 3 + 1 = 58.
                const int want = inside ? ((b * c.ic + ch) * c.ih + iy) * c.iw + ix + 1 : 0;
                const int r = (ch * c.k + ky) * c.k + kx, col_ = (b * oh + oy) * ow + ox;
                ASSERT_EQ(got[size_t(r) * columns + col_], want) << "case k" << c.k << " s" << c.stride;
              }
  }
}

// Paddings, dilations and strides a model may hold at the ends of the int
// range: the window starts leave 32 bits, and the view must still hold
// exactly the positions the definition (evaluated in 64 bits) puts inside.
TEST_F(ConvRules, Im2ColViewWithExtremeWindowsMatchesItsDefinition) {
  // The output size is given by hand, since the usual formula would not give these counts for such
  // values. In the last case output row 1 starts at 2147483647 - 2147483646 = 1 and is inside,
  // while row 0 lies far above the input and row 2 far below it.
  struct Case {
    int k, strideY, strideX, dilateY, dilateX, padX, padY, oh, ow;
  } cases[] = {
      {2, 1, 1, 1, 1, 0, -2147483647, 3, 3},                     // rows start past INT_MAX
      {2, 1, 1, 1, 1, -2147483647, INT32_MIN, 3, 3},             // both axes
      {3, 1, 1, 2147483647, 1, 0, 0, 3, 3},                      // kernel offset past INT_MAX
      {3, 1, 1, 2147483647, 2147483647, 2147483647, 2147483647, 3, 3},  // offset minus pad back inside
      {2, 1, 1, 1, 1, 0, 2147483647, 3, 3},                      // rows start below INT_MIN
      {2, 1073741824, 1073741824, 1, 1, 1, 1, 2, 2},             // one used window per axis
      {2, 2147483647, 1, 1, 1, 0, 2147483646, 3, 2},             // first usable window far away
  };
  const int ic = 2, ih = 4, iw = 5;
  for (const Case& c : cases) {
    auto x = tensor({1, ic, ih, iw});
    Tensor col(2, DIMENSION_NCHW);
    buildIm2ColView(&col, x.get(), ic, c.k, c.k, 1, c.oh, c.ow, ih, iw, c.strideY, c.strideX, c.dilateY,
                    c.dilateX, {c.padX, c.padY}, 0, nullptr);
    const int rows = ic * c.k * c.k, columns = c.oh * c.ow;
    ASSERT_EQ(col.shape(), (std::vector<int>{rows, columns}));
    // A tap whose windows all miss the input has to give no slice at all. evaluate would simply
    // skip an empty or negative size, so the sizes are checked here on their own.
    for (const RasterSlice& s : slices(&col))
      for (int a = 0; a < 3; ++a) ASSERT_GT(s.size[a], 0) << "case padY " << c.padY;
    const std::vector<int> got = evaluate(&col, rows * columns);
    for (int ch = 0; ch < ic; ++ch)
      for (int ky = 0; ky < c.k; ++ky)
        for (int kx = 0; kx < c.k; ++kx)
          for (int oy = 0; oy < c.oh; ++oy)
            for (int ox = 0; ox < c.ow; ++ox) {
              // The casts widen before the multiplication: output row 2 at stride 2147483647 is
              // 4294967294, which would already overflow in int.
              const int64_t iy = int64_t(oy) * c.strideY - c.padY + int64_t(ky) * c.dilateY;
              const int64_t ix = int64_t(ox) * c.strideX - c.padX + int64_t(kx) * c.dilateX;
              const bool inside = iy >= 0 && iy < ih && ix >= 0 && ix < iw;
              // Narrowing back is exact, because an inside position is at most 2 x 4 x 5 = 40.
              const int want = inside ? int((ch * ih + iy) * iw + ix + 1) : 0;
              const int r = (ch * c.k + ky) * c.k + kx, column = oy * c.ow + ox;
              ASSERT_EQ(got[size_t(r) * columns + column], want)
                  << "case padY " << c.padY << " dilateY " << c.dilateY << " strideY " << c.strideY;
            }
  }
}

// The 3-D convolution's patch matrix with the same extremes on each axis in
// turn: it holds exactly the positions the 64-bit definition puts inside.
TEST_F(ConvRules, Convolution3DPatchesWithExtremeWindowsMatchTheirDefinition) {
  // axis picks the one dimension, 0 to 2 for depth, height and width, that gets the extreme
  // values; the other two keep the plain ones set at the top of the loop.
  struct Case {
    int k, axis, stride, dilate, pad;
  } cases[] = {
      {2, 0, 1, 2147483647, 0},                    // kernel offset at INT_MAX
      {3, 1, 1, 2147483647, 0},                    // kernel offset past INT_MAX
      {3, 2, 1, 2147483647, 2147483647},           // offset minus pad back inside
      {2, 0, 1, 1, INT32_MIN},                     // start past INT_MAX
      {2, 1, 1, 1, 2147483647},                    // start below INT_MIN
      {2, 2, 2147483647, 1, 0},                    // one used window, huge step
      {2, 0, 1073741824, 1, 1},                    // one used window, huge step
  };
  const int ic = 2, in[3] = {3, 4, 4}, o[3] = {2, 3, 2};
  for (const Case& c : cases) {
    int k[3] = {2, 2, 2}, s[3] = {1, 1, 1}, d[3] = {1, 1, 1}, pad[3] = {0, 1, 0};
    k[c.axis] = c.k, s[c.axis] = c.stride, d[c.axis] = c.dilate, pad[c.axis] = c.pad;
    // K is the length of one flattened patch and Q the number of output positions: with a kernel
    // of 2 on each axis K is 2 x 8 = 16, and Q is 2 x 3 x 2 = 12.
    const int K = ic * k[0] * k[1] * k[2], Q = o[0] * o[1] * o[2];
    OpBytes b;
    auto vec = [&](const int v[3]) { return b.fbb.CreateVector(v, 3); };
    auto kernels = vec(k), strides = vec(s), dilates = vec(d), pads = vec(pad);
    auto common = CreateConv3DCommon(b.fbb, dilates, strides, kernels, pads, 0, ic, 1);
    // One output channel needs K weights. Their values do not matter, since the test looks only at
    // the patch matrix and not at the product.
    const std::vector<float> weights(size_t(K), 1.0f);
    auto params = CreateConv3DParams(b.fbb, common, b.fbb.CreateVector(weights));
    b.fbb.Finish(CreateModelOp(b.fbb, 0, OpParams_Conv3DParams, params.Union(), 0, 0, OpType_Convolution3D));
    auto x = tensor({1, ic, in[0], in[1], in[2]}), y = tensor({1, 1, o[0], o[1], o[2]});
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    ASSERT_TRUE(findGeometryRule(OpType_Convolution3D, GeometryMode::Basic)->lower(b.op(), {x.get()}, {y.get()},
                                                                                   ctx, list));
    ASSERT_FALSE(list.ops.empty());
    // The patch matrix is the first input of the first step, as in the 2-D lowering.
    const Tensor* col = list.ops[0]->inputs[0];
    ASSERT_EQ(col->shape(), (std::vector<int>{K, Q}));
    for (const RasterSlice& r : slices(col))
      for (int a = 0; a < 3; ++a) ASSERT_GT(r.size[a], 0) << "axis " << c.axis << " pad " << c.pad;
    const std::vector<int> got = evaluate(col, K * Q);
    for (int ch = 0; ch < ic; ++ch)
      for (int kz = 0; kz < k[0]; ++kz)
        for (int ky = 0; ky < k[1]; ++ky)
          for (int kx = 0; kx < k[2]; ++kx)
            for (int oz = 0; oz < o[0]; ++oz)
              for (int oy = 0; oy < o[1]; ++oy)
                for (int ox = 0; ox < o[2]; ++ox) {
                  const int tap[3] = {kz, ky, kx}, at[3] = {oz, oy, ox};
                  int64_t i[3];
                  bool inside = true;
                  for (int a = 0; a < 3; ++a) {
                    // Window start minus pad plus the tap's offset, in 64 bits. A pad of INT32_MIN
                    // moves the start to 2147483648, just past INT_MAX, so that axis has no
                    // position inside.
                    i[a] = int64_t(at[a]) * s[a] - pad[a] + int64_t(tap[a]) * d[a];
                    inside = inside && i[a] >= 0 && i[a] < in[a];
                  }
                  const int want = inside ? int(((ch * in[0] + i[0]) * in[1] + i[1]) * in[2] + i[2] + 1) : 0;
                  // Rows run over channel, then depth, height and width of the tap; columns over
                  // depth, height and width of the output. The view has to follow this order
                  // because the weights are laid out the same way.
                  const int row = ((ch * k[0] + kz) * k[1] + ky) * k[2] + kx, column = (oz * o[1] + oy) * o[2] + ox;
                  ASSERT_EQ(got[size_t(row) * Q + column], want) << "axis " << c.axis << " pad " << c.pad;
                }
  }
}

TEST_F(ConvRules, Im2ColPadSourceFillsTheSkippedPositions) {
  auto x = tensor({1, 2, 4, 4});
  auto pad = tensor({1});
  Tensor col(2, DIMENSION_NCHW);
  // A 4 x 4 input with kernel 3 and pad 1 keeps its 4 x 4 extent, so the matrix has 2 x 3 x 3 = 18
  // rows and 16 columns.
  buildIm2ColView(&col, x.get(), 2, 3, 3, 1, 4, 4, 4, 4, 1, 1, 1, 1, {1, 1}, 0, pad.get());
  // Every position is written: by the input inside it, by the pad element outside.
  std::vector<int> written(size_t(18 * 16), 0);
  for (const RasterSlice& s : slices(&col))
    for (int i = 0; i < s.size[0]; ++i)
      for (int j = 0; j < s.size[1]; ++j)
        for (int k = 0; k < s.size[2]; ++k) {
          const int dst = s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2];
          ++written[size_t(dst)];
          if (s.origin == pad.get()) {
            // The pad tensor holds one element, so its slices have to read offset 0 with no step
            // on any axis, however many positions they fill.
            EXPECT_EQ(s.src.offset + s.src.stride[0] + s.src.stride[1] + s.src.stride[2], 0);
          }
        }
  // Exactly one write: 0 would be a gap left in the padding, and 2 an overlap between a pad slice
  // and an input slice.
  for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], 1) << i;
}

TEST_F(ConvRules, ClampStepsOfTheFusedFlags) {
  // When both flags are set the limit of 6 wins. Plain relu has no upper limit and is expressed as
  // FLT_MAX.
  const struct {
    bool relu, relu6;
    float max;
  } cases[] = {{false, true, 6.0f}, {true, false, FLT_MAX}, {true, true, 6.0f}};
  for (const auto& c : cases) {
    ConvSpec s;
    s.outputCount = 2;
    s.relu = c.relu;
    s.relu6 = c.relu6;
    auto op = convOp(OpType_Convolution, s);
    auto x = tensor({1, 2, 3, 3}), w = tensor({2, 2, 3, 3}), y = tensor({1, 2, 1, 1});
    GeometryContext ctx(backend, 8);
    LoweredOpList list;
    ASSERT_TRUE(findGeometryRule(OpType_Convolution, GeometryMode::Basic)->lower(op->op(), {x.get(), w.get()},
                                                                                 {y.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 2u);
    // Both flags lower to the same ReLU6 step, with the lower bound at 0 and only the upper bound
    // differing, so no separate step type is used for relu.
    ASSERT_EQ(list.ops[1]->op->type(), OpType_ReLU6);
    EXPECT_EQ(list.ops[1]->op->paramsAsRelu6Params()->maxValue(), c.max);
    EXPECT_EQ(list.ops[1]->op->paramsAsRelu6Params()->minValue(), 0.0f);
    // A 1 x 1 output: one linear copy of the clamped product.
    ASSERT_EQ(slices(y.get()).size(), 1u);
    EXPECT_EQ(slices(y.get())[0].origin, list.ops[1]->outputs[0]);
    EXPECT_EQ(slices(y.get())[0].size[2], 2);
  }
}

TEST_F(ConvRules, WhenTheOpStaysWhole) {
  ConvSpec s;
  // A set output count is one of the conditions for keeping the op whole;
  // MissingOutputCountComesFromTheWeights uses the same packed input with a count of 0 and gets a
  // MatMul instead.
  s.outputCount = 4;
  auto op = convOp(OpType_Convolution, s);
  GeometryRule* rule = findGeometryRule(OpType_Convolution, GeometryMode::Basic);
  auto packed = tensor({1, 4, 6, 6}, DataFormat_NC4HW4), packedOut = tensor({1, 4, 4, 4}, DataFormat_NC4HW4);
  auto planar = tensor({1, 4, 6, 6}), planarOut = tensor({1, 4, 4, 4});
  auto w = tensor({4, 4, 3, 3});
  {
    // Two inputs, packed input, output count set, forward type 0: one step.
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {packed.get(), w.get()}, {packedOut.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    // Compared by address: the step refers to the model's own op and not to a rebuilt copy, so the
    // op's buffer has to outlive the list.
    EXPECT_EQ(list.ops[0]->op, op->op());
  }
  {
    // The same op on forward type 8 is lowered.
    GeometryContext ctx(backend, 8);
    LoweredOpList list;
    // The tensors are those of the first block, so the forward type alone makes the rule choose
    // the MatMul form.
    ASSERT_TRUE(rule->lower(op->op(), {packed.get(), w.get()}, {packedOut.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0]->op->type(), OpType_MatMul);
  }
  {
    // One input on a planar tensor: one step on NC4HW4 copies, both views.
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {planar.get()}, {planarOut.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0]->op, op->op());
    // Data flows from planar through the packed view into the op, and from its packed result
    // through a second view to planarOut. The op itself sees only NC4HW4 tensors.
    Tensor* in = list.ops[0]->inputs[0];
    Tensor* out = list.ops[0]->outputs[0];
    EXPECT_EQ(getTensorDescription(in)->format, DataFormat_NC4HW4);
    EXPECT_EQ(getTensorDescription(out)->format, DataFormat_NC4HW4);
    ASSERT_EQ(slices(in).size(), 1u);
    EXPECT_EQ(slices(in)[0].origin, planar.get());
    ASSERT_EQ(slices(planarOut.get()).size(), 1u);
    EXPECT_EQ(slices(planarOut.get())[0].origin, out);
    // The list owns the two packed tensors the rule created. With packed tensors on both sides, as
    // in the next block, none is needed and the list stays empty.
    EXPECT_EQ(list.tensors.size(), 2u);
  }
  {
    // One input on a packed tensor: the op on the tensors themselves.
    GeometryContext ctx(backend, 0);
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {packed.get()}, {packedOut.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0]->inputs[0], packed.get());
    EXPECT_TRUE(list.tensors.empty());
  }
}

TEST_F(ConvRules, MissingOutputCountComesFromTheWeights) {
  auto op = convOp(OpType_Convolution, {1, 1, 1, 0, 0});  // kernel 1 in the op, 3 in the weights
  auto x = tensor({1, 2, 5, 5}, DataFormat_NC4HW4), w = tensor({7, 2, 3, 3}), y = tensor({1, 7, 3, 3});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(findGeometryRule(OpType_Convolution, GeometryMode::Basic)->lower(op->op(), {x.get(), w.get()},
                                                                               {y.get()}, ctx, list));
  ASSERT_EQ(list.ops.size(), 1u);
  EXPECT_EQ(list.ops[0]->op->type(), OpType_MatMul);
  // The weights' 3 x 3 kernel decides: 2 x 3 x 3 = 18 rows and (5 - 3 + 1)^2 = 9 columns. The op's
  // kernel of 1 would have given 2 rows and 25 columns.
  EXPECT_EQ(list.ops[0]->inputs[0]->shape(), (std::vector<int>{18, 9}));
  EXPECT_EQ(list.ops[0]->inputs[1]->shape(), (std::vector<int>{7, 18}));
}

TEST_F(ConvRules, Im2ColOp) {
  // Kernel 2 at stride 2 on a 4 x 4 input gives (4 - 2) / 2 + 1 = 2 windows on each axis, so col
  // needs 3 x 2 x 2 = 12 rows and 4 columns.
  auto op = convOp(OpType_Im2Col, {2, 2, 1, 0, 0});
  auto x = tensor({1, 3, 4, 4}), col = tensor({12, 4});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(findGeometryRule(OpType_Im2Col, GeometryMode::Basic)->lower(op->op(), {x.get()}, {col.get()}, ctx,
                                                                          list));
  // The rule turns the output into a view on the input, one slice for each of the 2 x 2 taps, and
  // therefore adds no step to run.
  EXPECT_TRUE(list.ops.empty());
  EXPECT_EQ(col->shape(), (std::vector<int>{12, 4}));
  EXPECT_EQ(slices(col.get()).size(), 4u);
  // An output that does not hold the windows the op counts gets no slice.
  auto small = tensor({12, 3});
  ASSERT_TRUE(findGeometryRule(OpType_Im2Col, GeometryMode::Basic)->lower(op->op(), {x.get()}, {small.get()}, ctx,
                                                                          list));
  EXPECT_TRUE(slices(small.get()).empty());
  // Window counts from hostile model values: a stride of -1 with
  // 2 x padY + height - kernel = INT_MIN (once divided in int, which traps),
  // and pads whose double leaves int. No slice, no trap.
  for (const ConvSpec& hostile : {ConvSpec{1, -1, 1, -(1 << 30), 0}, ConvSpec{1, 1, 1, (1 << 30) + 5, 0}}) {
    // With pad -(2^30) the sum is -2147483648 + 1 - 1, and dividing it by -1 would give
    // 2147483648, one more than int holds. In the second case the doubled pad is 2147483658.
    auto h = convOp(OpType_Im2Col, hostile);
    auto one = tensor({1, 1, 1, 1}), out = tensor({1, 1});
    ASSERT_TRUE(findGeometryRule(OpType_Im2Col, GeometryMode::Basic)->lower(h->op(), {one.get()}, {out.get()}, ctx,
                                                                            list));
    EXPECT_TRUE(slices(out.get()).empty());
  }
}

TEST_F(ConvRules, DeconvolutionWithWeightTensors) {
  ConvSpec s;
  s.k = 2;
  s.stride = 2;
  s.relu = true;
  auto op = convOp(OpType_Deconvolution, s);
  // Kernel 2 at stride 2 spreads the 2 x 2 input to (2 - 1) x 2 + 2 = 4 on each axis without
  // overlap between neighbouring windows.
  auto x = tensor({1, 1, 2, 2}), w = tensor({1, 1, 2, 2}), bias = tensor({1}), y = tensor({1, 1, 4, 4});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(findGeometryRule(OpType_Deconvolution, GeometryMode::Basic)
                  ->lower(op->op(), {x.get(), w.get(), bias.get()}, {y.get()}, ctx, list));
  // MatMul, sum over taps, bias, clamp.
  ASSERT_EQ(list.ops.size(), 4u);
  EXPECT_EQ(list.ops[0]->op->type(), OpType_MatMul);
  EXPECT_EQ(list.ops[0]->outputs[0]->shape(), (std::vector<int>{4, 4}));
  EXPECT_EQ(list.ops[1]->op->type(), OpType_Reduction);
  EXPECT_EQ(list.ops[2]->op->type(), OpType_BinaryOp);
  EXPECT_EQ(list.ops[3]->op->type(), OpType_ReLU6);
  EXPECT_EQ(list.ops[3]->op->paramsAsRelu6Params()->maxValue(), FLT_MAX);
  // Four tap planes, each a disjoint quarter of the 4 x 4 output: together
  // they cover every output position exactly once.
  Tensor* S = list.ops[1]->inputs[0];
  // One plane of 16 output positions for each of the four kernel taps; the Reduction step then
  // sums over the taps.
  EXPECT_EQ(S->shape(), (std::vector<int>{1, 4, 16}));
  std::vector<int> hits(16, 0);
  for (const RasterSlice& r : slices(S)) {
    EXPECT_EQ(r.origin, list.ops[0]->outputs[0]);
    for (int i = 0; i < r.size[0]; ++i)
      for (int j = 0; j < r.size[1]; ++j)
        for (int k = 0; k < r.size[2]; ++k)
          ++hits[size_t((r.dst.offset + i * r.dst.stride[0] + j * r.dst.stride[1] + k * r.dst.stride[2]) % 16)];
  }
  EXPECT_EQ(hits, std::vector<int>(16, 1));

  // With the output shape as the last input and no bias: no BinaryOp step.
  ConvSpec t;
  t.k = 3;
  t.pad = 1;
  t.hasOutputShape = true;
  auto shaped = convOp(OpType_Deconvolution, t);
  // The weights put the input channels first, 2 in and 3 out. Because of hasOutputShape the third
  // tensor is read as the shape and not as a bias; kernel 3 with pad 1 at stride 1 keeps the 4 x 4
  // extent.
  auto x3 = tensor({1, 2, 4, 4}), w3 = tensor({2, 3, 3, 3}), shape = tensor({4}), y3 = tensor({1, 3, 4, 4});
  LoweredOpList list2;
  ASSERT_TRUE(findGeometryRule(OpType_Deconvolution, GeometryMode::Basic)
                  ->lower(shaped->op(), {x3.get(), w3.get(), shape.get()}, {y3.get()}, ctx, list2));
  // MatMul and Reduction only: there is no bias to add, and neither relu flag is set.
  ASSERT_EQ(list2.ops.size(), 2u);
  EXPECT_EQ(list2.ops[1]->op->type(), OpType_Reduction);
}

TEST_F(ConvRules, BatchedMatMulLoop) {
  auto op = matMulOp(OpType_MatMul, false, false);
  GeometryRule* rule = findGeometryRule(OpType_MatMul, GeometryMode::WithLoops);
  auto a = tensor({2, 3, 4}), b = tensor({2, 4, 5}), c = tensor({2, 3, 5});
  GeometryContext ctx(backend, 0);
  LoweredOpList list;
  ASSERT_TRUE(rule->lower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
  ASSERT_EQ(list.ops.size(), 1u);
  const ModelOp* loopOp = list.ops[0]->op;
  ASSERT_EQ(loopOp->type(), OpType_While);
  const LoopParams* loop = loopOp->paramsAsLoopParams();
  // One iteration for each matrix of the batch; the three tensors are the two inputs and the
  // output.
  EXPECT_EQ(loop->loopNumber(), 2);
  EXPECT_EQ(loop->tensorNumber(), 3);
  const LoopCommand* cmd = loop->commands()->Get(0);
  auto vec = [](const flatbuffers::Vector<int32_t>* v) { return std::vector<int32_t>(v->begin(), v->end()); };
  // The loop's axes are the rows of A, the summed dimension and the columns of B.
  EXPECT_EQ(vec(cmd->size()), (std::vector<int32_t>{3, 4, 5}));
  // Elements to advance for each iteration, output first and then A and B: 3 x 5 = 15, 3 x 4 = 12
  // and 4 x 5 = 20.
  EXPECT_EQ(vec(cmd->steps()), (std::vector<int32_t>{15, 12, 20}));
  // In each view a 0 marks the axis that the tensor lacks: the output does not move along the
  // summed dimension, A not along B's columns, and B not along A's rows.
  EXPECT_EQ(vec(cmd->view()->Get(0)->strides()), (std::vector<int32_t>{5, 0, 1}));
  EXPECT_EQ(vec(cmd->view()->Get(1)->strides()), (std::vector<int32_t>{4, 1, 0}));
  EXPECT_EQ(vec(cmd->view()->Get(2)->strides()), (std::vector<int32_t>{0, 5, 1}));
  // -1 stands for no offset list, so the tensors advance by the steps alone and the loop takes
  // only the two matrices as inputs.
  EXPECT_EQ(vec(cmd->iterIndexes()), (std::vector<int32_t>{-1, -1, -1}));
  EXPECT_EQ(list.ops[0]->inputs.size(), 2u);

  // A resize to (6, 3, 8) x (6, 8, 5) patches the kept loop in place.
  auto a2 = tensor({6, 3, 8}), b2 = tensor({6, 8, 5}), c2 = tensor({6, 3, 5});
  ASSERT_TRUE(rule->relower(op->op(), {a2.get(), b2.get()}, {c2.get()}, ctx, list));
  // loop and cmd are read again after the relowering, as pointers into the op taken earlier should
  // not be relied on once it has been patched.
  loop = list.ops[0]->op->paramsAsLoopParams();
  cmd = loop->commands()->Get(0);
  EXPECT_EQ(loop->loopNumber(), 6);
  EXPECT_EQ(vec(cmd->size()), (std::vector<int32_t>{3, 8, 5}));
  // 3 x 5, 3 x 8 and 8 x 5: only the summed dimension changed from 4 to 8, so the output's step
  // stays 15.
  EXPECT_EQ(vec(cmd->steps()), (std::vector<int32_t>{15, 24, 40}));
  EXPECT_EQ(vec(cmd->view()->Get(1)->strides()), (std::vector<int32_t>{8, 1, 0}));
  // Shapes that now broadcast are not patched: the rule rebuilds.
  auto b3 = tensor({8, 5});
  // b3 has no batch dimension, so one matrix would serve all six iterations. That needs offset
  // lists which the kept loop does not have, and false tells the caller to lower again.
  EXPECT_FALSE(rule->relower(op->op(), {a2.get(), b3.get()}, {c2.get()}, ctx, list));
}

TEST_F(ConvRules, BroadcastMatMulLoopAndPlainForms) {
  auto op = matMulOp(OpType_BatchMatMul, false, true);
  GeometryRule* rule = findGeometryRule(OpType_BatchMatMul, GeometryMode::WithLoops);
  GeometryContext ctx(backend, 0);
  {
    // b is one 5 x 4 matrix, read transposed as 4 x 5 and shared by both matrices of a.
    auto a = tensor({2, 3, 4}), b = tensor({5, 4}), c = tensor({2, 3, 5});
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    ASSERT_EQ(list.ops[0]->inputs.size(), 4u);
    const LoopParams* loop = list.ops[0]->op->paramsAsLoopParams();
    EXPECT_EQ(loop->loopNumber(), 2);
    // Four inputs, the two matrices and their two offset lists, plus the output. The iterIndexes
    // entries 2 and 3 name the offset lists by their place among the inputs, and the output keeps
    // -1.
    EXPECT_EQ(loop->tensorNumber(), 5);
    const LoopCommand* cmd = loop->commands()->Get(0);
    EXPECT_EQ(std::vector<int32_t>(cmd->iterIndexes()->begin(), cmd->iterIndexes()->end()),
              (std::vector<int32_t>{-1, 2, 3}));
    // transposeB: B's view reads (k, n) at n x K + k.
    EXPECT_EQ(std::vector<int32_t>(cmd->view()->Get(2)->strides()->begin(), cmd->view()->Get(2)->strides()->end()),
              (std::vector<int32_t>{0, 1, 4}));
    // One entry for each iteration, filled in during lowering: A moves from matrix 0 to matrix 1,
    // while B stays on its only matrix.
    const int32_t* offA = list.ops[0]->inputs[2]->data<int32_t>();
    const int32_t* offB = list.ops[0]->inputs[3]->data<int32_t>();
    EXPECT_EQ(offA[0], 0);
    EXPECT_EQ(offA[1], 1);
    EXPECT_EQ(offB[0], 0);
    EXPECT_EQ(offB[1], 0);
    // A broadcast loop is always rebuilt.
    EXPECT_FALSE(rule->relower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
  }
  {
    // Without a batch dimension there is nothing to loop over, so the model's own op is kept as
    // the single step.
    auto a = tensor({3, 4}), b = tensor({5, 4}), c = tensor({3, 5});
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), 1u);
    EXPECT_EQ(list.ops[0]->op, op->op());
  }
  {
    // Zero rows in A make the output empty. The rule accepts this without adding a step, but it
    // still marks the output as virtual, with no slices to copy.
    auto a = tensor({2, 0, 4}), b = tensor({2, 4, 5}), c = tensor({2, 0, 5});
    LoweredOpList list;
    ASSERT_TRUE(rule->lower(op->op(), {a.get(), b.get()}, {c.get()}, ctx, list));
    EXPECT_TRUE(list.ops.empty());
    EXPECT_EQ(getTensorDescription(c.get())->memoryKind, MEMORY_VIRTUAL);
    EXPECT_TRUE(slices(c.get()).empty());
  }
}

TEST_F(ConvRules, InnerProduct) {
  OpBytes bytes;
  // Twelve weights for three outputs mean four features per output; the input {2, 2, 2} is
  // flattened to two rows of four to match.
  std::vector<float> weights(12), bias = {0.5f, -1.0f, 2.0f};
  // Each weight equals its index, so reading 7 at position 7 below shows that the constant keeps
  // the order of the model's data.
  for (int i = 0; i < 12; ++i) weights[size_t(i)] = float(i);
  auto wv = bytes.fbb.CreateVector(weights);
  auto bv = bytes.fbb.CreateVector(bias);
  InnerProductParamsBuilder pb(bytes.fbb);
  pb.add_outputCount(3);
  pb.add_weights(wv);
  pb.add_bias(bv);
  auto p = pb.Finish();
  bytes.fbb.Finish(CreateModelOp(bytes.fbb, 0, OpParams_InnerProductParams, p.Union(), 0, 0, OpType_InnerProduct));
  GeometryRule* rule = findGeometryRule(OpType_InnerProduct, GeometryMode::Basic);
  GeometryContext ctx(backend, 0);
  auto x = tensor({2, 2, 2}), y = tensor({2, 3});
  LoweredOpList list;
  ASSERT_TRUE(rule->lower(bytes.op(), {x.get()}, {y.get()}, ctx, list));
  ASSERT_EQ(list.ops.size(), 2u);
  EXPECT_EQ(list.ops[0]->op->type(), OpType_MatMul);
  EXPECT_FALSE(list.ops[0]->op->paramsAsMatMulParams()->transposeA());
  // The weights are stored as [3, 4], one row for each output, so B has to be transposed for [2,
  // 4] x [4, 3] = [2, 3].
  EXPECT_TRUE(list.ops[0]->op->paramsAsMatMulParams()->transposeB());
  Tensor* w = list.ops[0]->inputs[1];
  EXPECT_EQ(w->shape(), (std::vector<int>{3, 4}));
  EXPECT_EQ(w->data<float>()[7], 7.0f);
  EXPECT_EQ(list.ops[1]->op->type(), OpType_BinaryOp);
  // The bias row repeated for both rows of the product: a {2, 3} view whose
  // source steps 0 over the rows and 1 over the columns of the bias constant.
  Tensor* b = list.ops[1]->inputs[1];
  EXPECT_EQ(b->shape(), (std::vector<int>{2, 3}));
  const TensorDescription* bd = getTensorDescription(b);
  EXPECT_EQ(bd->memoryKind, MEMORY_VIRTUAL);
  ASSERT_EQ(bd->regions.size(), 1u);
  const RasterSlice& bs = bd->regions[0];
  ASSERT_NE(bs.origin, nullptr);
  EXPECT_EQ(bs.origin->data<float>()[2], 2.0f);
  EXPECT_EQ(bs.size[1], 2);
  EXPECT_EQ(bs.size[2], 3);
  EXPECT_EQ(bs.src.stride[1], 0);
  EXPECT_EQ(bs.src.stride[2], 1);
  EXPECT_EQ(bs.dst.stride[1], 3);
  EXPECT_EQ(bs.dst.stride[2], 1);
  // A second lowering reuses the cached constants.
  LoweredOpList again;
  ASSERT_TRUE(rule->lower(bytes.op(), {x.get()}, {y.get()}, ctx, again));
  // Compared by address: lowering the same op with the same context hands back the same weight
  // tensor instead of copying the model's data again.
  EXPECT_EQ(again.ops[0]->inputs[1], w);
  // Three features per row against four weights per output: refused.
  auto bad = tensor({2, 3});
  LoweredOpList refused;
  EXPECT_FALSE(rule->lower(bytes.op(), {bad.get()}, {y.get()}, ctx, refused));
  // The refusal has to come before any step is added, so the caller is not left with half a
  // lowering.
  EXPECT_TRUE(refused.ops.empty());
}

}  // namespace
}  // namespace hnq::conv_rules_test
