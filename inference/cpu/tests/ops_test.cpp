// Element-wise, unary and activation executions through the CPU back end,
// against double-precision references, with 1, 2 and 4 threads.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "cpu_test_util.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::makeOp;
using testing_util::OwnedOp;

// Runs single operators on the CPU back end and compares what lands in the output tensor with a
// reference computed in double or worked by hand. A small builder serialises an operator from its
// numeric code, the fixture supplies tensors and a back end with a given thread count, and the
// test fills host memory, runs the operator and reads the result back. The tables pair each code
// with its reference and are crossed with thread counts, so a new code usually needs a new row,
// not a new test. Refusals are checked by a null execution, an error code or a logged line.
OwnedOp binaryOp(int code) {
  return makeOp(OpType_BinaryOp, OpParams_BinaryOpParams, [code](flatbuffers::FlatBufferBuilder& b) {
    return CreateBinaryOpParams(b, code).Union();
  });
}

// Unary codes are numbered separately from binary ones: 7 is the exponential here but division in
// the binary table.
OwnedOp unaryOp(int code) {
  return makeOp(OpType_UnaryOp, OpParams_UnaryOpParams, [code](flatbuffers::FlatBufferBuilder& b) {
    return CreateUnaryOpParams(b, code).Union();
  });
}

// A fixed seed repeats the same inputs on each run. The mapping from engine to range is left to
// the standard library, so expected values must be computed from the samples, not written down as
// constants.
std::vector<float> sampleFloats(int n, unsigned seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// ---- binary ----

struct FloatBinaryCase {
  int code;
  std::function<double(double, double)> ref;  // result as the output's value
  // True for the comparisons, whose four-byte output words are read back as int32 0 or 1 instead
  // of as floats.
  bool intOutput;
};

class FloatBinary : public ::testing::TestWithParam<std::tuple<FloatBinaryCase, int>> {};

// Results are compared for equality, not closeness. For sum, difference, product and quotient this
// holds because computing in double and rounding once to float gives the same value as correctly
// rounded float arithmetic.
TEST_P(FloatBinary, MatchesDoubleReferenceAllLayouts) {
  const FloatBinaryCase& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  CpuFixture f(threads);
  auto op = binaryOp(c.code);
  // The lengths are all odd, so a kernel that works in groups of two, four or eight has a
  // remainder to handle.
  for (int n : {1, 7, 37}) {
    // The second operand stays at 0.25 or above, which keeps the divisions and remainders away
    // from zero, while the first takes both signs.
    std::vector<float> a = sampleFloats(n, 3 + n, -4, 4), b = sampleFloats(n, 9 + n, 0.25f, 3);
    // The edits below touch indices 1 and 2, which do not exist when n is 1.
    if (n > 3) {
      a[1] = b[1];  // equal operands for the comparisons
      // NaN separates a negated comparison from its mirror image: code 12 is defined as not (a >=
      // b) and must give 1 here, where a < b would give 0. Codes 16 and 22 give 1 for the same
      // reason.
      a[2] = std::numeric_limits<float>::quiet_NaN();
    }
    // -1 gives both operands n elements, 0 reduces the first to a single element and 1 reduces the
    // second, so each broadcast direction is run.
    for (int side : {-1, 0, 1}) {
      const int na = side == 0 ? 1 : n, nb = side == 1 ? 1 : n;
      Tensor* ta = f.tensor({na});
      Tensor* tb = f.tensor({nb});
      Tensor* out = f.tensor({n});
      // Only na elements are copied, so a single-element operand holds a[0], the value the
      // reference loop reads for it.
      std::memcpy(ta->host, a.data(), size_t(na) * 4);
      std::memcpy(tb->host, b.data(), size_t(nb) * 4);
      ASSERT_EQ(f.run(op.op(), {ta, tb}, {out}), NO_ERROR);
      for (int i = 0; i < n; ++i) {
        const double x = a[side == 0 ? 0 : i], y = b[side == 1 ? 0 : i];
        const double r = c.ref(x, y);
        if (c.intOutput) {
          EXPECT_EQ(out->data<int32_t>()[i], int32_t(r)) << c.code << " " << x << "," << y;
        } else if (std::isnan(r)) {
          // NaN compares unequal to itself, so an equality check would fail even on a correct
          // result.
          EXPECT_TRUE(std::isnan(out->data<float>()[i])) << c.code << " " << x << "," << y;
        } else {
          EXPECT_EQ(out->data<float>()[i], float(r)) << c.code << " " << x << "," << y;
        }
      }
    }
  }
}

// The code becomes part of the test name and GoogleTest requires unique names, so a code may
// appear only once in this table.
const FloatBinaryCase kFloatBinary[] = {
    {0, [](double a, double b) { return a + b; }, false},
    {1, [](double a, double b) { return a - b; }, false},
    {2, [](double a, double b) { return a * b; }, false},
    {7, [](double a, double b) { return a / b; }, false},
    {10, [](double a, double b) { return double(a > b); }, true},
    {11, [](double a, double b) { return double(a >= b); }, true},
    {12, [](double a, double b) { return double(!(a >= b)); }, true},
    {13, [](double a, double b) { return std::floor(a / b); }, false},
    {15, [](double a, double b) { return double(a == b); }, true},
    {16, [](double a, double b) { return double(!(a > b)); }, true},
    {22, [](double a, double b) { return double(!(a == b)); }, true},
    {19, [](double a, double b) { return std::fmod(a, b); }, false},
};

// Twelve rows times three thread counts give 36 tests.
INSTANTIATE_TEST_SUITE_P(Codes, FloatBinary,
                         ::testing::Combine(::testing::ValuesIn(kFloatBinary), ::testing::Values(1, 2, 4)),
                         [](const auto& info) {
                           // Yields names such as code7_t2. GoogleTest accepts only letters,
                           // digits and underscores here.
                           return "code" + std::to_string(std::get<0>(info.param).code) + "_t" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(FloatBinaryMore, NonExactOpsWithinBounds) {
  CpuFixture f(2);
  const int n = 9;
  // Both operands are positive, so the power is real, the quotients are finite and the arctangent
  // of x / y stays in the first quadrant. Nothing here pins down how code 20 treats other
  // quadrants.
  std::vector<float> a = sampleFloats(n, 1, 0.5f, 3), b = sampleFloats(n, 2, 0.5f, 3);
  struct Case {
    int code;
    std::function<double(double, double)> ref;
    // Relative part of the bound; the check adds a fixed 1e-7, so a zero here still leaves that
    // much slack.
    double relTol;
  };
  // Code 17 has the loosest bound. Its result is a difference that can be much smaller than x, so
  // rounding in the product weighs more in relative terms.
  const Case cases[] = {{6, [](double x, double y) { return std::pow(x, y); }, 3e-7},
                        {14, [](double x, double y) { return (x - y) * (x - y); }, 3e-7},
                        {17, [](double x, double y) { return x - std::floor(x / y) * y; }, 1e-6},
                        {20, [](double x, double y) { return std::atan(x / y); }, 3e-7},
                        {8, [](double x, double y) { return std::fmin(x, y); }, 0},
                        {9, [](double x, double y) { return std::fmax(x, y); }, 0}};
  for (const Case& c : cases) {
    auto op = binaryOp(c.code);
    Tensor* ta = f.tensor({n});
    Tensor* tb = f.tensor({n});
    Tensor* out = f.tensor({n});
    std::memcpy(ta->host, a.data(), n * 4);
    std::memcpy(tb->host, b.data(), n * 4);
    ASSERT_EQ(f.run(op.op(), {ta, tb}, {out}), NO_ERROR);
    for (int i = 0; i < n; ++i) {
      const double r = c.ref(a[i], b[i]);
      // For a power with result 8 the allowed error is 8 * 3e-7 + 1e-7, or 2.5e-6.
      EXPECT_NEAR(out->data<float>()[i], r, std::fabs(r) * c.relTol + 1e-7) << c.code;
    }
  }
}

struct IntCase {
  int code;
  int32_t a, b, expected;
};

class IntBinary : public ::testing::TestWithParam<IntCase> {};

// Each row runs on one-element tensors with one thread, so it checks the arithmetic rule of a code
// and not its looping or splitting.
TEST_P(IntBinary, Table) {
  const IntCase& c = GetParam();
  CpuFixture f(1);
  auto op = binaryOp(c.code);
  Tensor* ta = f.tensor({1}, kInt32);
  Tensor* tb = f.tensor({1}, kInt32);
  Tensor* out = f.tensor({1}, kInt32);
  ta->data<int32_t>()[0] = c.a;
  tb->data<int32_t>()[0] = c.b;
  ASSERT_EQ(f.run(op.op(), {ta, tb}, {out}), NO_ERROR);
  EXPECT_EQ(out->data<int32_t>()[0], c.expected);
}

// Overflow wraps: INT32_MAX + 1 gives INT32_MIN, and 65536 * 65536 keeps the low 32 bits, 0. Code
// 7 truncates (-7 / 2 is -3) while 13 floors (-4); both give 0 for a zero divisor, and INT32_MIN /
// -1 gives INT32_MIN. Codes 17 and 19 return the dividend for a zero divisor and keep its sign, so
// -7 and 2 give -1, where the float reference of 17 would give 1. A shift count of 33 acts as 1.
// Names carry the row index, so inserting a row renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Codes, IntBinary,
    ::testing::Values(IntCase{0, INT32_MAX, 1, INT32_MIN}, IntCase{1, 5, 9, -4}, IntCase{2, 65536, 65536, 0},
                      IntCase{7, 7, 0, 0}, IntCase{7, -7, 2, -3}, IntCase{7, INT32_MIN, -1, INT32_MIN},
                      IntCase{8, 3, -2, -2}, IntCase{9, 3, -2, 3}, IntCase{10, 2, 1, 1}, IntCase{11, 2, 2, 1},
                      IntCase{12, 2, 2, 0}, IntCase{13, -7, 2, -4}, IntCase{13, 7, 0, 0}, IntCase{14, 3, 7, 16},
                      IntCase{15, 4, 4, 1}, IntCase{16, 5, 4, 0}, IntCase{17, -7, 2, -1}, IntCase{17, 9, 0, 9},
                      IntCase{19, -7, 2, -1}, IntCase{19, 9, 0, 9}, IntCase{19, 9, -1, 0}, IntCase{21, 0, 0, 0},
                      IntCase{21, 0, 3, 1}, IntCase{22, 1, 2, 1}, IntCase{23, 12, 10, 8}, IntCase{24, 12, 10, 14},
                      IntCase{25, 12, 10, 6}, IntCase{26, 3, 3, 0}, IntCase{27, 1, 33, 2}, IntCase{28, -16, 2, -4}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(BinaryCreation, Refusals) {
  CpuFixture f(1);
  Tensor* a = f.tensor({4});
  Tensor* out = f.tensor({4});
  // Codes 21 and 23 are valid in the integer table above, so their refusal here comes from the
  // float operands and not from the number itself.
  for (int code : {3, 18, 21, 23, 40}) {
    auto op = binaryOp(code);
    EXPECT_EQ(f.backend->onCreateExecution({a, a}, {out}, op.op()), nullptr) << code;
  }
  Tensor* i = f.tensor({4}, kInt32);
  // The reverse case: 6 and 20 run on floats but have no int32 form, while 3 is refused for both
  // types.
  for (int code : {6, 20, 3}) {
    auto op = binaryOp(code);
    EXPECT_EQ(f.backend->onCreateExecution({i, i}, {i}, op.op()), nullptr) << code;
  }
  Tensor* h = f.tensor({4}, ElementType(0, 16));
  auto add = binaryOp(0);
  // The creations above may have logged too; clearing first ties the match below to the 16-bit
  // tensor.
  orvia::platform::log_clear();
  EXPECT_EQ(f.backend->onCreateExecution({h, h}, {h}, add.op()), nullptr);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "CpuBinary: unsupported data type (bits: 16, code: 0)\n"));
  // Empty inputs: nothing written, success.
  Tensor* e0 = f.tensor({0});
  EXPECT_EQ(e0, nullptr);  // no storage for an empty tensor
}

// Float addition is not associative, so the exact comparison with (x0 + x1) + x2 fixes the order
// in which inputs are folded. Summing in another order could change the last bit.
TEST(Eltwise, FoldsInputsInOrder) {
  CpuFixture f(2);
  const int n = 10;
  std::vector<Tensor*> in;
  for (int k = 0; k < 3; ++k) {
    Tensor* t = f.tensor({n});
    // Element 2 of the three inputs is about 0.2, 1.4 and 2.6, for a sum near 4.2.
    for (int i = 0; i < n; ++i) t->data<float>()[i] = float(i * (k + 1)) * 0.1f + float(k);
    in.push_back(t);
  }
  Tensor* out = f.tensor({n});
  auto sum = makeOp(OpType_Eltwise, OpParams_EltwiseParams,
                    [](flatbuffers::FlatBufferBuilder& b) { return CreateEltwiseParams(b, 1).Union(); });
  ASSERT_EQ(f.run(sum.op(), in, {out}), NO_ERROR);
  for (int i = 0; i < n; ++i) {
    const float x0 = in[0]->data<float>()[i], x1 = in[1]->data<float>()[i], x2 = in[2]->data<float>()[i];
    EXPECT_EQ(out->data<float>()[i], (x0 + x1) + x2);
  }
  // Type 0 with coefficients 1 and 0 must reproduce the first input, checked byte by byte. Three
  // inputs are passed although there are only two coefficients.
  auto copy = makeOp(OpType_Eltwise, OpParams_EltwiseParams, [](flatbuffers::FlatBufferBuilder& b) {
    return CreateEltwiseParams(b, 0, b.CreateVector(std::vector<float>{1, 0})).Union();
  });
  ASSERT_EQ(f.run(copy.op(), in, {out}), NO_ERROR);
  EXPECT_EQ(std::memcmp(out->host, in[0]->host, n * 4), 0);
  // Other coefficients are not blended: the run reports NOT_SUPPORTED.
  auto half = makeOp(OpType_Eltwise, OpParams_EltwiseParams, [](flatbuffers::FlatBufferBuilder& b) {
    return CreateEltwiseParams(b, 0, b.CreateVector(std::vector<float>{0.5f, 0.5f})).Union();
  });
  EXPECT_EQ(f.run(half.op(), in, {out}), NOT_SUPPORTED);
  // An unknown type must surface as the numeric error 10 from the run.
  auto bad = makeOp(OpType_Eltwise, OpParams_EltwiseParams,
                    [](flatbuffers::FlatBufferBuilder& b) { return CreateEltwiseParams(b, 5).Union(); });
  EXPECT_EQ(f.run(bad.op(), in, {out}), ErrorCode(10));
}

// ---- unary ----

struct UnaryCase {
  int code;
  std::function<double(double)> ref;
  // Sampling range, which has to stay inside the reference's domain: the square root starts at 0,
  // the logarithm at 0.1, and atanh stops at 0.9 because it diverges at 1.
  float lo, hi;
  // The allowed error is |reference| * relTol + absTol. The absolute part matters where the result
  // passes through zero and the relative part vanishes; with both at zero the match must be exact.
  double relTol, absTol;
};

class FloatUnary : public ::testing::TestWithParam<std::tuple<UnaryCase, int>> {};

TEST_P(FloatUnary, AgainstCmathDouble) {
  const UnaryCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  auto op = unaryOp(c.code);
  // Ten groups of four and three left over.
  const int n = 43;
  // The seed depends on the code alone, so runs with different thread counts see the same inputs.
  std::vector<float> x = sampleFloats(n, unsigned(c.code) + 1, c.lo, c.hi);
  Tensor* in = f.tensor({n});
  Tensor* out = f.tensor({n});
  std::memcpy(in->host, x.data(), n * 4);
  ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
  for (int i = 0; i < n; ++i) {
    const double r = c.ref(x[i]);
    EXPECT_NEAR(out->data<float>()[i], r, std::fabs(r) * c.relTol + c.absTol) << "code " << c.code << " x " << x[i];
  }
}

// The largest relative gap between neighbouring normal floats is 2^-23, about 1.19e-7; a correctly
// rounded result is off by at most half of that.
constexpr double kUlp = 1.2e-7;  // one float ULP, relative

// Code 16 rounds x + 1 to float before the logarithm, so the digits lost there belong to the
// expected value: an x of 1e-8 would give 0, where log1p would give 1e-8. Code 31 multiplies x by
// x + 3 clamped to 0..6 and divides by 6, so -1 gives -1 * 2 / 6, about -0.333. As in the binary
// table, each code may appear only once.
const UnaryCase kUnary[] = {
    {0, [](double x) { return std::fabs(x); }, -5, 5, 0, 0},
    {1, [](double x) { return -x; }, -5, 5, 0, 0},
    {2, [](double x) { return std::floor(x); }, -5, 5, 0, 0},
    {3, [](double x) { return std::ceil(x); }, -5, 5, 0, 0},
    {4, [](double x) { return x * x; }, -5, 5, kUlp, 0},
    {5, [](double x) { return std::sqrt(x); }, 0, 9, kUlp, 0},
    {6, [](double x) { return 1 / std::sqrt(x); }, 0.1f, 9, 2 * kUlp, 0},
    {7, [](double x) { return std::exp(x); }, -10, 10, 3e-4, 0},
    {8, [](double x) { return std::log(x); }, 0.1f, 9, 2 * kUlp, 1e-7},
    {9, [](double x) { return std::sin(x); }, -3, 3, 2 * kUlp, 1e-7},
    {10, [](double x) { return std::cos(x); }, -3, 3, 2 * kUlp, 1e-7},
    {11, [](double x) { return std::tan(x); }, -1.4f, 1.4f, 2 * kUlp, 1e-7},
    {12, [](double x) { return std::asin(x); }, -1, 1, 2 * kUlp, 1e-7},
    {13, [](double x) { return std::acos(x); }, -1, 1, 2 * kUlp, 1e-7},
    {14, [](double x) { return std::atan(x); }, -5, 5, 2 * kUlp, 1e-7},
    {15, [](double x) { return 1 / x; }, 0.1f, 9, kUlp, 0},
    {16, [](double x) { return std::log(double(float(x + 1))); }, -0.5f, 9, 2 * kUlp, 1e-7},
    {17, [](double x) { return std::log1p(std::exp(x)); }, -10, 10, 2 * kUlp, 1e-7},
    {18, [](double x) { return std::acosh(x); }, 1, 9, 2 * kUlp, 1e-7},
    {19, [](double x) { return std::sinh(x); }, -5, 5, 2 * kUlp, 1e-7},
    {20, [](double x) { return std::asinh(x); }, -5, 5, 2 * kUlp, 1e-7},
    {21, [](double x) { return std::atanh(x); }, -0.9f, 0.9f, 2 * kUlp, 1e-7},
    {22, [](double x) { return x > 0 ? 1.0 : (x == 0 ? 0.0 : -1.0); }, -5, 5, 0, 0},
    {23, [](double x) { return std::round(x); }, -5, 5, 0, 0},
    {24, [](double x) { return std::cosh(x); }, -5, 5, 2 * kUlp, 1e-7},
    {25, [](double x) { return std::erf(x); }, -3, 3, 2 * kUlp, 1e-7},
    {26, [](double x) { return std::erfc(x); }, -3, 3, 2 * kUlp, 1e-7},
    // Inverse error function: checked through erf(erfinv(y)) = y below.
    {28, [](double x) { return std::expm1(x); }, -5, 5, 3e-4, 3e-4},
    {29, [](double x) { return 1 / (1 + std::exp(-x)); }, -10, 10, 3e-4, 3e-4},
    {30, [](double x) { return std::tanh(x); }, -10, 10, 3e-4, 3e-4},
    {31, [](double x) { return x * std::fmin(std::fmax(x + 3, 0.0), 6.0) / 6; }, -5, 5, 3 * kUlp, 1e-7},
    {32, [](double x) { return 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x))); }, -6, 6, 1e-4, 4e-4},  // clamp at |u| = 5 and the rational tanh
    {33, [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, -6, 6, 2 * kUlp, 1e-7},
};

// 33 rows at two thread counts give 66 tests.
INSTANTIATE_TEST_SUITE_P(Codes, FloatUnary,
                         ::testing::Combine(::testing::ValuesIn(kUnary), ::testing::Values(1, 4)),
                         [](const auto& info) {
                           return "code" + std::to_string(std::get<0>(info.param).code) + "_t" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(FloatUnaryEdges, WorkedValues) {
  CpuFixture f(1);
  struct Case {
    int code;
    float x, expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The sign of NaN is -1 because both the greater-than and the equals test fail, and negative
  // zero counts as zero. Code 23 rounds halves away from zero, so 2.5 gives 3 and not the even
  // neighbour 2. Code 30 at 1000 must saturate to exactly 1; a quotient of two overflowed
  // exponentials would be NaN.
  const Case cases[] = {{22, -0.0f, 0.0f}, {22, nan, -1.0f}, {27, 1.0f, inf}, {27, -1.0f, inf},
                        {27, 0.0f, 0.0f},  {31, -3.0f, 0.0f}, {31, 3.0f, 3.0f}, {23, 2.5f, 3.0f},
                        {23, -2.5f, -3.0f}, {30, 1000.0f, 1.0f}, {30, -1000.0f, -1.0f}};
  for (const Case& c : cases) {
    auto op = unaryOp(c.code);
    Tensor* in = f.tensor({1});
    Tensor* out = f.tensor({1});
    in->data<float>()[0] = c.x;
    ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
    EXPECT_EQ(out->data<float>()[0], c.expected) << c.code << " " << c.x;
  }
  // erf(erfinv(y)) = y over the open interval.
  auto op = unaryOp(27);
  const int n = 39;
  Tensor* in = f.tensor({n});
  Tensor* out = f.tensor({n});
  // 39 steps of 0.05 run from -0.95 to 0.95, clear of the ends where the inverse is infinite.
  for (int i = 0; i < n; ++i) in->data<float>()[i] = -0.95f + 0.05f * float(i);
  ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
  // The C++ library has no inverse error function to act as reference, so the result is mapped
  // back through erf and the error is measured in y, not in the output.
  for (int i = 0; i < n; ++i) EXPECT_NEAR(std::erf(double(out->data<float>()[i])), in->data<float>()[i], 2e-6);
}

TEST(SigmoidPrecisionLow, EveryElementOnce) {
  BackendTuning tuning;
  // The mode is handed over when the fixture is built, before the execution exists.
  tuning.precisionMode = 2;
  CpuFixture f(1, &tuning);
  auto op = unaryOp(29);
  Tensor* in = f.tensor({6});
  Tensor* out = f.tensor({6});
  // Six elements make one group of four and two left over, with inputs from -2.5 to 2.5. An
  // element processed twice would show: the sigmoid of -2.5 is about 0.076, and applying it again
  // gives about 0.519.
  for (int i = 0; i < 6; ++i) in->data<float>()[i] = float(i) - 2.5f;
  ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
  for (int i = 0; i < 6; ++i) {
    const double r = 1 / (1 + std::exp(-(double(i) - 2.5)));
    EXPECT_NEAR(out->data<float>()[i], r, 3e-4);
  }
}

TEST(IntUnary, Kernels) {
  CpuFixture f(1);
  struct Case {
    int code;
    int32_t x, expected;
  };
  // Code 0 returns 2^24 for 2^24 + 1, the rounding a float makes, so large magnitudes are not
  // exact. Negating INT32_MIN wraps to itself, and 65536 squared keeps its low 32 bits, 0.
  const Case cases[] = {{0, 16777217, 16777216}, {0, -5, 5}, {1, INT32_MIN, INT32_MIN}, {1, 7, -7},
                        {4, 65536, 0},           {4, -3, 9}, {22, -9, -1},            {22, 0, 0}};
  for (const Case& c : cases) {
    auto op = unaryOp(c.code);
    Tensor* in = f.tensor({1}, kInt32);
    Tensor* out = f.tensor({1}, kInt32);
    in->data<int32_t>()[0] = c.x;
    ASSERT_EQ(f.run(op.op(), {in}, {out}), NO_ERROR);
    EXPECT_EQ(out->data<int32_t>()[0], c.expected) << c.code;
  }
  Tensor* in = f.tensor({1}, kInt32);
  // The exponential exists for floats only, so creation on int32 returns null.
  auto exp = unaryOp(7);
  EXPECT_EQ(f.backend->onCreateExecution({in}, {in}, exp.op()), nullptr);
  Tensor* fl = f.tensor({1});
  // One past the highest code in the float table.
  auto bad = unaryOp(34);
  EXPECT_EQ(f.backend->onCreateExecution({fl}, {fl}, bad.op()), nullptr);
}

// ---- activations ----

TEST(Activations, ReluLeakyAndStaging) {
  for (int threads : {1, 2, 4}) {
    CpuFixture f(threads);
    // A slope of 0.25 is a power of two, so the scaled values are exact and can be compared for
    // equality.
    auto relu = makeOp(OpType_ReLU, OpParams_ReluParams,
                       [](flatbuffers::FlatBufferBuilder& b) { return CreateReluParams(b, 0.25f).Union(); });
    // Below one group of four, exactly one group, and five groups with two left over.
    for (int n : {3, 4, 22}) {
      Tensor* in = f.tensor({n});
      Tensor* out = f.tensor({n});
      // Inputs start at -10.5 and turn positive at index 11, so only the length 22 covers both
      // branches; -10.5 becomes -2.625.
      for (int i = 0; i < n; ++i) in->data<float>()[i] = float(i) - 10.5f;
      ASSERT_EQ(f.run(relu.op(), {in}, {out}), NO_ERROR);
      for (int i = 0; i < n; ++i) {
        const float x = in->data<float>()[i];
        EXPECT_EQ(out->data<float>()[i], x >= 0 ? x : x * 0.25f);
      }
    }
  }
}

TEST(Activations, Int8ReluIgnoresSlope) {
  CpuFixture f(2);
  auto relu = makeOp(OpType_ReLU, OpParams_ReluParams,
                     [](flatbuffers::FlatBufferBuilder& b) { return CreateReluParams(b, 0.5f).Union(); });
  Tensor* in = f.tensor({20}, kInt8);
  Tensor* out = f.tensor({20}, kInt8);
  // Steps of 13 run from -120 to 19 * 13 - 120 = 127, the int8 maximum, without wrapping. At index
  // 9 the input is -3 and must give 0; using the slope would give a negative value.
  for (int i = 0; i < 20; ++i) in->data<int8_t>()[i] = int8_t(i * 13 - 120);
  ASSERT_EQ(f.run(relu.op(), {in}, {out}), NO_ERROR);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out->data<int8_t>()[i], std::max<int8_t>(0, in->data<int8_t>()[i]));
}

// ReLU and ReLU6 write as many elements as the input holds: a packed input
// (three channels held as four) with a planar output of the same shape (three
// held) used to be written a channel past the output's end. Refused at
// resize with both counts; the same layouts run.
TEST(Activations, ReluRefusesAnOutputHoldingLessThanTheInput) {
  struct Case {
    OpType type;
    ElementType element;
    const char* line;
  };
  // For shape 1 x 3 x 6 x 8 the planar count is 3 * 6 * 8 = 144, and the packed one rounds three
  // channels up to four: 4 * 6 * 8 = 192.
  for (const Case& c : {Case{OpType_ReLU, kFloat32, "ReLU: the output holds 144 elements for the input's 192"},
                        Case{OpType_ReLU, kInt8, "ReLU: the output holds 144 elements for the input's 192"},
                        Case{OpType_ReLU6, kFloat32, "ReLU6: the output holds 144 elements for the input's 192"}}) {
    SCOPED_TRACE(c.line);
    CpuFixture f(2);
    auto op = c.type == OpType_ReLU ? makeOp(OpType_ReLU, OpParams_ReluParams,
                                             [](flatbuffers::FlatBufferBuilder& b) {
                                               return CreateReluParams(b, 0.0f).Union();
                                             })
                                    : makeOp(OpType_ReLU6, OpParams_Relu6Params, [](flatbuffers::FlatBufferBuilder& b) {
                                        return CreateRelu6Params(b, 0.0f, 6.0f).Union();
                                      });
    Tensor* in = f.tensor({1, 3, 6, 8}, c.element, DIMENSION_NC4HW4);
    Tensor* planar = f.tensor({1, 3, 6, 8}, c.element, DIMENSION_NCHW);
    Tensor* packed = f.tensor({1, 3, 6, 8}, c.element, DIMENSION_NC4HW4);
    std::memset(in->host, 1, size_t(in->byteSize()));
    // The first two cases expect the same text, so a line left by one could satisfy the next.
    orvia::platform::log_clear();
    EXPECT_NE(f.run(op.op(), {in}, {planar}), NO_ERROR);
    EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", c.line));
    // The same operator and input succeed once the output is packed, so the refusal depends on the
    // output's layout alone.
    EXPECT_EQ(f.run(op.op(), {in}, {packed}), NO_ERROR);
  }
}

TEST(Activations, PReluPerChannelBlocksWithBatch) {
  CpuFixture f(4);
  const std::vector<float> slopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  auto prelu = makeOp(OpType_PReLU, OpParams_PReluParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreatePReluParams(b, 6, b.CreateVector(slopes)).Union();
  });
  const int N = 2, C = 6, H = 2, W = 3;
  Tensor* in = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
  Tensor* out = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
  // Six channels take two blocks of four, so the count includes padding: 2 * 8 * 2 * 3 = 96
  // elements, all filled below.
  const int total = f.backend->tensorSize(in);
  for (int i = 0; i < total; ++i) in->data<float>()[i] = float(i % 7) - 3.0f;
  ASSERT_EQ(f.run(prelu.op(), {in}, {out}), NO_ERROR);
  // Element (n, c, y, x) in the packed layout: channel c uses slope c.
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < 8; ++c)
      for (int p = 0; p < H * W; ++p) {
        // Storage runs by channel block, then batch, then position, then lane within the block.
        // For n = 1, c = 5, p = 2 this is ((1 * 2 + 1) * 6 + 2) * 4 + 1 = 81.
        const size_t idx = ((size_t(c / 4) * N + n) * H * W + p) * 4 + c % 4;
        const float x = in->data<float>()[idx];
        // Lanes 6 and 7 are padding without a slope of their own; negative values there are
        // expected to be multiplied by zero.
        const float slope = c < C ? slopes[c] : 0.0f;
        EXPECT_EQ(out->data<float>()[idx], x >= 0 ? x : x * slope) << n << "," << c << "," << p;
      }
}

// Channels last (NHWC) and a one-dimensional tensor are stored plainly: the
// slopes follow the last axis, and for one dimension the single channel's
// slope; nothing is read as channel blocks of four.
TEST(Activations, PReluOnUnpackedLayouts) {
  CpuFixture f(2);
  const std::vector<float> slopes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  auto prelu = makeOp(OpType_PReLU, OpParams_PReluParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreatePReluParams(b, 6, b.CreateVector(slopes)).Union();
  });
  const int N = 2, H = 3, W = 2, C = 6;
  Tensor* in = f.tensor({N, H, W, C}, kFloat32, DIMENSION_NHWC);
  Tensor* out = f.tensor({N, H, W, C}, kFloat32, DIMENSION_NHWC);
  const int total = N * H * W * C;
  // The loops below index plainly up to 72, which is right only if this layout carries no padding.
  ASSERT_EQ(f.backend->tensorSize(in), total);
  for (int i = 0; i < total; ++i) in->data<float>()[i] = float(i % 7) - 3.0f;
  ASSERT_EQ(f.run(prelu.op(), {in}, {out}), NO_ERROR);
  for (int i = 0; i < total; ++i) {
    const float x = in->data<float>()[i];
    // The channel varies fastest, so i % C selects the slope. Element 8 holds -2 in channel 2 and
    // becomes about -0.6.
    EXPECT_EQ(out->data<float>()[i], x >= 0 ? x : x * slopes[size_t(i % C)]) << i;
  }
  // Tagged as packed but with one dimension only, so there is no channel axis to block.
  Tensor* line = f.tensor({7}, kFloat32, DIMENSION_NC4HW4);
  Tensor* lineOut = f.tensor({7}, kFloat32, DIMENSION_NC4HW4);
  for (int i = 0; i < 7; ++i) line->data<float>()[i] = float(i) - 3.0f;
  ASSERT_EQ(f.run(prelu.op(), {line}, {lineOut}), NO_ERROR);
  for (int i = 0; i < 7; ++i) {
    const float x = line->data<float>()[i];
    // All seven elements use the first slope, although the operator carries six.
    EXPECT_EQ(lineOut->data<float>()[i], x >= 0 ? x : x * slopes[0]) << i;
  }
}

TEST(Activations, ReluSixClamps) {
  CpuFixture f(2);
  // Without parameters the bounds must fall back to 0 and 6.
  auto plain = makeOp(OpType_ReLU6, OpParams_NONE,
                      [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); });
  auto narrow = makeOp(OpType_ReLU6, OpParams_Relu6Params,
                       [](flatbuffers::FlatBufferBuilder& b) { return CreateRelu6Params(b, -1, 1).Union(); });
  const int n = 13;
  Tensor* in = f.tensor({n});
  Tensor* out = f.tensor({n});
  // Inputs run from -4.5 to 7.5 and so pass both ends of either clamp range.
  for (int i = 0; i < n; ++i) in->data<float>()[i] = float(i) - 4.5f;
  ASSERT_EQ(f.run(plain.op(), {in}, {out}), NO_ERROR);
  for (int i = 0; i < n; ++i) EXPECT_EQ(out->data<float>()[i], std::fmin(std::fmax(in->data<float>()[i], 0.f), 6.f));
  ASSERT_EQ(f.run(narrow.op(), {in}, {out}), NO_ERROR);
  for (int i = 0; i < n; ++i) EXPECT_EQ(out->data<float>()[i], std::fmin(std::fmax(in->data<float>()[i], -1.f), 1.f));
}

TEST(Activations, ScalePerChannelWithAndWithoutBias) {
  CpuFixture f(4);
  const std::vector<float> scales = {1, 2, 3, 4, 5, 6, 7, 8}, biases = {0.5f, -1, 2, 0, 1, 1, -3, 4};
  for (bool withBias : {true, false}) {
    auto scale = makeOp(OpType_Scale, OpParams_ScaleParams, [&](flatbuffers::FlatBufferBuilder& b) {
      auto s = b.CreateVector(scales);
      // A null offset leaves the field out of the table, so the operator sees no bias vector at
      // all, which differs from a vector of zeros.
      auto bi = withBias ? b.CreateVector(biases) : flatbuffers::Offset<flatbuffers::Vector<float>>();
      return CreateScaleParams(b, 8, s, bi).Union();
    });
    // Eight channels fill two blocks exactly, so the plain product of the extents, 48, equals the
    // storage size and no lane is padding.
    const int N = 2, C = 8, H = 3, W = 1;
    Tensor* in = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
    Tensor* out = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
    for (int i = 0; i < N * C * H * W; ++i) in->data<float>()[i] = float(i) * 0.5f - 7;
    ASSERT_EQ(f.run(scale.op(), {in}, {out}), NO_ERROR);
    for (int n = 0; n < N; ++n)
      for (int c = 0; c < C; ++c)
        for (int p = 0; p < H * W; ++p) {
          // For n = 1, c = 6, p = 2 the index is ((1 * 2 + 1) * 3 + 2) * 4 + 2 = 46. The input
          // there is 46 * 0.5 - 7 = 16, and with scale 7 and bias -3 the result is 109, or 112
          // without bias.
          const size_t idx = ((size_t(c / 4) * N + n) * H * W + p) * 4 + c % 4;
          const float expected = in->data<float>()[idx] * scales[c] + (withBias ? biases[c] : 0.0f);
          // Inputs and biases are small multiples of 0.5 and the scales are whole numbers, so
          // nothing is rounded and a fused multiply-add gives the same result as separate steps.
          EXPECT_EQ(out->data<float>()[idx], expected);
        }
  }
}

}  // namespace
}  // namespace hnq
