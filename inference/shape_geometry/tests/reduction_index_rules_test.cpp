// Shape rules of reductions, selections and index ops (worked numbers as a
// table) and the reduction lowering's chain of single-axis links.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "hnq_geometry/geometry.h"
#include "hnq_shape/shape_rules.h"

namespace hnq::reduction_index_rules_test {
namespace {

// Runs shape rules over a table of small ops and checks how a reduction is lowered into links that
// each reduce one axis. An op is built by a callback that writes its parameters into the same
// builder before the op table is created, and the released buffer owns the bytes, so it must stay
// alive while the op is read. The table rows go through computeOpOutputShape, with input contents
// supplied where a rule needs them. The lowering tests call the geometry rule directly and follow
// region origins from link to link.
template <typename MakeParams>
flatbuffers::DetachedBuffer makeOp(OpType type, OpParams paramsType, MakeParams makeParams) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<void> params = makeParams(fbb);
  fbb.Finish(CreateModelOp(fbb, 0, paramsType, params, 0, 0, type));
  return fbb.Release();
}

// The null offset together with OpParams_NONE leaves the op without a parameter table, so a rule
// has just the type and the inputs to go by.
flatbuffers::DetachedBuffer bare(OpType type) {
  return makeOp(type, OpParams_NONE, [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); });
}

// With hasDims false the dims field is absent, which is not the same as an empty list. The axes
// then come from a second input, or all axes are reduced if there is none.
flatbuffers::DetachedBuffer reduction(std::vector<int> dims, bool keep, bool hasDims = true, int operation = 0) {
  return makeOp(OpType_Reduction, OpParams_ReductionParams, [=](flatbuffers::FlatBufferBuilder& b) {
    // The vector has to be written before the table builder starts, because flatbuffers cannot
    // nest the two.
    auto d = hasDims ? b.CreateVector(dims) : flatbuffers::Offset<flatbuffers::Vector<int32_t>>();
    ReductionParamsBuilder p(b);
    if (hasDims) p.add_dims(d);
    p.add_keepDims(keep);
    p.add_operation(int8_t(operation));
    return p.Finish().Union();
  });
}

flatbuffers::DetachedBuffer argMax(int axis, int topK) {
  return makeOp(OpType_ArgMax, OpParams_ArgMaxParams, [=](flatbuffers::FlatBufferBuilder& b) {
    ArgMaxParamsBuilder p(b);
    p.add_axis(axis), p.add_topK(topK);
    return p.Finish().Union();
  });
}

// Empty values mean the tensor has a shape but no content. Values are stored as int32 whatever the
// type says; the float row that carries them is expected to be refused.
struct In {
  std::vector<int> shape;
  ElementType type = kFloat32;
  DimensionType dimType = DIMENSION_NCHW;
  std::vector<int32_t> values{};  // content, when the rule reads it
};

// A row holds a function that makes the op, not the bytes, because a detached buffer can be moved
// but not copied, while test parameters are copied. When ok is false the expected shape, type and
// format are not looked at.
struct RuleCase {
  const char* name;
  std::function<flatbuffers::DetachedBuffer()> op;
  std::vector<In> inputs;
  int outputs;
  bool ok;
  std::vector<int> expected;
  ElementType type;
  DataFormat format;
};

class ReductionIndexShapes : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ReductionIndexShapes, Table) {
  initShapeRules();
  const RuleCase& c = GetParam();
  auto buffer = c.op();
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  // Host tensors are created over pointers into this storage. It is declared before the tensors,
  // so it is destroyed after them.
  std::vector<std::vector<int32_t>> storage;
  std::vector<std::unique_ptr<Tensor>> owned;
  std::vector<Tensor*> inputs, outputs;
  storage.reserve(c.inputs.size());
  for (const In& in : c.inputs) {
    if (!in.values.empty()) {
      storage.push_back(in.values);
      owned.emplace_back(Tensor::createHost(in.shape, in.type, storage.back().data(), in.dimType));
    } else {
      owned.emplace_back(Tensor::createUnallocated(in.shape, in.type, in.dimType));
    }
    inputs.push_back(owned.back().get());
  }
  for (int i = 0; i < c.outputs; ++i) {
    // Outputs start with four dimensions whatever the row expects, so the rule has to set the rank
    // as well as the extents.
    owned.emplace_back(new Tensor(4, DIMENSION_NCHW));
    outputs.push_back(owned.back().get());
  }
  ASSERT_EQ(computeOpOutputShape(op, inputs, outputs), c.ok) << c.name;
  if (!c.ok) return;
  // Shape and format must match on each output, for instance both results of topk, but the element
  // type is compared on the first alone.
  for (Tensor* out : outputs) {
    EXPECT_EQ(out->shape(), c.expected) << c.name;
    EXPECT_EQ(getTensorDescription(out)->format, c.format) << c.name;
  }
  EXPECT_TRUE(outputs[0]->type == c.type) << c.name;
}

// Some rows depend on content. Reducing axes 0 and 2 of {2, 3, 4} leaves {3}. Segment sizes its
// output by the last id, 2 + 1 = 3 rows. Setdiff keeps 1 and 4. Plain where reserves a row for
// each of the 6 elements, with 2 coordinates each. Argmax on packed input keeps four dimensions
// and float, while the plain form drops the axis and gives int32.
const RuleCase kRuleCases[] = {
    {"reduce_1", [] { return reduction({1}, false); }, {{{2, 3, 4}}}, 1, true, {2, 4}, kFloat32, DataFormat_NCHW},
    {"reduce_1_keep", [] { return reduction({1}, true); }, {{{2, 3, 4}}}, 1, true, {2, 1, 4}, kFloat32, DataFormat_NCHW},
    {"reduce_last", [] { return reduction({-1}, false); }, {{{2, 3, 4}}}, 1, true, {2, 3}, kFloat32, DataFormat_NCHW},
    {"reduce_all", [] { return reduction({}, false, false); }, {{{2, 3, 4}}}, 1, true, {}, kFloat32, DataFormat_NCHW},
    {"reduce_axes_input", [] { return reduction({}, false, false); },
     {{{2, 3, 4}}, {{2}, kInt32, DIMENSION_NCHW, {0, 2}}}, 1, true, {3}, kFloat32, DataFormat_NCHW},
    {"moments", [] {
       return makeOp(OpType_Moments, OpParams_MomentsParams, [](flatbuffers::FlatBufferBuilder& b) {
         auto d = b.CreateVector(std::vector<int32_t>{2, 3});
         MomentsParamsBuilder p(b);
         p.add_dims(d);
         return p.Finish().Union();
       });
     },
     {{{1, 8, 5, 5}}}, 2, true, {1, 8, 1, 1}, kFloat32, DataFormat_NC4HW4},
    {"argmax_plain", [] { return argMax(1, 0); }, {{{1, 10, 4, 4}}}, 1, true, {1, 4, 4}, kInt32, DataFormat_NCHW},
    {"argmax_packed", [] { return argMax(0, 1); }, {{{1, 10, 1, 1}, kFloat32, DIMENSION_NC4HW4}}, 1, true,
     {1, 1, 1, 1}, kFloat32, DataFormat_NC4HW4},
    {"topk", [] { return bare(OpType_TopKV2); }, {{{3, 100}}, {{1}, kInt32, DIMENSION_NCHW, {5}}}, 2, true, {3, 5},
     kFloat32, DataFormat_NCHW},
    {"unique", [] { return bare(OpType_Unique); }, {{{5}, kInt32, DIMENSION_NCHW, {1, 2, 2, 3, 1}}}, 1, true, {3},
     kInt32, DataFormat_NCHW},
    {"unique_float", [] { return bare(OpType_Unique); }, {{{5}, kFloat32, DIMENSION_NCHW, {1, 2, 2, 3, 1}}}, 1, false,
     {}, kInt32, DataFormat_NCHW},
    {"setdiff", [] { return bare(OpType_SetDiff1D); },
     {{{4}, kInt32, DIMENSION_NCHW, {1, 2, 2, 4}}, {{1}, kInt32, DIMENSION_NCHW, {2}}}, 1, true, {2}, kInt32,
     DataFormat_NCHW},
    {"where", [] { return bare(OpType_Where); }, {{{2, 3}}}, 1, true, {6, 2}, kInt32, DataFormat_NCHW},
    {"where_counted", [] {
       // An empty parameter table is enough to make the rule count. Of 0, 5, 0, 2, -1, 3 it counts
       // the three positive values; counting nonzero ones would give 4.
       return makeOp(OpType_Where, OpParams_OpParams78, [](flatbuffers::FlatBufferBuilder& b) {
         return OpParams78Builder(b).Finish().Union();
       });
     },
     {{{2, 3}, kInt32, DIMENSION_NCHW, {0, 5, 0, 2, -1, 3}}}, 1, true, {3, 2}, kInt32, DataFormat_NCHW},
    {"segment", [] { return bare(OpType_Segment); }, {{{5, 3}}, {{5}, kInt32, DIMENSION_NCHW, {0, 0, 1, 1, 2}}}, 1,
     true, {3, 3}, kFloat32, DataFormat_NCHW},
    // Fewer ids than data rows: no last id to size the output by.
    {"segment_short_ids", [] { return bare(OpType_Segment); }, {{{5, 3}}, {{2}, kInt32, DIMENSION_NCHW, {0, 1}}}, 1,
     false, {}, kFloat32, DataFormat_NCHW},
    {"unravel", [] { return bare(OpType_UnravelIndex); }, {{{4}, kInt32}, {{2}, kInt32}}, 1, true, {2, 4}, kInt32,
     DataFormat_NCHW},
};

// Each row's name becomes part of the test name, so names must be unique and use letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ReductionIndexShapes, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

struct LoweringCase {
  std::vector<int> shape;
  std::vector<int> axes;
  std::vector<std::vector<int>> links;  // the [outside, axis, inside] views in order
};

TEST(ReductionLowering, ChainsOfSingleAxisLinks) {
  initGeometryRules();
  // Adjacent axes fuse: 3 and 4 become one link over 12. Axes 0 and 2 are apart, so they take two
  // links, the second working on the 3 * 4 elements left by the first. Axis -1 counts from the
  // end. When the reduced axes all have length 1, one link over a length of 1 still carries the
  // data across.
  const LoweringCase cases[] = {
      {{2, 3, 4, 5}, {1, 2}, {{2, 12, 5}}},
      {{2, 3, 4}, {0, 2}, {{1, 2, 12}, {3, 4, 1}}},
      {{2, 3, 4}, {-1}, {{6, 4, 1}}},
      {{2, 1, 1}, {1, 2}, {{1, 1, 2}}},
  };
  for (const LoweringCase& c : cases) {
    auto buffer = reduction(c.axes, false);
    const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
    std::unique_ptr<Tensor> in(Tensor::createUnallocated(c.shape, kFloat32)), out(Tensor::createUnallocated({1}, kFloat32));
    // No backend is given, so this lowering has to work from shapes and descriptions alone.
    GeometryContext ctx(nullptr, 0);
    LoweredOpList list;
    GeometryRule* rule = findGeometryRule(OpType_Reduction, GeometryMode::Basic);
    ASSERT_TRUE(rule->lower(op, {in.get()}, {out.get()}, ctx, list));
    ASSERT_EQ(list.ops.size(), c.links.size());
    for (size_t k = 0; k < c.links.size(); ++k) {
      const LoweredOp* step = list.ops[k];
      EXPECT_EQ(step->op->type(), OpType_Reduction);
      EXPECT_EQ(step->inputs[0]->shape(), c.links[k]);
      std::vector<int> reduced = c.links[k];
      // A link keeps rank 3 and shrinks just its middle axis, so {1, 2, 12} gives {1, 1, 12}.
      reduced[1] = 1;
      EXPECT_EQ(step->outputs[0]->shape(), reduced);
      // Each link reads the previous link's result (the input first).
      const Tensor* origin = getTensorDescription(step->inputs[0])->regions.at(0).origin;
      // Link inputs are reshaped views, so the chain is checked through the origin of their region
      // and not by comparing the input tensors themselves.
      EXPECT_EQ(origin, k == 0 ? in.get() : list.ops[k - 1]->outputs[0]);
    }
    EXPECT_EQ(getTensorDescription(out.get())->regions.at(0).origin, list.ops.back()->outputs[0]);
  }
}

// The first shape has 12 * 2113896357, about 25 billion elements, well past the int32 limit of
// 2147483647. The second counts 0 elements, yet its other two extents multiply to about 1.4e15, so
// a check of the element count alone would let it through.
TEST(ReductionLowering, TensorsPastInt32OffsetsAreRefused) {
  initGeometryRules();
  auto buffer = reduction({1}, false);
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  // Also with a zero extent, which makes the element count 0 but not the
  // products of the other extents.
  for (const std::vector<int>& shape : {std::vector<int>{12, 2113896357}, std::vector<int>{0, 786434, 1836413702}}) {
    std::unique_ptr<Tensor> in(Tensor::createUnallocated(shape, kFloat32)), out(Tensor::createUnallocated({12}, kFloat32));
    GeometryContext ctx(nullptr, 0);
    LoweredOpList list;
    EXPECT_FALSE(findGeometryRule(OpType_Reduction, GeometryMode::Basic)->lower(op, {in.get()}, {out.get()}, ctx, list));
  }
}

TEST(PoolGradLowering, UnknownPoolTypeFails) {
  initGeometryRules();
  auto buffer = makeOp(OpType_PoolGrad, OpParams_PoolParams, [](flatbuffers::FlatBufferBuilder& b) {
    PoolParamsBuilder p(b);
    // Kernel and stride of 2 fit the 4 x 4 input and 2 x 2 output used below, which leaves the
    // pool type 2 as the reason for the refusal.
    p.add_kernelX(2), p.add_kernelY(2), p.add_strideX(2), p.add_strideY(2), p.add_type(2);
    return p.Finish().Union();
  });
  const ModelOp* op = flatbuffers::GetRoot<ModelOp>(buffer.data());
  std::unique_ptr<Tensor> x(Tensor::createUnallocated({1, 1, 4, 4}, kFloat32)),
      y(Tensor::createUnallocated({1, 1, 2, 2}, kFloat32)), dy(Tensor::createUnallocated({1, 1, 2, 2}, kFloat32)),
      dx(Tensor::createUnallocated({1, 1, 4, 4}, kFloat32));
  GeometryContext ctx(nullptr, 0);
  LoweredOpList list;
  EXPECT_FALSE(findGeometryRule(OpType_PoolGrad, GeometryMode::Basic)
                   ->lower(op, {x.get(), y.get(), dy.get()}, {dx.get()}, ctx, list));
}

}  // namespace
}  // namespace hnq::reduction_index_rules_test
