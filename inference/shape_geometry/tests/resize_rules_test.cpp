// Shape rules of the resampling and region ops: the worked numbers, as a
// table.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hnq_shape/shape_rules.h"

namespace hnq::resize_rules_test {
namespace {

// Checks output shapes, a log message and cost estimates of resampling and region ops against
// worked numbers. Small builders produce one op each as a detached buffer, which must outlive the
// op pointer read from it. The table test turns each row into tensors, lends them content where
// the rule reads values, and compares the inferred shape and type. The remaining tests call the
// same shape entry point or the flops estimate directly. The interp builder takes width before
// height, although the shapes list height first.
flatbuffers::DetachedBuffer interpOp(float ws, float hs, int ow, int oh, int method = 2) {
  flatbuffers::FlatBufferBuilder fbb;
  InterpParamsBuilder b(fbb);
  // A zero scale is not written, so the rule reads the field's default, as it would from an op
  // without scales.
  if (ws != 0) b.add_widthScale(ws);
  if (hs != 0) b.add_heightScale(hs);
  b.add_outputWidth(ow);
  b.add_outputHeight(oh);
  b.add_resizeType(method);
  auto p = b.Finish();
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_InterpParams, p.Union(), 0, 0, OpType_Interp));
  return fbb.Release();
}

flatbuffers::DetachedBuffer bareOp(OpType type) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_NONE, 0, 0, 0, type));
  return fbb.Release();
}

// Height comes first here but second in the parameter table. The roi_pooling row passes 3 and 2
// and expects height 3 and width 2 in {7, 5, 3, 2}.
flatbuffers::DetachedBuffer roiOp(OpType type, int ph, int pw) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = CreateRoiPoolingParams(fbb, pw, ph, 0.5f);
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_RoiPoolingParams, p.Union(), 0, 0, type));
  return fbb.Release();
}

// The flops test uses mode 0 as bilinear and mode 1 as nearest.
flatbuffers::DetachedBuffer gridOp(int sampleMode) {
  flatbuffers::FlatBufferBuilder fbb;
  auto p = CreateGridSampleParams(fbb, int8_t(sampleMode));
  fbb.Finish(CreateModelOp(fbb, 0, OpParams_GridSampleParams, p.Union(), 0, 0, OpType_GridSample));
  return fbb.Release();
}

// An input: its shape, and for content inputs its values (int32 or float).
struct In {
  std::vector<int> shape;
  // If ints is filled the tensor is int32, otherwise float. With both lists empty it is a float
  // tensor without content.
  std::vector<int32_t> ints{};
  std::vector<float> floats{};
};

// The dimension type applies to all inputs and to the output of a row. The element type defaults
// to float, so just the rows with index results name another.
struct RuleCase {
  const char* name;
  std::function<flatbuffers::DetachedBuffer()> op;
  std::vector<In> inputs;
  DimensionType dimType;
  bool ok;
  std::vector<int> expected;
  ElementType type = kFloat32;
};

class ResizeRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ResizeRules, Table) {
  initShapeRules();
  const RuleCase& c = GetParam();
  auto buffer = c.op();
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  std::vector<std::unique_ptr<Tensor>> owned;
  // Holds the bytes the tensors borrow. Growing the outer vector moves the inner ones without
  // moving their heap data, so host pointers set earlier stay valid.
  std::vector<std::vector<uint8_t>> storage;
  std::vector<Tensor*> inputs;
  for (const In& in : c.inputs) {
    const bool ints = !in.ints.empty();
    owned.emplace_back(Tensor::createUnallocated(in.shape, ints ? kInt32 : kFloat32, c.dimType));
    Tensor* t = owned.back().get();
    if (ints || !in.floats.empty()) {
      // Both element types take 4 bytes, so one byte buffer serves either list.
      storage.emplace_back(ints ? in.ints.size() * 4 : in.floats.size() * 4);
      std::memcpy(storage.back().data(), ints ? static_cast<const void*>(in.ints.data()) : in.floats.data(),
                  storage.back().size());
      t->host = storage.back().data();
    }
    inputs.push_back(t);
  }
  Tensor out(4, c.dimType);
  ASSERT_EQ(computeOpOutputShape(op, inputs, {&out}), c.ok) << c.name;
  if (c.ok) {
    EXPECT_EQ(out.shape(), c.expected) << c.name;
    EXPECT_EQ(out.type, c.type) << c.name;
  }
  // The storage is declared after the tensors and is therefore destroyed first, so the borrowed
  // pointers are taken back before that happens.
  for (auto& t : owned) t->host = nullptr;
}

const RuleCase kCases[] = {
    // Output sizes 0 and 720 are ignored: the scales decide.
    {"interp_scales", [] { return interpOp(2, 2, 0, 720); }, {{{1, 3, 360, 640}}}, DIMENSION_NCHW, true, {1, 3, 720, 1280}},
    {"interp_scales_nhwc", [] { return interpOp(2, 2, 0, 720); }, {{{1, 360, 640, 3}}}, DIMENSION_NHWC, true, {1, 720, 1280, 3}},
    {"interp_sizes", [] { return interpOp(0, 0, 100, 50); }, {{{2, 5, 7, 9}}}, DIMENSION_NCHW, true, {2, 5, 50, 100}},
    {"interp_size_input_int", [] { return interpOp(0, 0, 0, 0); }, {{{1, 3, 4, 4}}, {{2}, {720, 1280}, {}}}, DIMENSION_NCHW, true, {1, 3, 720, 1280}},
    {"interp_size_input_float", [] { return interpOp(0, 0, 0, 0); }, {{{1, 3, 4, 4}}, {{2}, {}, {720.9f, 1280.9f}}}, DIMENSION_NCHW, true, {1, 3, 720, 1280}},
    {"interp_full_sizes", [] { return interpOp(0, 0, 0, 0); }, {{{1, 3, 4, 4}}, {{4}, {9, 9, 6, 8}, {}}}, DIMENSION_NCHW, true, {1, 3, 6, 8}},
    {"interp_full_scales", [] { return interpOp(0, 0, 0, 0); }, {{{1, 3, 4, 4}}, {{4}, {}, {1, 1, 1.5f, 2.0f}}}, DIMENSION_NCHW, true, {1, 3, 6, 8}},
    {"interp_size_input_length3", [] { return interpOp(0, 0, 0, 0); }, {{{1, 3, 4, 4}}, {{3}, {1, 2, 3}, {}}}, DIMENSION_NCHW, false, {}},
    {"interp_zero", [] { return interpOp(0, 0, 0, 0); }, {{{1, 3, 4, 4}}}, DIMENSION_NCHW, false, {}},
    {"interp_negative_scale", [] { return interpOp(-2, 1, 0, 0); }, {{{1, 3, 4, 4}}}, DIMENSION_NCHW, false, {}},
    {"grid_sample", [] { return gridOp(0); }, {{{2, 5, 8, 9}}, {{2, 3, 4, 2}}}, DIMENSION_NCHW, true, {2, 5, 3, 4}},
    {"crop_and_resize", [] { return bareOp(OpType_CropAndResize); }, {{{2, 6, 7, 3}}, {{4, 4}}, {{4}}, {{2}, {3, 5}, {}}}, DIMENSION_NCHW, true, {4, 3, 5, 3}},
    {"crop_and_resize_short_size", [] { return bareOp(OpType_CropAndResize); }, {{{2, 6, 7, 3}}, {{4, 4}}, {{4}}, {{1}, {3}, {}}}, DIMENSION_NCHW, false, {}},
    {"roi_pooling", [] { return roiOp(OpType_ROIPooling, 3, 2); }, {{{2, 5, 8, 9}}, {{7, 5}}}, DIMENSION_NCHW, true, {7, 5, 3, 2}},
    {"roi_align", [] { return roiOp(OpType_ROIAlign, 2, 3); }, {{{2, 5, 8, 9}}, {{7, 4}}, {{7}}}, DIMENSION_NCHW, true, {7, 5, 2, 3}},
    {"nms_limited", [] { return bareOp(OpType_NonMaxSuppressionV2); }, {{{10, 4}}, {{10}}, {{1}, {6}, {}}}, DIMENSION_NCHW, true, {6}, kInt32},
    {"nms_more_than_boxes", [] { return bareOp(OpType_NonMaxSuppressionV2); }, {{{10, 4}}, {{10}}, {{1}, {60}, {}}}, DIMENSION_NCHW, true, {10}, kInt32},
};

INSTANTIATE_TEST_SUITE_P(Cases, ResizeRules, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(ResizeRulesMessages, InterpSizeInputOfWrongLength) {
  // Cleared first, so a match found below must have been logged after this point.
  orvia::platform::log_clear();
  initShapeRules();
  auto buffer = interpOp(0, 0, 0, 0);
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 3, 4, 4}, kFloat32));
  std::unique_ptr<Tensor> sizes(Tensor::createUnallocated({3}, kInt32));
  int32_t v[3] = {1, 2, 3};
  // The tensor borrows a local array, and the pointer is reset at the end so that the tensor does
  // not hold it when destroyed.
  sizes->host = reinterpret_cast<uint8_t*>(v);
  Tensor out(4);
  EXPECT_FALSE(computeOpOutputShape(op, {in.get(), sizes.get()}, {&out}));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Tensorflow's interp's shape should be length two"));
  sizes->host = nullptr;
}

TEST(ResizeRulesFlops, GridSampleAndInterpEstimates) {
  initShapeRules();
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 4, 16, 16}, kFloat32));
  std::unique_ptr<Tensor> grid(Tensor::createUnallocated({1, 32, 32, 2}, kFloat32));
  std::unique_ptr<Tensor> out(Tensor::createUnallocated({1, 4, 32, 32}, kFloat32));
  // The output has 4 * 32 * 32 = 4096 elements, and the estimate is in units of 1048576
  // operations. The expected costs are multiples of this, 4 for bilinear and 1 for nearest.
  const float base = 4096.0f / 1048576.0f;
  auto bilinear = gridOp(0), nearest = gridOp(1);
  EXPECT_FLOAT_EQ(estimateOpFlops(flatbuffers::GetRoot<ModelOp>(bilinear.data()), {in.get(), grid.get()}, {out.get()}),
                  4 * base);
  EXPECT_FLOAT_EQ(estimateOpFlops(flatbuffers::GetRoot<ModelOp>(nearest.data()), {in.get(), grid.get()}, {out.get()}),
                  base);
  for (int method : {1, 2, 3, 0}) {
    auto op = interpOp(2, 2, 0, 0, method);
    // The resize type sets the cost per output element: 1, 4 or 16 for types 1, 2 and 3. Type 0 is
    // not one of these and is estimated at zero.
    const float factor = method == 1 ? 1 : (method == 2 ? 4 : (method == 3 ? 16 : 0));
    EXPECT_FLOAT_EQ(estimateOpFlops(flatbuffers::GetRoot<ModelOp>(op.data()), {in.get()}, {out.get()}), factor * base)
        << method;
  }
}

}  // namespace
}  // namespace hnq::resize_rules_test
