// Operator builders: results of every element-wise code with a CPU kernel
// against double-precision references, the op tables as written, leaves,
// clones and the input layout change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hnq_express/builders.h"
#include "hnq_model/object_form.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

// ---- builders ----

TEST(ExprBuilders, UnaryCodesAgainstDoubleReferences) {
  struct Case {
    // Plain function pointers suffice because the reference lambdas capture nothing. The range of
    // each row keeps its samples inside the function's domain, such as 0.1 to 4 for the logarithm
    // or -0.9 to 0.9 for atanh.
    VarPtr (*build)(const VarPtr&);
    double (*ref)(double);
    float lo, hi;
  } cases[] = {
      {exprAbs, [](double v) { return std::fabs(v); }, -3, 3},
      {exprNegate, [](double v) { return -v; }, -3, 3},
      {exprFloor, [](double v) { return std::floor(v); }, -3, 3},
      {exprCeil, [](double v) { return std::ceil(v); }, -3, 3},
      {exprSquare, [](double v) { return v * v; }, -3, 3},
      {exprSqrt, [](double v) { return std::sqrt(v); }, 0.1f, 4},
      {exprRsqrt, [](double v) { return 1 / std::sqrt(v); }, 0.1f, 4},
      {exprExp, [](double v) { return std::exp(v); }, -3, 3},
      {exprLog, [](double v) { return std::log(v); }, 0.1f, 4},
      {exprSin, [](double v) { return std::sin(v); }, -3, 3},
      {exprCos, [](double v) { return std::cos(v); }, -3, 3},
      {exprTan, [](double v) { return std::tan(v); }, -1, 1},
      {exprAsin, [](double v) { return std::asin(v); }, -0.9f, 0.9f},
      {exprAcos, [](double v) { return std::acos(v); }, -0.9f, 0.9f},
      {exprAtan, [](double v) { return std::atan(v); }, -3, 3},
      {exprReciprocal, [](double v) { return 1 / v; }, 0.2f, 3},
      {exprLog1p, [](double v) { return std::log1p(v); }, -0.5f, 3},
      {exprAcosh, [](double v) { return std::acosh(v); }, 1.1f, 4},
      {exprSinh, [](double v) { return std::sinh(v); }, -2, 2},
      {exprAsinh, [](double v) { return std::asinh(v); }, -3, 3},
      {exprAtanh, [](double v) { return std::atanh(v); }, -0.9f, 0.9f},
      {exprSign, [](double v) { return double((v > 0) - (v < 0)); }, -3, 3},
      {exprCosh, [](double v) { return std::cosh(v); }, -2, 2},
      {exprErf, [](double v) { return std::erf(v); }, -2, 2},
      {exprErfc, [](double v) { return std::erfc(v); }, -2, 2},
      {exprExpm1, [](double v) { return std::expm1(v); }, -2, 2},
      {exprSigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }, -4, 4},
      {exprTanh, [](double v) { return std::tanh(v); }, -3, 3},
      {exprRound, [](double v) { return std::round(v); }, -3, 3},
      {exprErfInv,
       [](double v) {
         // Bisection on erf: the inverse without the kernel's own formula.
         double lo = -6, hi = 6;
         for (int i = 0; i < 200; ++i) {
           // erf is increasing, so a midpoint whose erf is still below v raises the lower bound
           // and otherwise lowers the upper one. The bracket of width 12 shrinks to the resolution
           // of a double long before the 200 rounds are over.
           const double mid = 0.5 * (lo + hi);
           (std::erf(mid) < v ? lo : hi) = mid;
         }
         return 0.5 * (lo + hi);
       },
       -0.9f, 0.9f},
      {exprGelu,
       [](double v) { return 0.5 * v * (1 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v))); }, -3, 3},
  };
  for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    std::vector<float> in(9);
    // The 0.37 shift keeps the samples off the ends of the range and off awkward points. From -3
    // to 3 they step by 2/3 and the fifth is -0.0867, so none is zero, an integer or a rounding
    // tie, where floor, ceil, round or sign would be sensitive to a tiny error.
    for (int i = 0; i < 9; ++i) in[size_t(i)] = cases[c].lo + (cases[c].hi - cases[c].lo) * (float(i) + 0.37f) / 9.0f;
    VarPtr y = cases[c].build(placeholderWith({9}, in));
    std::vector<float> got = readFloats(y);
    ASSERT_EQ(got.size(), 9u) << "case " << c;
    for (int i = 0; i < 9; ++i) {
      // The reference gets the same float that was fed in, widened to double, so rounding of the
      // input does not count as an error of the kernel.
      const double want = cases[c].ref(in[size_t(i)]);
      // The tolerance is absolute up to a magnitude of 1 and relative beyond it: exp(2.58) is
      // about 13.2 and may be off by about 0.0026.
      EXPECT_NEAR(got[size_t(i)], want, 2e-4 * std::max(1.0, std::fabs(want))) << "case " << c << " x=" << in[size_t(i)];
    }
  }
}

TEST(ExprBuilders, BinaryCodesKeepOperandOrder) {
  struct Case {
    // Subtraction, division, power, floor division, floor modulo and the arc tangent of the ratio
    // depend on the order of their operands, so a builder that swapped its inputs would fail here.
    VarPtr (*build)(const VarPtr&, const VarPtr&);
    double (*ref)(double, double);
  } cases[] = {
      {exprAdd, [](double a, double b) { return a + b; }},
      {exprSum, [](double a, double b) { return a + b; }},
      {exprSubtract, [](double a, double b) { return a - b; }},
      {exprMultiply, [](double a, double b) { return a * b; }},
      {exprDivide, [](double a, double b) { return a / b; }},
      {exprPow, [](double a, double b) { return std::pow(std::fabs(a), b); }},
      {exprMinimum, [](double a, double b) { return std::min(a, b); }},
      {exprMaximum, [](double a, double b) { return std::max(a, b); }},
      {exprFloorDiv, [](double a, double b) { return std::floor(a / b); }},
      {exprSquaredDifference, [](double a, double b) { return (a - b) * (a - b); }},
      {exprFloorMod, [](double a, double b) { return a - std::floor(a / b) * b; }},
      {exprAtanRatio, [](double a, double b) { return std::atan(a / b); }},
  };
  // The first pair tells flooring from truncation: -7 / 3 gives -3 with remainder 2, where
  // truncation would give -2 and -1.
  const std::vector<float> as = {-7, -2.5f, 0.5f, 3, 7.25f, 1};
  // No divisor is zero. The last pair, 1 and -4, also separates atan(a / b), about -0.245, from a
  // quadrant-aware atan2, which would give about 2.897.
  const std::vector<float> bs = {3, 1.5f, -2, 0.75f, 2, -4};
  for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    std::vector<float> a = as;
    // A negative base with a fractional exponent, such as -2.5 to the power 1.5, is NaN and would
    // fail any near comparison, so the power row gets absolute values as bases.
    if (cases[c].build == exprPow)
      for (float& v : a) v = std::fabs(v);
    VarPtr y = cases[c].build(placeholderWith({6}, a), placeholderWith({6}, bs));
    std::vector<float> got = readFloats(y);
    // The loop below indexes six elements, so a result of another size has to end the test here.
    ASSERT_EQ(got.size(), 6u) << "case " << c;
    for (size_t i = 0; i < 6; ++i)
      EXPECT_NEAR(got[i], cases[c].ref(a[i], bs[i]), 1e-4 * std::max(1.0, std::fabs(cases[c].ref(a[i], bs[i]))))
          << "case " << c << " i=" << i;
  }
}

// Builds a one-dimensional int32 input and feeds it at once. The dims come from the vector's size,
// so the copy of four bytes per value fits the buffer exactly.
VarPtr intPlaceholder(const std::vector<int32_t>& values) {
  VarPtr x = exprPlaceholder({int32_t(values.size())}, LAYOUT_NCHW, kInt32);
  std::memcpy(x->writeData(), values.data(), values.size() * 4);
  return x;
}

// Computes v and copies its content out, so the result outlives a temporary variable passed in.
// Missing info, missing data or a type other than int32 gives an empty vector, which the callers'
// size checks turn into a failure. v itself must not be null.
std::vector<int32_t> readInts(const VarPtr& v) {
  const VariableInfo* info = v->info();
  const int32_t* p = static_cast<const int32_t*>(v->readData());
  if (info == nullptr || p == nullptr || info->type != kInt32) return {};
  return std::vector<int32_t>(p, p + info->size);
}

TEST(ExprBuilders, ComparisonsGiveIntegerTruthValues) {
  struct Case {
    VarPtr (*build)(const VarPtr&, const VarPtr&);
    bool (*ref)(float, float);
  } cases[] = {
      {exprGreater, [](float a, float b) { return a > b; }},
      {exprGreaterEqual, [](float a, float b) { return a >= b; }},
      {exprLess, [](float a, float b) { return a < b; }},
      {exprLessEqual, [](float a, float b) { return a <= b; }},
      {exprEqual, [](float a, float b) { return a == b; }},
      {exprNotEqual, [](float a, float b) { return a != b; }},
  };
  // The pairs cover less (-1, 1), greater (3, -3) and equal (2, 2) and (0.5, 0.5). The equal ones
  // separate the strict comparisons from those that include equality.
  const std::vector<float> as = {-1, 2, 3, 0.5f, 7};
  const std::vector<float> bs = {1, 2, -3, 0.5f, 8};
  for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    // Float operands must give an int32 result: readInts returns nothing for another type, and the
    // size check below would then fail.
    std::vector<int32_t> got = readInts(cases[c].build(placeholderWith({5}, as), placeholderWith({5}, bs)));
    ASSERT_EQ(got.size(), 5u) << "case " << c;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], cases[c].ref(as[i], bs[i]) ? 1 : 0) << "case " << c << " i=" << i;
  }
}

TEST(ExprBuilders, IntegerCodes) {
  struct Case {
    VarPtr (*build)(const VarPtr&, const VarPtr&);
    int32_t (*ref)(int32_t, int32_t);
  } cases[] = {
      {exprBitwiseAnd, [](int32_t a, int32_t b) { return a & b; }},
      {exprBitwiseOr, [](int32_t a, int32_t b) { return a | b; }},
      {exprBitwiseXor, [](int32_t a, int32_t b) { return a ^ b; }},
      {exprLogicalOr, [](int32_t a, int32_t b) { return int32_t(a != 0 || b != 0); }},
      {exprAdd, [](int32_t a, int32_t b) { return a + b; }},
      {exprSubtract, [](int32_t a, int32_t b) { return a - b; }},
      {exprMultiply, [](int32_t a, int32_t b) { return a * b; }},
  };
  // 12 and 10 give 8, 14 and 6 for and, or and xor, while the logical or must give 1 rather than
  // 14. The last pair is the one where both operands are zero, so it is the logical or's single 0.
  const std::vector<int32_t> as = {12, 0, -5, 7, 0};
  const std::vector<int32_t> bs = {10, 3, 6, 0, 0};
  for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    // Add, subtract and multiply are the same builders as in the float test. With int32 operands
    // the result must stay int32, or readInts comes back empty.
    std::vector<int32_t> got = readInts(cases[c].build(intPlaceholder(as), intPlaceholder(bs)));
    ASSERT_EQ(got.size(), 5u) << "case " << c;
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], cases[c].ref(as[i], bs[i])) << "case " << c << " i=" << i;
  }
}

TEST(ExprBuilders, ReductionsAgainstDoubleReferences) {
  const std::vector<float> v = {1.5f, -2, 3, 0.5f, 4, -1};  // rows {1.5, -2, 3} and {0.5, 4, -1}
  struct Case {
    VarPtr (*build)(const VarPtr&, const std::vector<int32_t>&, bool);
    // The reference folds the elements one by one from start, which must not affect the outcome: 0
    // for sums, 1 for products, and for the maximum and minimum a value far outside the data. The
    // mean folds as a sum and is divided afterwards.
    double (*fold)(double, double);
    double start;
    bool mean;
  } cases[] = {
      {exprReduceSum, [](double a, double b) { return a + b; }, 0.0, false},
      {exprReduceMean, [](double a, double b) { return a + b; }, 0.0, true},
      {exprReduceMax, [](double a, double b) { return std::max(a, b); }, -1e30, false},
      {exprReduceMin, [](double a, double b) { return std::min(a, b); }, 1e30, false},
      {exprReduceProd, [](double a, double b) { return a * b; }, 1.0, false},
  };
  for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    // Over axis 1, keeping it: one value per row, dims {2, 1}.
    VarPtr rows = cases[c].build(placeholderWith({2, 3}, v), {1}, true);
    ASSERT_NE(rows->info(), nullptr) << c;
    EXPECT_EQ(rows->info()->dims, (std::vector<int32_t>{2, 1})) << c;
    std::vector<float> got = readFloats(rows);
    ASSERT_EQ(got.size(), 2u) << c;
    for (int r = 0; r < 2; ++r) {
      double acc = cases[c].start;
      // Row r begins at r * 3. Row 0 sums to 1.5 - 2 + 3 = 2.5, so its mean is about 0.833.
      for (int k = 0; k < 3; ++k) acc = cases[c].fold(acc, v[size_t(r * 3 + k)]);
      if (cases[c].mean) acc /= 3;
      EXPECT_NEAR(got[size_t(r)], acc, 1e-5) << c << " row " << r;
    }
    // No axes: every element, no dims left.
    VarPtr all = cases[c].build(placeholderWith({2, 3}, v), {}, false);
    // Over all six elements the sum is 2.5 + 3.5 = 6, the mean 1 and the product -9 * -2 = 18.
    double acc = cases[c].start;
    for (float e : v) acc = cases[c].fold(acc, e);
    if (cases[c].mean) acc /= 6;
    got = readFloats(all);
    ASSERT_EQ(got.size(), 1u) << c;
    EXPECT_NEAR(got[0], acc, 1e-5) << c;
  }
  // Axes read from a variable's content when computed: over axis 0.
  const int32_t axis0 = 0;
  VarPtr cols = exprReduceSumFromInput(placeholderWith({2, 3}, v), exprConst(&axis0, {1}, LAYOUT_NCHW, kInt32), false);
  // The axes form a second input of the node here, unlike the calls above, where they are passed
  // as a plain vector.
  EXPECT_EQ(cols->node()->inputs().size(), 2u);
  // The columns add up to 1.5 + 0.5, -2 + 4 and 3 - 1, which is 2 in each case, and the reduced
  // axis is dropped.
  EXPECT_EQ(readFloats(cols), (std::vector<float>{2, 2, 2}));
  // Population variance, not the sample variance (1.6667).
  EXPECT_EQ(readFloats(exprReduceVariance(placeholderWith({4}, {1, 2, 3, 4}), {0}, false)),
            (std::vector<float>{1.25f}));
  // Any and all on integers.
  VarPtr flags = intPlaceholder({0, 3, 0, -2});
  // Non-zero counts as true, negative values included, and the answer is the truth value 1, not
  // one of the elements.
  EXPECT_EQ(readInts(exprReduceAny(flags, {}, false)), (std::vector<int32_t>{1}));
  EXPECT_EQ(readInts(exprReduceAll(flags, {}, false)), (std::vector<int32_t>{0}));
  // A logical test, not a bitwise one: 5 & -1 would be 5, but the expected answer is 1.
  EXPECT_EQ(readInts(exprReduceAll(intPlaceholder({5, -1}), {}, false)), (std::vector<int32_t>{1}));
}

TEST(ExprBuilders, OpTablesAsWritten) {
  // Left without data at first: the record checks need no computation, and the buffer is filled
  // further down, before the first read.
  VarPtr x = exprPlaceholder({2}, LAYOUT_NCHW);
  VarPtr absVar = exprAbs(x);  // the op table lives as long as its node
  const ModelOp* abs = absVar->node()->op();
  ASSERT_NE(abs->paramsAsUnaryOpParams(), nullptr);
  EXPECT_EQ(abs->paramsAsUnaryOpParams()->opType(), 0);
  EXPECT_EQ(abs->paramsAsUnaryOpParams()->x6(), 0);
  EXPECT_EQ(int(abs->defaultFormat()), 1);
  // The table carries no input indexes and no name. In an expression graph the node itself holds
  // its inputs.
  EXPECT_EQ(abs->inputIndexes(), nullptr);
  EXPECT_EQ(abs->name(), nullptr);

  // Two builders for one operation: their tables are unpacked into object form and compared by
  // value, so a difference in any compared field shows.
  VarPtr a = exprAdd(x, x), s = exprSum(x, x);
  ModelOpObject ao, so;
  a->node()->op()->UnPackTo(&ao);
  s->node()->op()->UnPackTo(&so);
  EXPECT_TRUE(ao == so);
  EXPECT_EQ(a->node()->op()->paramsAsBinaryOpParams()->x6(), 1);
  // The same variable used for both operands still counts as two inputs.
  EXPECT_EQ(a->node()->inputs().size(), 2u);
  EXPECT_EQ(a->node()->outputCount(), 1);

  VarPtr c = exprCast(x, kInt32);
  ASSERT_NE(c->node()->op()->paramsAsCastParams(), nullptr);
  EXPECT_EQ(c->node()->op()->paramsAsCastParams()->dstType(), 3);
  EXPECT_EQ(c->node()->op()->paramsAsCastParams()->x4(), 0);
  // The input is fed after the cast was built; the values are picked up when readData asks for the
  // result.
  std::memcpy(x->writeData(), std::vector<float>{2.75f, -1.25f}.data(), 8);
  const int32_t* ci = static_cast<const int32_t*>(c->readData());
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci[0], 2);
  // The cast truncates toward zero: -1.25 becomes -1, where flooring would give -2.
  EXPECT_EQ(ci[1], -1);

  VarPtr r = exprReduceSum(x, {}, false);
  // An empty axis list leaves the dims vector out of the table altogether, so a reader gets null
  // and not an empty vector. The reduction then covers everything: 2.75 - 1.25 = 1.5.
  EXPECT_EQ(r->node()->op()->paramsAsReductionParams()->dims(), nullptr);
  EXPECT_EQ(readFloats(r), (std::vector<float>{1.5f}));
}

TEST(ExprBuilders, LeavesCloneAndLayoutChange) {
  const float one = 4.5f;
  VarPtr s = exprScalar(&one, kFloat32);
  // A scalar has no dims but still one element, the product over an empty list.
  EXPECT_TRUE(s->info()->dims.empty());
  EXPECT_EQ(s->info()->size, 1);
  EXPECT_EQ(readFloats(s), (std::vector<float>{4.5f}));

  VarPtr f = exprConstFill({2, 3}, LAYOUT_NCHW, 0.5f);
  EXPECT_EQ(readFloats(f), std::vector<float>(6, 0.5f));
  // A zero dimension is legal: the constant is created with size 0 and there is nothing to fill.
  VarPtr empty = exprConstFill({2, 0}, LAYOUT_NCHW, 0.5f);
  EXPECT_EQ(empty->info()->size, 0);

  VarPtr t = exprTrainableFill({2}, LAYOUT_NCHW, 1.0f);
  EXPECT_EQ(t->node()->kind(), INPUT_TRAINABLE);

  VarPtr x = placeholderWith({3}, {1, 2, 3});
  VarPtr y = exprSquare(x);
  // A shallow clone is a new variable on the same node, so it stays tied to the same computation.
  VarPtr shallow = exprClone(y, false);
  EXPECT_NE(shallow, y);
  EXPECT_EQ(shallow->node(), y->node());
  // A deep clone computes y now and puts the values into a new placeholder with no link to y's
  // inputs. The new data fed to x below therefore changes y to 9, 9, 9 but leaves the clone at 1,
  // 4, 9.
  VarPtr deep = exprClone(y, true);
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->node()->kind(), INPUT_PLACEHOLDER);
  EXPECT_EQ(readFloats(deep), (std::vector<float>{1, 4, 9}));
  std::memcpy(x->writeData(), std::vector<float>{3, 3, 3}.data(), 12);
  EXPECT_EQ(readFloats(deep), (std::vector<float>{1, 4, 9}));
  EXPECT_EQ(readFloats(y), (std::vector<float>{9, 9, 9}));
  // A deep clone needs content to copy; a placeholder that was not fed has none, so the result is
  // null.
  EXPECT_EQ(exprClone(exprPlaceholder({2}, LAYOUT_NCHW), true), nullptr);

  // Asking for the layout the input already has returns the same variable and adds no node: the
  // one consumer counted below is the square built earlier.
  EXPECT_EQ(exprChangeInputLayout(x, LAYOUT_NCHW), x);
  EXPECT_EQ(x->node()->consumerCount(), 1u);

  // Feeding NHWC data into a graph built on NCHW input.
  VarPtr in = exprPlaceholder({1, 2, 1, 3}, LAYOUT_NCHW);
  // Must be built before the layout change, because the point is that an existing consumer gets
  // rewired to the new input without being rebuilt.
  VarPtr out = exprNegate(in);
  VarPtr nhwc = exprChangeInputLayout(in, LAYOUT_NHWC);
  ASSERT_NE(nhwc, nullptr);
  ASSERT_NE(nhwc, in);
  EXPECT_EQ(nhwc->info()->layout, LAYOUT_NHWC);
  // The new input keeps the old dims, now read as NHWC: h=2, w=1, c=3, so
  // pixel 0 holds (0, 10, 1) and pixel 1 holds (11, 2, 12); channel-first
  // that is c0 = (0, 11), c1 = (10, 2), c2 = (1, 12).
  const float hwc[6] = {0, 10, 1, 11, 2, 12};
  std::memcpy(nhwc->writeData(), hwc, 24);
  // These are the channel-first values c0, c1, c2 negated, so the data was converted on its way to
  // the old consumer. The leading zero matches whichever sign the kernel gives it, since -0 and 0
  // compare equal.
  EXPECT_EQ(readFloats(out), (std::vector<float>{-0, -11, -10, -2, -1, -12}));
  // The shape follows the new input too: h = 2, w = 1, c = 3 reads as {1, 3, 2, 1} in
  // channel-first order, where the graph was first built with {1, 2, 1, 3}.
  EXPECT_EQ(out->info()->dims, (std::vector<int32_t>{1, 3, 2, 1}));
}

}  // namespace
}  // namespace hnq::express
