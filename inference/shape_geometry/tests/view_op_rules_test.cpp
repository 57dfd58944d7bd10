// The views of the data-movement and tensor-array lowerings: slice
// structures of worked cases, every permutation of 4- and 5-dimension
// tensors evaluated slice by slice against direct index arithmetic, and the
// refusals (axes out of range, permutations that are none, indexes outside
// an array) that keep a view from reaching outside a tensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "hnq_geometry/geometry.h"
#include "hnq_shape/shape_rules.h"
#include "hnq_shape/tensor_array.h"

namespace hnq::view_op_rules_test {
namespace {

// Builds an op around the params that makeParams writes. The callback runs before CreateModelOp
// because FlatBuffers tables cannot be nested while open, and it returns the finished table as an
// untyped union offset, which paramsType must match.
template <typename MakeParams>
flatbuffers::DetachedBuffer makeOp(OpType type, OpParams paramsType, MakeParams makeParams) {
  flatbuffers::FlatBufferBuilder fbb;
  flatbuffers::Offset<void> params = makeParams(fbb);
  fbb.Finish(CreateModelOp(fbb, 0, paramsType, params, 0, 0, type));
  return fbb.Release();
}

// For ops whose lowering needs no params: the null offset goes with OpParams_NONE and leaves the
// params field absent.
flatbuffers::DetachedBuffer bare(OpType type) {
  return makeOp(type, OpParams_NONE, [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); });
}

// The axis travels in the x12 field. Only the concat along axis 1 passes it; the other callers
// keep 0.
flatbuffers::DetachedBuffer tensorArrayOp(OpType type, int axis = 0) {
  return makeOp(type, OpParams_TensorArrayParams, [=](flatbuffers::FlatBufferBuilder& b) {
    TensorArrayParamsBuilder p(b);
    p.add_x12(axis);
    return p.Finish().Union();
  });
}

// The result points into b, so the buffer must be held in a variable for as long as the op is
// used.
const ModelOp* root(const flatbuffers::DetachedBuffer& b) { return flatbuffers::GetRoot<ModelOp>(b.data()); }

// An int32 host tensor holding values (kept alive by the caller's storage).
struct Ints {
  // An empty shape means one dimension as long as the list, so Ints({2, 0}) is a tensor of shape
  // {2}.
  explicit Ints(std::vector<int32_t> v, std::vector<int> shape = {})
      : values(std::move(v)),
        tensor(Tensor::createHost(shape.empty() ? std::vector<int>{int(values.size())} : shape, kInt32,
                                  values.data())) {}
  // Must stay declared before tensor: members are initialised in this order, and tensor is built
  // from values.data() and values.size(). Destruction runs the other way round, so the tensor goes
  // before the storage it uses.
  std::vector<int32_t> values;
  std::unique_ptr<Tensor> tensor;
};

// Carries only a shape and a type. That is enough for the lowerings tested here, whose results are
// offsets and strides and not copied values.
std::unique_ptr<Tensor> floats(const std::vector<int>& shape) {
  return std::unique_ptr<Tensor>(Tensor::createUnallocated(shape, kFloat32));
}

// Runs one lowering with a context of its own. The context ends with the call, so the tests read
// the result from the regions in the output tensor's description. The type must have a Basic rule,
// because the lookup result is used at once.
bool lowerWith(OpType type, const ModelOp* op, const std::vector<Tensor*>& in, const std::vector<Tensor*>& out,
               LoweredOpList& list) {
  initGeometryRules();
  GeometryContext ctx(nullptr, 0);
  return findGeometryRule(type, GeometryMode::Basic)->lower(op, in, out, ctx, list);
}

// What the Raster execution would write into holder (holderCount elements,
// -1 where no slice writes), the origins holding their element indexes.
std::vector<int> evaluate(const Tensor* holder, int holderCount) {
  // Elements that no slice covers keep -1, so comparing the result with expected indexes also
  // finds gaps. Where slices overlap, the later one wins.
  std::vector<int> out(size_t(holderCount), -1);
  for (const RasterSlice& s : getTensorDescription(holder)->regions)
    for (int i = 0; i < s.size[0]; ++i)
      for (int j = 0; j < s.size[1]; ++j)
        for (int k = 0; k < s.size[2]; ++k) {
          // Each side is an offset plus three index-times-stride terms. With sizes {2, 4, 3},
          // source strides {12, 1, 4} and target strides {12, 3, 1}, the step i=1, j=2, k=1 reads
          // element 12 + 2 + 4 = 18 and writes element 12 + 6 + 1 = 19.
          const int src = s.src.offset + i * s.src.stride[0] + j * s.src.stride[1] + k * s.src.stride[2];
          const int dst = s.dst.offset + i * s.dst.stride[0] + j * s.dst.stride[1] + k * s.dst.stride[2];
          EXPECT_GE(dst, 0);
          EXPECT_LT(dst, holderCount);
          // A target outside the holder has already been reported above; skipping it keeps the
          // test itself from writing past the vector. Only the source index is stored and not its
          // origin, so tests with several origins check those separately.
          if (dst >= 0 && dst < holderCount) out[size_t(dst)] = src;
        }
  return out;
}

// These three helpers copy the members into std::array, so that a failing check compares and
// prints all three numbers at once.
std::array<int, 3> sizes(const RasterSlice& s) { return {s.size[0], s.size[1], s.size[2]}; }
std::array<int, 3> srcStrides(const RasterSlice& s) { return {s.src.stride[0], s.src.stride[1], s.src.stride[2]}; }
std::array<int, 3> dstStrides(const RasterSlice& s) { return {s.dst.stride[0], s.dst.stride[1], s.dst.stride[2]}; }

TEST(TransposeLowering, WorkedCases) {
  auto op = bare(OpType_Transpose);
  {
    auto in = floats({2, 3, 4}), out = floats({2, 3, 4});
    // With the identity, all axes merge into one run of 2 x 3 x 4 = 24 elements; the two unused
    // outer loops get size 1 and stride 0.
    Ints perm({0, 1, 2});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_Transpose, root(op), {in.get(), perm.tensor.get()}, {out.get()}, list));
    const auto& r = getTensorDescription(out.get())->regions;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(sizes(r[0]), (std::array<int, 3>{1, 1, 24}));
    EXPECT_EQ(srcStrides(r[0]), (std::array<int, 3>{0, 0, 1}));
  }
  {
    auto in = floats({2, 3, 4}), out = floats({2, 4, 3});
    // The input strides are {12, 4, 1}. Swapping the last two axes reads them as {12, 1, 4}, while
    // the output {2, 4, 3} is written densely with {12, 3, 1}.
    Ints perm({0, 2, 1});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_Transpose, root(op), {in.get(), perm.tensor.get()}, {out.get()}, list));
    const auto& r = getTensorDescription(out.get())->regions;
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(sizes(r[0]), (std::array<int, 3>{2, 4, 3}));
    EXPECT_EQ(srcStrides(r[0]), (std::array<int, 3>{12, 1, 4}));
    EXPECT_EQ(dstStrides(r[0]), (std::array<int, 3>{12, 3, 1}));
  }
  {
    // No axis merges: e[p0] x e[p1] slices, one block of the inner three each.
    auto in = floats({2, 3, 4, 5, 6}), out = floats({6, 5, 4, 3, 2});
    Ints perm({4, 3, 2, 1, 0});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_Transpose, root(op), {in.get(), perm.tensor.get()}, {out.get()}, list));
    EXPECT_EQ(getTensorDescription(out.get())->regions.size(), 30u);
  }
  {
    auto in = floats({1, 1, 1}), out = floats({1, 1, 1});
    // With every extent 1 there is no axis left to loop over, yet one slice of one element must
    // remain or the output would stay unwritten.
    Ints perm({2, 0, 1});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_Transpose, root(op), {in.get(), perm.tensor.get()}, {out.get()}, list));
    ASSERT_EQ(getTensorDescription(out.get())->regions.size(), 1u);
    EXPECT_EQ(sizes(getTensorDescription(out.get())->regions[0]), (std::array<int, 3>{1, 1, 1}));
  }
}

// Every permutation, against out[o] = in[sum over k of idx_k x stride(p[k])].
TEST(TransposeLowering, EveryPermutationMatchesIndexArithmetic) {
  auto op = bare(OpType_Transpose);
  for (const std::vector<int>& shape :
       {std::vector<int>{2, 3, 1, 5}, std::vector<int>{3, 2, 4, 5}, std::vector<int>{2, 1, 3, 2, 3}}) {
    const int n = int(shape.size());
    std::vector<int> p(static_cast<size_t>(n));
    // next_permutation visits every order only when it starts from the sorted one, which iota
    // provides. The three shapes give 24 + 24 + 120 permutations.
    std::iota(p.begin(), p.end(), 0);
    std::vector<int> inStride(static_cast<size_t>(n), 1);
    // Row-major strides, filled from the last axis backwards: {2, 3, 1, 5} gives {15, 5, 5, 1}.
    for (int i = n - 2; i >= 0; --i) inStride[size_t(i)] = inStride[size_t(i) + 1] * shape[size_t(i) + 1];
    const int count = std::accumulate(shape.begin(), shape.end(), 1, std::multiplies<int>());
    do {
      std::vector<int> outShape;
      for (int a : p) outShape.push_back(shape[size_t(a)]);
      auto in = floats(shape), out = floats(outShape);
      Ints perm(std::vector<int32_t>(p.begin(), p.end()));
      LoweredOpList list;
      ASSERT_TRUE(lowerWith(OpType_Transpose, root(op), {in.get(), perm.tensor.get()}, {out.get()}, list));
      const std::vector<int> got = evaluate(out.get(), count);
      for (int o = 0; o < count; ++o) {
        // Takes the output index apart from the last axis and adds up the input strides. For shape
        // {3, 2, 4, 5} and p = {1, 0, 2, 3} the output shape is {2, 3, 4, 5}; output 25 has the
        // indexes 0, 1, 1, 0, and with input strides {40, 20, 5, 1} it comes from 40 + 5 = 45.
        int rest = o, src = 0;
        for (int k = n - 1; k >= 0; --k) {
          src += (rest % outShape[size_t(k)]) * inStride[size_t(p[size_t(k)])];
          rest /= outShape[size_t(k)];
        }
        ASSERT_EQ(got[size_t(o)], src) << "output " << o;
      }
    } while (std::next_permutation(p.begin(), p.end()));
  }
}

// Covers a repeated axis, an axis past the last one and a negative axis.
TEST(TransposeLowering, NonPermutationsAreRefused) {
  auto op = bare(OpType_Transpose);
  for (const std::vector<int32_t>& p : {std::vector<int32_t>{0, 0, 1}, std::vector<int32_t>{0, 1, 3},
                                        std::vector<int32_t>{-1, 0, 1}}) {
    auto in = floats({2, 3, 4}), out = floats({2, 3, 4});
    Ints perm(p);
    LoweredOpList list;
    EXPECT_FALSE(lowerWith(OpType_Transpose, root(op), {in.get(), perm.tensor.get()}, {out.get()}, list));
  }
}

TEST(ReverseLowering, AxisZeroAndAxesOutOfRange) {
  auto op = bare(OpType_Reverse);
  auto in = floats({3, 2}), out = floats({3, 2});
  Ints axis({0});
  LoweredOpList list;
  ASSERT_TRUE(lowerWith(OpType_Reverse, root(op), {in.get(), axis.tensor.get()}, {out.get()}, list));
  // Reversing axis 0 swaps whole rows: the last row, elements 4 and 5, comes first, and the order
  // within a row stays.
  EXPECT_EQ(evaluate(out.get(), 6), (std::vector<int>{4, 5, 2, 3, 0, 1}));
  // 2 is the first axis past a two-dimensional tensor, and -1 is not taken as the last axis. The
  // output shape fits a reversal along either axis, so the refusal comes from the axis value.
  for (int bad : {2, -1, 9}) {
    Ints a({bad});
    LoweredOpList l;
    EXPECT_FALSE(lowerWith(OpType_Reverse, root(op), {in.get(), a.tensor.get()}, {out.get()}, l)) << bad;
  }
}

flatbuffers::DetachedBuffer reverseSequence(int batch, int seq) {
  return makeOp(OpType_ReverseSequence, OpParams_ReverseSequenceParams, [=](flatbuffers::FlatBufferBuilder& b) {
    ReverseSequenceParamsBuilder p(b);
    p.add_batchDim(batch), p.add_seqDim(seq);
    return p.Finish().Union();
  });
}

TEST(ReverseSequenceLowering, SlicePairsAndFaults) {
  auto op = reverseSequence(0, 1);
  auto x = floats({2, 4, 3}), out = floats({2, 4, 3});
  Ints lengths({2, 4});
  LoweredOpList list;
  ASSERT_TRUE(lowerWith(OpType_ReverseSequence, root(op), {x.get(), lengths.tensor.get()}, {out.get()}, list));
  const auto& r = getTensorDescription(out.get())->regions;
  // Batch 0: reversed 2 steps and a tail of 2; batch 1: all 4 reversed, no tail.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(sizes(r[0]), (std::array<int, 3>{2, 1, 3}));
  EXPECT_EQ(sizes(r[1]), (std::array<int, 3>{2, 1, 3}));
  EXPECT_EQ(sizes(r[2]), (std::array<int, 3>{4, 1, 3}));
  const std::vector<int> got = evaluate(out.get(), 24);
  for (int b = 0; b < 2; ++b)
    for (int t = 0; t < 4; ++t)
      for (int c = 0; c < 3; ++c) {
        const int L = lengths.values[size_t(b)];
        // Within the first L steps the order is mirrored, and later steps stay in place. Batch 0
        // with L = 2 reads steps 1, 0, 2, 3; batch 1 with L = 4 reads 3, 2, 1, 0.
        const int from = t < L ? L - 1 - t : t;
        EXPECT_EQ(got[size_t((b * 4 + t) * 3 + c)], (b * 4 + from) * 3 + c);
      }
  struct Bad {
    int batch, seq;
    std::vector<int32_t> lengths;
  };
  // In turn: a length of 0, a length above the 4 steps, the same axis for batch and sequence, a
  // sequence axis past the last one, and three lengths for two batches.
  for (const Bad& bad : {Bad{0, 1, {0, 4}}, Bad{0, 1, {2, 5}}, Bad{1, 1, {2, 2}}, Bad{0, 3, {2, 2}},
                         Bad{0, 1, {2, 2, 2}}}) {
    auto o = reverseSequence(bad.batch, bad.seq);
    Ints l(bad.lengths);
    LoweredOpList ll;
    EXPECT_FALSE(lowerWith(OpType_ReverseSequence, root(o), {x.get(), l.tensor.get()}, {out.get()}, ll));
  }
}

TEST(TileLowering, SlicesPerTileAndEnumeratedIndex) {
  auto op = bare(OpType_Tile);
  {
    auto in = floats({2, 3}), out = floats({4, 3});
    // Two copies along axis 0 give one slice each. A copy holds 6 elements, so the second starts
    // at offset 6.
    Ints mul({2, 1});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_Tile, root(op), {in.get(), mul.tensor.get()}, {out.get()}, list));
    const auto& r = getTensorDescription(out.get())->regions;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].dst.offset, 0);
    EXPECT_EQ(r[1].dst.offset, 6);
  }
  {
    auto in = floats({2, 3, 1, 2}), out = floats({2, 3, 1, 4});
    Ints mul({1, 1, 1, 2});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_Tile, root(op), {in.get(), mul.tensor.get()}, {out.get()}, list));
    EXPECT_EQ(getTensorDescription(out.get())->regions.size(), 4u);
    const std::vector<int> got = evaluate(out.get(), 24);
    // The output has rows of 4, each made of a 2-value input row written twice. Output 7 lies in
    // row 1 at position 3, so it comes from 1 x 2 + 3 % 2 = 3.
    for (int o = 0; o < 24; ++o) EXPECT_EQ(got[size_t(o)], (o / 4) * 2 + (o % 4) % 2);
  }
  {
    // Multiples that do not make the output's shape are refused.
    auto in = floats({2, 3}), out = floats({4, 3});
    Ints mul({3, 1});
    LoweredOpList list;
    EXPECT_FALSE(lowerWith(OpType_Tile, root(op), {in.get(), mul.tensor.get()}, {out.get()}, list));
  }
}

TEST(SqueezeLowering, RelowerUpdatesTheViewInPlace) {
  initGeometryRules();
  auto op = bare(OpType_ExpandDims);
  // The rule is fetched directly and not through lowerWith, because relower must get the context
  // and list that the first lower call used.
  GeometryRule* rule = findGeometryRule(OpType_ExpandDims, GeometryMode::Basic);
  GeometryContext ctx(nullptr, 0);
  auto in = floats({2, 3}), out = floats({2, 1, 3});
  LoweredOpList list;
  ASSERT_TRUE(rule->lower(root(op), {in.get()}, {out.get()}, ctx, list));
  // Both extents change together, as a resize would do it. The view is one flat run, so its length
  // must go from 2 x 1 x 3 = 6 to 5 x 1 x 3 = 15.
  in->dims[0].extent = 5;
  out->dims[0].extent = 5;
  ASSERT_TRUE(rule->relower(root(op), {in.get()}, {out.get()}, ctx, list));
  EXPECT_EQ(getTensorDescription(out.get())->regions.at(0).size[2], 15);
  // A virtual input is lowered afresh.
  getTensorDescription(in.get())->regions.push_back(RasterSlice());
  EXPECT_FALSE(rule->relower(root(op), {in.get()}, {out.get()}, ctx, list));
}

// A flat array tensor of `count` identical elements of `element` values each.
std::unique_ptr<Tensor> arrayOf(int count, std::vector<int> element, bool identical = true) {
  auto a = std::make_shared<TensorArrayAttributes>();
  a->identicalShapes = identical;
  a->arraySize = count;
  // Identical elements store their shape once; otherwise the list holds one entry per element.
  if (identical) a->elementShapes.push_back(element);
  else a->elementShapes.assign(size_t(count), element);
  std::unique_ptr<Tensor> t(new Tensor(1, DIMENSION_NCHW));
  getTensorDescription(t.get())->arrayAttributes = a;
  t->type = kFloat32;
  // Derives the flat extent from the attributes, so it has to come after they are attached: 3
  // elements of shape {4} make 12 values.
  EXPECT_TRUE(updateTensorArrayShape(t.get()));
  return t;
}

TEST(TensorArrayLowering, WriteInsertAndEraseSlices) {
  auto write = tensorArrayOp(OpType_TensorArrayWrite);
  auto handle = floats({1});
  auto value = floats({4});
  {
    auto old = arrayOf(3, {4}), out = arrayOf(3, {4});
    // Writing slot 0 leaves no head to keep: the first slice brings in the value, and the second
    // copies the old elements 1 and 2, which are 8 values from offset 4.
    Ints index({0});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_TensorArrayWrite, root(write),
                          {handle.get(), index.tensor.get(), value.get(), old.get()}, {out.get()}, list));
    const auto& r = getTensorDescription(out.get())->regions;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].origin, value.get());
    EXPECT_EQ(r[1].origin, old.get());
    EXPECT_EQ(r[1].src.offset, 4);
    EXPECT_EQ(r[1].size[2], 8);
  }
  {
    auto old = arrayOf(3, {4}), out = arrayOf(3, {4});
    Ints index({2});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_TensorArrayWrite, root(write),
                          {handle.get(), index.tensor.get(), value.get(), old.get()}, {out.get()}, list));
    EXPECT_EQ(getTensorDescription(out.get())->regions.size(), 2u);  // value and head, no tail
  }
  {
    auto insert = tensorArrayOp(OpType_TensorArrayInsert);
    auto old = arrayOf(2, {4}), out = arrayOf(3, {4});
    // -1 counts from the old size of 2 and becomes position 1, so the value lands before the last
    // element and is not appended.
    Ints index({-1});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_TensorArrayInsert, root(insert),
                          {handle.get(), index.tensor.get(), value.get(), old.get()}, {out.get()}, list));
    // Old element 0 stays, the value comes next, old element 1 moves up.
    const std::vector<int> got = evaluate(out.get(), 12);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7}));
    // The value's slice is listed first although it lands in the middle. The origin must be
    // checked here, because the middle values 0 to 3 above look the same as old element 0.
    EXPECT_EQ(getTensorDescription(out.get())->regions[0].origin, value.get());
  }
  {
    auto erase = tensorArrayOp(OpType_TensorArrayErase);
    auto old = arrayOf(3, {2}, false), out = arrayOf(2, {2}, false);
    Ints index({1});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_TensorArrayErase, root(erase), {handle.get(), index.tensor.get(), old.get()},
                          {out.get()}, list));
    // Erasing element 1 of two values drops old elements 2 and 3, and the last element closes the
    // gap.
    EXPECT_EQ(evaluate(out.get(), 4), (std::vector<int>{0, 1, 4, 5}));
  }
}

TEST(TensorArrayLowering, SplitAndConcatMergeEqualPieces) {
  auto handle = floats({1});
  {
    auto split = tensorArrayOp(OpType_TensorArraySplit);
    auto value = floats({7, 2});
    // The single length applies to every piece, so 7 rows split into 3, 3 and 1. The two equal
    // pieces share one slice with an outer size of 2, and the shorter last piece needs its own.
    Ints lengths({3});
    auto old = arrayOf(0, {}, false), out = arrayOf(3, {3, 2}, false);
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_TensorArraySplit, root(split),
                          {handle.get(), value.get(), lengths.tensor.get(), old.get()}, {out.get()}, list));
    const auto& r = getTensorDescription(out.get())->regions;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].size[0], 2);
    EXPECT_EQ(r[1].size[0], 1);
    std::vector<int> linear(14);
    std::iota(linear.begin(), linear.end(), 0);
    EXPECT_EQ(evaluate(out.get(), 14), linear);
  }
  {
    auto concat = tensorArrayOp(OpType_TensorArrayConcat, 1);
    auto array = arrayOf(3, {2, 2});
    auto out = floats({2, 6});
    LoweredOpList list;
    ASSERT_TRUE(lowerWith(OpType_TensorArrayConcat, root(concat), {handle.get(), array.get()}, {out.get()}, list));
    const auto& r = getTensorDescription(out.get())->regions;
    ASSERT_EQ(r.size(), 1u);
    // The outer loop runs over the three elements, so a single slice serves the whole join.
    EXPECT_EQ(r[0].size[0], 3);
    // Row y of the result holds row y of each element in turn.
    EXPECT_EQ(evaluate(out.get(), 12), (std::vector<int>{0, 1, 4, 5, 8, 9, 2, 3, 6, 7, 10, 11}));
  }
}

TEST(TensorArrayLowering, ScatterKeepsUnnamedSlots) {
  auto scatter = tensorArrayOp(OpType_TensorArrayScatter);
  auto handle = floats({1});
  auto value = floats({2, 2});
  // Row 0 of the value goes to slot 2 and row 1 to slot 0. Slot 1 is not named, so a third slice
  // copies it from the old array, starting at element 2.
  Ints indices({2, 0});
  auto old = arrayOf(3, {2}), out = arrayOf(3, {2});
  LoweredOpList list;
  ASSERT_TRUE(lowerWith(OpType_TensorArrayScatter, root(scatter),
                        {handle.get(), indices.tensor.get(), value.get(), old.get()}, {out.get()}, list));
  const auto& r = getTensorDescription(out.get())->regions;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].origin, old.get());
  EXPECT_EQ(r[2].dst.offset, 2);
  EXPECT_EQ(evaluate(out.get(), 6), (std::vector<int>{2, 3, 2, 3, 0, 1}));
}

TEST(TensorArrayLowering, IndexesOutsideTheArrayAreRefused) {
  auto handle = floats({1});
  auto array = arrayOf(3, {2});
  auto out = floats({2});
  auto read = tensorArrayOp(OpType_TensorArrayRead);
  // Reading accepts 0 to 2 for three elements. Unlike the insert above, -1 is refused and not
  // counted from the end.
  for (int index : {-1, 3, 100}) {
    Ints i({index});
    LoweredOpList list;
    EXPECT_FALSE(lowerWith(OpType_TensorArrayRead, root(read), {handle.get(), i.tensor.get(), array.get()},
                           {out.get()}, list))
        << index;
  }
  auto gather = tensorArrayOp(OpType_TensorArrayGather);
  // One index out of range is enough to refuse the whole gather, even though slot 0 is valid.
  Ints indices({0, 3});
  auto gathered = floats({2, 2});
  LoweredOpList list;
  EXPECT_FALSE(lowerWith(OpType_TensorArrayGather, root(gather), {handle.get(), indices.tensor.get(), array.get()},
                         {gathered.get()}, list));
  auto scatter = tensorArrayOp(OpType_TensorArrayScatter);
  auto value = floats({2, 2});
  auto newArray = arrayOf(3, {2});
  Ints far({0, 5});
  LoweredOpList l2;
  EXPECT_FALSE(lowerWith(OpType_TensorArrayScatter, root(scatter),
                         {handle.get(), far.tensor.get(), value.get(), array.get()}, {newArray.get()}, l2));
}

TEST(TensorArrayShapes, WorkedCases) {
  initShapeRules();
  // A write at index 7 into a dynamic array of size 5 grows it to 8 and the
  // shape list to 8 entries.
  auto write = tensorArrayOp(OpType_TensorArrayWrite);
  auto a = std::make_shared<TensorArrayAttributes>();
  a->dynamicSize = true;
  a->arraySize = 5;
  std::unique_ptr<Tensor> flow(new Tensor(1, DIMENSION_NCHW));
  getTensorDescription(flow.get())->arrayAttributes = a;
  getTensorDescription(flow.get())->format = DataFormat_NCHW;
  auto value = floats({2, 3});
  // Value and array must share a data format for the write to be accepted, so both are set
  // explicitly; the second call below changes only this one.
  getTensorDescription(value.get())->format = DataFormat_NCHW;
  auto handle = floats({1});
  Ints index({7});
  std::unique_ptr<Tensor> out(new Tensor(1, DIMENSION_NCHW));
  ASSERT_TRUE(computeOpOutputShape(root(write), {handle.get(), index.tensor.get(), value.get(), flow.get()},
                                   {out.get()}));
  EXPECT_EQ(tensorArrayAttributes(out.get())->arraySize, 8);
  EXPECT_EQ(tensorArrayAttributes(out.get())->elementShapes.size(), 8u);
  // All 8 slots count with the written shape, including those before index 7 that were never
  // written: 8 x 2 x 3 = 48.
  EXPECT_EQ(out->shape(), std::vector<int>{48});
  // The input's attributes are not changed.
  EXPECT_EQ(a->arraySize, 5);
  // A value in another data format is refused.
  getTensorDescription(value.get())->format = DataFormat_NHWC;
  EXPECT_FALSE(computeOpOutputShape(root(write), {handle.get(), index.tensor.get(), value.get(), flow.get()},
                                    {out.get()}));
  // Concatenating [2, 3] and [2, 4] along axis 0 fails.
  auto concat = tensorArrayOp(OpType_TensorArrayConcat);
  auto b = std::make_shared<TensorArrayAttributes>();
  b->arraySize = 2;
  b->elementShapes = {{2, 3}, {2, 4}};
  getTensorDescription(flow.get())->arrayAttributes = b;
  EXPECT_FALSE(computeOpOutputShape(root(concat), {handle.get(), flow.get()}, {out.get()}));
  // flow shares this attributes object, so the assignment changes what the next call sees. The
  // shapes now differ only along the joined axis, giving 2 + 4 = 6 rows of 3.
  b->elementShapes = {{2, 3}, {4, 3}};
  ASSERT_TRUE(computeOpOutputShape(root(concat), {handle.get(), flow.get()}, {out.get()}));
  EXPECT_EQ(out->shape(), (std::vector<int>{6, 3}));
}

}  // namespace
}  // namespace hnq::view_op_rules_test
