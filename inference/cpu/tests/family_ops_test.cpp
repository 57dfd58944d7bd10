// Worked numbers of pooling, reductions, softmax, casts, arg-max,
// normalisation, the generators and the index and selection ops; the
// softmax identities; the random generators against the standard library's
// engines; out-of-range indices refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "cpu_test_util.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::makeBareOp;
using testing_util::makeOp;
using testing_util::OwnedOp;

// Copies the values byte for byte into the tensor's host buffer. The size comes from v alone, so
// the caller must pick a T of the tensor's element width and no more values than the buffer
// stores. For a packed tensor that means storage order, with the unused lanes included: {1, 5, 7,
// 7} takes 2 * 49 * 4 floats, not 5 * 49.
template <typename T>
void fill(Tensor* t, const std::vector<T>& v) {
  std::memcpy(t->host, v.data(), v.size() * sizeof(T));
}

// Copies the first n stored elements out, so a later run on the same tensor cannot change what a
// test compares. n counts storage slots: a packed {1, 5, 1, 1} is read with n = 8, which also
// exposes the three padding lanes.
template <typename T>
std::vector<T> read(const Tensor* t, int n) {
  std::vector<T> v(n);
  std::memcpy(v.data(), t->host, size_t(n) * sizeof(T));
  return v;
}

// Builds a square pooling op. In the tests below type 0 takes the maximum and type 1 the average.
// A single pad goes to both axes and, when withPads is set, also into the explicit four-entry pads
// vector, so the two ways of stating the same padding can be compared.
OwnedOp poolOp(int k, int s, int pad, int type, int padType, bool withPads, int countMode, bool global = false) {
  return makeOp(OpType_Pooling, OpParams_PoolParams, [=](flatbuffers::FlatBufferBuilder& b) {
    flatbuffers::Offset<flatbuffers::Vector<int32_t>> pads;
    // The vector has to be finished before PoolParamsBuilder opens its table, because FlatBuffers
    // does not allow one object to be built inside another. That is why the offset is declared
    // first and added last.
    if (withPads) pads = b.CreateVector(std::vector<int32_t>{pad, pad, pad, pad});
    PoolParamsBuilder p(b);
    p.add_kernelX(k), p.add_kernelY(k), p.add_strideX(s), p.add_strideY(s), p.add_padX(pad), p.add_padY(pad);
    p.add_type(int8_t(type)), p.add_padType(int8_t(padType)), p.add_isGlobal(global);
    if (withPads) p.add_pads(pads);
    // The field is written only for a non-zero mode, so mode 0 stands for a model that does not
    // carry it.
    if (countMode != 0) p.add_x28(int8_t(countMode));
    return p.Finish().Union();
  });
}

// One way of asking for the padding, with the divisor it should lead to. A window of ones sums to
// the number of pixels it covers, so the corner value shows the divisor directly: 4 / 9 when the
// border counts, 4 / 4 when it does not.
struct CornerCase {
  int padType;
  bool withPads;
  int countMode;
  float corner;  // the top-left output of a 3x3 average of ones, stride 1, pad 1
};

TEST(Pooling, CornerCountsPerCountMode) {
  // 4x4 plane of ones: the corner window holds 4 input pixels; it counts 9
  // when padding counts, 4 when only input pixels do.
  const CornerCase cases[] = {{0, false, 0, 4.0f / 9.0f}, {2, false, 0, 1.0f}, {0, false, 2, 1.0f}, {0, true, 0, 1.0f}};
  // The first and the last case differ only in the explicit pads vector, and that alone moves the
  // divisor from 9 to 4. Each case runs with one and with four threads, since splitting the work
  // must not change a border window.
  for (const CornerCase& c : cases) {
    for (int threads : {1, 4}) {
      CpuFixture f(threads);
      Tensor* x = f.tensor({1, 4, 4, 4}, kFloat32, DIMENSION_NC4HW4);
      Tensor* y = f.tensor({1, 4, 4, 4}, kFloat32, DIMENSION_NC4HW4);
      fill(x, std::vector<float>(64, 1.0f));
      // With padType 2 the op is given pad 0 and has to find the border from the sizes: (4 - 1) *
      // 1 + 3 - 4 = 2 pixels in all, one on each side. The other cases state the 1 themselves.
      OwnedOp op = poolOp(3, 1, c.padType == 2 ? 0 : 1, 1, c.padType, c.withPads, c.countMode);
      ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
      const std::vector<float> out = read<float>(y, 64);
      // In the packed layout the first four floats are the four channels of the top-left pixel, so
      // each lane must show the same divisor.
      for (int l = 0; l < 4; ++l) EXPECT_FLOAT_EQ(out[l], c.corner) << c.padType << " " << c.countMode;
      // Pixel (1, 1) starts at float (1 * 4 + 1) * 4 = 20. Its window lies wholly inside the
      // plane, so the result is 1 under either way of counting.
      EXPECT_FLOAT_EQ(out[(1 * 4 + 1) * 4], 1.0f);  // an interior window counts 9 of 9
    }
  }
}

TEST(Pooling, MaxWithPaddingAndGlobalAverage) {
  CpuFixture f(2);
  // 2x2 maximum with pad 1: the top-left output is the top-left input.
  Tensor* x = f.tensor({1, 4, 3, 3}, kFloat32, DIMENSION_NC4HW4);
  Tensor* y = f.tensor({1, 4, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  std::vector<float> v(36);
  // The pattern mixes signs, and v[0] is -5. The top-left window holds that one input pixel and
  // three padding pixels, so padding taken as zeros would give 0 instead of -5 in lane 0.
  for (int i = 0; i < 36; ++i) v[i] = float((i * 7) % 11) - 5.0f;
  fill(x, v);
  OwnedOp mx = poolOp(2, 2, 1, 0, 0, false, 0);
  ASSERT_EQ(f.run(mx.op(), {x}, {y}), NO_ERROR);
  const std::vector<float> out = read<float>(y, 16);
  for (int l = 0; l < 4; ++l) EXPECT_EQ(out[l], v[l]);
  // Global average of 1 x 5 x 7 x 7: the plane means; the second channel
  // group holds channel 4 and three zero lanes.
  Tensor* g = f.tensor({1, 5, 7, 7}, kFloat32, DIMENSION_NC4HW4);
  Tensor* m = f.tensor({1, 5, 1, 1}, kFloat32, DIMENSION_NC4HW4);
  // Five channels take two groups of four lanes, so the storage is 2 groups * 49 pixels * 4 lanes.
  // The zero fill matters for lanes 1 to 3 of the second group, whose means are checked as well.
  std::vector<float> planes(2 * 49 * 4, 0.0f);
  for (int p = 0; p < 49; ++p) {
    for (int l = 0; l < 4; ++l) planes[p * 4 + l] = float(l + 1);
    // Channel 4 is lane 0 of the second group and holds 0 to 48 over the plane, with mean 48 / 2 =
    // 24. The first group holds constants, so a mix-up of groups would show at once.
    planes[49 * 4 + p * 4] = float(p);
  }
  fill(g, planes);
  // The kernel is passed as 0: with isGlobal set, the window has to come from the 7 x 7 plane and
  // not from the kernel fields.
  OwnedOp ga = poolOp(0, 1, 0, 1, 0, false, 0, true);
  ASSERT_EQ(f.run(ga.op(), {g}, {m}), NO_ERROR);
  const std::vector<float> means = read<float>(m, 8);
  EXPECT_FLOAT_EQ(means[0], 1.0f);
  EXPECT_FLOAT_EQ(means[3], 4.0f);
  EXPECT_FLOAT_EQ(means[4], 24.0f);
  EXPECT_EQ(means[5], 0.0f);
  EXPECT_EQ(means[7], 0.0f);
}

// Reduces over a single axis. The dims vector is created before the params builder opens, as
// nested building would be an error. The operation stays a plain number, so that a code which must
// be refused can be passed too.
OwnedOp reductionOp(int operation, int axis) {
  return makeOp(OpType_Reduction, OpParams_ReductionParams, [=](flatbuffers::FlatBufferBuilder& b) {
    auto dims = b.CreateVector(std::vector<int32_t>{axis});
    ReductionParamsBuilder p(b);
    p.add_operation(int8_t(operation));
    p.add_dims(dims);
    return p.Finish().Union();
  });
}

TEST(Reduction, WorkedNumbers) {
  CpuFixture f(4);
  Tensor* x = f.tensor({1, 3, 1});
  Tensor* y = f.tensor({1, 1, 1});
  fill(x, std::vector<float>{1.0f, 2.0f, 4.0f});
  OwnedOp mean = reductionOp(3, 1);
  ASSERT_EQ(f.run(mean.op(), {x}, {y}), NO_ERROR);
  // The exact comparison fixes how the mean is formed: the sum times the reciprocal of the count.
  // In float, 7 * (1 / 3) and 7 / 3 differ in the last bit, so an implementation that divides
  // would fail here.
  EXPECT_EQ(read<float>(y, 1)[0], 7.0f * (1.0f / 3.0f));
  struct IntCase {
    int operation;
    std::vector<int32_t> values;
    int32_t expected;
  };
  // Integer rules, by operation code. Code 3 is the mean, and -7 / 2 truncates toward zero to -3.
  // Code 7 gives 0 for {-5, 0} but 1 for {-5, 2}, so a negative value does not count as true
  // there; code 8 does accept -1 and fails on the 0. Codes 6, 4 and 5 give product, maximum and
  // minimum.
  const IntCase cases[] = {{3, {-3, -4}, -3}, {7, {-5, 0}, 0}, {7, {-5, 2}, 1}, {8, {3, -1}, 1},
                           {8, {3, 0}, 0},    {6, {-2, 3}, -6}, {4, {-2, 3}, 3}, {5, {-2, 3}, -2}};
  for (const IntCase& c : cases) {
    Tensor* xi = f.tensor({1, 2, 1}, kInt32);
    Tensor* yi = f.tensor({1, 1, 1}, kInt32);
    fill(xi, c.values);
    OwnedOp op = reductionOp(c.operation, 1);
    ASSERT_EQ(f.run(op.op(), {xi}, {yi}), NO_ERROR);
    EXPECT_EQ(read<int32_t>(yi, 1)[0], c.expected) << c.operation;
  }
  // Operation code 1 is expected to yield no execution at all, which is a different result from an
  // error while resizing or running.
  OwnedOp refused = reductionOp(1, 1);
  EXPECT_EQ(f.run(refused.op(), {x}, {y}), NO_EXECUTION);
}

OwnedOp softmaxOp(int axis) {
  return makeOp(OpType_Softmax, OpParams_AxisParams, [=](flatbuffers::FlatBufferBuilder& b) {
    AxisParamsBuilder p(b);
    p.add_axis(axis);
    return p.Finish().Union();
  });
}

TEST(Softmax, RowsSumToOneAndShiftInvariant) {
  for (int threads : {1, 4}) {
    for (int axis : {-1, 1}) {
      CpuFixture f(threads);
      // Neither 17 nor 5 is a multiple of four, so vectorised loops over rows or columns have
      // leftovers to handle. 3 * 17 * 5 gives the 255 elements used below.
      const std::vector<int> shape = {3, 17, 5};
      Tensor* x = f.tensor(shape);
      Tensor* xs = f.tensor(shape);
      Tensor* y = f.tensor(shape);
      Tensor* ys = f.tensor(shape);
      std::vector<float> v(255), w(255);
      for (int i = 0; i < 255; ++i) {
        // The values stay within -9 to 9, so two entries of a row differ by at most 18. That is
        // far from the difference of 87 at which the result is clamped, where the identities below
        // would stop being exact.
        v[i] = std::sin(float(i) * 0.37f) * 9.0f;
        // Adding a constant to every input multiplies numerator and denominator by the same
        // factor, so the softmax must not change. It also checks that large positive inputs do no
        // harm to the exponentials.
        w[i] = v[i] + 20.0f;
      }
      fill(x, v);
      fill(xs, w);
      OwnedOp op = softmaxOp(axis);
      ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
      ASSERT_EQ(f.run(op.op(), {xs}, {ys}), NO_ERROR);
      const std::vector<float> a = read<float>(y, 255), b = read<float>(ys, 255);
      // These describe the array as outside * n * inside. For the last axis that is 51 rows of 5
      // neighbouring values; for axis 1 it is 3 blocks of 17 entries, each 5 floats apart. Element
      // j of a row is therefore at (o * n + j) * inside + i.
      const int n = axis == -1 ? 5 : 17, inside = axis == -1 ? 1 : 5, outside = axis == -1 ? 51 : 3;
      for (int o = 0; o < outside; ++o) {
        for (int i = 0; i < inside; ++i) {
          double sum = 0.0;
          for (int j = 0; j < n; ++j) sum += a[(o * n + j) * inside + i];
          EXPECT_NEAR(sum, 1.0, 2e-6);
        }
      }
      // The tolerance is relative, 4e-6 of the value, with a floor at 1e-3 so that tiny
      // probabilities are allowed an absolute error of 4e-9 instead of next to none.
      for (int i = 0; i < 255; ++i) EXPECT_NEAR(a[i], b[i], 4e-6 * std::max(1e-3f, a[i])) << i;
    }
  }
}

TEST(Softmax, DifferenceBeyond87IsClamped) {
  CpuFixture f(1);
  Tensor* x = f.tensor({1, 2});
  Tensor* y = f.tensor({1, 2});
  // Unclamped, the second output would be near exp(-100), about 4e-44, which a float can hold only
  // as a denormal or flush to zero. Clamped at -87 it is about 1.6e-38, just above the smallest
  // normal float.
  fill(x, std::vector<float>{0.0f, -100.0f});
  OwnedOp op = softmaxOp(-1);
  ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
  const std::vector<float> out = read<float>(y, 2);
  EXPECT_GT(out[1], 0.0f);
  // The quotient makes the check relative. A plain difference at this magnitude would pass for an
  // output of 0 as well.
  EXPECT_NEAR(out[1] / std::exp(-87.0f), 1.0, 1e-3);
}

// Softmax keeps its input's shape; a model can still name an output of
// another shape or layout (a tensor another op writes), into which both roads
// would write the input's element count. Resize refuses it; only resize is
// run, so that without the check nothing is written out of bounds.
TEST(Softmax, OutputOfAnotherShapeOrLayoutIsRefused) {
  CpuFixture f(1);
  // The input is {2, 6, 5, 5} in every case; a row gives the output's shape, both layouts and the
  // expected result of resizing.
  struct Case {
    std::vector<int> output;
    DimensionType inputFormat, outputFormat;
    ErrorCode expected;
  };
  // Packing rounds 6 channels up to 8, so the input takes 2 * 8 * 25 = 400 floats packed and 300
  // plain, while a packed {2, 6, 1, 1} holds 16 and a plain one 12. The last row has equal extents
  // but different layouts, so comparing the shapes alone would let it through.
  const Case cases[] = {
      {{2, 6, 5, 5}, DIMENSION_NC4HW4, DIMENSION_NC4HW4, NO_ERROR},
      {{2, 6, 1, 1}, DIMENSION_NC4HW4, DIMENSION_NC4HW4, INVALID_VALUE},
      {{2, 6, 5, 5}, DIMENSION_NCHW, DIMENSION_NCHW, NO_ERROR},
      {{2, 6, 1, 1}, DIMENSION_NCHW, DIMENSION_NCHW, INVALID_VALUE},
      {{2, 6, 5, 5}, DIMENSION_NCHW, DIMENSION_NC4HW4, INVALID_VALUE},
  };
  OwnedOp op = softmaxOp(1);
  for (const Case& c : cases) {
    Tensor* x = f.tensor({2, 6, 5, 5}, kFloat32, c.inputFormat);
    Tensor* y = f.tensor(c.output, kFloat32, c.outputFormat);
    // The execution is created by hand because the fixture's run would go on past the resize.
    // Creation itself must succeed, as the refusal is expected from onResize; the unique_ptr frees
    // the execution after each case.
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({x}, {y}, op.op()));
    ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->onResize({x}, {y}), c.expected) << c.output[2] << " " << c.inputFormat << " " << c.outputFormat;
  }
}

// Both types are given as plain codes. The tests below pair 1 with float, 3 with int32, 4 with
// uint8, 6 with int8, 9 with int64 and 10 with bool tensors.
OwnedOp castOp(int source, int dst) {
  return makeOp(OpType_Cast, OpParams_CastParams, [=](flatbuffers::FlatBufferBuilder& b) {
    CastParamsBuilder p(b);
    p.add_x4(source);
    p.add_dstType(dst);
    return p.Finish().Union();
  });
}

TEST(Cast, ElementRules) {
  CpuFixture f(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each position has a purpose: both zeros, a NaN, truncation on either side of zero, a value too
  // wide for a byte, and two beyond the int32 range. The expected vectors below follow this order.
  const std::vector<float> x = {0.0f, -0.0f, nan, 1.5f, 300.7f, -1.5f, 3e9f, -3e9f};
  Tensor* in = f.tensor({8});
  fill(in, x);
  Tensor* b = f.tensor({8}, kInt32);
  OwnedOp toBool = castOp(1, 10);
  ASSERT_EQ(f.run(toBool.op(), {in}, {b}), NO_ERROR);
  // Only +0.0 becomes 0. Negative zero becomes 1 although it compares equal to zero, so the rule
  // follows the bit pattern, not the value; NaN has non-zero bits and becomes 1 too.
  EXPECT_EQ(read<int32_t>(b, 8), (std::vector<int32_t>{0, 1, 1, 1, 1, 1, 1, 1}));
  Tensor* i = f.tensor({8}, kInt32);
  OwnedOp toInt = castOp(1, 3);
  ASSERT_EQ(f.run(toInt.op(), {in}, {i}), NO_ERROR);
  // Fractions are cut toward zero (300.7 to 300, -1.5 to -1), NaN becomes 0, and values out of
  // range stop at the int32 limits. A plain C++ cast is undefined for the NaN and for the last two
  // inputs, so these results depend on explicit handling.
  EXPECT_EQ(read<int32_t>(i, 8), (std::vector<int32_t>{0, 0, 0, 1, 300, -1, INT32_MAX, INT32_MIN}));
  Tensor* u = f.tensor({8}, kUInt8);
  OwnedOp toU8 = castOp(1, 4);
  ASSERT_EQ(f.run(toU8.op(), {in}, {u}), NO_ERROR);
  // 300 is 256 + 44, so narrowing wraps where the conversion to int32 saturates.
  EXPECT_EQ(read<uint8_t>(u, 8)[4], 44);  // 300 keeps its low eight bits
  Tensor* s = f.tensor({8}, kInt8);
  OwnedOp toI8 = castOp(1, 6);
  ASSERT_EQ(f.run(toI8.op(), {in}, {s}), NO_ERROR);
  EXPECT_EQ(read<int8_t>(s, 8)[4], 44);
  // -1.5 is first cut to -1 and then narrowed, which keeps its value in eight bits.
  EXPECT_EQ(read<int8_t>(s, 8)[5], -1);
  // int8 to int64 (held as int32) sign-extends.
  Tensor* i8 = f.tensor({3}, kInt8);
  fill(i8, std::vector<int8_t>{-128, 5, -1});
  Tensor* wide = f.tensor({3}, kInt32);
  OwnedOp toI64 = castOp(6, 9);
  ASSERT_EQ(f.run(toI64.op(), {i8}, {wide}), NO_ERROR);
  // -128 is the telling value: widened without its sign it would arrive as 128.
  EXPECT_EQ(read<int32_t>(wide, 3), (std::vector<int32_t>{-128, 5, -1}));
  // uint8 to int8 has no execution.
  Tensor* u8 = f.tensor({3}, kUInt8);
  Tensor* s8 = f.tensor({3}, kInt8);
  OwnedOp refused = castOp(4, 6);
  EXPECT_EQ(f.run(refused.op(), {u8}, {s8}), NO_EXECUTION);
}

// Serves both arg-max and arg-min through type. With the defaults topK, values and threshold are
// all 0, which is the plain form with one index per row; the packed test sets all three.
OwnedOp argOp(OpType type, int axis, int topK = 0, int values = 0, int threshold = 0) {
  return makeOp(type, OpParams_ArgMaxParams, [=](flatbuffers::FlatBufferBuilder& b) {
    ArgMaxParamsBuilder p(b);
    p.add_axis(axis), p.add_topK(topK), p.add_outMaxVal(values), p.add_x10(threshold);
    return p.Finish().Union();
  });
}

TEST(ArgMax, PlainWorkedNumbers) {
  CpuFixture f(1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    OpType type;
    std::vector<float> x;
    int32_t expected;
  };
  // On a tie the earlier position wins, so {1, 3, 3, 2} gives 1 and not 2. The NaN rows fix the
  // order of the comparisons: arg-min settles on the NaN at position 1, while arg-max moves on to
  // the 7 at position 2. Turning a comparison round can change these without touching the ordinary
  // cases.
  const Case cases[] = {{OpType_ArgMax, {1, 3, 3, 2}, 1}, {OpType_ArgMin, {2, 1, 1}, 1},
                        {OpType_ArgMin, {5, nan, 7}, 1},  {OpType_ArgMax, {5, nan, 7}, 2}};
  for (const Case& c : cases) {
    const int n = int(c.x.size());
    Tensor* x = f.tensor({1, n});
    Tensor* y = f.tensor({1}, kInt32);
    fill(x, c.x);
    OwnedOp op = argOp(c.type, -1);
    ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
    EXPECT_EQ(read<int32_t>(y, 1)[0], c.expected);
  }
}

TEST(ArgMax, PackedTopKWithThresholdAndEmptySlots) {
  CpuFixture f(1);
  // [1, 4, 1, 1] packed, axis 0: the channels are the candidates; the
  // threshold flag keeps values >= 1/4 only; K = 3 leaves one slot empty.
  Tensor* x = f.tensor({1, 4, 1, 1}, kFloat32, DIMENSION_NC4HW4);
  // The six channels are K indices followed by K values, with K = 3. Indices are stored as floats
  // because both halves share one tensor.
  Tensor* y = f.tensor({1, 6, 1, 1}, kFloat32, DIMENSION_NC4HW4);
  // 0.1 and 0.2 lie below the threshold of 1/4, so two candidates are left for three slots.
  fill(x, std::vector<float>{0.1f, 0.5f, 0.3f, 0.2f});
  OwnedOp op = argOp(OpType_ArgMax, 0, 3, 1, 1);
  ASSERT_EQ(f.run(op.op(), {x}, {y}), NO_ERROR);
  // Plain order of the output: indices [1, 2, 0], values [0.5, 0.3, 0].
  const std::vector<float> out = read<float>(y, 8);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.0f);
  // This is the empty slot, filled with index 0 and value 0. The index alone would look like
  // channel 0, so a reader of the output needs the value to tell them apart.
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.5f);
  EXPECT_FLOAT_EQ(out[4], 0.3f);  // channel 4 sits in the second group
  EXPECT_EQ(out[5], 0.0f);
}

// The two floats go into low and high for both generators. The uniform test reads them as the
// bounds, the normal test as mean and standard deviation.
OwnedOp randomOp(OpType type, int seed, float a, float b) {
  return makeOp(type, OpParams_RandomParams, [=](flatbuffers::FlatBufferBuilder& fb) {
    RandomParamsBuilder p(fb);
    p.add_x4(seed), p.add_low(a), p.add_high(b);
    return p.Finish().Union();
  });
}

TEST(Random, UniformAndNormalFromTheStandardEngines) {
  CpuFixture f(1);
  // The seed decides which engine is expected: 0 the minstd_rand, non-zero the Mersenne Twister.
  // Its value does not reach the engine, as both references start from 1 even for seed 9.
  for (int seed : {0, 9}) {
    // One Mersenne Twister block is 624 numbers, so 1301 draws reach into the third block and
    // cover two refills of the state.
    const int n = 1301;  // several Mersenne Twister blocks, odd for the normal pairs
    Tensor* u = f.tensor({n});
    OwnedOp uni = randomOp(OpType_RandomUniform, seed, -2.0f, 3.0f);
    ASSERT_EQ(f.run(uni.op(), {}, {u}), NO_ERROR);
    std::vector<float> want(n);
    std::mt19937 mt(1);
    std::minstd_rand ms(1);
    for (int i = 0; i < n; ++i) {
      // The range 3 - (-2) = 5 is scaled by 2^-32 for the 32-bit engine and by 2^-31 for the
      // other, whose smallest output is 1 and is shifted down to 0. The fma rounds once; a
      // separate multiply and add could differ in the last bit and break the exact comparison.
      want[i] = seed != 0 ? std::fma(5.0f * 0x1p-32f, float(mt()), -2.0f) : std::fma(5.0f * 0x1p-31f, float(ms() - 1), -2.0f);
    }
    EXPECT_EQ(read<float>(u, n), want) << seed;
    Tensor* u2 = f.tensor({n});
    ASSERT_EQ(f.run(uni.op(), {}, {u2}), NO_ERROR);
    EXPECT_EQ(read<float>(u2, n), want);  // a fresh state every run

    Tensor* g = f.tensor({n});
    OwnedOp normal = randomOp(OpType_RandomNormal, seed, 1.0f, 2.0f);
    ASSERT_EQ(f.run(normal.op(), {}, {g}), NO_ERROR);
    std::mt19937 mt2(1);
    std::minstd_rand ms2(1);
    // Maps a raw draw to about -1 to 1 for the polar method. The engines restart from 1 here, so
    // the normal numbers do not depend on the uniform run before them.
    auto draw = [&]() {
      return seed != 0 ? std::fma(float(mt2()), 0x1p-31f, -1.0f) : std::fma(float(ms2() - 1), 0x1p-30f, -1.0f);
    };
    std::vector<float> gauss(n);
    for (int i = 0; i < n; i += 2) {
      float u1, v1, s;
      // Points outside the unit circle are rejected, and so is the origin, where log(s) / s has no
      // finite value. A rejected pair still uses up two draws, and u1 is drawn before v1; changing
      // either would shift all the numbers that follow.
      do {
        u1 = draw();
        v1 = draw();
        s = std::fma(v1, v1, u1 * u1);
      } while (s > 1.0f || s == 0.0f);
      // One factor serves both coordinates, so each accepted pair gives two results: u1 goes to
      // the even position and v1 to the odd one, each scaled by the deviation 2 and moved by the
      // mean 1.
      const float k = std::sqrt(-2.0f * std::log(s) / s);
      gauss[i] = std::fma(2.0f, k * u1, 1.0f);
      // With 1301 numbers the last pair starts at i = 1300 and its second value is dropped;
      // without the test it would be written past the end.
      if (i + 1 < n) gauss[i + 1] = std::fma(2.0f, k * v1, 1.0f);
    }
    EXPECT_EQ(read<float>(g, n), gauss) << seed;
  }
}

TEST(Generators, LinSpaceAndOneHot) {
  CpuFixture f(1);
  OwnedOp linspace = makeBareOp(OpType_LinSpace);
  Tensor* a = f.tensor({1});
  Tensor* b = f.tensor({1});
  Tensor* c = f.tensor({1}, kInt32);
  fill(a, std::vector<float>{0.25f});
  fill(b, std::vector<float>{1.5f});
  // A count of 1 is the edge case: spacing the points by (stop - start) / (count - 1) would divide
  // by zero, and the only point must be the start.
  for (int count : {1, 3}) {
    fill(c, std::vector<int32_t>{count});
    Tensor* out = f.tensor({count});
    ASSERT_EQ(f.run(linspace.op(), {a, b, c}, {out}), NO_ERROR);
    const std::vector<float> v = read<float>(out, count);
    EXPECT_EQ(v[0], 0.25f);
    if (count == 3) {
      // The middle point is 1.25 * 0.5 + 0.25 = 0.875, rounded once. The last point has to equal
      // the stop value exactly, without an accumulated error.
      EXPECT_EQ(v[1], std::fma(1.25f, 0.5f, 0.25f));
      EXPECT_EQ(v[2], 1.5f);
    }
  }
  // Inputs without an element (an empty constant) or of the wrong type are
  // refused, not read.
  {
    fill(c, std::vector<int32_t>{3});
    Tensor* out = f.tensor({3});
    // This tensor has extent 0 and no storage. The test owns it through the unique_ptr, and it has
    // to outlive the runs that take its raw pointer.
    std::unique_ptr<Tensor> empty(Tensor::createUnallocated({0}, kFloat32));
    Tensor* narrow = f.tensor({1}, kInt8);
    Tensor* floatCount = f.tensor({1});
    // Each row spoils a single input and leaves the others valid: an empty start, an empty stop, a
    // float count, an int8 start. A failure therefore points to one check.
    const std::vector<std::vector<Tensor*>> refused = {
        {empty.get(), b, c}, {a, empty.get(), c}, {a, b, floatCount}, {narrow, b, c}};
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_NE(f.run(linspace.op(), refused[i], {out}), NO_ERROR) << i;
  }
  // Indices [0, 2, 5], depth 3: the last row is all off.
  OwnedOp onehot = makeOp(OpType_OneHot, OpParams_OneHotParams, [](flatbuffers::FlatBufferBuilder& fb) {
    OneHotParamsBuilder p(fb);
    p.add_axis(-1);
    return p.Finish().Union();
  });
  Tensor* idx = f.tensor({3}, kInt32);
  Tensor* depth = f.tensor({1}, kInt32);
  Tensor* on = f.tensor({1});
  Tensor* off = f.tensor({1});
  Tensor* out = f.tensor({3, 3});
  fill(idx, std::vector<int32_t>{0, 2, 5});
  fill(depth, std::vector<int32_t>{3});
  fill(on, std::vector<float>{1.0f});
  fill(off, std::vector<float>{0.0f});
  ASSERT_EQ(f.run(onehot.op(), {idx, depth, on, off}, {out}), NO_ERROR);
  // Index 5 is outside 0 to 2 and simply switches nothing on; an unusual index is not an error
  // here, unlike a wrong depth. Rows 0 and 1 have their one at columns 0 and 2.
  EXPECT_EQ(read<float>(out, 9), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0}));
  // A depth larger than the output was sized for is refused, not written.
  fill(depth, std::vector<int32_t>{4});
  EXPECT_NE(f.run(onehot.op(), {idx, depth, on, off}, {out}), NO_ERROR);
}

TEST(Selection, WorkedNumbers) {
  CpuFixture f(1);
  // Where of float [0.5, -1, 0, 2]: rows 0 and 3.
  OwnedOp where = makeBareOp(OpType_Where);
  Tensor* c = f.tensor({4});
  Tensor* w = f.tensor({2, 1}, kInt32);
  fill(c, std::vector<float>{0.5f, -1.0f, 0.0f, 2.0f});
  ASSERT_EQ(f.run(where.op(), {c}, {w}), NO_ERROR);
  // An element counts as true only when it is above zero, so -1 is left out together with 0.
  EXPECT_EQ(read<int32_t>(w, 2), (std::vector<int32_t>{0, 3}));
  // Rows reserved beyond the true elements (here all of them: the shape rule
  // keeps the element count when none is true) come out zero, not stale.
  Tensor* none = f.tensor({2});
  Tensor* wn = f.tensor({2, 1}, kInt32);
  fill(none, std::vector<float>{0.0f, -1.0f});
  // The output is filled with 7 beforehand, so the zeros expected afterwards must have been
  // written by the op.
  fill(wn, std::vector<int32_t>{7, 7});
  ASSERT_EQ(f.run(where.op(), {none}, {wn}), NO_ERROR);
  EXPECT_EQ(read<int32_t>(wn, 2), (std::vector<int32_t>{0, 0}));
  // Unique of [4, 4, 1, 4]: values [4, 1], positions [0, 0, 1, 0].
  OwnedOp unique = makeBareOp(OpType_Unique);
  Tensor* u = f.tensor({4}, kInt32);
  Tensor* uv = f.tensor({2}, kInt32);
  Tensor* up = f.tensor({4}, kInt32);
  fill(u, std::vector<int32_t>{4, 4, 1, 4});
  ASSERT_EQ(f.run(unique.op(), {u}, {uv, up}), NO_ERROR);
  // Values are listed in order of first appearance, not sorted: 4 comes before 1. The second
  // output gives, for each input element, its position in that list.
  EXPECT_EQ(read<int32_t>(uv, 2), (std::vector<int32_t>{4, 1}));
  EXPECT_EQ(read<int32_t>(up, 4), (std::vector<int32_t>{0, 0, 1, 0}));
  // SetDiff1D of [1, 2, 2, 3] and [2]: [1, 3].
  OwnedOp setdiff = makeBareOp(OpType_SetDiff1D);
  Tensor* sx = f.tensor({4}, kInt32);
  Tensor* sy = f.tensor({1}, kInt32);
  Tensor* sd = f.tensor({2}, kInt32);
  fill(sx, std::vector<int32_t>{1, 2, 2, 3});
  fill(sy, std::vector<int32_t>{2});
  ASSERT_EQ(f.run(setdiff.op(), {sx, sy}, {sd}), NO_ERROR);
  // Both copies of 2 are dropped, and what remains keeps its input order.
  EXPECT_EQ(read<int32_t>(sd, 2), (std::vector<int32_t>{1, 3}));
  // UnravelIndex of 5 in [2, 3]: (1, 2).
  OwnedOp unravel = makeBareOp(OpType_UnravelIndex);
  Tensor* flat = f.tensor({1}, kInt32);
  Tensor* dims = f.tensor({2}, kInt32);
  Tensor* coords = f.tensor({2, 1}, kInt32);
  fill(flat, std::vector<int32_t>{5});
  fill(dims, std::vector<int32_t>{2, 3});
  ASSERT_EQ(f.run(unravel.op(), {flat, dims}, {coords}), NO_ERROR);
  // 5 = 1 * 3 + 2. The output has one row for each dimension and one column for each flat index,
  // hence the shape {2, 1}.
  EXPECT_EQ(read<int32_t>(coords, 2), (std::vector<int32_t>{1, 2}));
  // MatrixBandPart with lower 0 and upper -1: the upper triangle.
  OwnedOp band = makeBareOp(OpType_MatrixBandPart);
  Tensor* bx = f.tensor({3, 3});
  Tensor* lo = f.tensor({1}, kInt32);
  Tensor* hi = f.tensor({1}, kInt32);
  Tensor* by = f.tensor({3, 3});
  fill(bx, std::vector<float>(9, 2.0f));
  fill(lo, std::vector<int32_t>{0});
  // A negative bound means no limit on that side, so everything above the diagonal stays, while
  // the lower bound 0 clears all that lies below it.
  fill(hi, std::vector<int32_t>{-1});
  ASSERT_EQ(f.run(band.op(), {bx, lo, hi}, {by}), NO_ERROR);
  EXPECT_EQ(read<float>(by, 9), (std::vector<float>{2, 2, 2, 0, 2, 2, 0, 0, 2}));
}

TEST(Selection, OutOfRangeIndicesAreRefusedOrLeftOut) {
  CpuFixture f(1);
  OwnedOp unravel = makeBareOp(OpType_UnravelIndex);
  Tensor* flat = f.tensor({2}, kInt32);
  Tensor* dims = f.tensor({2}, kInt32);
  Tensor* coords = f.tensor({2, 2}, kInt32);
  fill(dims, std::vector<int32_t>{2, 3});
  // A {2, 3} target has flat indices 0 to 5, so 6 is the first one past the end. The bad index
  // sits beside a valid 1, which shows that one bad entry refuses the whole run.
  for (int32_t bad : {6, -1}) {
    fill(flat, std::vector<int32_t>{1, bad});
    EXPECT_NE(f.run(unravel.op(), {flat, dims}, {coords}), NO_ERROR) << bad;
  }
  // Segment means: only an id one above the current segment opens the next
  // one; equal ids and larger jumps keep adding to the current segment.
  OwnedOp segment = makeBareOp(OpType_Segment);
  Tensor* data = f.tensor({5, 2});
  Tensor* ids = f.tensor({5}, kInt32);
  Tensor* out = f.tensor({5, 2});
  fill(data, std::vector<float>{1, 10, 3, 30, 8, 80, 4, 40, 5, 50});
  // The current segment starts at 0. In the second case no id equals 1, so all five rows stay in
  // segment 0: (1 + 3 + 8 + 4 + 5) / 5 = 4.2. In the third the jump from 1 to 3 keeps adding to
  // segment 1: (3 + 8 + 4 + 5) / 4 = 5. In the last the first id opens segment 1 at once, so
  // segment 0 has no rows and comes out as 0, not as 0 / 0.
  const struct {
    std::vector<int32_t> ids;
    std::vector<float> means;
  } segmentCases[] = {
      {{0, 0, 1, 1, 2}, {2, 20, 6, 60, 5, 50, 0, 0, 0, 0}},
      {{0, 2, 3, 3, 4}, {4.2f, 42, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{0, 1, 1, 3, 4}, {1, 10, 5, 50, 0, 0, 0, 0, 0, 0}},
      {{0, 1, 2, 3, 4}, {1, 10, 3, 30, 8, 80, 4, 40, 5, 50}},
      {{1, 1, 2, 2, 2}, {0, 0, 2, 20, 17.0f / 3.0f, 170.0f / 3.0f, 0, 0, 0, 0}},
  };
  for (const auto& c : segmentCases) {
    fill(ids, c.ids);
    // All cases write into the same output, so the zero rows also show that the results of the
    // previous case are cleared.
    ASSERT_EQ(f.run(segment.op(), {data, ids}, {out}), NO_ERROR);
    const std::vector<float> got = read<float>(out, 10);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_FLOAT_EQ(got[k], c.means[k]) << c.ids[1] << " " << k;
  }
  // Ids that open more segments than the output holds are refused.
  Tensor* small = f.tensor({2, 2});
  fill(ids, std::vector<int32_t>{0, 1, 2, 2, 2});
  // The third segment opened by these ids would be row 2 of an output that has just rows 0 and 1.
  EXPECT_NE(f.run(segment.op(), {data, ids}, {small}), NO_ERROR);
  // ScatterNd: equal tuples add up, tuples outside the target (negative or
  // past the end) are left out.
  OwnedOp scatter = makeBareOp(OpType_ScatterNd);
  Tensor* sidx = f.tensor({4, 1}, kInt32);
  Tensor* upd = f.tensor({4, 2});
  Tensor* shape = f.tensor({2}, kInt32);
  Tensor* target = f.tensor({3, 2});
  fill(sidx, std::vector<int32_t>{1, 1, -1, 3});
  fill(upd, std::vector<float>{1, 2, 10, 20, 100, 200, 1000, 2000});
  fill(shape, std::vector<int32_t>{3, 2});
  ASSERT_EQ(f.run(scatter.op(), {sidx, upd, shape}, {target}), NO_ERROR);
  // Row 1 collects both of its updates, 1 + 10 and 2 + 20. The tuples -1 and 3 are dropped without
  // an error, and rows that no tuple names are zero.
  EXPECT_EQ(read<float>(target, 6), (std::vector<float>{0, 0, 11, 22, 0, 0}));
}

// Here axes is the length of the axes vector, whose entries are all -1, not an axis number; 0
// gives an empty vector. Gamma and beta are filled with 2 and 0.5 and are added only for a
// positive count, so their lengths can be set apart from each other.
OwnedOp layerNormOp(int axes, float eps, int group, int gammaCount, int betaCount) {
  return makeOp(OpType_LayerNorm, OpParams_LayerNormParams, [=](flatbuffers::FlatBufferBuilder& b) {
    auto ax = b.CreateVector(std::vector<int32_t>(size_t(axes), -1));
    flatbuffers::Offset<flatbuffers::Vector<float>> g, be;
    if (gammaCount > 0) g = b.CreateVector(std::vector<float>(size_t(gammaCount), 2.0f));
    if (betaCount > 0) be = b.CreateVector(std::vector<float>(size_t(betaCount), 0.5f));
    LayerNormParamsBuilder p(b);
    p.add_axes(ax), p.add_x6(eps), p.add_x12(group);
    if (gammaCount > 0) p.add_gamma(g);
    if (betaCount > 0) p.add_beta(be);
    return p.Finish().Union();
  });
}

TEST(Normalisation, LayerNormRowsGroupsAndRefusals) {
  CpuFixture f(4);
  Tensor* x = f.tensor({1, 4, 2});
  Tensor* y = f.tensor({1, 4, 2});
  fill(x, std::vector<float>{1, 2, 3, 4, 10, 20, 30, 40});
  // Group 2: rows of 4 ([1 2 3 4], [10 20 30 40]).
  OwnedOp grouped = layerNormOp(1, 0.0f, 2, 0, 0);
  ASSERT_EQ(f.run(grouped.op(), {x}, {y}), NO_ERROR);
  const std::vector<float> out = read<float>(y, 8);
  // The numbers 1 to 4 have mean 2.5 and variance 1.25, so element i becomes (i - 1.5) /
  // sqrt(1.25). The second row is ten times the first and, with epsilon 0, must give the same four
  // results.
  const float s = 1.0f / std::sqrt(1.25f);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[r * 4 + i], (float(i) - 1.5f) * s, 1e-6f);
  }
  // One trailing axis with gamma and beta: rows of 2.
  OwnedOp affine = layerNormOp(1, 0.0f, 1, 2, 2);
  ASSERT_EQ(f.run(affine.op(), {x}, {y}), NO_ERROR);
  // The row [1, 2] has mean 1.5 and deviation 0.5, so its first element becomes -1, and gamma 2
  // with beta 0.5 turns that into -1.5.
  EXPECT_NEAR(read<float>(y, 2)[0], -1.0f * 2.0f + 0.5f, 1e-6f);
  // No axes: every element is a row of its own; 0 with a positive epsilon.
  OwnedOp single = layerNormOp(0, 1e-3f, 1, 0, 0);
  ASSERT_EQ(f.run(single.op(), {x}, {y}), NO_ERROR);
  for (float v : read<float>(y, 8)) EXPECT_EQ(v, 0.0f);
  // A beta shorter than gamma is refused instead of read past its end.
  OwnedOp mismatched = layerNormOp(1, 0.0f, 1, 2, 1);
  EXPECT_EQ(f.run(mismatched.op(), {x}, {y}), NO_EXECUTION);
  // As many groups as a batch holds elements run (rows of one, each 0);
  // more are refused at resize: they made that many empty rows, 2^30 of
  // them a run of minutes.
  OwnedOp eight = layerNormOp(1, 1e-3f, 8, 0, 0);
  ASSERT_EQ(f.run(eight.op(), {x}, {y}), NO_ERROR);
  for (float v : read<float>(y, 8)) EXPECT_EQ(v, 0.0f);
  // 9 is the first count above the 8 elements of a batch, and 2^30 is far beyond it. Only creation
  // and resize are called, so even without the check this loop would end quickly.
  for (int groups : {9, 1 << 30}) {
    OwnedOp many = layerNormOp(1, 0.0f, groups, 0, 0);
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({x}, {y}, many.op()));
    ASSERT_TRUE(e != nullptr);
    EXPECT_EQ(e->onResize({x}, {y}), NOT_SUPPORTED) << groups;
  }
}

TEST(Normalisation, InstanceNormOfAConstantPlaneIsBetaAndMomentsPerBatch) {
  CpuFixture f(2);
  // Batch 2, 3 channels: the packed storage keeps both batches inside the
  // channel group.
  Tensor* x = f.tensor({2, 3, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  std::vector<float> v(2 * 4 * 4, 0.0f);
  for (int b = 0; b < 2; ++b) {
    for (int p = 0; p < 4; ++p) {
      // Packed position: batch, then pixel, then lane, as the three channels fit in one group.
      // Batch 0 is the constant c in each plane. Batch 1 alternates between 11 + c and 9 + c. Lane
      // 3 is padding and keeps its 0.
      for (int c = 0; c < 3; ++c) v[(b * 4 + p) * 4 + c] = float(10 * b + c) + (p % 2 == 0 ? 1.0f : -1.0f) * float(b);
    }
  }
  fill(x, v);
  Tensor* mean = f.tensor({2, 3, 1, 1}, kFloat32, DIMENSION_NC4HW4);
  Tensor* var = f.tensor({2, 3, 1, 1}, kFloat32, DIMENSION_NC4HW4);
  OwnedOp moments = makeOp(OpType_Moments, OpParams_MomentsParams, [](flatbuffers::FlatBufferBuilder& b) {
    // Dimensions 2 and 3 are height and width, so each batch and channel has moments of its own.
    auto dims = b.CreateVector(std::vector<int32_t>{2, 3});
    MomentsParamsBuilder p(b);
    p.add_dims(dims);
    return p.Finish().Union();
  });
  ASSERT_EQ(f.run(moments.op(), {x}, {mean, var}), NO_ERROR);
  const std::vector<float> m = read<float>(mean, 8), s2 = read<float>(var, 8);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(m[c], float(c));  // batch 0: constant planes
    EXPECT_EQ(s2[c], 0.0f);
    EXPECT_EQ(m[4 + c], float(10 + c));  // batch 1: +-1 around 10 + c
    // The variance divides by the number of pixels: four squared deviations of 1 give 4 / 4 = 1.
    // Dividing by one less would give 4 / 3.
    EXPECT_EQ(s2[4 + c], 1.0f);
  }
  OwnedOp inorm = makeOp(OpType_InstanceNorm, OpParams_BatchNormParams, [](flatbuffers::FlatBufferBuilder& b) {
    auto g = b.CreateVector(std::vector<float>{2.0f, 3.0f, 4.0f});
    auto be = b.CreateVector(std::vector<float>{0.5f, -0.5f, 1.5f});
    BatchNormParamsBuilder p(b);
    p.add_channels(3), p.add_scaleData(g), p.add_biasData(be), p.add_epsilon(1e-3f);
    return p.Finish().Union();
  });
  Tensor* y = f.tensor({2, 3, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  // The op takes mean and variance as inputs instead of working them out, so the moments run has
  // to come first.
  ASSERT_EQ(f.run(inorm.op(), {x, mean, var}, {y}), NO_ERROR);
  const std::vector<float> out = read<float>(y, 32);
  const float betas[3] = {0.5f, -0.5f, 1.5f}, gammas[3] = {2.0f, 3.0f, 4.0f};
  for (int c = 0; c < 3; ++c) {
    // In batch 0 each pixel equals the mean, so gamma and epsilon are multiplied by 0 and beta
    // must come out exactly.
    EXPECT_EQ(out[c], betas[c]);  // constant plane: beta
    const float exact = gammas[c] / std::sqrt(1.0f + 1e-3f) + betas[c];
    // Float 16 + c is the first pixel of batch 1, which lies 1 above its mean. The tolerance is a
    // 256th of the scaled part, without beta, which leaves room for a coarse inverse square root.
    EXPECT_NEAR(out[16 + c], exact, std::fabs(exact - betas[c]) / 256.0f);
  }
}

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

TEST(CPUBackendSize, HostileExtentsGiveNoSize) {
  testing_util::CpuFixture f(1);
  // Products past int64 (found by the model fuzz target) and negative extents.
  const std::vector<std::vector<int>> shapes = {{2147483647, 2147483647, 1656670435, 4}, {2, -3, 4}, {-1, -1}};
  for (const std::vector<int>& shape : shapes) {
    // The extents are set directly on a tensor without storage, because shapes like these could
    // not be allocated.
    Tensor t(int(shape.size()), DIMENSION_NCHW);
    for (size_t i = 0; i < shape.size(); ++i) t.dims[i].extent = shape[i];
    EXPECT_EQ(f.backend->tensorSize(&t), 0);
    EXPECT_EQ(f.backend->tensorSize(&t, true), 0);
  }
}

}  // namespace
}  // namespace hnq
