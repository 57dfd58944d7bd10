// Quantised models through the interpreter: the engine's int8 conversions,
// int8 addition and pooling, Dequantize, and the TensorFlow-style uint8 ops.
// Oracles: the NNAPI substitute's quantised operators (same published
// arithmetic: bit-exact), numpy-computed conversion tables, int64 loops and
// double-precision functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvia_test/tree_paths.h"

#include "hnq_core/utils.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/kernel_forms.h"
#include "hnq_test_support/net_builder.h"
#include "hnq_test_support/session.h"
#include "hnq_test_support/planar_io.h"

#ifdef HNQ_HAVE_NNAPI_SUBSTITUTE
#include "nnapi_test_support/nn_test_util.h"
#endif

namespace hnq {
namespace {

using test::NetBuilder;

// Runs small quantised nets through the interpreter and compares the results with values worked
// out separately. A test describes its net with NetBuilder; runNet then opens a session, lets one
// callback fill the inputs, runs once and lets a second callback check the outputs. writeHost and
// readHost carry plain vectors in and out, so the reference loops can index simple channel-first
// or channel-last data whatever layout the engine uses. The constants here are the type codes
// stored in a model, while host tensors take ElementType values such as kInt8. The last test loads
// a model file instead and compares four ways of running it.
constexpr int kFloat = 1, kUint8Type = 4, kInt8Type = 6, kInt16Type = 5, kUint16Type = 16, kInt32Type = 3;

// Takes the shape from the tensor, so v must hold exactly that many elements in the order dimType
// names. The vector is passed by value because createHost takes a pointer to writable data. A
// failed assertion here leaves this helper only; the caller goes on.
template <typename T>
void writeHost(Tensor* t, std::vector<T> v, ElementType type, DimensionType dimType = DIMENSION_NCHW) {
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), type, v.data(), dimType));
  ASSERT_TRUE(t->copyFromHost(host.get()));
}

// The host tensor works directly on v's storage, so the copy fills the vector that is returned. T
// must have the size of type, since the vector is sized by element count and not by bytes.
template <typename T>
std::vector<T> readHost(const Tensor* t, ElementType type, DimensionType dimType = DIMENSION_NCHW) {
  std::vector<T> v(size_t(t->elementCount()));
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), type, v.data(), dimType));
  EXPECT_TRUE(t->copyToHost(host.get()));
  return v;
}

// Reorders channel-last bytes to channel-first. With h = 1, w = 3, c = 2, channel 1 of the first
// pixel moves from index 1 to index 3, behind the three values of channel 0. The size_t cast on
// the batch index makes the whole index computation run in size_t.
std::vector<uint8_t> nhwcToNchw(const std::vector<uint8_t>& v, int n, int h, int w, int c) {
  std::vector<uint8_t> r(v.size());
  for (int b = 0; b < n; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < c; ++ch)
          r[((size_t(b) * c + ch) * h + y) * w + x] = v[((size_t(b) * h + y) * w + x) * c + ch];
  return r;
}

// A fixed seed repeats the same bytes from run to run; lo and hi are both included. The
// distribution works on int because the standard does not allow uint8_t as its type, and each draw
// is narrowed afterwards.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(d(gen));
  return v;
}

// Returns an owned object to be moved into an op's parameters, so every use needs a fresh one.
std::unique_ptr<QuantizedParamObject> qparam(int32_t zero, float scale) {
  auto q = std::make_unique<QuantizedParamObject>();
  q->zeroPoint = zero;
  q->x6 = scale;
  return q;
}

// Loads the model, runs it once with the inputs set by fill, and hands the
// session to check.
template <typename Fill, typename Check>
void runNet(const NetBuilder& b, int threads, Fill fill, Check check) {
  // The serialised bytes are kept in a local for as long as the session is in use.
  const std::vector<uint8_t> bytes = b.finish();
  auto [net, s] = test::openSession(bytes, threads);
  ASSERT_TRUE(net && s);
  // Inputs have to be set between opening the session and running it. An assertion that fails
  // inside fill or check ends that callback only, so the session is still dropped at the end.
  fill(net.get(), s);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  // Runs before dropSession because the output tensors belong to the session.
  check(net.get(), s);
  EXPECT_TRUE(net->dropSession(s));
}

// ---------------------------------------------------------------------------
// FloatToInt8 and Int8ToFloat against numpy: q = clip(clip(round half away
// from zero(float32(x x s) + 3), -128, 127), -100, 120), y = (q - 3) x s.

const int8_t kNumpyQuantized[72] = {
    -42, 4,   -41, 6,   -40, 7,   -80, 13,  -77, 16,  -75, 18,  -16, 7,   -15, 8,   -15, 9,   -100, 53,  -100, 58,
    -100, 63, -100, 120, -100, 120, -100, 120, -4, 8,   -3,  8,   -3,  9,   -20, 27,  -18, 28,  -17, 29,  -35, 58,
    -32, 61,  -30, 63,  -5,  19,  -4,  19,  -3,  20,  -42, 120, -37, 120, -32, 120, -57, 120, -47, 120, -37, 120,
    2,   14,  2,   14,  3,   14};

// The parameter is the thread count. The same expected table is used for both counts, so splitting
// the work must not change a single code.
class QuantStepNets : public ::testing::TestWithParam<int> {};

TEST_P(QuantStepNets, MatchNumpy) {
  // One factor per channel of the 6-channel input. They are powers of two, so the products with
  // multiples of 1.25 are exact in float and the rounding cases are truly halves.
  const std::vector<float> scales = {1, 2, 0.5f, 4, 8, 0.25f};
  NetBuilder b;
  b.input("x", {2, 6, 2, 3}, DataFormat_NC4HW4, kFloat);
  // Goes from 1 to 0 so that the op writing q is added before the op reading it. The parameters
  // are built anew in each pass because they are moved into the op.
  for (int toInt8 = 1; toInt8 >= 0; --toInt8) {
    Int8QuantParamsObject p;
    // Both ops multiply by the factor, so y is not x restored. With factor 2, x = -41.25 gives
    // -82.5, rounds to -83 and plus 3 is the code -80; back again it is (-80 - 3) * 2 = -166.
    p.x10 = scales;
    p.inputZero = 3;
    p.clampMin = -100;
    p.clampMax = 120;
    if (toInt8)
      b.op(OpType_FloatToInt8, "quantise", {"x"}, {"q"}, std::move(p));
    else
      b.op(OpType_Int8ToFloat, "dequantise", {"q"}, {"y"}, std::move(p));
  }
  b.output("q");
  b.output("y");
  std::vector<float> x(72);
  // 37 and 73 share no factor, so the 72 inputs are all different, between -45 and 45. The large
  // factors push some of them past the limits -100 and 120, which puts the clamp to the test.
  for (int i = 0; i < 72; ++i) x[size_t(i)] = float(((i * 37) % 73) - 36) * 1.25f;
  runNet(
      b, GetParam(), [&](ModelInterpreter* net, Session* s) { writeHost(net->sessionInput(s, "x"), x, kFloat32); },
      [&](ModelInterpreter* net, Session* s) {
        const std::vector<int8_t> q = readHost<int8_t>(net->sessionOutput(s, "q"), kInt8);
        const std::vector<float> y = readHost<float>(net->sessionOutput(s, "y"), kFloat32);
        // Stops before the loop would index a vector of another size.
        ASSERT_EQ(q.size(), 72u);
        for (int i = 0; i < 72; ++i) {
          EXPECT_EQ(q[size_t(i)], kNumpyQuantized[i]) << i;
          // A plane has 2 * 3 = 6 values, so i / 6 counts planes and % 6 gives the channel in
          // either batch: i = 6 and i = 42 are both channel 1. This s is the factor and hides the
          // session of the same name.
          const float s = scales[size_t((i / 6) % 6)];
          EXPECT_EQ(y[size_t(i)], float(kNumpyQuantized[i] - 3) * s) << i;
        }
      });
}


// One scale for six channels (two quads, batch 2): every channel uses it.
// numpy: clip(round half away from zero(float32(x x 0.5)), -128, 127).
TEST_P(QuantStepNets, OneScaleForEveryChannel) {
  // The inputs step by 3, so halves appear at every second value: x = -105 gives -52.5 and the
  // code -53, x = 3 gives 1.5 and the code 2. A rounding of halves towards zero would show on both
  // sides of 0.
  static const int8_t kWant[72] = {
      -54, -53, -51, -50, -48, -47, -45, -44, -42, -41, -39, -38, -36, -35, -33, -32, -30, -29, -27, -26, -24, -23, -21, -20,
      -18, -17, -15, -14, -12, -11, -9,  -8,  -6,  -5,  -3,  -2,  0,   2,   3,   5,   6,   8,   9,   11,  12,  14,  15,  17,
      18,  20,  21,  23,  24,  26,  27,  29,  30,  32,  33,  35,  36,  38,  39,  41,  42,  44,  45,  47,  48,  50,  51,  53};
  NetBuilder b;
  b.input("x", {2, 6, 2, 3}, DataFormat_NC4HW4, kFloat);
  Int8QuantParamsObject p;
  // One entry for six channels, with the other fields left at their defaults. An implementation
  // that indexed the list by channel would read past its end, and channels 4 and 5 fall in the
  // second quad.
  p.x10 = {0.5f};
  b.op(OpType_FloatToInt8, "quantise", {"x"}, {"q"}, std::move(p));
  b.output("q");
  std::vector<float> x(72);
  for (int i = 0; i < 72; ++i) x[size_t(i)] = float(i - 36) * 3.0f;
  runNet(
      b, GetParam(), [&](ModelInterpreter* net, Session* s) { writeHost(net->sessionInput(s, "x"), x, kFloat32); },
      [&](ModelInterpreter* net, Session* s) {
        const std::vector<int8_t> q = readHost<int8_t>(net->sessionOutput(s, "q"), kInt8);
        // The table has 72 different positions over two batches, so a factor missing for one
        // channel or batch shows up at its index.
        for (int i = 0; i < 72; ++i) EXPECT_EQ(q[size_t(i)], kWant[i]) << i;
      });
}

// Applies to both tests of the fixture, each with 1 and with 4 threads.
INSTANTIATE_TEST_SUITE_P(Threads, QuantStepNets, ::testing::Values(1, 4));

// ---------------------------------------------------------------------------
// Dequantize: five element types, three modes and the zero-point form,
// against double precision.

struct DequantizeCase {
  const char* name;
  // The code that goes into the op's parameters. The test treats 11, 13 and 15 as signed; dataType
  // is the matching type of the input tensor and bytes its width.
  int quantizedType;
  int dataType;
  int bytes;
  // Chooses the reference formula as well as the op's fields.
  int mode;  // 0, 1, 2, or -1 for scale x (q - zero point)
  float minValue, maxValue;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failures, where it
// would otherwise dump the bytes of the struct. The case types below do the same.
void PrintTo(const DequantizeCase& c, std::ostream* os) { *os << c.name; }

class DequantizeNets : public ::testing::TestWithParam<DequantizeCase> {};

TEST_P(DequantizeNets, MatchDoublePrecision) {
  const DequantizeCase& c = GetParam();
  NetBuilder b;
  // 1 * 3 * 2 * 2 = 12 elements, the number of codes tried below.
  b.input("q", {1, 3, 2, 2}, DataFormat_NCHW, c.dataType);
  b.input("min", {1}, DataFormat_NCHW, kFloat);
  b.input("max", {1}, DataFormat_NCHW, kFloat);
  DequantizeParamsObject p;
  p.x10 = c.quantizedType;
  // The mode -1 exists in this test only: it is stored as mode 0, and x8 is what selects the
  // zero-point form. The quantisation object is attached in the other modes too, where the
  // reference does not use it.
  p.x6 = int8_t(c.mode < 0 ? 0 : c.mode);
  p.x8 = c.mode < 0 ? 1 : 0;
  p.x4 = qparam(5, 0.125f);
  b.op(OpType_Dequantize, "dq", {"q", "min", "max"}, {"y"}, std::move(p));
  b.output("y");
  // Codes from the type's extremes and a few inner values, as raw bytes.
  const bool isSigned = c.quantizedType == 11 || c.quantizedType == 13 || c.quantizedType == 15;
  // The limits follow from the width: one signed byte gives -128 to 127, one unsigned byte 0 to
  // 255. Double holds the 32-bit limits exactly.
  const double lo = isSigned ? -std::ldexp(1.0, 8 * c.bytes - 1) : 0.0;
  const double hi = isSigned ? std::ldexp(1.0, 8 * c.bytes - 1) - 1 : std::ldexp(1.0, 8 * c.bytes) - 1;
  // Fractions are floored before use, both here and in the reference: for a signed byte hi / 3 =
  // 42.33 becomes 42 and hi / 2 = 63.5 becomes 63.
  const double codes[12] = {lo, hi, 0, 1, lo + 1, hi - 1, 7, 100, lo / 2, hi / 3, 3, hi / 2};
  std::vector<uint8_t> raw(12 * size_t(c.bytes));
  for (int i = 0; i < 12; ++i) {
    const int64_t v = int64_t(std::floor(codes[i]));
    // Copying the low bytes of the wider integer keeps the two's complement code: -128 in one byte
    // is 0x80. One loop thus serves signed and unsigned types of 1, 2 and 4 bytes.
    std::memcpy(raw.data() + i * c.bytes, &v, size_t(c.bytes));  // little-endian low bytes
  }
  // The 16-bit types are put together from a type code, 0 for signed and 1 for unsigned, and a bit
  // width. Four bytes map straight to kInt32 because the only 4-byte case in the table is signed.
  ElementType type = c.bytes == 1 ? (isSigned ? kInt8 : kUInt8) : c.bytes == 2 ? ElementType(isSigned ? 0 : 1, 16) : kInt32;
  runNet(
      b, 1,
      [&](ModelInterpreter* net, Session* s) {
        Tensor* q = net->sessionInput(s, "q");
        // Built by hand and not with writeHost, since raw holds bytes while the element type
        // changes from case to case.
        std::unique_ptr<Tensor> host(Tensor::createHost(q->shape(), type, raw.data(), DIMENSION_NCHW));
        ASSERT_TRUE(q->copyFromHost(host.get()));
        writeHost(net->sessionInput(s, "min"), std::vector<float>{c.minValue}, kFloat32);
        writeHost(net->sessionInput(s, "max"), std::vector<float>{c.maxValue}, kFloat32);
      },
      [&](ModelInterpreter* net, Session* s) {
        const std::vector<float> y = readHost<float>(net->sessionOutput(s, "y"), kFloat32);
        // The number of steps between the lowest and highest code, 255 for one byte. halfRange
        // moves signed codes up to start at 0, so -128 becomes 0.
        const double range = std::ldexp(1.0, 8 * c.bytes) - 1;
        const double halfRange = isSigned ? std::ldexp(1.0, 8 * c.bytes - 1) : 0.0;
        double minValue = c.minValue;
        const double step = (double(c.maxValue) - c.minValue) / range;
        // Mode 1 moves the minimum to a whole multiple of the step. For -3.1 to 2.9 in 16 bits the
        // step is 6 / 65535 and the minimum becomes about -3.10002. Equal limits make the step 0,
        // so they are left out to avoid a division by zero; the reference is then 0.75 for all
        // codes of that case.
        if (c.mode == 1 && c.maxValue != c.minValue) minValue = std::round(minValue / step) * step;
        for (int i = 0; i < 12; ++i) {
          const double q = std::floor(codes[i]);
          double want;
          if (c.mode < 0) {
            // Code 0 gives 0.125 * (0 - 5) = -0.625; the min and max inputs play no part.
            want = 0.125 * (q - 5);
          } else if (c.mode == 2) {
            // The signed factor has to cover the wider side. For -1.5 to 1 in 8 bits it is the
            // larger of 1.5 / 128 and 1 / 127, so 0.01171875, and the code -128 gives -1.5 again.
            const double factor = isSigned ? std::max(-c.minValue / (halfRange), c.maxValue / (halfRange - 1))
                                           : c.maxValue / range;
            // Type 13 uses the larger magnitude over 2^31 for both sides, without the separate
            // divisor for the positive one. With -4 to 3 the lowest code, -2^31, gives exactly -4.
            want = q * (c.quantizedType == 13 ? std::max(-c.minValue, c.maxValue) * std::ldexp(1.0, -31) : factor);
          } else {
            want = (q + halfRange) * step + minValue;
          }
          // The tolerance grows with the result and with both limits. Near 0 the result is a small
          // difference of large terms, so an error relative to the result alone would be too
          // strict for float arithmetic.
          EXPECT_NEAR(y[size_t(i)], want, 2e-6 * (std::fabs(want) + std::fabs(c.maxValue) + std::fabs(c.minValue)))
              << c.name << " code " << q;
        }
      });
}

// The mode column is followed by the minimum and maximum. The zero-point row leaves both at 0, so
// its tolerance depends on the expected value alone.
const DequantizeCase kDequantizeCases[] = {
    {"qint8Combined", 11, kInt8Type, 1, 0, -1.0f, 1.0f},
    {"quint8Combined", 12, kUint8Type, 1, 0, -2.0f, 6.0f},
    {"qint16First", 15, kInt16Type, 2, 1, -3.1f, 2.9f},
    {"quint16Scaled", 16, kUint16Type, 2, 2, 0.0f, 5.0f},
    {"qint32Scaled", 13, kInt32Type, 4, 2, -4.0f, 3.0f},
    {"qint8Scaled", 11, kInt8Type, 1, 2, -1.5f, 1.0f},
    {"quint8FirstEqual", 12, kUint8Type, 1, 1, 0.75f, 0.75f},
    {"quint8ZeroPoint", 12, kUint8Type, 1, -1, 0.0f, 0.0f},
};
INSTANTIATE_TEST_SUITE_P(Table, DequantizeNets, ::testing::ValuesIn(kDequantizeCases),
                         [](const ::testing::TestParamInfo<DequantizeCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// EltwiseInt8 and PoolInt8 behind FloatToInt8 (unit scales), against int64
// loops over the same codes.

std::unique_ptr<Int8QuantParamsObject> int8Scales(const std::vector<float>& s) {
  // Wraps a list of per-channel factors for EltwiseInt8, which holds three such objects; the other
  // fields keep their defaults.
  auto p = std::make_unique<Int8QuantParamsObject>();
  p->x10 = s;
  return p;
}

// kernel, stride and pad apply to both directions. The global flag overrides them, as the
// reference below shows.
struct Int8Case {
  const char* name;
  int batch, channels, h, w;
  int kernel, stride, pad, padType;
  bool average, global;
};
void PrintTo(const Int8Case& c, std::ostream* os) { *os << c.name; }

class Int8Nets : public ::testing::TestWithParam<std::tuple<Int8Case, int>> {};

// Quantises two inputs, adds them, pools the sum, and turns both the sum and the pooled result
// back to float. The expected sum is checked first and then feeds the pooling reference, so a
// pooling failure is not a leftover of the addition.
TEST_P(Int8Nets, AddAndPoolMatchIntegerLoops) {
  const Int8Case& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  const int C = c.channels;
  // The static_cast is needed: with size_t(C) these lines would declare functions taking a
  // parameter C. The vector ones below can use the short form because its second argument rules
  // that reading out.
  std::vector<float> sa(static_cast<size_t>(C)), sb(static_cast<size_t>(C)), so(static_cast<size_t>(C));
  for (int i = 0; i < C; ++i) {
    // The three patterns repeat after 3, 2 and 4 channels, so neighbouring channels differ and a
    // factor taken from the wrong channel shows. Channels 3, 7 and so on have a negative output
    // factor.
    sa[size_t(i)] = std::ldexp(1.0f, (i % 3) - 1);  // 0.5, 1, 2: exact products
    sb[size_t(i)] = std::ldexp(1.0f, -(i % 2));
    so[size_t(i)] = i % 4 == 3 ? -0.5f : 0.75f;
  }
  NetBuilder b;
  b.input("x", {c.batch, C, c.h, c.w}, DataFormat_NC4HW4, kFloat);
  b.input("z", {c.batch, C, c.h, c.w}, DataFormat_NC4HW4, kFloat);
  const std::vector<float> ones(size_t(C), 1.0f);
  // Unit factors make the int8 codes equal to the float inputs, so the test can compute with x and
  // z directly.
  for (const char* n : {"x", "z"}) {
    Int8QuantParamsObject p;
    p.x10 = ones;
    b.op(OpType_FloatToInt8, std::string("q") + n, {n}, {std::string("q") + n}, std::move(p));
  }
  // x6 and x8 scale the two inputs, x10 multiplies their sum.
  EltwiseInt8ParamsObject e;
  e.x6 = int8Scales(sa);
  e.x8 = int8Scales(sb);
  e.x10 = int8Scales(so);
  b.op(OpType_EltwiseInt8, "sum", {"qx", "qz"}, {"s"}, std::move(e));
  PoolParamsObject pool;
  pool.kernelX = pool.kernelY = c.kernel;
  pool.strideX = pool.strideY = c.stride;
  pool.padX = pool.padY = c.pad;
  pool.padType = int8_t(c.padType);
  pool.type = c.average ? 1 : 0;
  pool.isGlobal = c.global;
  // Reads the int8 sum itself, while the same tensor is also converted to float below. It
  // therefore has to stay intact until both readers are done.
  b.op(OpType_PoolInt8, "pool", {"s"}, {"p"}, std::move(pool));
  for (const char* n : {"s", "p"}) {
    // Unit factors again: small integers are exact in float, so the results can be compared for
    // equality.
    Int8QuantParamsObject p;
    p.x10 = ones;
    b.op(OpType_Int8ToFloat, std::string("f") + n, {n}, {std::string("f") + n}, std::move(p));
    b.output(std::string("f") + n);
  }
  const size_t n = size_t(c.batch) * C * c.h * c.w;
  std::vector<float> x(n), z(n);
  std::mt19937 gen(21);
  for (size_t i = 0; i < n; ++i) {
    // Draws whole numbers from -128 to 127, the exact range of int8, so the first conversion
    // changes nothing.
    x[i] = float(int(gen() % 256) - 128);
    z[i] = float(int(gen() % 256) - 128);
  }
  runNet(
      b, threads,
      [&](ModelInterpreter* net, Session* s) {
        writeHost(net->sessionInput(s, "x"), x, kFloat32);
        writeHost(net->sessionInput(s, "z"), z, kFloat32);
      },
      [&](ModelInterpreter* net, Session* s) {
        const Tensor* ps = net->sessionOutput(s, "fp");
        const std::vector<float> sum = readHost<float>(net->sessionOutput(s, "fs"), kFloat32);
        const std::vector<float> pooled = readHost<float>(ps, kFloat32);
        std::vector<int64_t> want(n);
        for (size_t i = 0; i < n; ++i) {
          // The channel of a flat channel-first index: i / (h * w) counts planes, and the
          // remainder by C drops the batch.
          const size_t ch = (i / size_t(c.h * c.w)) % size_t(C);
          // Products of powers of two and 0.75 / -0.5 are exact in double.
          const double v = (double(x[i]) * sa[ch] + double(z[i]) * sb[ch]) * so[ch];
          // Cuts the fraction off towards zero and then clamps. With x = 3 and z = 2, channel 0
          // gives (1.5 + 2) * 0.75 = 2.625 and so 2; channel 3 gives (1.5 + 1) * -0.5 = -1.25 and
          // so -1, where a floor would give -2.
          want[i] = std::max<int64_t>(-128, std::min<int64_t>(127, int64_t(std::trunc(v))));
          ASSERT_EQ(sum[i], float(want[i])) << c.name << " sum [" << i << "]";
        }
        // The output size is read from the engine and the window positions are derived from it; a
        // comparison of the size itself is not made here.
        const int oh = ps->extent(2), ow = ps->extent(3);
        const int k = c.global ? std::max(c.h, c.w) : c.kernel;
        // The window is cut to the input. A kernel of 7 on a 4 x 5 input becomes 4 high and 5
        // wide, and a global pool covers the whole plane.
        const int kx = std::min(c.global ? c.w : k, c.w), ky = std::min(c.global ? c.h : k, c.h);
        const int sx = c.global ? c.w : c.stride, sy = c.global ? c.h : c.stride;
        int px = c.global ? 0 : c.pad, py = px;
        // Padding of type 2 is worked out from the output size, rounded down at the front. For
        // extent 8, kernel 3, stride 2 and 4 outputs it is (3 + 6 - 8) / 2 = 0, so the odd cell
        // falls at the far end.
        if (!c.global && c.padType == 2) {
          px = std::max(0, (kx + sx * (ow - 1) - c.w) / 2);
          py = std::max(0, (ky + sy * (oh - 1) - c.h) / 2);
        }
        for (int bt = 0; bt < c.batch; ++bt)
          for (int ch = 0; ch < C; ++ch)
            for (int oy = 0; oy < oh; ++oy)
              for (int ox = 0; ox < ow; ++ox) {
                // A maximum starts from the lowest int8 value, so any cell replaces or equals it.
                int64_t acc = c.average ? 0 : -128, count = 0;
                for (int yy = oy * sy - py; yy < oy * sy - py + ky; ++yy)
                  for (int xx = ox * sx - px; xx < ox * sx - px + kx; ++xx) {
                    // Cells outside the input are neither added nor counted, so padding does not
                    // pull an average towards zero: a 3 x 3 corner window with pad 1 divides by 4.
                    if (yy < 0 || yy >= c.h || xx < 0 || xx >= c.w) continue;
                    const int64_t v = want[((size_t(bt) * C + ch) * c.h + yy) * c.w + xx];
                    acc = c.average ? acc + v : std::max(acc, v);
                    ++count;
                  }
                // A sum of -5 over 2 cells gives -2.5 and so -3. A window without any cell gives 0
                // and avoids the division.
                if (c.average) {
                  // Halves away from zero.
                  acc = count == 0 ? 0 : int64_t(std::round(double(acc) / double(count)));
                }
                ASSERT_EQ(pooled[((size_t(bt) * C + ch) * oh + oy) * ow + ox], float(acc))
                    << c.name << " pool b" << bt << " c" << ch << " (" << oy << ", " << ox << ")";
              }
      });
}

// Channel counts of 5, 6, 10, 3 and 17 are not multiples of 4, so the last channel group is partly
// filled in every row. In the global row the kernel and stride of 1 have no effect on the
// reference.
const Int8Case kInt8Cases[] = {
    // name, batch, channels, h, w, kernel, stride, pad, padType, average, global
    {"avg3x3Pad1", 2, 6, 7, 9, 3, 2, 1, 0, true, false},
    {"max3x3Same", 1, 5, 8, 8, 3, 2, 0, 2, false, false},
    {"avgGlobal", 2, 10, 7, 7, 1, 1, 0, 0, true, true},
    // Explicit padding clamps the window to the input ("valid" padding
    // refuses a window larger than the input).
    {"maxKernelBeyondInput", 1, 3, 4, 5, 7, 1, 0, 0, false, false},
    {"avgWide", 1, 17, 5, 6, 2, 2, 0, 1, true, false},
};
// Every row runs with 1 and with 4 threads; the suffix, as in avg3x3Pad1_4, keeps the names
// unique.
INSTANTIATE_TEST_SUITE_P(Table, Int8Nets, ::testing::Combine(::testing::ValuesIn(kInt8Cases), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<Int8Nets::ParamType>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::to_string(std::get<1>(i.param));
                         });

// ---------------------------------------------------------------------------
// TensorFlow-style uint8 convolutions against the NNAPI substitute (the same
// published requantisation) and against int64 loops with a double-precision
// requantisation.

struct TfConvCase {
  const char* name;
  // In depthwise rows ic and oc must be equal, since the reference reads input channel o for
  // output channel o.
  bool depthwise;
  int batch, ic, oc, h, w, k, stride, dilate, padMode, fuse;
  int inputZero, filterZero, outputZero;
  float inputScale, filterScale, outputScale;
};
void PrintTo(const TfConvCase& c, std::ostream* os) { *os << c.name; }

// Each case runs through the chosen kernel forms and through every NEON form.
class TfConvNets : public ::testing::TestWithParam<std::tuple<TfConvCase, int, KernelForms>> {};

TEST_P(TfConvNets, MatchSubstituteAndIntegerLoops) {
  // A named local, so the scope object lives until the end of the test and covers both opening the
  // session and running it.
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const TfConvCase& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  // icw is the number of input channels that one output channel reads, which lets one loop and one
  // weight size serve both kinds.
  const int k = c.k, oc = c.oc, icw = c.depthwise ? 1 : c.ic;
  // Weights [ky][kx][ic][oc] (depthwise: [ky][kx][c]); no byte 0, which the
  // convolution reads as 1.
  const std::vector<uint8_t> w = randomBytes(size_t(k) * k * icw * oc, 3, 1, 255);
  std::vector<int32_t> bias(static_cast<size_t>(oc));
  // Fixed values between -2000 and 2000, different for neighbouring channels, in units of input
  // scale times filter scale.
  for (int i = 0; i < oc; ++i) bias[size_t(i)] = (i * 977) % 4001 - 2000;
  NetBuilder b;
  b.input("x", {c.batch, c.ic, c.h, c.w}, DataFormat_NC4HW4, kUint8Type);
  TfQuantizedConv2DParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->kernelX = p.common->kernelY = k;
  p.common->strideX = p.common->strideY = c.stride;
  p.common->dilateX = p.common->dilateY = c.dilate;
  p.common->padMode = int8_t(c.padMode);
  p.common->outputCount = oc;
  p.common->inputCount = c.ic;
  // One group per input channel makes the convolution depthwise.
  p.common->group = c.depthwise ? c.ic : 1;
  p.weight = w;
  p.bias = bias;
  // The activation: 0 is none, 1 clamps below at the real value 0, 3 clamps to real 0 to 6, as the
  // limits in the check show.
  p.x12 = int8_t(c.fuse);
  p.filterQuant = qparam(c.filterZero, c.filterScale);
  // x28 describes the input and x32 the output. Swapping them would still build a model, but with
  // other results.
  p.x28 = qparam(c.inputZero, c.inputScale);
  p.x32 = qparam(c.outputZero, c.outputScale);
  b.op(c.depthwise ? OpType_QuantizedDepthwiseConv2D : OpType_TfQuantizedConv2D, "conv", {"x"}, {"y"}, std::move(p));
  b.output("y");
  // Kept channel-last because the reference loops and the substitute both read this order; only
  // the engine's host copy is reordered.
  const std::vector<uint8_t> xNhwc = randomBytes(size_t(c.batch) * c.h * c.w * c.ic, 5);
  runNet(
      b, threads,
      [&](ModelInterpreter* net, Session* s) {
        writeHost(net->sessionInput(s, "x"), nhwcToNchw(xNhwc, c.batch, c.h, c.w, c.ic), kUInt8);
      },
      [&](ModelInterpreter* net, Session* s) {
        const Tensor* yt = net->sessionOutput(s, "y");
        ASSERT_EQ(yt->extent(1), oc);
        const int oh = yt->extent(2), ow = yt->extent(3);
        const std::vector<uint8_t> got = readHost<uint8_t>(yt, kUInt8);
        // The padding the convolution takes (the dilation does not enter it).
        const int totalX = k + (ow - 1) * c.stride - c.w, totalY = k + (oh - 1) * c.stride - c.h;
        // The padding follows from the output size, and so from what the engine chose. With width
        // 12, kernel 3, stride 2 and 6 outputs the total is 3 + 10 - 12 = 1.
        int padX, padY;
        if (c.depthwise) {
          // A total of 1 or less means no padding in front, which also keeps a negative total from
          // becoming a negative pad.
          padX = totalX >= 2 ? totalX / 2 : 0;
          padY = totalY >= 2 ? totalY / 2 : 0;
        } else {
          // Integer division drops the fraction, so a total of 1 gives 0 in front and the spare
          // cell goes to the end; with padMode 1 a total of -1 also gives 0.
          padX = c.padMode == 1 ? (totalX + 1) / 2 : totalX / 2;
          padY = c.padMode == 1 ? (totalY + 1) / 2 : totalY / 2;
        }
        // int64 sums, requantised in double precision: within one step.
        const double real = double(c.inputScale * c.filterScale) / double(c.outputScale);
        int32_t lo = 0, hi = 255;
        // Turns a real bound into an output code. With zero point 10 and scale 0.05 the real value
        // 6 is 10 + 120 = 130, so activation 3 limits the output to 10 to 130.
        auto q = [&](float f) { return c.outputZero + int32_t(std::round(f / c.outputScale)); };
        if (c.fuse == 1) lo = std::max(0, c.outputZero);
        if (c.fuse == 3) lo = std::max(0, c.outputZero), hi = std::min(255, q(6.0f));
        std::vector<uint8_t> wantNhwc(size_t(c.batch) * oh * ow * oc);
        for (int bt = 0; bt < c.batch; ++bt)
          for (int oy = 0; oy < oh; ++oy)
            for (int ox = 0; ox < ow; ++ox)
              for (int o = 0; o < oc; ++o) {
                // The bias has the scale of the products, so it starts the sum without conversion.
                int64_t acc = bias[size_t(o)];
                for (int ky = 0; ky < k; ++ky)
                  for (int kx = 0; kx < k; ++kx) {
                    // Dilation spreads the samples: kernel position 2 with dilation 2 lies 4 cells
                    // from the window's start.
                    const int iy = oy * c.stride - padY + ky * c.dilate, ix = ox * c.stride - padX + kx * c.dilate;
                    // Skipping a cell is the same as padding with the input zero point, whose
                    // difference from itself is 0.
                    if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                    for (int i = 0; i < icw; ++i) {
                      const int ch = c.depthwise ? o : i;
                      const int64_t xv = xNhwc[((size_t(bt) * c.h + iy) * c.w + ix) * c.ic + ch] - c.inputZero;
                      // Weights keep the output channel in the innermost place in both kinds,
                      // hence the + o at the end of either index.
                      const int64_t wv = c.depthwise ? w[(size_t(ky) * k + kx) * oc + o]
                                                     : w[((size_t(ky) * k + kx) * c.ic + i) * oc + o];
                      acc += xv * (wv - c.filterZero);
                    }
                  }
                // The zero point is added after rounding, then the result is clamped to the
                // activation's limits.
                const double r = std::round(double(acc) * real) + c.outputZero;
                const int v = int(std::min<double>(hi, std::max<double>(lo, r)));
                const uint8_t g = got[((size_t(bt) * oc + o) * oh + oy) * ow + ox];
                // One step of slack, because the engine need not round exactly like the
                // double-precision reference. The exact comparison follows against the substitute.
                ASSERT_NEAR(int(g), v, 1) << c.name << " b" << bt << " o" << o << " (" << oy << ", " << ox << ")";
                // Stores the engine's own output, not the reference value v, in channel-last
                // order. The comparison with the substitute below is therefore one of engine
                // against substitute.
                wantNhwc[((size_t(bt) * oh + oy) * ow + ox) * oc + o] = g;
              }
#ifdef HNQ_HAVE_NNAPI_SUBSTITUTE
        // Bit-exact against the substitute's quantised convolution.
        nntest::ModelBuilder m;
        const uint32_t N = uint32_t(c.batch);
        const int in = m.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, {N, uint32_t(c.h), uint32_t(c.w), uint32_t(c.ic)},
                                 c.inputScale, c.inputZero);
        std::vector<uint8_t> filter;
        int f;
        // The depthwise weights already have the order [1][k][k][channels] that the substitute
        // takes, so they are used as they are.
        if (c.depthwise) {
          filter = w;
          f = m.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, {1, uint32_t(k), uint32_t(k), uint32_t(oc)},
                        c.filterScale, c.filterZero);
        } else {
          // Ordinary convolution needs the output channel outermost: [oc][k][k][ic] from
          // [k][k][ic][oc]. With k = 3, ic = 5 and oc = 7, the weight for output 1 at position 0
          // and input 0 moves from index 1 to index 45.
          filter.resize(w.size());
          for (int o = 0; o < oc; ++o)
            for (int pos = 0; pos < k * k; ++pos)
              for (int i = 0; i < c.ic; ++i)
                filter[(size_t(o) * k * k + pos) * c.ic + i] = w[(size_t(pos) * c.ic + i) * oc + o];
          f = m.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, {uint32_t(oc), uint32_t(k), uint32_t(k), uint32_t(c.ic)},
                        c.filterScale, c.filterZero);
        }
        m.value(f, filter.data(), filter.size());
        // NNAPI requires the bias scale to be the product of input and filter scale, with zero
        // point 0. The size is passed in bytes, 4 per value.
        const int bi = m.operand(ANEURALNETWORKS_TENSOR_INT32, {uint32_t(oc)}, c.inputScale * c.filterScale, 0);
        m.value(bi, bias.data(), bias.size() * 4);
        // The extent a dilated kernel covers: 5 with dilation 2 spans 9 cells. The end padding is
        // then whatever the last window still lacks. For width 12, stride 2, 6 outputs and no
        // front padding it is 10 + 5 - 12 = 3, so the substitute arrives at the same output size.
        const int dk = (k - 1) * c.dilate + 1;
        const int right = std::max(0, (ow - 1) * c.stride + dk - c.w - padX);
        const int bottom = std::max(0, (oh - 1) * c.stride + dk - c.h - padY);
        // NNAPI tells operands apart by position: input, filter, bias, then left, right, top and
        // bottom padding, then the strides. The entries pushed below must keep their order too.
        std::vector<uint32_t> args = {uint32_t(in), uint32_t(f), uint32_t(bi), uint32_t(m.i32(padX)),
                                      uint32_t(m.i32(right)), uint32_t(m.i32(padY)), uint32_t(m.i32(bottom)),
                                      uint32_t(m.i32(c.stride)), uint32_t(m.i32(c.stride))};
        // The depth multiplier, an operand that exists in the depthwise operation only. Leaving it
        // out would shift the activation into its place.
        if (c.depthwise) args.push_back(uint32_t(m.i32(1)));
        // The table's activation codes are NNAPI's own fuse codes, so they pass through unchanged.
        args.push_back(uint32_t(m.i32(c.fuse)));
        // False selects channel-last data, matching xNhwc and wantNhwc.
        args.push_back(uint32_t(m.boolean(false)));
        args.push_back(uint32_t(m.i32(c.dilate)));
        args.push_back(uint32_t(m.i32(c.dilate)));
        const int out = m.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, {N, uint32_t(oh), uint32_t(ow), uint32_t(oc)},
                                  c.outputScale, c.outputZero);
        ASSERT_EQ(m.operation(c.depthwise ? ANEURALNETWORKS_DEPTHWISE_CONV_2D : ANEURALNETWORKS_CONV_2D, args,
                              {uint32_t(out)}),
                  ANEURALNETWORKS_NO_ERROR);
        // Inputs and outputs are named after the last operation and before finish, since NNAPI
        // does not accept changes to a finished model; compiling needs a finished one.
        ASSERT_EQ(m.identify({uint32_t(in)}, {uint32_t(out)}), ANEURALNETWORKS_NO_ERROR);
        ASSERT_EQ(m.finish(), ANEURALNETWORKS_NO_ERROR);
        ASSERT_EQ(m.compile(), ANEURALNETWORKS_NO_ERROR);
        std::vector<uint8_t> nn(wantNhwc.size());
        ASSERT_EQ(nntest::run(m.compilation(), {{xNhwc.data(), xNhwc.size()}}, {{nn.data(), nn.size()}}),
                  ANEURALNETWORKS_NO_ERROR);
        for (size_t i = 0; i < nn.size(); ++i) ASSERT_EQ(int(wantNhwc[i]), int(nn[i])) << c.name << " [" << i << "]";
#endif
      });
}

// The rows mix kernel sizes, strides, dilation and activations with zero points at the ends of the
// range. An input zero point of 255 makes each input difference zero or negative; 0 makes it zero
// or positive.
const TfConvCase kTfConvCases[] = {
    // name, depthwise, batch, ic, oc, h, w, k, stride, dilate, padMode, fuse, zeros (in, filter, out), scales
    {"conv3x3Same", false, 2, 5, 7, 9, 11, 3, 1, 1, 2, 0, 120, 130, 100, 0.05f, 0.02f, 0.4f},
    {"conv1x1Sixteen", false, 1, 16, 6, 5, 4, 1, 1, 1, 1, 3, 0, 128, 10, 0.1f, 0.01f, 0.05f},
    {"conv1x1Twelve", false, 2, 12, 9, 4, 6, 1, 1, 1, 1, 1, 255, 90, 128, 0.02f, 0.03f, 0.1f},
    {"conv3x3Stride2Dilated", false, 1, 6, 5, 13, 12, 3, 2, 2, 2, 0, 77, 140, 60, 0.03f, 0.02f, 0.3f},
    {"conv5x5Valid", false, 2, 3, 10, 10, 9, 5, 1, 1, 1, 0, 0, 0, 0, 0.2f, 0.01f, 0.9f},
    {"depthwise3x3Same", true, 2, 6, 6, 9, 10, 3, 1, 1, 2, 0, 110, 128, 120, 0.05f, 0.03f, 0.02f},
    {"depthwise3x3Stride2", true, 1, 17, 17, 12, 11, 3, 2, 1, 2, 3, 0, 100, 0, 0.1f, 0.02f, 0.05f},
    {"depthwise5x5Dilated", true, 2, 5, 5, 14, 13, 5, 1, 2, 1, 1, 200, 60, 30, 0.02f, 0.05f, 0.01f},
};
// Each row is run for both thread counts and each kernel form, and all three parts go into the
// test's name to keep it unique.
INSTANTIATE_TEST_SUITE_P(Table, TfConvNets,
                         ::testing::Combine(::testing::ValuesIn(kTfConvCases), ::testing::Values(1, 4), ::testing::ValuesIn(test::kernelFormsToRun())),
                         [](const ::testing::TestParamInfo<TfConvNets::ParamType>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  std::to_string(std::get<1>(i.param)) + test::kernelFormsSuffix(std::get<2>(i.param));
                         });

// A weight byte 0 counts as 1: the output equals that of the same model with
// the byte 1 in its place.
TEST(TfConvNets, WeightByteZeroReadsAsOne) {
  // One result for the weight byte 0 and one for the byte 1; the models are alike otherwise.
  std::vector<uint8_t> outputs[2];
  for (int variant = 0; variant < 2; ++variant) {
    NetBuilder b;
    b.input("x", {1, 4, 3, 3}, DataFormat_NC4HW4, kUint8Type);
    TfQuantizedConv2DParamsObject p;
    p.common = std::make_unique<ConvCommonObject>();
    // The kernel fields stay at their defaults. The 8 weights are 1 x 1 x 4 inputs x 2 outputs,
    // and 18 output values are 2 channels of 3 x 3 pixels.
    p.common->outputCount = 2;
    p.common->padMode = 1;
    // Output channels vary fastest, so the first byte joins input channel 0 to output channel 0
    // and the 9 joins it to output channel 1.
    p.weight = {uint8_t(variant), 9, 8, 7, 6, 5, 4, 3};
    p.filterQuant = qparam(0, 1.0f);
    p.x28 = qparam(0, 1.0f);
    p.x32 = qparam(0, 4.0f);
    b.op(OpType_TfQuantizedConv2D, "conv", {"x"}, {"y"}, std::move(p));
    b.output("y");
    std::vector<uint8_t> x(36, 0);
    // The first 9 values are channel 0 in channel-first order. The other channels stay at 0, which
    // is also the zero point, so their weights have no effect on the result.
    for (int i = 0; i < 9; ++i) x[size_t(i)] = 200;  // channel 0 only
    runNet(
        b, 1, [&](ModelInterpreter* net, Session* s) { writeHost(net->sessionInput(s, "x"), x, kUInt8); },
        [&](ModelInterpreter* net, Session* s) { outputs[variant] = readHost<uint8_t>(net->sessionOutput(s, "y"), kUInt8); });
  }
  ASSERT_EQ(outputs[0].size(), 18u);
  EXPECT_EQ(outputs[0], outputs[1]);
  // A byte taken literally as 0 would give 0 here. The fixed value also guards against both
  // variants being wrong in the same way.
  EXPECT_EQ(outputs[0][0], 50);  // 200 x 1 / 4
}

// ---------------------------------------------------------------------------
// QuantizedAdd, pooling, logistic and softmax.

struct TfOpCase {
  const char* name;
  int batch, channels, h, w;
  // Part of the row and not combined with it, so the four-thread run of the first shape has a row
  // of its own.
  int threads;
};
void PrintTo(const TfOpCase& c, std::ostream* os) { *os << c.name; }

class TfElementNets : public ::testing::TestWithParam<TfOpCase> {};

// Two independent parts in one net: a and b are added and the sum is averaged; m goes to the
// maximum, the logistic and the softmax.
TEST_P(TfElementNets, AddPoolLogisticSoftmax) {
  const TfOpCase& c = GetParam();
  const int N = c.batch, C = c.channels, H = c.h, W = c.w;
  NetBuilder b;
  b.input("a", {N, C, H, W}, DataFormat_NC4HW4, kUint8Type);
  b.input("b", {N, C, H, W}, DataFormat_NC4HW4, kUint8Type);
  // Declared channel-last, so its extents are N, H, W, C. Whatever is computed from m is read back
  // with DIMENSION_NHWC for the same reason.
  b.input("m", {N, H, W, C}, DataFormat_NHWC, kUint8Type);
  QuantizedAddParamsObject add;
  add.x4 = 1;  // ReLU
  // Zero point and scale of a, of b and of the sum, in this order. The reference formula and the
  // substitute's operands repeat these numbers, so a change has to be made in all three places.
  add.x6 = qparam(120, 0.05f);
  add.x8 = qparam(30, 0.12f);
  add.x10 = qparam(90, 0.1f);
  b.op(OpType_QuantizedAdd, "add", {"a", "b"}, {"sum"}, std::move(add));
  QuantizedAvgPoolParamsObject avg;
  avg.kernelX = avg.kernelY = 3;
  avg.strideX = avg.strideY = 2;
  avg.padType = 2;
  avg.x10 = 240;  // output maximum
  avg.x12 = 20;   // output minimum
  b.op(OpType_QuantizedAvgPool, "avg", {"sum"}, {"avg"}, std::move(avg));
  QuantizedMaxPoolParamsObject mx;
  mx.kernelX = mx.kernelY = 2;
  mx.strideX = mx.strideY = 2;
  mx.padType = 2;
  b.op(OpType_QuantizedMaxPool, "max", {"m"}, {"max"}, std::move(mx));
  QuantizedLogisticParamsObject lg;
  // x4 describes the input and x6 the output. With an output scale of 1 / 256 a probability p
  // becomes 256 * p, and the reference caps it at 255.
  lg.x4 = qparam(100, 0.06f);
  lg.x6 = qparam(0, 1.0f / 256);
  b.op(OpType_QuantizedLogistic, "logistic", {"m"}, {"sig"}, std::move(lg));
  QuantizedSoftmaxParamsObject sm;
  sm.x4 = 1.0f;
  // The exponent per input code, the 0.07 of the softmax reference.
  sm.x6 = 0.07f;
  b.op(OpType_QuantizedSoftmax, "softmax", {"m"}, {"soft"}, std::move(sm));
  for (const char* o : {"sum", "avg", "max", "sig", "soft"}) b.output(o);
  const size_t n = size_t(N) * C * H * W;
  const std::vector<uint8_t> a = randomBytes(n, 31), bb = randomBytes(n, 32), m = randomBytes(n, 33);
  runNet(
      b, c.threads,
      [&](ModelInterpreter* net, Session* s) {
        writeHost(net->sessionInput(s, "a"), a, kUInt8);
        writeHost(net->sessionInput(s, "b"), bb, kUInt8);
        writeHost(net->sessionInput(s, "m"), m, kUInt8, DIMENSION_NHWC);
      },
      [&](ModelInterpreter* net, Session* s) {
        const std::vector<uint8_t> sum = readHost<uint8_t>(net->sessionOutput(s, "sum"), kUInt8);
        const Tensor* avgT = net->sessionOutput(s, "avg");
        const std::vector<uint8_t> avgOut = readHost<uint8_t>(avgT, kUInt8);
        const Tensor* maxT = net->sessionOutput(s, "max");
        const std::vector<uint8_t> maxOut = readHost<uint8_t>(maxT, kUInt8, DIMENSION_NHWC);
        const std::vector<uint8_t> sig = readHost<uint8_t>(net->sessionOutput(s, "sig"), kUInt8, DIMENSION_NHWC);
        const std::vector<uint8_t> soft = readHost<uint8_t>(net->sessionOutput(s, "soft"), kUInt8, DIMENSION_NHWC);
        // Addition within one step of double precision, ReLU at the zero point.
        for (size_t i = 0; i < n; ++i) {
          // a = 140 and b = 40 stand for 1.0 and 1.2, so the sum is 2.2 / 0.1 + 90 = 112. The
          // lower limit is 90 because that code means the real value 0.
          const double v = (0.05 * (a[i] - 120) + 0.12 * (bb[i] - 30)) / 0.1 + 90;
          ASSERT_NEAR(int(sum[i]), std::min(255.0, std::max(90.0, std::round(v))), 1) << "add [" << i << "]";
        }
        // Average of the sums, clipped windows, clamped to [20, 240].
        const int oh = avgT->extent(2), ow = avgT->extent(3);
        // Front padding from the output size, rounded down: width 9 with 5 outputs gives (3 + 8 -
        // 9) / 2 = 1, width 6 with 3 outputs gives 1 / 2 = 0.
        const int padX = std::max(0, (3 + 2 * (ow - 1) - W) / 2), padY = std::max(0, (3 + 2 * (oh - 1) - H) / 2);
        for (int bt = 0; bt < N; ++bt)
          for (int ch = 0; ch < C; ++ch)
            for (int oy = 0; oy < oh; ++oy)
              for (int ox = 0; ox < ow; ++ox) {
                // The average is taken over the engine's own sums, so the one step allowed for the
                // addition does not carry over and the comparison can be exact.
                int64_t total = 0, count = 0;
                for (int y = oy * 2 - padY; y < oy * 2 - padY + 3; ++y)
                  for (int x = ox * 2 - padX; x < ox * 2 - padX + 3; ++x)
                    if (y >= 0 && y < H && x >= 0 && x < W) total += sum[((size_t(bt) * C + ch) * H + y) * W + x], ++count;
                // Adding count / 2 before dividing rounds a half upwards: 7 over 2 cells gives (7
                // + 1) / 2 = 4. The clamp to the op's limits comes after the rounding.
                const int64_t want = std::min<int64_t>(240, std::max<int64_t>(20, (total + count / 2) / count));
                ASSERT_EQ(avgOut[((size_t(bt) * C + ch) * oh + oy) * ow + ox], want) << "avg";
              }
        // Maximum over channel-last data.
        const int mh = maxT->extent(1), mw = maxT->extent(2);
        for (int bt = 0; bt < N; ++bt)
          for (int oy = 0; oy < mh; ++oy)
            for (int ox = 0; ox < mw; ++ox)
              for (int ch = 0; ch < C; ++ch) {
                int want = 0;
                // Windows start without front padding and stop at the edge: with height 7 the
                // fourth window covers row 6 alone.
                for (int y = oy * 2; y < oy * 2 + 2 && y < H; ++y)
                  for (int x = ox * 2; x < ox * 2 + 2 && x < W; ++x)
                    want = std::max<int>(want, m[((size_t(bt) * H + y) * W + x) * C + ch]);
                ASSERT_EQ(maxOut[((size_t(bt) * mh + oy) * mw + ox) * C + ch], want) << "max";
              }
        // Logistic and softmax (over channels) within one step.
        for (size_t i = 0; i < n; ++i) {
          // The code 100 is the zero point and gives 256 / 2 = 128. For 255 the value is about
          // 255.98, which the cap brings to 255.
          const double want = std::min(255.0, 256.0 / (1.0 + std::exp(-0.06 * (double(m[i]) - 100))));
          ASSERT_NEAR(int(sig[i]), want, 1.0) << "logistic [" << i << "]";
        }
        // A row is one pixel with its C channels next to each other, so n / C rows cover the data.
        for (size_t row = 0; row < n / size_t(C); ++row) {
          double mxv = 0, total = 0;
          for (int ch = 0; ch < C; ++ch) mxv = std::max(mxv, double(m[row * C + ch]));
          // Subtracting the row's maximum keeps every exponent at or below 0, so the largest term
          // is 1 and the total is at least 1. The quotient does not change.
          for (int ch = 0; ch < C; ++ch) total += std::exp(0.07 * (m[row * C + ch] - mxv));
          for (int ch = 0; ch < C; ++ch) {
            const double want = std::min(255.0, 256.0 * std::exp(0.07 * (m[row * C + ch] - mxv)) / total);
            ASSERT_NEAR(int(soft[row * C + ch]), want, 1.0) << "softmax row " << row;
          }
        }
#ifdef HNQ_HAVE_NNAPI_SUBSTITUTE
        // The substitute's quantised ADD on the same inputs in channel-last
        // order: bit-exact.
        nntest::ModelBuilder mb;
        const std::vector<uint32_t> dims = {uint32_t(N), uint32_t(H), uint32_t(W), uint32_t(C)};
        const int ia = mb.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, dims, 0.05f, 120);
        const int ib = mb.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, dims, 0.12f, 30);
        const int io = mb.operand(ANEURALNETWORKS_TENSOR_QUANT8_ASYMM, dims, 0.1f, 90);
        // The third operand is the fuse code 1, the ReLU that the engine's op was given.
        ASSERT_EQ(mb.operation(ANEURALNETWORKS_ADD, {uint32_t(ia), uint32_t(ib), uint32_t(mb.i32(1))}, {uint32_t(io)}),
                  ANEURALNETWORKS_NO_ERROR);
        ASSERT_EQ(mb.identify({uint32_t(ia), uint32_t(ib)}, {uint32_t(io)}), ANEURALNETWORKS_NO_ERROR);
        ASSERT_EQ(mb.finish(), ANEURALNETWORKS_NO_ERROR);
        ASSERT_EQ(mb.compile(), ANEURALNETWORKS_NO_ERROR);
        // The reverse of nhwcToNchw. As rows and columns keep their order, one counter p over the
        // H * W pixels is enough.
        auto toNhwc = [&](const std::vector<uint8_t>& v) {
          std::vector<uint8_t> r(v.size());
          for (int bt = 0; bt < N; ++bt)
            for (int ch = 0; ch < C; ++ch)
              for (int p = 0; p < H * W; ++p) r[(size_t(bt) * H * W + p) * C + ch] = v[(size_t(bt) * C + ch) * H * W + p];
          return r;
        };
        const std::vector<uint8_t> an = toNhwc(a), bn = toNhwc(bb), sn = toNhwc(sum);
        std::vector<uint8_t> nn(n);
        ASSERT_EQ(nntest::run(mb.compilation(), {{an.data(), n}, {bn.data(), n}}, {{nn.data(), n}}),
                  ANEURALNETWORKS_NO_ERROR);
        // Compares the engine's reordered output, so any difference in rounding appears here even
        // where the check above allows one step.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(int(sn[i]), int(nn[i])) << "add vs substitute [" << i << "]";
#endif
      });
}

// The heights and widths include odd ones, which leave cut windows at the edges, and the channel
// counts 6, 17 and 3 are not multiples of 4.
const TfOpCase kTfOpCases[] = {
    {"batch2Channels6", 2, 6, 7, 9, 1},
    {"batch2Channels6FourThreads", 2, 6, 7, 9, 4},
    {"channels17", 1, 17, 5, 6, 4},
    {"channels3", 2, 3, 8, 8, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, TfElementNets, ::testing::ValuesIn(kTfOpCases),
                         [](const ::testing::TestParamInfo<TfOpCase>& i) { return std::string(i.param.name); });

// Worked examples through the interpreter: a logistic of the zero point gives
// 128; a softmax row of equal values is uniform and values more than the
// radius below the maximum give 0.
TEST(TfElementNets, LogisticZeroPointAndSoftmaxRadius) {
  NetBuilder b;
  b.input("m", {1, 1, 1, 8}, DataFormat_NHWC, kUint8Type);
  QuantizedLogisticParamsObject lg;
  // The zero point 77 equals seven of the eight inputs, so their real value is 0 and the logistic
  // is one half: 0.5 * 256 = 128.
  lg.x4 = qparam(77, 0.1f);
  b.op(OpType_QuantizedLogistic, "logistic", {"m"}, {"sig"}, std::move(lg));
  QuantizedSoftmaxParamsObject sm;
  sm.x4 = 1.0f;
  sm.x6 = 1.0f;  // a step of 1 per code: diffMin -31
  b.op(OpType_QuantizedSoftmax, "softmax", {"m"}, {"soft"}, std::move(sm));
  b.output("sig");
  b.output("soft");
  // The last value lies 77 steps below the maximum, far past the limit of 31, so it has to give 0
  // and add nothing to the others.
  const std::vector<uint8_t> m = {77, 77, 77, 77, 77, 77, 77, 0};
  runNet(
      b, 1, [&](ModelInterpreter* net, Session* s) { writeHost(net->sessionInput(s, "m"), m, kUInt8, DIMENSION_NHWC); },
      [&](ModelInterpreter* net, Session* s) {
        const std::vector<uint8_t> sig = readHost<uint8_t>(net->sessionOutput(s, "sig"), kUInt8, DIMENSION_NHWC);
        const std::vector<uint8_t> soft = readHost<uint8_t>(net->sessionOutput(s, "soft"), kUInt8, DIMENSION_NHWC);
        EXPECT_EQ(sig[0], 128);
        EXPECT_EQ(soft[7], 0);
        for (int i = 1; i < 7; ++i) EXPECT_EQ(soft[size_t(i)], soft[0]);
        // The seven equal values share the total: 256 / 7 is about 36.6, and one step is allowed
        // for rounding.
        EXPECT_NEAR(soft[0], 256.0 / 7, 1.0);
      });
}

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

// One model file with every quantised op (also a seed of the model fuzz
// targets), loaded from its file and from its bytes, run with 1 and 4
// threads: the runs agree byte for byte, and the element-wise outputs match
// their double-precision or integer references.
TEST(QuantizedModelFile, FromFileAndFromBuffer) {
  // The fixture is looked up in the build tree, so it has to be there before the test runs; the
  // assertion on the bytes reports the path if it is not.
  const std::string path = orvia_test::buildPath(HNQ_FIXTURE_MODEL_DIR) + "/quantized_ops.hnq";
  const std::vector<uint8_t> bytes = test::readFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  // Batch 2, 6 channels, 5 rows, 7 columns. These extents return as literals in the reference
  // loops below and must match the model file.
  const size_t n = 2 * 6 * 5 * 7;
  const std::vector<uint8_t> a = randomBytes(n, 41), bb = randomBytes(n, 42), m = randomBytes(n, 43);
  std::vector<float> x(n);
  // Whole numbers from -125 to 125, which fit in int8.
  for (size_t i = 0; i < n; ++i) x[i] = float(int((i * 37) % 251) - 125);
  // Includes the zero point 5, both of its neighbours and the ends of the range, so results of 0,
  // of either sign and at the limits occur.
  const std::vector<uint8_t> dq = {0, 5, 6, 255, 4, 100, 7, 8, 9, 10, 11, 12};
  // The order matters: the checks below address results by position, such as 2 for the sum, 5 for
  // the logistic, 6 for the softmax, 7 for y and 8 for dqf.
  const char* outputs[] = {"conv", "dw", "sum", "avg", "max", "sig", "soft", "y", "dqf"};
  std::vector<std::vector<uint8_t>> first;
  for (int variant = 0; variant < 4; ++variant) {
    // Even variants load from the file and odd ones from memory, and the first two use 1 thread,
    // the others 4. Together they cover the four combinations.
    std::unique_ptr<ModelInterpreter> net(variant % 2 == 0 ? ModelInterpreter::loadFromFile(path.c_str())
                                                            : ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
    ASSERT_NE(net, nullptr);
    SessionConfig config;
    config.threadCount = variant < 2 ? 1 : 4;
    Session* s = net->createSession(config);
    ASSERT_NE(s, nullptr);
    writeHost(net->sessionInput(s, "a"), a, kUInt8);
    writeHost(net->sessionInput(s, "b"), bb, kUInt8);
    writeHost(net->sessionInput(s, "m"), m, kUInt8, DIMENSION_NHWC);
    writeHost(net->sessionInput(s, "x"), x, kFloat32);
    writeHost(net->sessionInput(s, "dq"), dq, kUInt8);
    ASSERT_EQ(net->runSession(s), NO_ERROR);
    std::vector<std::vector<uint8_t>> got;
    for (const char* o : outputs) {
      const Tensor* t = net->sessionOutput(s, o);
      ASSERT_NE(t, nullptr) << o;
      // Asks the tensor for its format, so that channel-last outputs come back in the order of m
      // and the references can index them alike.
      const bool nhwc = getTensorDescription(t)->format == DataFormat_NHWC;
      if (t->type == kFloat32) {
        const std::vector<float> f = readHost<float>(t, kFloat32, nhwc ? DIMENSION_NHWC : DIMENSION_NCHW);
        // Floats are kept as their raw bytes, which lets one container hold all outputs and makes
        // the comparison between variants one of exact bits.
        got.emplace_back(reinterpret_cast<const uint8_t*>(f.data()), reinterpret_cast<const uint8_t*>(f.data() + f.size()));
      } else {
        got.push_back(readHost<uint8_t>(t, kUInt8, nhwc ? DIMENSION_NHWC : DIMENSION_NCHW));
      }
    }
    // References are checked for the first variant alone. The others must equal it byte for byte,
    // so they meet the same references.
    if (variant == 0) {
      first = got;
      // References: addition, logistic and softmax in double precision,
      // Dequantize as 0.125 x (q - 5), the int8 chain in integers.
      for (size_t i = 0; i < n; ++i) {
        // Uses the same zero points and scales as the addition in TfElementNets, so the file's
        // parameters must agree with these numbers.
        const double v = (0.05 * (a[i] - 120) + 0.12 * (bb[i] - 30)) / 0.1 + 90;
        ASSERT_NEAR(int(got[2][i]), std::min(255.0, std::max(90.0, std::round(v))), 1);
        ASSERT_NEAR(int(got[5][i]), std::min(255.0, 256.0 / (1.0 + std::exp(-0.06 * (double(m[i]) - 100)))), 1.0);
      }
      // A row is the 6 channels of one pixel, since m and the softmax output are channel-last.
      for (size_t row = 0; row < n / 6; ++row) {
        double mx = 0, total = 0;
        for (int c = 0; c < 6; ++c) mx = std::max(mx, double(m[row * 6 + c]));
        for (int c = 0; c < 6; ++c) total += std::exp(0.07 * (m[row * 6 + c] - mx));
        for (int c = 0; c < 6; ++c)
          ASSERT_NEAR(int(got[6][row * 6 + c]), std::min(255.0, 256.0 * std::exp(0.07 * (m[row * 6 + c] - mx)) / total), 1.0);
      }
      // Views the stored bytes as floats again; there are as many as dq has codes.
      const float* dqf = reinterpret_cast<const float*>(got[8].data());
      for (size_t i = 0; i < dq.size(); ++i) EXPECT_EQ(dqf[i], 0.125f * float(int(dq[i]) - 5));
      // x + x halved is x; a 3x3 average (stride 2, pad 1) of integers,
      // halves away from zero.
      const float* y = reinterpret_cast<const float*>(got[7].data());
      // The output is 3 x 4: (5 + 2 - 3) / 2 + 1 rows and (7 + 2 - 3) / 2 + 1 columns.
      for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 6; ++c)
          for (int oy = 0; oy < 3; ++oy)
            for (int ox = 0; ox < 4; ++ox) {
              // As in Int8Nets, cells beyond the edge are left out of sum and count, so a corner
              // averages 4 cells and an inner window 9.
              double total = 0;
              int count = 0;
              for (int yy = oy * 2 - 1; yy <= oy * 2 + 1; ++yy)
                for (int xx = ox * 2 - 1; xx <= ox * 2 + 1; ++xx)
                  if (yy >= 0 && yy < 5 && xx >= 0 && xx < 7) total += x[((size_t(b) * 6 + c) * 5 + yy) * 7 + xx], ++count;
              ASSERT_EQ(y[((size_t(b) * 6 + c) * 3 + oy) * 4 + ox], float(std::round(total / count)))
                  << "b" << b << " c" << c << " (" << oy << ", " << ox << ")";
            }
    } else {
      // Not fatal, so one run reports every output that differs and the variant it came from.
      for (size_t o = 0; o < got.size(); ++o) EXPECT_EQ(got[o], first[o]) << outputs[o] << " variant " << variant;
    }
    EXPECT_TRUE(net->dropSession(s));
  }
}

}  // namespace
}  // namespace hnq
