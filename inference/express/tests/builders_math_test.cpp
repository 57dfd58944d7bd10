// Math operation builders: results against double-precision and hand-worked
// references, and the op records where the record itself is the contract.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "hnq_express/builders.h"
#include "hnq_model/object_form.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;



// Feeds the same product through the four combinations of transpose flags. Each must give the same
// 2 x 4 result, so a flag that is ignored or applied to the wrong operand shows up as wrong values
// or a wrong shape.
TEST(ExprMathBuilders, MatMulWithTransposesAgainstDoubleReference) {
  // A is 2 x 3, B is 3 x 4; each transposed flag is fed the transposed data.
  const std::vector<float> a = wave(6, 1.3f, 0.2f), b = wave(12, 0.9f, 1.1f);
  std::vector<double> want(8, 0.0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 3; ++k) want[size_t(i * 4 + j)] += double(a[size_t(i * 3 + k)]) * b[size_t(k * 4 + j)];
  // Transposed copies in row-major order: a(0, 2) moves from index 2 to index 2 * 2 + 0 = 4, and
  // b(1, 3) from index 7 to 3 * 3 + 1 = 10.
  std::vector<float> at(6), bt(12);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) at[size_t(k * 2 + i)] = a[size_t(i * 3 + k)];
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 4; ++j) bt[size_t(j * 3 + k)] = b[size_t(k * 4 + j)];
  for (int ta = 0; ta < 2; ++ta)
    for (int tb = 0; tb < 2; ++tb) {
      VarPtr x = ta ? placeholderWith({3, 2}, at) : placeholderWith({2, 3}, a);
      VarPtr y = tb ? placeholderWith({4, 3}, bt) : placeholderWith({3, 4}, b);
      VarPtr m = exprMatMul(x, y, ta != 0, tb != 0);
      const std::vector<float> got = readFloats(m);
      // Asserted before the loop below, which indexes eight values.
      ASSERT_EQ(got.size(), 8u) << ta << tb;
      EXPECT_EQ(m->info()->dims, (std::vector<int32_t>{2, 4}));
      for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << ta << tb << " " << i;
      const MatMulParams* p = m->node()->op()->paramsAsMatMulParams();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->transposeA(), ta != 0);
      EXPECT_EQ(p->transposeB(), tb != 0);
      EXPECT_EQ(p->x10(), nullptr);
    }
  // Batched: two independent 2 x 2 products, the second operand adjoint.
  VarPtr bx = placeholderWith({2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  VarPtr by = placeholderWith({2, 2, 2}, {1, 0, 2, 1, 0, 1, 1, 0});  // per batch: rows of y^T
  // batch 0: [[1,2],[3,4]] x [[1,2],[0,1]] = [[1,4],[3,10]]
  // batch 1: [[5,6],[7,8]] x [[0,1],[1,0]] = [[6,5],[8,7]]
  EXPECT_EQ(readFloats(exprBatchMatMul(bx, by, false, true)), (std::vector<float>{1, 4, 3, 10, 6, 5, 8, 7}));
}

// Runs the four element-wise builders through one table, checking the type written to the op as
// well as the values.
TEST(ExprMathBuilders, EltwiseTypesAndCoefficients) {
  const std::vector<float> a = {1.5f, -2, 3, 0.25f}, b = {2, 4, -1, 0.5f};
  struct Case {
    VarPtr (*build)(const VarPtr&, const VarPtr&, std::vector<float>);
    int type;
    double (*ref)(double, double);
  } cases[] = {
      {exprEltwiseProd, 0, [](double x, double y) { return x * y; }},
      {exprEltwiseSum, 1, [](double x, double y) { return x + y; }},
      {exprEltwiseMax, 2, [](double x, double y) { return std::max(x, y); }},
      {exprEltwiseSub, 3, [](double x, double y) { return x - y; }},
  };
  for (const Case& c : cases) {
    // An empty coefficient list means the plain, unweighted operation.
    VarPtr y = c.build(placeholderWith({4}, a), placeholderWith({4}, b), {});
    EXPECT_EQ(y->node()->op()->paramsAsEltwiseParams()->type(), c.type);
    const std::vector<float> got = readFloats(y);
    ASSERT_EQ(got.size(), 4u) << c.type;
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.ref(a[i], b[i]), 1e-6) << c.type << " " << i;
  }
  // Coefficients reach the execution: {1, 0} selects the first operand, any
  // other weighting is refused by the CPU back end.
  VarPtr w = exprEltwiseSum(placeholderWith({4}, a), placeholderWith({4}, b), {1.0f, 0.0f});
  // Exact comparison is right here, since selecting the first operand involves no rounding.
  EXPECT_EQ(readFloats(w), a);
  // The refused execution shows up as an empty vector from readFloats.
  EXPECT_TRUE(readFloats(exprEltwiseSum(placeholderWith({4}, a), placeholderWith({4}, b), {2.0f, -0.5f})).empty());
}

TEST(ExprMathBuilders, IndexOpsAgainstHandWorkedResults) {
  // Rows {3, 9, 1} and {7, 2, 8}.
  const std::vector<float> m = {3, 9, 1, 7, 2, 8};
  VarPtr amax1 = exprArgMax(placeholderWith({2, 3}, m), 1);
  VarPtr amin1 = exprArgMin(placeholderWith({2, 3}, m), 1);
  VarPtr amax0 = exprArgMax(placeholderWith({2, 3}, m), 0);
  // Along axis 1 the largest of {3, 9, 1} is at 1 and of {7, 2, 8} at 2. Along axis 0 the columns
  // (3, 7), (9, 2) and (1, 8) give 1, 0, 1.
  EXPECT_EQ(intValues(amax1), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(intValues(amin1), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(intValues(amax0), (std::vector<int32_t>{1, 0, 1}));
  // Same record apart from the op type; the axis is the third member.
  EXPECT_EQ(int(amax1->node()->op()->type()), int(OpType_ArgMax));
  EXPECT_EQ(int(amin1->node()->op()->type()), int(OpType_ArgMin));
  for (const VarPtr& v : {amax1, amin1}) {
    const ArgMaxParams* p = v->node()->op()->paramsAsArgMaxParams();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->axis(), 1);
    EXPECT_EQ(p->outMaxVal(), 0);
    EXPECT_EQ(p->topK(), 0);
  }

  // One-hot of {0, 2, -1, 1} with depth 3, on 5, off -1 (float values).
  const float on = 5, off = -1;
  const int32_t depth = 3;
  VarPtr oh = exprOneHot(intConst({0, 2, -1, 1}), exprConst(&depth, {}, LAYOUT_NCHW, kInt32),
                         exprScalar(on), exprScalar(off), -1);
  EXPECT_EQ(oh->node()->op()->paramsAsOneHotParams()->x4(), 1);
  EXPECT_EQ(oh->info()->dims, (std::vector<int32_t>{4, 3}));
  // Index -1 lies outside 0 to 2, so the third row is filled with the off value and is not an
  // error.
  EXPECT_EQ(readFloats(oh), (std::vector<float>{5, -1, -1, -1, -1, 5, -1, -1, -1, -1, 5, -1}));

  // Unravel 7 and 2 in extents {2, 4}: (1, 3) and (0, 2), one row per coordinate.
  VarPtr ur = exprUnravelIndex(intConst({7, 2}), intConst({2, 4}));
  // 7 = 1 * 4 + 3 and 2 = 0 * 4 + 2. The output lists the first coordinates (1, 0), then the
  // second ones (3, 2).
  EXPECT_EQ(intValues(ur), (std::vector<int32_t>{1, 0, 3, 2}));

  // Scatter two rows into a 3 x 2 zero tensor.
  VarPtr sc = exprScatterNd(intConst({2, 0}, {2, 1}), placeholderWith({2, 2}, {1, 2, 3, 4}), intConst({3, 2}));
  // The first update row (1, 2) goes to row 2 and the second (3, 4) to row 0; row 1 has no update
  // and stays zero.
  EXPECT_EQ(readFloats(sc), (std::vector<float>{3, 4, 0, 0, 1, 2}));

  // Broadcast a row to 2 x 3.
  VarPtr bc = exprBroadcastTo(placeholderWith({1, 3}, {1, 2, 3}), intConst({2, 3}));
  EXPECT_EQ(readFloats(bc), (std::vector<float>{1, 2, 3, 1, 2, 3}));

  // 5 values from -1 to 1.
  const float lo = -1, hi = 1;
  const int32_t n = 5;
  VarPtr ls = exprLinSpace(exprScalar(lo), exprScalar(hi), exprConst(&n, {}, LAYOUT_NCHW, kInt32));
  // The step is (1 - -1) / (5 - 1) = 0.5 and both ends are included. These values are exact in
  // binary, so they are compared for equality.
  EXPECT_EQ(readFloats(ls), (std::vector<float>{-1, -0.5f, 0, 0.5f, 1}));
}

TEST(ExprMathBuilders, ModKeepsTheSignOfTheDividend) {
  VarPtr r = exprMod(placeholderWith({4}, {-7, 7, -7.5f, 5}), placeholderWith({4}, {3, -3, 2, 5}));
  EXPECT_EQ(r->node()->op()->paramsAsBinaryOpParams()->opType(), 19);
  // The quotient is truncated toward zero: -7 / 3 gives -2, so the rest is -7 + 6 = -1, and 7 / -3
  // leaves 7 - 6 = 1.
  EXPECT_EQ(readFloats(r), (std::vector<float>{-1, 1, -1.5f, 0}));
  // Floor modulo differs for negative operands: -7 mod 3 = 2 there.
  EXPECT_EQ(readFloats(exprFloorMod(placeholderWith({1}, {-7}), placeholderWith({1}, {3}))),
            (std::vector<float>{2}));
}

// Fields equal to their schema default are left out of the buffer, while reading them still gives
// the default. The first half checks the absence itself, the second that other values are stored
// and steer the samples.
TEST(ExprMathBuilders, RandomUniformWritesOnlyNonDefaultSlots) {
  VarPtr plain = exprRandomUniform(intConst({64}), kFloat32, 0, 0, 0.0f, 1.0f);
  const ModelOp* op = plain->node()->op();
  EXPECT_EQ(int(op->type()), int(OpType_RandomUniform));
  const RandomParams* p = op->paramsAsRandomParams();
  ASSERT_NE(p, nullptr);
  // A table without any field: its vtable covers no slot.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(p);
  // FlatBuffers numbers a table's vtable slots from 4 in steps of 2, so this covers five fields.
  // An offset of 0 means the field was not written.
  for (flatbuffers::voffset_t slot = 4; slot <= 12; slot += 2) EXPECT_EQ(table->GetOptionalFieldOffset(slot), 0) << slot;

  VarPtr set = exprRandomUniform(intConst({400}), kFloat32, 17, 23, -2.0f, 3.0f);
  const RandomParams* q = set->node()->op()->paramsAsRandomParams();
  EXPECT_EQ(q->x4(), 17);
  EXPECT_EQ(q->x6(), 23);
  EXPECT_EQ(q->low(), -2.0f);
  EXPECT_EQ(q->high(), 3.0f);
  const std::vector<float> v = readFloats(set);
  ASSERT_EQ(v.size(), 400u);
  double mean = 0;
  // The range is half open: low can occur, high cannot.
  for (float e : v) {
    EXPECT_GE(e, -2.0f);
    EXPECT_LT(e, 3.0f);
    mean += e / 400.0;
  }
  // The tolerance is more than five standard errors, so other seeds would be very unlikely to fail
  // here.
  EXPECT_NEAR(mean, 0.5, 0.4);  // uniform on [-2, 3): mean 0.5, standard error 0.07
  // The same data type number that saveVariables writes for 32-bit integer content.
  EXPECT_EQ(exprRandomUniform(intConst({4}), kInt32)->node()->op()->paramsAsRandomParams()->dataType(), 3);
}

TEST(ExprMathBuilders, Int8EltwiseRecordsHoldTheirOwnGroups) {
  // The record as written; builders_run_test.cpp runs the sum through the
  // graph executor and a session.
  VarPtr x = exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kInt8);
  VarPtr y = exprPlaceholder({1, 4, 2, 2}, LAYOUT_NC4HW4, kInt8);
  struct Case {
    decltype(&exprEltwiseSubInt8) build;
    int type;
  } cases[] = {{exprEltwiseProdInt8, 0}, {exprEltwiseSumInt8, 1}, {exprEltwiseMaxInt8, 2}, {exprEltwiseSubInt8, 3}};
  for (const Case& c : cases) {
    // The three groups have 1, 2 and 3 elements and different values throughout, so a vector
    // stored in the wrong group or field cannot compare equal.
    VarPtr e = c.build(x, y, {1}, {2}, {0.5f}, {0.25f}, {3, 4}, {5, 6}, {1.5f, 2.5f}, {0.75f, 0.125f}, {7, 8, 9},
                       {10, 11, 12}, {3.5f, 4.5f, 5.5f}, {6.5f, 7.5f, 8.5f});
    EXPECT_EQ(int(e->node()->op()->type()), int(OpType_EltwiseInt8));
    EXPECT_EQ(e->node()->inputs().size(), 2u);
    // Unpacked into an owned copy, so the nested groups can be read as plain vectors.
    std::unique_ptr<EltwiseInt8ParamsObject> p(e->node()->op()->paramsAsEltwiseInt8Params()->UnPack());
    EXPECT_EQ(p->x4, c.type);
    ASSERT_TRUE(p->x6 && p->x8 && p->x10);
    EXPECT_EQ(p->x6->weight, (std::vector<int8_t>{1}));
    EXPECT_EQ(p->x6->bias, (std::vector<int32_t>{2}));
    EXPECT_EQ(p->x6->scale, (std::vector<float>{0.5f}));
    EXPECT_EQ(p->x6->x10, (std::vector<float>{0.25f}));
    EXPECT_EQ(p->x8->weight, (std::vector<int8_t>{3, 4}));
    EXPECT_EQ(p->x8->bias, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(p->x8->scale, (std::vector<float>{1.5f, 2.5f}));
    EXPECT_EQ(p->x8->x10, (std::vector<float>{0.75f, 0.125f}));
    EXPECT_EQ(p->x10->weight, (std::vector<int8_t>{7, 8, 9}));
    EXPECT_EQ(p->x10->bias, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_EQ(p->x10->scale, (std::vector<float>{3.5f, 4.5f, 5.5f}));
    EXPECT_EQ(p->x10->x10, (std::vector<float>{6.5f, 7.5f, 8.5f}));
    // These fields are not arguments of the call; each group must get the same values, with the
    // clamp at the full int8 range.
    for (const auto* q : {p->x6.get(), p->x8.get(), p->x10.get()}) {
      EXPECT_EQ(q->nbits, 8);
      EXPECT_EQ(q->x12, 0);
      EXPECT_EQ(q->clampMin, -128);
      EXPECT_EQ(q->clampMax, 127);
      EXPECT_TRUE(q->x24.empty());
    }
  }
}

// Pixel 0 is (3, 4) with norm 5, which gives 2 * 3 / 5 = 1.2 and 10 * 4 / 5 = 8. Pixel 1 is (1,
// -2) with norm sqrt(5).
TEST(ExprMathBuilders, NormalizeAcrossChannels) {
  // Per pixel L2 normalisation over the channels, scaled per channel.
  const std::vector<float> v = {3, 1, 4, -2};  // N=1, C=2, H=1, W=2: pixel 0 (3, 4), pixel 1 (1, -2)
  // The op gets its input in NC4HW4; the result is converted back so that it can be compared in
  // plain NCHW order.
  VarPtr x = exprConvert(placeholderWith({1, 2, 1, 2}, v), LAYOUT_NC4HW4);
  VarPtr n = exprConvert(exprNormalize(x, 0, 0, 0.0f, {2.0f, 10.0f}), LAYOUT_NCHW);
  const std::vector<float> got = readFloats(n);
  ASSERT_EQ(got.size(), 4u);
  const double r0 = 5.0, r1 = std::sqrt(5.0);
  // In NCHW order: both pixels of channel 0, then both of channel 1.
  const double want[4] = {2 * 3 / r0, 2 * 1 / r1, 10 * 4 / r0, 10 * -2 / r1};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[size_t(i)], want[i], 1e-5) << i;
}

}  // namespace
}  // namespace hnq::express
