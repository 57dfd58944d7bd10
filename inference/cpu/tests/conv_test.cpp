// Convolutions, transposed convolutions and matrix products through the CPU
// back end (registry -> execution -> resize -> run), against direct
// double-precision references, the adjoint identity between convolution and
// transposed convolution, and Strassen against the plain product.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "conv_test_util.h"
#include "hnq_test_support/kernel_forms.h"
#include "hnq_core/utils.h"
#include "hnq_cpu/conv/convolution.h"
#include "hnq_cpu/conv/winograd_transform.h"

namespace hnq {
namespace {

using conv_test::ConvShape;
using conv_test::Reference;
using testing_util::CpuFixture;
using testing_util::OwnedOp;

// Marks floats that nothing has written yet or that must not be read. A NaN spreads through sums
// and products, and expectNear counts it as a wrong value, so a lane that is read or left
// unwritten by mistake shows up as a failed element instead of as a plausible number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An NC4HW4 float tensor filled from NCHW values; the padding lanes hold NaN
// so an execution that reads them shows it.
Tensor* packedTensor(CpuFixture& f, const std::vector<float>& values, int N, int C, int H, int W) {
  // The fixture hands out the tensor as a raw pointer and no test deletes it, so it is meant to be
  // used only while that fixture is alive.
  Tensor* t = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
  float* d = t->data<float>();
  // Channels are stored in blocks of four, so the count is rounded up: 7 channels of 5 x 6 take 8
  // lanes, 240 floats for 210 values, and the other 30 floats are the padding lanes.
  const size_t total = size_t((C + 3) / 4) * 4 * N * H * W;
  // The NaN fill has to come before packNCHW. Packing then overwrites the lanes of real channels,
  // and what stays NaN is what no channel owns.
  for (size_t i = 0; i < total; ++i) d[i] = kNaN;
  conv_test::packNCHW(d, values, N, C, H, W);
  return t;
}

// An output filled with NaN, so an element the execution leaves out cannot pass by holding an old
// or zero value. Tests that only resize also use it for inputs, where the contents do not matter.
Tensor* outputTensor(CpuFixture& f, int N, int C, int H, int W) {
  Tensor* t = f.tensor({N, C, H, W}, kFloat32, DIMENSION_NC4HW4);
  // Same rounding of the channels to blocks of four as in packedTensor; here the padding lanes are
  // filled too, although unpackNCHW is later asked for the C real channels only.
  const size_t total = size_t((C + 3) / 4) * 4 * N * H * W;
  for (size_t i = 0; i < total; ++i) t->data<float>()[i] = kNaN;
  return t;
}

// Largest |got - reference| measured against the bound
// relative x (sum of |terms|) + 1e-6.
void expectNear(const std::vector<float>& got, const Reference& ref, double relative,
                const std::string& what) {
  // Guards the indexing below. A fatal assertion leaves only this helper, not the calling test, so
  // the caller goes on after a size mismatch, with the failure recorded.
  ASSERT_EQ(got.size(), ref.value.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The bound grows with the sum of the absolute terms and not with the result, because terms
    // that cancel leave a small result with the rounding error of the large ones. The fixed 1e-6
    // covers outputs whose terms are all close to zero.
    const double bound = relative * ref.magnitude[i] + 1e-6;
    // Written as a negated "within bound" on purpose: a comparison with NaN is false, so a NaN
    // output counts as bad. Turned round into "error > bound" the test would let NaN through.
    if (!(std::fabs(double(got[i]) - ref.value[i]) <= bound)) {
      // Only the first five wrong elements are printed, while the count goes on. A broken kernel
      // can miss thousands of values, and the total is reported once at the end.
      if (bad++ < 5)
        ADD_FAILURE() << what << " at " << i << ": got " << got[i] << ", want " << ref.value[i]
                      << " (bound " << bound << ")";
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

// "<case name>_t<threads>" for the tables run with 1 and 4 threads.
struct CaseAndThreadsName {
  // Works for each table whose parameter is a tuple with a case struct that has a name first and
  // the thread count second. "k3_valid" with 4 threads becomes "k3_valid_t4".
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    std::string name = std::string(std::get<0>(info.param).name) + "_t" + std::to_string(std::get<1>(info.param));
    // Only tables with a third tuple element run through several kernel forms and need the suffix
    // to keep their names apart. It must be "if constexpr", since std::get<2> does not compile for
    // a tuple of two.
    if constexpr (std::tuple_size<Param>::value == 3) name += test::kernelFormsSuffix(std::get<2>(info.param));
    return name;
  }
};

// Creates the op's execution through the back end, resizes and runs it twice.
std::unique_ptr<Execution> createAndRun(CpuFixture& f, const ModelOp* op, Tensor* in, Tensor* out) {
  // Refusal at creation, an invalid execution, a failed resize and a failed run all end in a null
  // result, so callers need a single assertion. They get the execution back to ask for its kind.
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({in}, {out}, op));
  if (!e || !e->valid()) return nullptr;
  if (e->onResize({in}, {out}) != NO_ERROR) return nullptr;
  // The second run works on the same tensors without a new resize, so state that the first run
  // spoils would show. What callers compare afterwards is the result of the second run.
  for (int run = 0; run < 2; ++run) {
    f.backend->onBeginExecute();
    if (e->onExecute({in}, {out}) != NO_ERROR) return nullptr;
    f.backend->onEndExecute();
  }
  // The caller owns the execution. In these tests it is declared after the fixture and so
  // destroyed before the back end that created it.
  return e;
}

// ---------------------------------------------------------------- convolution table

struct ConvCase {
  // Becomes part of the GoogleTest name through CaseAndThreadsName, so it must be unique within
  // its table and hold only letters, digits and underscores.
  const char* name;
  // Batch, input channels, output channels, then height before width. The output extents are not
  // listed, as the test derives them with outExtent.
  int N, IC, OC, H, W;
  ConvShape s;
  // The implementation the factory has to choose for this shape. It is checked next to the values,
  // because another implementation would give the same numbers and leave the intended one
  // untested.
  ConvolutionKind kind;
};

// Output size along one axis. Mode 2 ignores kernel and padding and rounds in / s up: 13 with
// stride 2 gives 7. Otherwise 11 with kernel 3, stride 2 and padding 1 gives (11 + 2 - 2 - 1) / 2
// + 1 = 6. With k = 1 the dilation is multiplied by zero, so even INT_MAX adds nothing and does
// not overflow.
int outExtent(int in, int k, int s, int d, int pad, int padMode) {
  if (padMode == 2) return (in + s - 1) / s;
  return (in + 2 * pad - d * (k - 1) - 1) / s + 1;
}
// Padding before the first element for mode 2: half of what the windows reach beyond the input,
// rounded down, so an odd rest falls at the far end. For 14 elements, 7 outputs, kernel 5 and
// stride 2 it is (12 + 4 + 1 - 14) / 2 = 1.
int samePad(int in, int out, int k, int s, int d) { return ((out - 1) * s + (k - 1) * d + 1 - in) / 2; }

// Uses one value for both axes, which suits the square cases; rect further down sets the axes
// apart. The order is kernel, stride, dilation, padding.
ConvShape shape(int k, int s, int d, int p, int padMode = 0, int group = 1, bool relu = false,
                bool relu6 = false) {
  ConvShape c;
  c.kx = c.ky = k;
  c.sx = c.sy = s;
  c.dx = c.dy = d;
  c.px = c.py = p;
  c.padMode = padMode;
  c.group = group;
  c.relu = relu;
  c.relu6 = relu6;
  return c;
}

// Each shape runs through the chosen kernel forms and through every NEON form.
class ConvolutionTable : public ::testing::TestWithParam<std::tuple<ConvCase, int, KernelForms>> {};

// Runs one table row through the back end with fixed random seeds, so a failure repeats, and
// compares it with a direct sum in double precision. The chosen kind is checked as well as the
// values.
TEST_P(ConvolutionTable, MatchesDirectConvolution) {
  // Declared first, so it is destroyed last: the selected kernel forms stay in force for the
  // fixture, the creation, the resize and both runs.
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const ConvCase& c = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  CpuFixture f(threads);
  const ConvShape& s = c.s;
  const int OH = outExtent(c.H, s.ky, s.sy, s.dy, s.py, s.padMode);
  const int OW = outExtent(c.W, s.kx, s.sx, s.dx, s.px, s.padMode);
  // The reference knows no padding modes of the op, so it gets the padding already worked out:
  // derived for mode 2, zero for mode 1, the stated value otherwise.
  const int padX = s.padMode == 2 ? samePad(c.W, OW, s.kx, s.sx, s.dx) : s.padMode == 1 ? 0 : s.px;
  const int padY = s.padMode == 2 ? samePad(c.H, OH, s.ky, s.sy, s.dy) : s.padMode == 1 ? 0 : s.py;
  const auto x = conv_test::randomFloats(size_t(c.N) * c.IC * c.H * c.W, 1);
  // A grouped kernel sees only the channels of its own group. For "group2" that is 10 x (12 / 2) x
  // 3 x 3 = 540 weights instead of 1080.
  const auto w = conv_test::randomFloats(size_t(c.OC) * (c.IC / s.group) * s.kx * s.ky, 2);
  const auto bias = conv_test::randomFloats(size_t(c.OC), 3);
  // The op receives the input channels per group, 6 for "group2", to agree with the length of the
  // weights array; the group count travels in the shape.
  OwnedOp op = conv_test::convOp(OpType_Convolution, s, c.IC / s.group, c.OC, w, &bias);
  Tensor* in = packedTensor(f, x, c.N, c.IC, c.H, c.W);
  Tensor* out = outputTensor(f, c.N, c.OC, OH, OW);
  auto e = createAndRun(f, op.op(), in, out);
  ASSERT_TRUE(e != nullptr);
  // Compared as int, so a mismatch prints as two numbers. Without this check a change in the
  // factory could move a row to another implementation and the table would still pass.
  EXPECT_EQ(int(static_cast<ConvolutionExecutionBase*>(e.get())->kind()), int(c.kind));
  const Reference ref = conv_test::directConvolution(x, c.N, c.IC, c.H, c.W, w, bias, c.OC, OH, OW, s, padX, padY);
  // Winograd's transforms round more than a direct sum, the more the larger
  // the tile (points up to +-3 for alpha 8): bounds per alpha, measured with
  // margin; a wrong tap or tile is off by the size of a term.
  double relative = 1e-5;
  // The cast is valid only for this kind, hence the test first. The unit is read from the
  // execution because the choice depends on shape and thread count: unit 4 with a 3-tap kernel
  // gives alpha 6 and the bound 2e-4.
  if (c.kind == ConvolutionKind::Winograd) {
    const int alpha = static_cast<WinogradConvolutionExecution*>(e.get())->unit() + s.kx - 1;
    // For alpha 4 with a 3 x 3 kernel the bound is 1e-5 x 9 = 9e-5. The horizontal kernel size
    // stands for both axes, which holds because the Winograd rows of the table have square
    // kernels.
    relative = alpha <= 4 ? 1e-5 * s.kx * s.kx : alpha <= 6 ? 2e-4 : 1e-3;
  }
  expectNear(conv_test::unpackNCHW(out->data<float>(), c.N, c.OC, OH, OW), ref, relative, c.name);
}

// Many rows use channel counts that are not multiples of four, such as 7, 10, 5 and 13, so that
// the last block has padding lanes. When adding a row, give the kind the factory must choose for 1
// and for 4 threads.
const ConvCase kConvCases[] = {
    {"pointwise_7to10", 1, 7, 10, 5, 6, shape(1, 1, 1, 0), ConvolutionKind::Pointwise},
    {"pointwise_batch2_plane_split", 2, 8, 6, 24, 20, shape(1, 1, 1, 0), ConvolutionKind::Pointwise},
    {"pointwise_padding_ignored_relu", 1, 16, 13, 6, 6, shape(1, 1, 1, 0, 0, 1, true), ConvolutionKind::Pointwise},
    {"pointwise_strassen", 1, 64, 64, 32, 32, shape(1, 1, 1, 0), ConvolutionKind::Pointwise},
    {"pointwise_stride2", 1, 5, 6, 9, 9, shape(1, 2, 1, 0), ConvolutionKind::Tiled},
    // A one-tap kernel's dilation changes nothing, however large a model gives it.
    {"pointwise_stride2_dilation_max", 1, 5, 6, 9, 9, shape(1, 2, INT_MAX, 0), ConvolutionKind::Tiled},
    {"pointwise_stride2_pad1_dilation_max", 1, 5, 6, 9, 9, shape(1, 2, INT_MAX - 1, 1), ConvolutionKind::Tiled},
    {"k3_stride2_pad1", 2, 5, 7, 11, 9, shape(3, 2, 1, 1), ConvolutionKind::Tiled},
    {"k3_dilation2_pad2", 1, 6, 5, 12, 10, shape(3, 1, 2, 2), ConvolutionKind::Tiled},
    {"k5_same_stride2", 2, 3, 9, 13, 14, shape(5, 2, 1, 0, 2), ConvolutionKind::Tiled},
    {"k3_valid", 1, 9, 4, 10, 7, shape(3, 1, 1, 0, 1), ConvolutionKind::Winograd},
    {"k3_same_relu6", 2, 6, 11, 14, 15, shape(3, 1, 1, 0, 2, 1, false, true), ConvolutionKind::Winograd},
    {"k3_wino_large", 1, 32, 32, 40, 36, shape(3, 1, 1, 1), ConvolutionKind::Winograd},
    {"k5_wino", 1, 8, 8, 30, 30, shape(5, 1, 1, 2), ConvolutionKind::Winograd},
    {"k2_stride1_tiled", 1, 3, 5, 8, 9, shape(2, 1, 1, 0), ConvolutionKind::Tiled},
    {"group2", 2, 12, 10, 8, 7, shape(3, 1, 1, 1, 0, 2), ConvolutionKind::Group},
    {"group3_stride2", 1, 9, 6, 10, 10, shape(3, 2, 1, 1, 0, 3), ConvolutionKind::Group},
    {"k7_pad3_relu", 1, 3, 8, 16, 16, shape(7, 2, 1, 3, 0, 1, true), ConvolutionKind::Tiled},
};

// Winograd's unit choice needs a few tiles per thread; the table's kinds
// hold for 1 and 4 threads.
INSTANTIATE_TEST_SUITE_P(Shapes, ConvolutionTable,
                         ::testing::Combine(::testing::ValuesIn(kConvCases), ::testing::Values(1, 4),
                                            ::testing::ValuesIn(test::kernelFormsToRun())),
                         CaseAndThreadsName());

// A column (width 1) with a vertical kernel runs as a row.
TEST(Convolution, ColumnRuleMatchesDirect) {
  // With padding 1 the single column grows to three output columns. The kernel is one tap wide, so
  // the two outer ones see nothing but padding and must hold the bias alone; a rewrite of the
  // column as a row has to keep them.
  for (int padX : {0, 1}) {
    CpuFixture f(2);
    ConvShape s;
    s.kx = 1;
    s.ky = 3;
    s.py = 1;
    s.px = padX;
    s.sy = 2;
    const int N = 2, IC = 5, OC = 3, H = 17, W = 1;
    // Rows: (17 + 2 - 2 - 1) / 2 + 1 = 9. For one tap at horizontal stride 1 the general formula
    // shrinks to W + 2 x padX, that is 1 or 3.
    const int OH = outExtent(H, 3, 2, 1, 1, 0), OW = W + 2 * padX;
    const auto x = conv_test::randomFloats(size_t(N) * IC * H * W, 4);
    const auto w = conv_test::randomFloats(size_t(OC) * IC * 3, 5);
    const auto bias = conv_test::randomFloats(size_t(OC), 6);
    OwnedOp op = conv_test::convOp(OpType_Convolution, s, IC, OC, w, &bias);
    Tensor* in = packedTensor(f, x, N, IC, H, W);
    Tensor* out = outputTensor(f, N, OC, OH, OW);
    ASSERT_TRUE(createAndRun(f, op.op(), in, out) != nullptr);
    expectNear(conv_test::unpackNCHW(out->data<float>(), N, OC, OH, OW),
               conv_test::directConvolution(x, N, IC, H, W, w, bias, OC, OH, OW, s, padX, 1), 1e-5,
               "column");
  }
}

// ---------------------------------------------------------------- factory choices

TEST(ConvolutionFactory, Choices) {
  CpuFixture f(1);
  // Creates an execution for the given shapes and returns its kind, plus the number of units when
  // it is a group convolution and 0 otherwise. The tensors have no storage: the choice needs only
  // their shapes, and nothing is resized or run.
  auto kindOf = [&](const ConvShape& s, int IC, int OC, int H, int W, int OH, int OW,
                    int inputCount = -1) {
    // The length of the weights follows inputCount when one is given: 8 outputs x 4 inputs x 9
    // taps = 288 floats, so that op and weights agree.
    const auto w = conv_test::randomFloats(size_t(OC) * (inputCount > 0 ? inputCount : IC) * s.kx * s.ky, 7);
    const auto bias = conv_test::randomFloats(size_t(OC), 8);
    OwnedOp op = conv_test::convOp(OpType_Convolution, s, IC, OC, w, &bias, inputCount);
    std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, IC, H, W}, kFloat32, DIMENSION_NC4HW4));
    std::unique_ptr<Tensor> out(Tensor::createUnallocated({1, OC, OH, OW}, kFloat32, DIMENSION_NC4HW4));
    std::unique_ptr<Execution> e(createConvolutionExecution({in.get()}, {out.get()}, op.op(), f.backend.get()));
    EXPECT_TRUE(e != nullptr && e->valid());
    auto* conv = static_cast<ConvolutionExecutionBase*>(e.get());
    std::pair<ConvolutionKind, size_t> r{conv->kind(), 0};
    // unitCount belongs to the group execution only, so the cast must stay behind the test of the
    // kind.
    if (conv->kind() == ConvolutionKind::Group) r.second = static_cast<GroupConvolutionExecution*>(conv)->unitCount();
    return r;
  };
  // 1x1 with padding and equal planes: pointwise.
  EXPECT_EQ(kindOf(shape(1, 1, 1, 1), 8, 8, 6, 6, 6, 6).first, ConvolutionKind::Pointwise);
  // 3x3 stride 1: Winograd; with algorithm mode 2 never.
  EXPECT_EQ(kindOf(shape(3, 1, 1, 1), 16, 16, 32, 32, 32, 32).first, ConvolutionKind::Winograd);
  // The mode sits in the runtime that the back end uses, so it affects every later creation in
  // this test until it is set back.
  f.runtime->algorithmMode = 2;
  EXPECT_EQ(kindOf(shape(3, 1, 1, 1), 16, 16, 32, 32, 32, 32).first, ConvolutionKind::Tiled);
  // Must be restored before the stride 2 check, so that its Tiled answer comes from the stride and
  // not from the mode.
  f.runtime->algorithmMode = 0;
  EXPECT_EQ(kindOf(shape(3, 2, 1, 1), 16, 16, 32, 32, 16, 16).first, ConvolutionKind::Tiled);
  // group 2 on 16 channels with inputCount 8: 2 units; inputCount 4: 4 units.
  ConvShape g = shape(3, 1, 1, 1, 0, 2);
  // A group execution splits the 16 input channels by the channels each kernel sees: 16 / 8 = 2
  // units.
  EXPECT_EQ(kindOf(g, 16, 8, 8, 8, 8, 8, 8), std::make_pair(ConvolutionKind::Group, size_t(2)));
  // The shape still says group 2 here, yet 16 / 4 = 4 units are expected: the count follows
  // inputCount and not the stated group.
  EXPECT_EQ(kindOf(g, 16, 8, 8, 8, 8, 8, 4), std::make_pair(ConvolutionKind::Group, size_t(4)));
}

// Winograd F(6, 3) (alpha 8, interpolation points 0, +-1, +-2, +-3 and
// infinity) rounds more than a direct sum: its transforms scale by up to 3^6
// and cancel again. Its largest deviation from a float64 direct convolution
// stays within about 8e-4 of the output's range (largest minus smallest
// output value); F(2, 3) and F(4, 3) stay far inside that. A wrong tap,
// tile or transform entry is off by the size of a term, far beyond it.
struct WinogradBoundCase {
  // Names the row in the test list, in the printed line and in failure messages.
  const char* name;
  // One batch is implied. The output has the height and width of the input, as the test uses a 3 x
  // 3 kernel with padding 1.
  int IC, OC, H, W;
  float lo, hi;  // input values
};
// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct would be shown as a dump of its bytes, including a pointer that changes between
// runs.
void PrintTo(const WinogradBoundCase& c, std::ostream* os) { *os << c.name; }

class WinogradBound : public ::testing::TestWithParam<WinogradBoundCase> {};

// Builds the Winograd execution directly with units 2, 4 and 6 instead of asking the factory, so
// each tile size is measured on every shape whatever the factory would choose. All three are
// compared with one reference.
TEST_P(WinogradBound, Unit6WithinFractionOfOutputRange) {
  constexpr double kBound = 8e-4;
  const WinogradBoundCase& c = GetParam();
  CpuFixture f(2);
  const ConvShape s = shape(3, 1, 1, 1);
  const auto x = conv_test::randomFloats(size_t(c.IC) * c.H * c.W, 21, c.lo, c.hi);
  const auto w = conv_test::randomFloats(size_t(c.OC) * c.IC * 9, 22);
  const auto bias = conv_test::randomFloats(size_t(c.OC), 23);
  OwnedOp op = conv_test::convOp(OpType_Convolution, s, c.IC, c.OC, w, &bias);
  Tensor* in = packedTensor(f, x, 1, c.IC, c.H, c.W);
  Tensor* out = outputTensor(f, 1, c.OC, c.H, c.W);
  const Reference ref = conv_test::directConvolution(x, 1, c.IC, c.H, c.W, w, bias, c.OC, c.H, c.W, s, 1, 1);
  // Dividing by the spread of the outputs makes the limit independent of scale, so inputs up to
  // 100 are held to the same ratio as inputs up to 1.
  const double range = *std::max_element(ref.value.begin(), ref.value.end()) -
                       *std::min_element(ref.value.begin(), ref.value.end());
  // The three executions share the input and output tensors. Each run overwrites the previous
  // result, so the values must be unpacked before the next turn of the loop.
  for (int unit : {2, 4, 6}) {
    // The constructor takes the weights and bias as pointer and length; the last argument fixes
    // the unit.
    std::unique_ptr<Execution> e(new WinogradConvolutionExecution(op.op()->paramsAsConvParams()->common(), in, out,
                                                         f.backend.get(), w.data(), int(w.size()), bias.data(),
                                                         int(bias.size()), unit));
    ASSERT_TRUE(e->valid());
    ASSERT_EQ(e->onResize({in}, {out}), NO_ERROR);
    f.backend->onBeginExecute();
    ASSERT_EQ(e->onExecute({in}, {out}), NO_ERROR);
    f.backend->onEndExecute();
    const std::vector<float> got = conv_test::unpackNCHW(out->data<float>(), 1, c.OC, c.H, c.W);
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - ref.value[i]));
    const double ratio = worst / range;
    // Stored under a key such as "unit6_error_per_range" in the test report, so the measured ratio
    // can be followed over time even while the test passes.
    RecordProperty(std::string("unit") + std::to_string(unit) + "_error_per_range", std::to_string(ratio));
    std::printf("%s unit %d: largest error %.3g, output range %.3g, ratio %.3g\n", c.name, unit, worst, range, ratio);
    // Units 2 and 4 are held to a tenth of the limit, 8e-5, because their interpolation points are
    // smaller and they lose less to cancellation.
    EXPECT_LE(ratio, unit == 6 ? kBound : kBound / 10) << c.name << " unit " << unit;
  }
}

// The rows vary what drives the rounding: 8 to 96 input channels lengthen the sums,
// "ic32_positive" repeats "ic32" with inputs of one sign, and "ic16_large" scales the inputs by
// 100.
const WinogradBoundCase kWinogradBoundCases[] = {
    {"ic8", 8, 8, 24, 24, -1.0f, 1.0f},
    {"ic32", 32, 16, 30, 30, -1.0f, 1.0f},
    {"ic96", 96, 8, 18, 18, -1.0f, 1.0f},
    {"ic32_positive", 32, 16, 30, 30, 0.0f, 1.0f},
    {"ic16_large", 16, 8, 24, 24, -100.0f, 100.0f},
};

// The parameter is the case itself and not a tuple, so CaseAndThreadsName does not fit and a small
// generator returns the name. GoogleTest requires the names to be unique.
INSTANTIATE_TEST_SUITE_P(Shapes, WinogradBound, ::testing::ValuesIn(kWinogradBoundCases),
                         [](const ::testing::TestParamInfo<WinogradBoundCase>& info) {
                           return std::string(info.param.name);
                         });

// Calls the unit choice on its own with tensors that have only shapes. A result of 0 means that
// Winograd does not pay for that output size, otherwise the result is the unit.
TEST(ConvolutionFactory, WinogradUnitChoice) {
  CpuFixture f(1);
  ConvShape s = shape(3, 1, 1, 1);
  // The weight values are irrelevant, as only the parameter block of the op is passed on; 8 x 8 x
  // 9 is the length that fits the stated shape.
  OwnedOp op = conv_test::convOp(OpType_Convolution, s, 8, 8, std::vector<float>(8 * 8 * 9, 0.5f),
                                 nullptr);
  // Points into the serialized op, so the op has to stay alive as long as this pointer is used.
  const ConvCommon* common = op.op()->paramsAsConvParams()->common();
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 8, 1, 1}, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> one(Tensor::createUnallocated({1, 8, 1, 1}, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> two(Tensor::createUnallocated({1, 8, 2, 2}, kFloat32, DIMENSION_NC4HW4));
  // A 1 x 1 output: maxUnit 2, alpha 4, ratio 1152 / 2496 < 1: no Winograd.
  EXPECT_EQ(bestWinogradUnit(common, in.get(), one.get(), 1, f.backend.get()), 0);
  // 2 x 2: ratio 4608 / 2496 >= 1: F(2, 3).
  EXPECT_EQ(bestWinogradUnit(common, in.get(), two.get(), 1, f.backend.get()), 2);
  // A plane of 540 x 960 has so many tiles that the cost of transforming the weights hardly
  // counts, which favours larger units than the small outputs above.
  std::unique_ptr<Tensor> big(Tensor::createUnallocated({1, 8, 540, 960}, kFloat32, DIMENSION_NC4HW4));
  // Large planes allow units up to 8; only alpha 4, 6, 8 (units 2, 4, 6) exist for k = 3.
  const int unit = bestWinogradUnit(common, big.get(), big.get(), 1, f.backend.get());
  EXPECT_TRUE(unit == 2 || unit == 4 || unit == 6) << unit;
  // Together with the line before, this leaves units 4 and 6: a large plane must not fall back to
  // the smallest tile.
  EXPECT_GT(unit, 2);
  // 5x5: units 3 and 5 give alpha 7 and 9 and are skipped.
  ConvShape s5 = shape(5, 1, 1, 2);
  OwnedOp op5 = conv_test::convOp(OpType_Convolution, s5, 8, 8, std::vector<float>(8 * 8 * 25, 0.5f), nullptr);
  // The same large plane with a 5-tap kernel, where alpha is unit + 4.
  const int unit5 = bestWinogradUnit(op5.op()->paramsAsConvParams()->common(), big.get(), big.get(), 1, f.backend.get());
  // Units 2 and 4 give alpha 6 and 8, the sizes for which transforms exist; unit 6 would need
  // alpha 10.
  EXPECT_TRUE(unit5 == 2 || unit5 == 4) << unit5;
  // This check sees only the op's parameters and no tensor, so it says whether the kernel
  // qualifies at all, apart from whether the plane is large enough to gain from it.
  EXPECT_FALSE(canUseWinograd(op5.op()->paramsAsConvParams()->common()) == false);
}

TEST(ConvolutionFactory, NoInputsUsesPlaceholderShapes) {
  CpuFixture f(1);
  const ConvShape s = shape(3, 1, 1, 1);
  const auto w = conv_test::randomFloats(8 * 8 * 9, 9);
  const auto bias = conv_test::randomFloats(8, 10);
  OwnedOp op = conv_test::convOp(OpType_Convolution, s, 8, 8, w, &bias);
  // Both tensor lists are empty, so the factory has no shapes to look at and must not index into
  // the lists. The execution is only inspected, not resized or run.
  std::unique_ptr<Execution> e(createConvolutionExecution({}, {}, op.op(), f.backend.get()));
  ASSERT_TRUE(e != nullptr);
  // A 4 x 4 input and 2 x 2 output choose F(2, 3).
  EXPECT_EQ(static_cast<ConvolutionExecutionBase*>(e.get())->kind(), ConvolutionKind::Winograd);
}

// Float weights without their bias, a bias without weights, or neither: the
// mark of a model whose constants were stripped. Refused with the log line
// naming the op, no execution. With both vectors (a zero bias included) the
// same convolution is made and computes the direct convolution.
TEST(ConvolutionFactory, MissingWeightOrBiasIsRefused) {
  CpuFixture f(1);
  struct Case {
    // The first two flags say which vectors are written into the op.
    const char* name;
    bool weight, bias;
    // Whether an execution must come out. It is true in the one row that has both vectors.
    bool made;
  };
  // The names double as op names, and the expected log line begins with them, so each row looks
  // for its own message.
  const Case cases[] = {
      {"conv_neither", false, false, false},
      {"conv_no_bias", true, false, false},
      {"conv_no_weight", false, true, false},
      {"conv_both", true, true, true},
  };
  const ConvShape s = shape(3, 1, 1, 1);
  const auto w = conv_test::randomFloats(4 * 4 * 9, 21);
  const std::vector<float> zeroBias(4, 0.0f);
  const auto x = conv_test::randomFloats(4 * 8 * 8, 22);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The op is assembled by hand so that the weight or bias field can be left out altogether,
    // which is not the same as writing an empty vector.
    OwnedOp op = testing_util::makeOp(OpType_Convolution, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& b) {
      // FlatBuffers cannot nest construction, so the common block and the vectors have to be
      // complete before the table that refers to them is started.
      auto common = CreateConvCommon(b, 1, 1, 3, 3, 1, 1, 1, 1, 0, 1, 4, 4);
      // An offset of 0 makes the builder skip the field, and a reader then gets a null pointer for
      // it.
      flatbuffers::Offset<flatbuffers::Vector<float>> wv = c.weight ? b.CreateVector(w) : 0;
      flatbuffers::Offset<flatbuffers::Vector<float>> bv = c.bias ? b.CreateVector(zeroBias) : 0;
      return CreateConvParams(b, common, wv, bv).Union();
    }, c.name);
    Tensor* in = packedTensor(f, x, 1, 4, 8, 8);
    Tensor* out = outputTensor(f, 1, 4, 8, 8);
    // Cleared in each turn, so that a line logged for an earlier case cannot satisfy the search
    // below.
    orvia::platform::log_clear();
    std::unique_ptr<Execution> e(createConvolutionExecution({in}, {out}, op.op(), f.backend.get()));
    const std::string line =
        std::string(c.name) + " has no weight or bias. The model may be benchmark model, please revert the weight/bias firstly\n";
    // Checks both directions at once: a refused op must log the line, and a complete op must not.
    EXPECT_EQ(orvia::platform::log_contains(kEngineLogTag, line.c_str()), !c.made);
    if (!c.made) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    // From here on only the complete op is left. It is resized and run, to show that the zero bias
    // counts as present and that the result is right.
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->onResize({in}, {out}), NO_ERROR);
    f.backend->onBeginExecute();
    ASSERT_EQ(e->onExecute({in}, {out}), NO_ERROR);
    f.backend->onEndExecute();
    const Reference ref = conv_test::directConvolution(x, 1, 4, 8, 8, w, zeroBias, 4, 8, 8, s, 1, 1);
    // The kind is not asserted in this test, so the bound is the one ConvolutionTable allows the
    // largest Winograd tile; a tighter one would depend on the factory's choice.
    expectNear(conv_test::unpackNCHW(out->data<float>(), 1, 4, 8, 8), ref, 1e-3, c.name);
  }
}

// Quantised weights that decode to nothing, and int8-only quantised weights
// on a back end that is not the CPU's own: no execution.
TEST(ConvolutionFactory, IncompleteWeightsMakeNoExecution) {
  CpuFixture f(1);
  std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 4, 8, 8}, kFloat32, DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> out(Tensor::createUnallocated({1, 4, 8, 8}, kFloat32, DIMENSION_NC4HW4));
  // Makes a 3 x 3 convolution of 4 to 4 channels that has neither float weights nor a bias, only
  // quantised codes with a scale of 0.01 for each output channel. An empty code list leaves the
  // buffer out; int8Ready tells int8-only codes from codes to be decoded to floats.
  auto quantOp = [](const std::vector<int8_t>& codes, const char* name, bool int8Ready = true) {
    return testing_util::makeOp(OpType_Convolution, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& b) {
      auto common = CreateConvCommon(b, 1, 1, 3, 3, 1, 1, 1, 1, 0, 1, 4, 4);
      flatbuffers::Offset<flatbuffers::Vector<int8_t>> buffer = codes.empty() ? 0 : b.CreateVector(codes);
      auto alpha = b.CreateVector(std::vector<float>(4, 0.01f));
      // Opened only after the buffer and the scales have been written, since a FlatBuffers table
      // must not be under construction while a vector is created.
      QuantWeightsBuilder q(b);
      // With no codes the field is not added, so the op claims quantised weights but carries no
      // data for them.
      if (!codes.empty()) q.add_buffer(buffer);
      q.add_alpha(alpha);
      q.add_type(4);
      q.add_int8Ready(int8Ready);
      auto quant = q.Finish();
      // Zero offsets in the places of the float weights and the bias keep these out of the op,
      // which makes the quantised block the only source of weights.
      return CreateConvParams(b, common, 0, 0, quant).Union();
    }, name);
  };
  // Raw int8 codes without a buffer decode to an empty holder.
  OwnedOp empty = quantOp({}, "conv9");
  orvia::platform::log_clear();
  // The result is a plain pointer that must be null, so there is nothing to delete.
  EXPECT_EQ(createConvolutionExecution({in.get()}, {out.get()}, empty.op(), f.backend.get()), nullptr);
  EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, "Memory not Enough, can't extract QORB Convolution: conv9 \n"));
  // Int8-only codes: the CPU's own back end (forward type 0) runs them in
  // int8, a back end of another forward type gets nothing.
  OwnedOp int8Only = quantOp(std::vector<int8_t>(4 * 4 * 9, 3), "conv10");
  std::unique_ptr<Execution> int8Made(
      createConvolutionExecution({in.get()}, {out.get()}, int8Only.op(), f.backend.get()));
  EXPECT_NE(int8Made, nullptr);
  // Shares the runtime and precision of the fixture's back end and differs from it in the forward
  // type 3. It is declared before the executions made on it, so it is destroyed after them.
  CPUBackend other(f.runtime.get(), f.backend->precisionMode(), 3);
  orvia::platform::log_clear();
  // Same op and shapes as the creation that has just succeeded; only the back end differs.
  EXPECT_EQ(createConvolutionExecution({in.get()}, {out.get()}, int8Only.op(), &other), nullptr);
  // This refusal stays quiet: no log line names the op, unlike the one for the missing buffer.
  EXPECT_FALSE(orvia::platform::log_contains(kEngineLogTag, "conv10"));
  // The same codes decoded to floats (without a bias vector: a zero bias)
  // make a float convolution on either back end.
  OwnedOp decoded = quantOp(std::vector<int8_t>(4 * 4 * 9, 3), "conv11", false);
  // With int8Ready false the codes become floats at creation, so the forward type of the back end
  // no longer decides whether the op can be made.
  std::unique_ptr<Execution> onCpu(createConvolutionExecution({in.get()}, {out.get()}, decoded.op(), f.backend.get()));
  std::unique_ptr<Execution> onOther(createConvolutionExecution({in.get()}, {out.get()}, decoded.op(), &other));
  EXPECT_NE(onCpu, nullptr);
  EXPECT_NE(onOther, nullptr);
  EXPECT_FALSE(orvia::platform::log_contains(kEngineLogTag, "conv11"));
}

// The float convolutions take their channel counts from the weights and
// bias, and their kernels read and write that many channels whatever the
// tensors hold: tensors of other channel counts (a model whose input has
// fewer channels than its weights, or a tensor resized after creation) are
// refused at resize, before any run reads outside the input or writes
// outside the output.
TEST(ConvolutionFactory, ChannelsOtherThanTheWeightsAreRefusedAtResize) {
  // A row gives the shapes the op was made for and, at the end, the channel counts of the tensors
  // that are offered at a second resize.
  struct Case {
    const char* name;
    ConvShape s;
    int IC, OC, H, W, OH, OW;
    ConvolutionKind kind;
    // At least one of these differs from IC or OC in every row; height and width are kept, so the
    // channel counts are the only cause for a refusal.
    int tensorIC, tensorOC;
  };
  ConvShape tall = shape(1, 2, 1, 0);  // the fuzz finding: 1x3 kernel, stride 2, pads 1 and 3
  // Checked against outExtent, this op turns 7 rows into (7 + 6 - 2 - 1) / 2 + 1 = 6 and 6 columns
  // into (6 + 2 - 0 - 1) / 2 + 1 = 4, the extents of its row below.
  tall.ky = 3;
  tall.px = 1;
  tall.py = 3;
  // Each mismatch changes the number of blocks of four and not just the lanes in use: 12 against 4
  // channels is three blocks against one, and 6 against 3 is two against one. Both too few and too
  // many channels are covered.
  const Case cases[] = {
      {"tiled_fewer_inputs", tall, 12, 3, 7, 6, 6, 4, ConvolutionKind::Tiled, 4, 3},
      {"tiled_fewer_outputs", shape(3, 2, 1, 1), 4, 6, 8, 8, 4, 4, ConvolutionKind::Tiled, 4, 3},
      {"tiled_more_inputs", shape(3, 2, 1, 1), 4, 6, 8, 8, 4, 4, ConvolutionKind::Tiled, 8, 6},
      {"pointwise_fewer_inputs", shape(1, 1, 1, 0), 8, 8, 6, 6, 6, 6, ConvolutionKind::Pointwise, 4, 8},
      {"pointwise_fewer_outputs", shape(1, 1, 1, 0), 8, 8, 6, 6, 6, 6, ConvolutionKind::Pointwise, 8, 4},
      {"winograd_fewer_inputs", shape(3, 1, 1, 1), 16, 16, 32, 32, 32, 32, ConvolutionKind::Winograd, 12, 16},
      {"winograd_fewer_outputs", shape(3, 1, 1, 1), 16, 16, 32, 32, 32, 32, ConvolutionKind::Winograd, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuFixture f(1);
    const auto w = conv_test::randomFloats(size_t(c.OC) * c.IC * c.s.kx * c.s.ky, 60);
    const auto bias = conv_test::randomFloats(size_t(c.OC), 61);
    OwnedOp op = conv_test::convOp(OpType_Convolution, c.s, c.IC, c.OC, w, &bias);
    // Filled with NaN and never run: this test ends at the resize, so the contents of all four
    // tensors are irrelevant.
    Tensor* in = outputTensor(f, 1, c.IC, c.H, c.W);
    Tensor* out = outputTensor(f, 1, c.OC, c.OH, c.OW);
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({in}, {out}, op.op()));
    ASSERT_TRUE(e != nullptr && e->valid());
    // Each implementation is expected to refuse by itself, so the row must really reach the one it
    // names.
    ASSERT_EQ(static_cast<ConvolutionExecutionBase*>(e.get())->kind(), c.kind);
    // The fitting tensors have to be accepted first. That shows the refusal below comes from the
    // channels, and that the check is made again at a later resize.
    EXPECT_EQ(e->onResize({in}, {out}), NO_ERROR);
    Tensor* badIn = outputTensor(f, 1, c.tensorIC, c.H, c.W);
    Tensor* badOut = outputTensor(f, 1, c.tensorOC, c.OH, c.OW);
    orvia::platform::log_clear();
    EXPECT_NE(e->onResize({badIn}, {badOut}), NO_ERROR);
    // The message must carry the counts, for instance "tensors of 4 input and 3 output channels,
    // weights for 12 and 3", so that a log alone tells which side is wrong.
    const std::string line = "Convolution: tensors of " + std::to_string(c.tensorIC) + " input and " +
                             std::to_string(c.tensorOC) + " output channels, weights for " + std::to_string(c.IC) +
                             " and " + std::to_string(c.OC);
    EXPECT_TRUE(orvia::platform::log_contains(kEngineLogTag, line.c_str())) << line;
  }
}

// A model's padding is any int: with INT_MIN every window starts past the
// input's end (its origin, position times stride minus the padding, leaves
// the int range), so each output holds its channel's bias and nothing else.
// The Winograd convolution and the general depthwise one.
TEST(ConvolutionFactory, WindowsPastTheIntRangeReadNothing) {
  struct Case {
    const char* name;
    // The first flag selects the depthwise op, the second applies the extreme padding to the
    // vertical axis as well as to the horizontal one.
    bool depthwise, both;
    ConvolutionKind kind;
  };
  for (const Case& c : {Case{"winograd_x", false, false, ConvolutionKind::Winograd},
                        Case{"winograd_xy", false, true, ConvolutionKind::Winograd},
                        Case{"depthwise_x", true, false, ConvolutionKind::Depthwise},
                        Case{"depthwise_xy", true, true, ConvolutionKind::Depthwise}}) {
    SCOPED_TRACE(c.name);
    CpuFixture f(1);
    // The depthwise rows use a 5 x 5 kernel, because 3 x 3 at stride 1 would be taken by its own
    // execution and not by the general one.
    ConvShape s = shape(c.depthwise ? 5 : 3, 1, 1, 1);
    // Replaces the horizontal padding of 1. If "both" is false, the vertical padding stays 1 and
    // only the columns leave the range.
    s.px = INT_MIN;
    if (c.both) s.py = INT_MIN;
    const int C = 16, H = 32, W = 32;
    // Depthwise means one group for each channel, and the weights then hold a single kernel per
    // channel.
    if (c.depthwise) s.group = C;
    const auto w = conv_test::randomFloats(size_t(C) * (c.depthwise ? 1 : C) * s.kx * s.ky, 64);
    const auto bias = conv_test::randomFloats(size_t(C), 65);
    OwnedOp op = conv_test::convOp(c.depthwise ? OpType_ConvolutionDepthwise : OpType_Convolution, s,
                                   C, C, w, &bias);
    Tensor* in = packedTensor(f, conv_test::randomFloats(size_t(C) * H * W, 66), 1, C, H, W);
    // The output size is simply set to that of the input. Deriving it with outExtent is out of the
    // question, as twice INT_MIN does not fit an int.
    Tensor* out = outputTensor(f, 1, C, H, W);
    auto e = createAndRun(f, op.op(), in, out);
    ASSERT_TRUE(e != nullptr);
    // Fatal, because the result says something about this case only if the named implementation
    // produced it.
    ASSERT_EQ(static_cast<ConvolutionExecutionBase*>(e.get())->kind(), c.kind);
    const std::vector<float> got = conv_test::unpackNCHW(out->data<float>(), 1, C, H, W);
    // Compared for exact equality: with no product added, the bias must come through bit for bit,
    // and any input that was read would change it.
    for (int ch = 0; ch < C; ++ch)
      for (int i = 0; i < H * W; ++i) ASSERT_EQ(got[size_t(ch) * H * W + i], bias[size_t(ch)]) << ch << " " << i;
  }
}

// The tiled convolution divides by its dilations and steps by its strides: a
// model's 0 or negative value (the kernel of one tap makes either invisible
// to the output's shape) is refused at resize with the values.
TEST(ConvolutionFactory, TiledStepsBelowOneAreRefusedAtResize) {
  struct Case {
    // The stride is the vertical one; the dilation applies to both axes.
    int stride, dilation;
    bool valid;
  };
  // One valid pair, then dilation 0, a negative dilation and stride 0. Only one value is out of
  // range at a time.
  for (const Case& c : {Case{2, 1, true}, Case{2, 0, false}, Case{2, -3, false}, Case{0, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.stride) + " " + std::to_string(c.dilation));
    CpuFixture f(1);
    // Starts from one tap with stride 2 both ways and then changes the vertical axis alone, so the
    // horizontal stride stays at the 2 that the expected message names.
    ConvShape s = shape(1, 2, c.dilation, 0);
    s.ky = 3;
    s.sy = c.stride;
    const auto w = conv_test::randomFloats(size_t(4) * 4 * s.kx * s.ky, 62);
    const auto bias = conv_test::randomFloats(4, 63);
    OwnedOp op = conv_test::convOp(OpType_Convolution, s, 4, 4, w, &bias);
    Tensor* in = outputTensor(f, 1, 4, 9, 8);
    // The 4 x 4 output fits the valid case: (9 - 2 - 1) / 2 + 1 = 4 rows and (8 - 0 - 1) / 2 + 1 =
    // 4 columns. The other cases keep it, so the tensors are the same for all of them.
    Tensor* out = outputTensor(f, 1, 4, 4, 4);
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({in}, {out}, op.op()));
    ASSERT_TRUE(e != nullptr && e->valid());
    // Creation still succeeds with the bad values and picks the tiled implementation; it is the
    // resize that has to refuse them.
    ASSERT_EQ(static_cast<ConvolutionExecutionBase*>(e.get())->kind(), ConvolutionKind::Tiled);
    orvia::platform::log_clear();
    EXPECT_EQ(e->onResize({in}, {out}) == NO_ERROR, c.valid);
    const std::string line = "Convolution: strides 2 x " + std::to_string(c.stride) + " and dilations " +
                             std::to_string(c.dilation) + " x " + std::to_string(c.dilation) + " must be at least 1";
    // Equality in both directions again: the valid case must not log the message.
    EXPECT_EQ(orvia::platform::log_contains(kEngineLogTag, line.c_str()), !c.valid) << line;
  }
}

TEST(ConvolutionBase, PostParameters) {
  CpuFixture f(1);
  // Bit 0 of the mode switches relu on and bit 1 relu6, so mode 3 sets both.
  for (int mode = 0; mode < 4; ++mode) {
    ConvShape s = shape(1, 1, 1, 0, 0, 1, mode & 1, mode & 2);
    const std::vector<float> zeroBias(4, 0.0f);
    OwnedOp op = conv_test::convOp(OpType_Convolution, s, 4, 4, std::vector<float>(16, 1.0f), &zeroBias);
    std::unique_ptr<Tensor> in(Tensor::createUnallocated({1, 4, 2, 2}, kFloat32, DIMENSION_NC4HW4));
    // The same tensor serves as input and output. Only its shape is looked at, and a 1 x 1
    // convolution of 4 to 4 channels keeps the shape.
    std::unique_ptr<Execution> e(createConvolutionExecution({in.get()}, {in.get()}, op.op(), f.backend.get()));
    ASSERT_TRUE(e != nullptr);
    const std::vector<float> post = static_cast<ConvolutionExecutionBase*>(e.get())->convolutionPostParameters();
    // Either activation raises the lower limit to 0; without one the limits are the largest finite
    // floats, so clamping changes no finite value.
    const float lo = mode == 0 ? -FLT_MAX : 0.0f;
    // relu6 decides the upper limit even if relu is set too: mode 3 gives 0 to 6.
    const float hi = mode & 2 ? 6.0f : FLT_MAX;
    EXPECT_EQ(post, (std::vector<float>{1.0f, 1.0f, lo, hi})) << mode;
  }
  // A bias of 5 channels takes 8 floats, the last 3 zero.
  ConvolutionResource r;
  // The resource needs its back end before the bias is allocated, as that is where the storage
  // comes from.
  r.backend = f.backend.get();
  const float bias[5] = {1, 2, 3, 4, 5};
  // Five floats are rounded up to two blocks of four, 8 x 4 = 32 bytes. The padded lanes must be
  // zero, so that code working on whole blocks adds nothing there.
  ASSERT_TRUE(allocateConvolutionBias(&r, bias, 5));
  ASSERT_EQ(r.bias->byteSize(), 32);
  const float* b = r.bias->data<float>();
  EXPECT_EQ(std::vector<float>(b, b + 8), (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
}

// ---------------------------------------------------------------- weights as inputs

struct MultiInputCase {
  // Used for the test name and, with the run number added, as the label of failed elements.
  const char* name;
  int N, IC, OC, H, W;
  ConvShape s;
  // Whether the op gets a third input. When false, the execution is created with input and weights
  // only.
  bool bias;
  // The layout of the weight tensor alone; the input and the output are packed in every case.
  DimensionType weightLayout;
};

// Weights [OC][IC][ky][kx] into a tensor of the given layout (channel-last:
// [OC][ky][kx][IC]; packed: input channels in blocks of four, OC inside).
void fillWeights(Tensor* t, const std::vector<float>& w, int OC, int IC, int ky, int kx, DimensionType layout) {
  // The source order is fixed, and only the target position depends on the layout. The two
  // unpacked layouts share one loop that changes the target index.
  float* d = t->data<float>();
  if (layout == DIMENSION_NC4HW4) {
    conv_test::packNCHW(d, w, OC, IC, ky, kx);
    return;
  }
  for (int o = 0; o < OC; ++o)
    for (int c = 0; c < IC; ++c)
      for (int k = 0; k < ky * kx; ++k) {
        // For output 1, input 2 and tap 4 with 3 inputs and a 3 x 3 kernel, channel-last gives (9
        // + 4) x 3 + 2 = 41 and channel-first (3 + 2) x 9 + 4 = 49. The latter equals the source
        // index, so that case is a plain copy.
        const size_t at = layout == DIMENSION_NHWC ? (size_t(o) * ky * kx + k) * IC + c : (size_t(o) * IC + c) * ky * kx + k;
        d[at] = w[(size_t(o) * IC + c) * ky * kx + k];
      }
}

// Runs an op whose weights (and bias, when bt is set) are tensors: one
// resize, then two runs; before each, `fill`(run) writes that run's weights
// and bias into the tensors and returns the reference the output must match.
// The second run shows the weights are read from the tensors at every run.
void expectWeightTensorRuns(CpuFixture& f, const ModelOp* op, Tensor* in, Tensor* wt, Tensor* bt, Tensor* out,
                            const std::function<Reference(unsigned)>& fill, int N, int C, int H, int W,
                            const std::string& name) {
  // A null bias tensor is left out of the list and not passed as a null entry, so the execution
  // sees either two or three inputs.
  std::vector<Tensor*> inputs = {in, wt};
  if (bt != nullptr) inputs.push_back(bt);
  std::unique_ptr<Execution> e(f.backend->onCreateExecution(inputs, {out}, op));
  ASSERT_TRUE(e != nullptr && e->valid());
  // The weight tensors are not filled yet at this point, since "fill" runs first inside the loop.
  // The resize may rely on their shapes only.
  ASSERT_EQ(e->onResize(inputs, {out}), NO_ERROR);
  for (unsigned run = 0; run < 2; ++run) {
    // Must come before onExecute, as it writes the weights that this run uses. An execution that
    // kept the packed weights of the first run would match the wrong reference in the second.
    const Reference ref = fill(run);
    f.backend->onBeginExecute();
    ASSERT_EQ(e->onExecute(inputs, {out}), NO_ERROR);
    f.backend->onEndExecute();
    expectNear(conv_test::unpackNCHW(out->data<float>(), N, C, H, W), ref, 1e-5, name + " run " + std::to_string(run));
  }
}

class MultiInputTable : public ::testing::TestWithParam<std::tuple<MultiInputCase, int>> {};

// Two runs with different weight and bias tensors: the second shows the
// weights are repacked from the tensors at every run.
TEST_P(MultiInputTable, MatchesDirectConvolutionAtEveryRun) {
  const MultiInputCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  const ConvShape& s = c.s;
  const int OH = outExtent(c.H, s.ky, s.sy, s.dy, s.py, s.padMode);
  const int OW = outExtent(c.W, s.kx, s.sx, s.dx, s.px, s.padMode);
  const auto x = conv_test::randomFloats(size_t(c.N) * c.IC * c.H * c.W, 41);
  // The op carries the parameters but no weights and no bias; these arrive as tensors.
  OwnedOp op = conv_test::convOp(OpType_Convolution, s, c.IC, c.OC, {}, nullptr);
  Tensor* in = packedTensor(f, x, c.N, c.IC, c.H, c.W);
  Tensor* out = outputTensor(f, c.N, c.OC, OH, OW);
  // The packed layout takes the same four extents as the channel-first one. Only channel-last
  // moves the input channels to the end.
  const std::vector<int> wShape = c.weightLayout == DIMENSION_NHWC ? std::vector<int>{c.OC, s.ky, s.kx, c.IC}
                                                                    : std::vector<int>{c.OC, c.IC, s.ky, s.kx};
  Tensor* wt = f.tensor(wShape, kFloat32, c.weightLayout);
  Tensor* bt = c.bias ? f.tensor({c.OC}) : nullptr;
  expectWeightTensorRuns(
      f, op.op(), in, wt, bt, out,
      [&](unsigned run) {
        // The seed depends on the run, so the second run has other weights and another bias, and
        // leftovers of the first cannot pass.
        const auto w = conv_test::randomFloats(size_t(c.OC) * c.IC * s.kx * s.ky, 42 + run);
        const auto bias = c.bias ? conv_test::randomFloats(size_t(c.OC), 50 + run) : std::vector<float>{};
        fillWeights(wt, w, c.OC, c.IC, s.ky, s.kx, c.weightLayout);
        // The bias tensor is a flat vector of one float per output channel, not packed in blocks
        // of four, so a byte copy of OC x 4 is enough.
        if (bt != nullptr) std::memcpy(bt->host, bias.data(), bias.size() * 4);
        // The padding of the shape is passed straight on, which is right only because no row of
        // this table uses a padding mode.
        return conv_test::directConvolution(x, c.N, c.IC, c.H, c.W, w, bias, c.OC, OH, OW, s, s.px, s.py);
      },
      c.N, c.OC, OH, OW, c.name);
}

// The rows cover the three weight layouts, a bias whose length is not a multiple of four, and a
// missing bias. A row with a padding mode would need the reference padding to be worked out as in
// ConvolutionTable.
const MultiInputCase kMultiInputCases[] = {
    {"k3_pad1_bias5", 1, 6, 5, 9, 11, shape(3, 1, 1, 1), true, DIMENSION_NCHW},
    {"k3_stride2_batch2_no_bias", 2, 5, 7, 11, 9, shape(3, 2, 1, 1), false, DIMENSION_NCHW},
    {"k3_dilation2_relu6", 1, 4, 9, 12, 10, shape(3, 1, 2, 2, 0, 1, false, true), true, DIMENSION_NCHW},
    {"k1_packed_weights", 1, 7, 10, 5, 6, shape(1, 1, 1, 0), true, DIMENSION_NC4HW4},
    {"k5_channel_last_weights", 2, 3, 8, 13, 14, shape(5, 2, 1, 2), true, DIMENSION_NHWC},
    {"many_tiles_relu", 1, 8, 12, 24, 30, shape(3, 1, 1, 1, 0, 1, true), true, DIMENSION_NCHW},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MultiInputTable,
                         ::testing::Combine(::testing::ValuesIn(kMultiInputCases), ::testing::Values(1, 4)),
                         CaseAndThreadsName());

// Weight tensors that do not fit the op's kernel or the tensors' channels
// are refused at resize, before anything is read.
TEST(MultiInputConvolution, MismatchedWeightsAreRefused) {
  CpuFixture f(1);
  const ConvShape s = shape(3, 1, 1, 1);
  // The op stands for 4 input channels, 6 output channels and a 3 x 3 kernel; fitting weights
  // would be {6, 4, 3, 3} with 6 bias values.
  OwnedOp op = conv_test::convOp(OpType_Convolution, s, 4, 6, {}, nullptr);
  Tensor* in = outputTensor(f, 1, 4, 8, 8);
  Tensor* out = outputTensor(f, 1, 6, 8, 8);
  struct Bad {
    std::vector<int> shape;
    int biasCount;
  };
  // One thing is wrong in each: a 5 x 5 kernel, 3 input channels in place of 4, 5 output channels
  // in place of 6, and a bias of 4 values in place of 6.
  for (const Bad& bad : {Bad{{6, 4, 5, 5}, 6}, Bad{{6, 3, 3, 3}, 6}, Bad{{5, 4, 3, 3}, 6}, Bad{{6, 4, 3, 3}, 4}}) {
    Tensor* wt = f.tensor(bad.shape);
    Tensor* bt = f.tensor({bad.biasCount});
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({in, wt, bt}, {out}, op.op()));
    // Creation does not judge the shapes, so an execution must exist here, and the refusal is left
    // to the resize.
    ASSERT_TRUE(e != nullptr);
    EXPECT_NE(e->onResize({in, wt, bt}, {out}), NO_ERROR) << bad.shape[0] << " " << bad.shape[1] << " " << bad.shape[2];
  }
}

// ---------------------------------------------------------------- depthwise

struct DepthwiseCase {
  const char* name;
  // One channel count serves input and output, since each channel is filtered on its own.
  int N, C, H, W;
  ConvShape s;
};

class DepthwiseTable : public ::testing::TestWithParam<std::tuple<DepthwiseCase, int, KernelForms>> {};

// Same course as ConvolutionTable with one kernel per channel, and with the expected kind derived
// from the shape instead of listed in the row.
TEST_P(DepthwiseTable, MatchesDirectConvolution) {
  const test::KernelFormsScope forms(std::get<2>(GetParam()));
  const DepthwiseCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  ConvShape s = c.s;
  // The rows do not set a group count. It is filled in on a copy, because both the op and the
  // reference take it from the shape.
  s.group = c.C;
  const int OH = outExtent(c.H, s.ky, s.sy, s.dy, s.py, s.padMode);
  const int OW = outExtent(c.W, s.kx, s.sx, s.dx, s.px, s.padMode);
  const int padX = s.padMode == 2 ? samePad(c.W, OW, s.kx, s.sx, s.dx) : s.px;
  const int padY = s.padMode == 2 ? samePad(c.H, OH, s.ky, s.sy, s.dy) : s.py;
  const auto x = conv_test::randomFloats(size_t(c.N) * c.C * c.H * c.W, 11);
  const auto w = conv_test::randomFloats(size_t(c.C) * s.kx * s.ky, 12);
  const auto bias = conv_test::randomFloats(size_t(c.C), 13);
  OwnedOp op = conv_test::convOp(OpType_ConvolutionDepthwise, s, c.C, c.C, w, &bias);
  Tensor* in = packedTensor(f, x, c.N, c.C, c.H, c.W);
  Tensor* out = outputTensor(f, c.N, c.C, OH, OW);
  auto e = createAndRun(f, op.op(), in, out);
  ASSERT_TRUE(e != nullptr);
  // Repeats the rule by which the special 3 x 3 execution is chosen, so it must change together
  // with the factory. "k3_out_1xN" has 3 rows without padding, which gives (3 - 2 - 1) / 1 + 1 = 1
  // output row, and falls to the general execution although its kernel fits.
  const bool fast = s.kx == 3 && s.ky == 3 && s.sx == 1 && s.sy == 1 && s.dx == 1 && s.dy == 1 && OH >= 2 && OW >= 2;
  EXPECT_EQ(static_cast<ConvolutionExecutionBase*>(e.get())->kind(),
            fast ? ConvolutionKind::Depthwise3x3 : ConvolutionKind::Depthwise);
  expectNear(conv_test::unpackNCHW(out->data<float>(), c.N, c.C, OH, OW),
             conv_test::directConvolution(x, c.N, c.C, c.H, c.W, w, bias, c.C, OH, OW, s, padX, padY),
             1e-5, c.name);
}

// Takes each pair with x before y, while the cases list height before width. Group, padding mode
// and relu keep the defaults of ConvShape.
ConvShape rect(int kx, int ky, int sx, int sy, int dx, int dy, int px, int py, bool relu6 = false) {
  ConvShape s;
  s.kx = kx; s.ky = ky; s.sx = sx; s.sy = sy; s.dx = dx; s.dy = dy; s.px = px; s.py = py;
  s.relu6 = relu6;
  return s;
}

// In "k3x1_rect" the kernel is 3 wide and 1 high with vertical stride 2: 9 rows give (9 - 0 - 1) /
// 2 + 1 = 5 and 8 columns give (8 + 2 - 2 - 1) / 1 + 1 = 8. Swapping x and y by mistake in a row
// would change its output shape.
const DepthwiseCase kDepthwiseCases[] = {
    {"k3_s1_p1", 2, 6, 13, 11, rect(3, 3, 1, 1, 1, 1, 1, 1)},
    {"k3_s2_p1_relu6", 1, 5, 12, 17, rect(3, 3, 2, 2, 1, 1, 1, 1, true)},
    {"k5_dil2", 1, 7, 15, 14, rect(5, 5, 1, 1, 2, 2, 4, 4)},
    {"k3x1_rect", 2, 3, 9, 8, rect(3, 1, 1, 2, 1, 1, 1, 0)},
    {"pad_beyond_kernel", 1, 4, 5, 5, rect(3, 3, 1, 1, 1, 1, 4, 4)},
    {"k3_out_1xN", 1, 4, 3, 9, rect(3, 3, 1, 1, 1, 1, 0, 0)},
    {"column", 1, 5, 10, 1, rect(1, 3, 1, 1, 1, 1, 0, 1)},
    {"f23_odd_width_pad1", 2, 9, 7, 9, rect(3, 3, 1, 1, 1, 1, 1, 1)},
    {"f23_no_pad", 1, 4, 6, 7, rect(3, 3, 1, 1, 1, 1, 0, 0)},
    {"f23_two_rows_pad1", 1, 3, 2, 5, rect(3, 3, 1, 1, 1, 1, 1, 1)},
    {"f23_pad2_relu6", 1, 8, 5, 6, rect(3, 3, 1, 1, 1, 1, 2, 2, true)},
    // One input row under a padding of 2: no window holds more than that row.
    {"f23_one_row_pad2", 2, 5, 1, 6, rect(3, 3, 1, 1, 1, 1, 2, 2)},
    // Windows wholly in the padding (rows and columns): bias, clamped.
    {"f23_pad3_relu6", 1, 6, 4, 5, rect(3, 3, 1, 1, 1, 1, 3, 3, true)},
    {"f23_rect_pad", 1, 7, 6, 9, rect(3, 3, 1, 1, 1, 1, 2, 0, true)},
    {"f23_wide_rows", 2, 5, 9, 61, rect(3, 3, 1, 1, 1, 1, 1, 1)},
    // A one-tap kernel's dilation changes nothing, however large a model gives it.
    {"one_tap_dilation_max", 1, 5, 6, 7, rect(1, 1, 2, 2, INT_MAX, INT_MAX, 1, 1)},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DepthwiseTable,
                         ::testing::Combine(::testing::ValuesIn(kDepthwiseCases), ::testing::Values(1, 4),
                                            ::testing::ValuesIn(test::kernelFormsToRun())),
                         CaseAndThreadsName());

// ---------------------------------------------------------------- depthwise, weights as inputs

struct DepthwiseInputCase {
  // Also labels the failures of each run.
  const char* name;
  int N, C, H, W;
  ConvShape s;
  // The first flag turns the op into the transposed form, the second adds a bias tensor as third
  // input.
  bool transposed, bias;
};

class DepthwiseInputTable : public ::testing::TestWithParam<std::tuple<DepthwiseInputCase, int>> {};

// Two runs with different weight and bias tensors against the direct
// (transposed) convolution per channel.
TEST_P(DepthwiseInputTable, MatchesDirectAtEveryRun) {
  const DepthwiseInputCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  ConvShape s = c.s;
  s.group = c.C;
  // The transposed extent undoes outExtent: 5 rows with kernel 4, stride 2 and padding 1 give 4 x
  // 2 - 2 + 3 + 1 = 10. As there, a one-tap kernel multiplies its dilation by zero.
  const int OH = c.transposed ? (c.H - 1) * s.sy - 2 * s.py + s.dy * (s.ky - 1) + 1 : outExtent(c.H, s.ky, s.sy, s.dy, s.py, 0);
  const int OW = c.transposed ? (c.W - 1) * s.sx - 2 * s.px + s.dx * (s.kx - 1) + 1 : outExtent(c.W, s.kx, s.sx, s.dx, s.px, 0);
  const auto x = conv_test::randomFloats(size_t(c.N) * c.C * c.H * c.W, 61);
  OwnedOp op = conv_test::convOp(c.transposed ? OpType_DeconvolutionDepthwise : OpType_ConvolutionDepthwise, s, c.C,
                                 c.C, {}, nullptr);
  Tensor* in = packedTensor(f, x, c.N, c.C, c.H, c.W);
  Tensor* out = outputTensor(f, c.N, c.C, OH, OW);
  // One kernel per channel, stored as if each output channel had a single input channel.
  Tensor* wt = f.tensor({c.C, 1, s.ky, s.kx});
  Tensor* bt = c.bias ? f.tensor({c.C}) : nullptr;
  expectWeightTensorRuns(
      f, op.op(), in, wt, bt, out,
      [&](unsigned run) {
        // New weights for each run, as in MultiInputTable, so stale packed weights cannot match.
        const auto w = conv_test::randomFloats(size_t(c.C) * s.kx * s.ky, 62 + run);
        const auto bias = c.bias ? conv_test::randomFloats(size_t(c.C), 70 + run) : std::vector<float>{};
        // The random values are already in the channel-first order of the tensor, so a byte copy
        // does.
        std::memcpy(wt->host, w.data(), w.size() * 4);
        if (bt != nullptr) std::memcpy(bt->host, bias.data(), bias.size() * 4);
        // The last argument tells the transposed reference that channels are not mixed; the plain
        // reference learns it from the group count set above.
        return c.transposed
                   ? conv_test::directDeconvolution(x, c.N, c.C, c.H, c.W, w, bias, c.C, OH, OW, s, s.px, s.py, true)
                   : conv_test::directConvolution(x, c.N, c.C, c.H, c.W, w, bias, c.C, OH, OW, s, s.px, s.py);
      },
      c.N, c.C, OH, OW, c.name);
}

// The two rows with dilation INT_MAX exercise the one-tap kernel in both directions. The
// transposed one has no padding, which leaves (6 - 1) x 2 + 1 = 11 rows and 13 columns.
const DepthwiseInputCase kDepthwiseInputCases[] = {
    {"conv_k3_p1_bias", 2, 6, 9, 11, rect(3, 3, 1, 1, 1, 1, 1, 1), false, true},
    {"conv_k5_s2_dil2_no_bias", 1, 5, 15, 14, rect(5, 5, 2, 2, 2, 2, 4, 4), false, false},
    {"conv_k3x1_relu6", 1, 7, 8, 9, rect(3, 1, 1, 2, 1, 1, 1, 0, true), false, true},
    {"deconv_s2_k4_p1_bias", 2, 6, 5, 7, rect(4, 4, 2, 2, 1, 1, 1, 1), true, true},
    {"deconv_s1_k3_no_bias", 1, 3, 6, 6, rect(3, 3, 1, 1, 1, 1, 1, 1), true, false},
    {"conv_one_tap_dilation_max", 1, 5, 6, 7, rect(1, 1, 2, 2, INT_MAX, INT_MAX, 1, 1), false, true},
    {"deconv_one_tap_dilation_max", 1, 5, 6, 7, rect(1, 1, 2, 2, INT_MAX, INT_MAX, 0, 0), true, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DepthwiseInputTable,
                         ::testing::Combine(::testing::ValuesIn(kDepthwiseInputCases), ::testing::Values(1, 4)),
                         CaseAndThreadsName());

// ---------------------------------------------------------------- deconvolution

struct DeconvCase {
  // Rows whose names start with "strided" or "dw" aim at the phase-by-phase and the depthwise
  // execution.
  const char* name;
  int N, IC, OC, H, W;
  ConvShape s;
  // Selects the depthwise op type, a single kernel per channel and the matching branch of the
  // reference. Such rows need equal channel counts.
  bool depthwise;
};

class DeconvolutionTable : public ::testing::TestWithParam<std::tuple<DeconvCase, int>> {};

// Runs one row through the back end and compares it with a direct scatter in double precision,
// where each input element adds its scaled kernel to the output.
TEST_P(DeconvolutionTable, MatchesDirectTransposedConvolution) {
  const DeconvCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  const ConvShape& s = c.s;
  // For "s2_k4_p1" this gives 6 x 2 - 2 + 3 + 1 = 14 rows from 7 and 12 columns from 6. The
  // padding shrinks the output here instead of widening the input.
  const int OH = (c.H - 1) * s.sy - 2 * s.py + s.dy * (s.ky - 1) + 1;
  const int OW = (c.W - 1) * s.sx - 2 * s.px + s.dx * (s.kx - 1) + 1;
  const auto x = conv_test::randomFloats(size_t(c.N) * c.IC * c.H * c.W, 14);
  // The weights are ordered by input channel first, then output channel, the reverse of a plain
  // convolution.
  const auto w = conv_test::randomFloats(size_t(c.IC) * (c.depthwise ? 1 : c.OC) * s.kx * s.ky, 15);
  const auto bias = conv_test::randomFloats(size_t(c.OC), 16);
  OwnedOp op = conv_test::convOp(c.depthwise ? OpType_DeconvolutionDepthwise : OpType_Deconvolution, s,
                                 c.IC, c.OC, w, &bias);
  Tensor* in = packedTensor(f, x, c.N, c.IC, c.H, c.W);
  Tensor* out = outputTensor(f, c.N, c.OC, OH, OW);
  auto e = createAndRun(f, op.op(), in, out);
  ASSERT_TRUE(e != nullptr);
  // The phase-by-phase execution reports the same kind as the plain one, so this cannot tell the
  // two apart; StridedChoiceAndSubKernels covers that choice.
  EXPECT_EQ(static_cast<ConvolutionExecutionBase*>(e.get())->kind(),
            c.depthwise ? ConvolutionKind::DepthwiseDeconvolution : ConvolutionKind::Deconvolution);
  expectNear(conv_test::unpackNCHW(out->data<float>(), c.N, c.OC, OH, OW),
             conv_test::directDeconvolution(x, c.N, c.IC, c.H, c.W, w, bias, c.OC, OH, OW, s, s.px, s.py, c.depthwise),
             1e-5, c.name);
}

// In "strided_row_phase_without_taps" the kernel has two rows and the vertical stride is 3, so of
// the 14 output rows those at 2, 5, 8 and 11 receive no product and must hold the bias alone.
const DeconvCase kDeconvCases[] = {
    {"s2_k4_p1", 2, 5, 6, 7, 6, rect(4, 4, 2, 2, 1, 1, 1, 1), false},
    {"s2_k3_p1_relu6", 1, 8, 3, 5, 9, rect(3, 3, 2, 2, 1, 1, 1, 1, true), false},
    {"s1_k3", 1, 3, 7, 6, 6, rect(3, 3, 1, 1, 1, 1, 0, 0), false},
    {"s2_k6_p2", 1, 4, 4, 5, 5, rect(6, 6, 2, 2, 1, 1, 2, 2), false},
    {"s3_dil2_pad_over_kernel", 1, 6, 5, 4, 5, rect(3, 2, 3, 2, 2, 1, 3, 1), false},
    // Kernels over two strides: the phase-by-phase execution.
    {"strided_k7_s2_p3", 2, 5, 6, 7, 8, rect(7, 7, 2, 2, 1, 1, 3, 3), false},
    {"strided_k7_s2_many_tiles", 2, 3, 4, 13, 14, rect(7, 7, 2, 2, 1, 1, 3, 3), false},
    {"strided_k3x7_s1x2_relu6", 1, 3, 9, 5, 4, rect(3, 7, 1, 2, 1, 1, 1, 2, true), false},
    {"strided_k13_s4_p5", 1, 4, 3, 4, 5, rect(13, 13, 4, 4, 1, 1, 5, 5), false},
    {"strided_row_phase_without_taps", 1, 4, 5, 5, 6, rect(7, 2, 2, 3, 1, 1, 2, 0), false},
    {"strided_k8_s2_winograd_u6", 2, 9, 5, 8, 7, rect(8, 8, 2, 2, 1, 1, 3, 3), false},
    {"strided_k14_s2_winograd_blocks_taps7", 1, 3, 2, 4, 5, rect(14, 14, 2, 2, 1, 1, 6, 6), false},
    {"dw_s2_k3_p1", 2, 6, 6, 6, 7, rect(3, 3, 2, 2, 1, 1, 1, 1), true},
    {"dw_s1_k5_p2", 1, 5, 5, 8, 8, rect(5, 5, 1, 1, 1, 1, 2, 2), true},
    {"dw_s2_k4_dil2_relu6", 1, 3, 3, 5, 6, rect(4, 4, 2, 2, 2, 2, 1, 1, true), true},
    // A one-tap kernel's dilation changes nothing, however large a model gives it.
    {"s2_one_tap_dilation_max", 1, 4, 3, 5, 5, rect(1, 1, 2, 2, INT_MAX, INT_MAX, 0, 0), false},
    {"dw_s2_one_tap_dilation_max", 1, 4, 4, 5, 5, rect(1, 1, 2, 2, INT_MAX, INT_MAX, 0, 0), true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DeconvolutionTable,
                         ::testing::Combine(::testing::ValuesIn(kDeconvCases), ::testing::Values(1, 4)),
                         CaseAndThreadsName());

// The phase-by-phase execution is taken for kernels over two strides, with
// one sub-kernel per stride phase that has taps.
TEST(Deconvolution, StridedChoiceAndSubKernels) {
  CpuFixture f(1);
  // Two input and three output channels throughout; only the number of taps changes, 49 for 7 x 7
  // and 25 for 5 x 5. The values do not matter, as nothing is run.
  const std::vector<float> w7(size_t(2) * 3 * 49, 0.5f), w5(size_t(2) * 3 * 25, 0.5f), bias(3, 0.0f);
  OwnedOp k7 = conv_test::convOp(OpType_Deconvolution, rect(7, 7, 2, 2, 1, 1, 0, 0), 2, 3, w7, &bias);
  OwnedOp k5 = conv_test::convOp(OpType_Deconvolution, rect(5, 5, 2, 2, 1, 1, 0, 0), 2, 3, w5, &bias);
  OwnedOp k7d = conv_test::convOp(OpType_Deconvolution, rect(7, 7, 2, 2, 2, 2, 0, 0), 2, 3, w7, &bias);
  OwnedOp k7s1 = conv_test::convOp(OpType_Deconvolution, rect(7, 7, 1, 1, 1, 1, 0, 0), 2, 3, w7, &bias);
  // Of the four ops only the undilated 7 x 7 kernel at stride 2 is taken. Kernel 5 at the same
  // stride, dilation 2 and stride 1 each lead back to the plain execution.
  EXPECT_TRUE(useStridedDeconvolution(k7.op()->paramsAsConvParams()->common(), f.backend.get()));
  EXPECT_FALSE(useStridedDeconvolution(k5.op()->paramsAsConvParams()->common(), f.backend.get()));
  EXPECT_FALSE(useStridedDeconvolution(k7d.op()->paramsAsConvParams()->common(), f.backend.get()));
  EXPECT_FALSE(useStridedDeconvolution(k7s1.op()->paramsAsConvParams()->common(), f.backend.get()));
  // Created directly and not through the back end, because the counting functions below need to be
  // handed this type of execution.
  std::unique_ptr<Execution> e(createStridedDeconvolution(k7.op(), f.backend.get()));
  ASSERT_TRUE(e->valid());
  // Stride 2 in both axes has 2 x 2 = 4 phases. Of 7 taps, phase 0 gets those at 0, 2, 4 and 6 and
  // phase 1 those at 1, 3 and 5, so the sub-kernels are 4 x 4, 4 x 3, 3 x 4 and 3 x 3.
  EXPECT_EQ(stridedDeconvolutionUnitCount(e.get()), 4u);
  // (0, 0) 4 x 4 taps and (1, 1) 3 x 3 taps are square: Winograd, one
  // transform block each.
  EXPECT_EQ(stridedDeconvolutionWinogradUnitCount(e.get()), 2u);
  // Two square sub-kernels with a single block each; the 4 x 3 and 3 x 4 ones are not counted
  // because they do not run as Winograd.
  EXPECT_EQ(stridedDeconvolutionWinogradBlockCount(e.get()), 2u);
  // 7 x 7 taps are cut into 4 + 3 taps a side: four blocks per sub-kernel.
  const std::vector<float> w14(size_t(2) * 3 * 196, 0.5f);
  OwnedOp k14 = conv_test::convOp(OpType_Deconvolution, rect(14, 14, 2, 2, 1, 1, 0, 0), 2, 3, w14, &bias);
  std::unique_ptr<Execution> e14(createStridedDeconvolution(k14.op(), f.backend.get()));
  EXPECT_EQ(stridedDeconvolutionUnitCount(e14.get()), 4u);
  // An even kernel splits evenly, 14 / 2 = 7 taps in every phase, so all four sub-kernels are
  // square.
  EXPECT_EQ(stridedDeconvolutionWinogradUnitCount(e14.get()), 4u);
  // Four sub-kernels of 2 x 2 blocks make 16.
  EXPECT_EQ(stridedDeconvolutionWinogradBlockCount(e14.get()), 16u);
  // 13 taps (kernel 26, stride 2): 5 + 4 + 4 a side, nine blocks each.
  const std::vector<float> w26(size_t(2) * 3 * 676, 0.5f);
  OwnedOp k26 = conv_test::convOp(OpType_Deconvolution, rect(26, 26, 2, 2, 1, 1, 0, 0), 2, 3, w26, &bias);
  std::unique_ptr<Execution> e26(createStridedDeconvolution(k26.op(), f.backend.get()));
  EXPECT_EQ(stridedDeconvolutionWinogradUnitCount(e26.get()), 4u);
  // Four sub-kernels of 3 x 3 blocks make 36.
  EXPECT_EQ(stridedDeconvolutionWinogradBlockCount(e26.get()), 36u);
  const std::vector<float> w(size_t(2) * 3 * 14, 0.5f);
  // Seven taps wide and two high, with stride 2 across and 3 down, so there are 14 weights for
  // each pair of channels.
  OwnedOp wide = conv_test::convOp(OpType_Deconvolution, rect(7, 2, 2, 3, 1, 1, 0, 0), 2, 3, w, &bias);
  std::unique_ptr<Execution> e2(createStridedDeconvolution(wide.op(), f.backend.get()));
  // Row phases 0 and 1 only (the kernel has two rows, the stride three).
  EXPECT_EQ(stridedDeconvolutionUnitCount(e2.get()), 4u);
  // The sub-kernels are one row high and 4 or 3 taps wide, so none is square and none can use the
  // transform.
  EXPECT_EQ(stridedDeconvolutionWinogradUnitCount(e2.get()), 0u);
}

// Square sub-kernels of every size run as Winograd transforms (cut into
// blocks of at most 6 x 6 taps); against the double-precision scatter, every
// output lies within 1e-5 of the sum of its products' magnitudes. One
// F(3, k) transform of k + 2 points would miss that by orders of magnitude
// from 8 taps on (its interpolation points reach +-2 and beyond).
TEST(Deconvolution, WinogradForEverySquareSubKernel) {
  double worst = 0.0;
  // The range goes from sub-kernels that fit one transform block to those that must be cut into
  // several on each side.
  for (int taps = 3; taps <= 14; ++taps) {
    // Alternates the thread count, one for even and four for odd tap counts, which covers both
    // without doubling the run time.
    CpuFixture f(taps % 2 == 0 ? 1 : 4);
    // Three taps give kernel 7 with phases of 4 and 3 taps, while four taps give kernel 8 with 4
    // taps in both phases.
    const int k = 2 * taps + (taps % 3 == 0 ? 1 : 0);  // an odd kernel: phases of taps + 1 and taps
    // The two paddings differ by one, so a mix-up of the axes would show. With 4 taps the output
    // is 6 rows by 10 columns.
    const ConvShape s = rect(k, k, 2, 2, 1, 1, taps - 1, taps);
    const int N = 1, IC = 5, OC = 3, H = 4, W = 5;
    const int OH = (H - 1) * s.sy - 2 * s.py + (s.ky - 1) + 1, OW = (W - 1) * s.sx - 2 * s.px + (s.kx - 1) + 1;
    const auto x = conv_test::randomFloats(size_t(N) * IC * H * W, 40 + unsigned(taps));
    const auto w = conv_test::randomFloats(size_t(IC) * OC * k * k, 60 + unsigned(taps));
    const auto bias = conv_test::randomFloats(size_t(OC), 80 + unsigned(taps));
    OwnedOp op = conv_test::convOp(OpType_Deconvolution, s, IC, OC, w, &bias);
    ASSERT_TRUE(useStridedDeconvolution(op.op()->paramsAsConvParams()->common(), f.backend.get()));
    // The execution that the back end returns below cannot be told from a plain one by its kind.
    // This extra one, made from the same op, is there only to count the Winograd sub-kernels.
    std::unique_ptr<Execution> probe(createStridedDeconvolution(op.op(), f.backend.get()));
    // With an even kernel all four phases are square; with an odd one only the two whose row and
    // column phases are equal.
    ASSERT_EQ(stridedDeconvolutionWinogradUnitCount(probe.get()), k % 2 == 0 ? 4u : 2u) << k;
    Tensor* in = packedTensor(f, x, N, IC, H, W);
    Tensor* out = outputTensor(f, N, OC, OH, OW);
    ASSERT_TRUE(createAndRun(f, op.op(), in, out) != nullptr);
    const auto got = conv_test::unpackNCHW(out->data<float>(), N, OC, OH, OW);
    const auto ref = conv_test::directDeconvolution(x, N, IC, H, W, w, bias, OC, OH, OW, s, s.px, s.py, false);
    // The largest ratio is gathered for the printed line only; the pass or fail decision is made
    // by expectNear. The tiny addend keeps the division defined when an output has no terms.
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::fabs(double(got[i]) - ref.value[i]) / (ref.magnitude[i] + 1e-30));
    expectNear(got, ref, 1e-5, "kernel " + std::to_string(k));
  }
  // Printed even when the test passes, so a slow loss of precision can be noticed before it
  // reaches the bound of 1e-5.
  std::printf("worst |winograd - float64| / sum|products| over 3..14 taps: %.3g\n", worst);
}

// <conv(x), z> = <x, deconv(z)> with one weight array ([OC][IC][k][k] for the
// convolution is [IC'][OC'][k][k] for the transposed one).
TEST(Deconvolution, AdjointOfConvolution) {
  // The channel counts and extents are those of the convolution; the transposed op gets them
  // swapped.
  struct Case { int IC, OC, H, W; ConvShape s; } cases[] = {
      {5, 7, 9, 11, rect(3, 3, 2, 2, 1, 1, 1, 1)},
      {4, 6, 10, 10, rect(4, 4, 2, 2, 1, 1, 1, 1)},
      {3, 5, 13, 9, rect(3, 3, 1, 1, 2, 2, 2, 2)},
      {8, 8, 7, 7, rect(5, 3, 2, 1, 1, 1, 2, 1)},
      {4, 6, 13, 11, rect(7, 7, 2, 2, 1, 1, 3, 3)},
  };
  // Both operations are linear once the bias is zero, so the identity ties them to each other
  // without any reference result.
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      CpuFixture f(threads);
      const ConvShape& s = c.s;
      const int OH = outExtent(c.H, s.ky, s.sy, s.dy, s.py, 0), OW = outExtent(c.W, s.kx, s.sx, s.dx, s.px, 0);
      // The identity needs extents that map back exactly, and outExtent rounds down. With kernel
      // 3, stride 2 and padding 1, 9 rows give 5 and return to 9, but 10 rows also give 5 and
      // return to 9. A new row that does not fit stops here.
      ASSERT_EQ((OH - 1) * s.sy - 2 * s.py + s.dy * (s.ky - 1) + 1, c.H);
      ASSERT_EQ((OW - 1) * s.sx - 2 * s.px + s.dx * (s.kx - 1) + 1, c.W);
      const auto x = conv_test::randomFloats(size_t(c.IC) * c.H * c.W, 17);
      const auto z = conv_test::randomFloats(size_t(c.OC) * OH * OW, 18);
      const auto w = conv_test::randomFloats(size_t(c.OC) * c.IC * s.kx * s.ky, 19);
      // The bias must be zero: a constant added to either result would put an extra term on one
      // side of the equation. The vectors are still passed, since an op without a bias is refused.
      const std::vector<float> zeros(size_t(std::max(c.IC, c.OC)), 0.0f);
      const std::vector<float> convBias(zeros.begin(), zeros.begin() + c.OC);
      const std::vector<float> deconvBias(zeros.begin(), zeros.begin() + c.IC);
      OwnedOp conv = conv_test::convOp(OpType_Convolution, s, c.IC, c.OC, w, &convBias);
      // Same weights, channel counts swapped. No reordering is needed, as the first index is the
      // output channel of one op and the input channel of the other.
      OwnedOp deconv = conv_test::convOp(OpType_Deconvolution, s, c.OC, c.IC, w, &deconvBias);
      Tensor* xt = packedTensor(f, x, 1, c.IC, c.H, c.W);
      Tensor* yt = outputTensor(f, 1, c.OC, OH, OW);
      // The input of the transposed op has the shape of the convolution's output, and its output
      // has the shape of x.
      Tensor* zt = packedTensor(f, z, 1, c.OC, OH, OW);
      Tensor* ut = outputTensor(f, 1, c.IC, c.H, c.W);
      ASSERT_TRUE(createAndRun(f, conv.op(), xt, yt) != nullptr);
      ASSERT_TRUE(createAndRun(f, deconv.op(), zt, ut) != nullptr);
      const auto y = conv_test::unpackNCHW(yt->data<float>(), 1, c.OC, OH, OW);
      const auto u = conv_test::unpackNCHW(ut->data<float>(), 1, c.IC, c.H, c.W);
      double lhs = 0, rhs = 0, mag = 0;
      for (size_t i = 0; i < y.size(); ++i) {
        lhs += double(y[i]) * z[i];
        // The products have mixed signs and may nearly cancel, so the tolerance is taken from the
        // sum of their absolute values and not from the result.
        mag += std::fabs(double(y[i]) * z[i]);
      }
      // No second magnitude is gathered; the one from the left side scales the tolerance for both.
      for (size_t i = 0; i < u.size(); ++i) rhs += double(x[i]) * u[i];
      EXPECT_NEAR(lhs, rhs, 1e-5 * mag + 1e-6) << c.IC << "x" << c.OC << " t" << threads;
    }
  }
}

// ---------------------------------------------------------------- matrix products

struct MatMulCase {
  const char* name;
  // The product of an e x l and an l x h matrix, giving e x h.
  int e, l, h;
  // Whether the left or the right operand is stored transposed. The logical sizes above do not
  // change.
  bool ta, tb;
  // A non-zero count equals h in every row, one value per output column.
  int biasCount;  // 0: no bias input
};

class MatMulTable : public ::testing::TestWithParam<std::tuple<MatMulCase, int>> {};

// Multiplies through the back end and compares with a plain triple loop in double precision that
// reads the operands in the same stored order.
TEST_P(MatMulTable, MatchesPlainProduct) {
  const MatMulCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  OwnedOp op = testing_util::makeOp(OpType_MatMul, OpParams_MatMulParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreateMatMulParams(b, 0, c.ta, c.tb).Union();
  });
  const auto a = conv_test::randomFloats(size_t(c.e) * c.l, 20);
  const auto bm = conv_test::randomFloats(size_t(c.l) * c.h, 21);
  // At least one value is made, so the vector is never empty; it is read only when the case has a
  // bias.
  const auto bias = conv_test::randomFloats(size_t(std::max(c.biasCount, 1)), 22);
  // A transposed operand is declared with swapped extents and filled with the same random numbers,
  // so the flag must change how they are read.
  Tensor* A = f.tensor(c.ta ? std::vector<int>{c.l, c.e} : std::vector<int>{c.e, c.l});
  Tensor* B = f.tensor(c.tb ? std::vector<int>{c.h, c.l} : std::vector<int>{c.l, c.h});
  Tensor* C = f.tensor({c.e, c.h});
  std::memcpy(A->host, a.data(), a.size() * 4);
  std::memcpy(B->host, bm.data(), bm.size() * 4);
  std::vector<Tensor*> inputs = {A, B};
  if (c.biasCount > 0) {
    Tensor* bt = f.tensor({c.biasCount});
    std::memcpy(bt->host, bias.data(), size_t(c.biasCount) * 4);
    inputs.push_back(bt);
  }
  std::unique_ptr<Execution> e(f.backend->onCreateExecution(inputs, {C}, op.op()));
  ASSERT_TRUE(e != nullptr);
  ASSERT_EQ(e->onResize(inputs, {C}), NO_ERROR);
  Reference ref;
  ref.value.resize(size_t(c.e) * c.h);
  ref.magnitude.resize(ref.value.size());
  for (int i = 0; i < c.e; ++i)
    for (int j = 0; j < c.h; ++j) {
      // The bias belongs to the column, so it is indexed by j and added to every row. It counts
      // towards the magnitude like any other term.
      double acc = c.biasCount > 0 ? bias[size_t(j)] : 0.0, mag = std::fabs(acc);
      for (int k = 0; k < c.l; ++k) {
        // A transposed left operand is stored as l rows of e values, so the depth index picks the
        // row; the right operand mirrors this.
        const double t = double(c.ta ? a[size_t(k) * c.e + i] : a[size_t(i) * c.l + k]) *
                         (c.tb ? bm[size_t(j) * c.l + k] : bm[size_t(k) * c.h + j]);
        acc += t;
        mag += std::fabs(t);
      }
      ref.value[size_t(i) * c.h + j] = acc;
      ref.magnitude[size_t(i) * c.h + j] = mag;
    }
  for (int run = 0; run < 2; ++run) {
    // Refilled before each run, so the second run has to write every element itself and cannot
    // lean on the result of the first.
    std::fill(C->data<float>(), C->data<float>() + size_t(c.e) * c.h, kNaN);
    f.backend->onBeginExecute();
    ASSERT_EQ(e->onExecute(inputs, {C}), NO_ERROR);
    f.backend->onEndExecute();
    expectNear(std::vector<float>(C->data<float>(), C->data<float>() + size_t(c.e) * c.h), ref, 1e-5, c.name);
  }
}

// The sizes run from a single element to 400 x 520 x 330. Bias lengths of 8 and 6 differ in
// whether they fill whole blocks of four, and the single row and column rows cover results that
// are vectors.
const MatMulCase kMatMulCases[] = {
    {"one_by_one_bias", 1, 1, 1, false, false, 1},
    {"single_column", 9, 13, 1, false, false, 0},
    {"single_column_ta", 9, 13, 1, true, false, 1},
    {"single_row_tb", 1, 11, 7, false, true, 7},
    {"small", 5, 7, 3, false, false, 0},
    {"bias8_direct", 13, 9, 8, false, false, 8},
    {"bias6_padded", 13, 9, 6, true, true, 6},
    {"odd", 37, 21, 19, true, false, 0},
    {"large", 96, 128, 96, false, false, 0},
    {"strassen_recursion", 400, 520, 330, false, false, 330},
    {"strassen_bias_ta_tb", 100, 136, 90, true, true, 90},
    {"long_depth_chunks", 14, 1800, 9, false, false, 9},
};

INSTANTIATE_TEST_SUITE_P(Shapes, MatMulTable,
                         ::testing::Combine(::testing::ValuesIn(kMatMulCases), ::testing::Values(1, 4)),
                         CaseAndThreadsName());

// A damaged model can hand MatMul operands it cannot multiply; the resize
// refuses them instead of reading or writing past a tensor.
TEST(MatMulTable, ShapesThatDoNotMultiplyAreRefused) {
  CpuFixture f(1);
  OwnedOp op = testing_util::makeOp(OpType_MatMul, OpParams_MatMulParams, [&](flatbuffers::FlatBufferBuilder& b) {
    return CreateMatMulParams(b, 0, false, false).Union();
  });
  struct Bad {
    const char* what;
    std::vector<std::vector<int>> inputs;
    std::vector<int> output;
  };
  // Every row breaks one rule and keeps the rest, starting from a valid 4 x 3 times 3 x 5 product
  // with a 4 x 5 result and 5 bias values.
  const Bad cases[] = {
      {"one operand", {{4, 3}}, {4, 5}},
      {"vector operand", {{4, 3}, {3}}, {4, 1}},
      {"inner extents differ", {{4, 3}, {2, 5}}, {4, 5}},
      {"output too small", {{4, 3}, {3, 5}}, {4, 4}},
      {"bias too short", {{4, 3}, {3, 5}, {2}}, {4, 5}},
  };
  for (const Bad& c : cases) {
    std::vector<Tensor*> inputs;
    // Inside this loop "shape" is the list of extents and hides the helper function of the same
    // name.
    for (const auto& shape : c.inputs) inputs.push_back(f.tensor(shape));
    Tensor* out = f.tensor(c.output);
    std::unique_ptr<Execution> e(f.backend->onCreateExecution(inputs, {out}, op.op()));
    if (e == nullptr) continue;  // refused at creation: as good
    // The tensors hold no prepared values, since a refused resize means that nothing is run.
    EXPECT_NE(e->onResize(inputs, {out}), NO_ERROR) << c.what;
  }
}

// Strassen's recursion must equal the plain tiled product it replaces.
TEST(StrassenMatMul, RecursionEqualsPlainProduct) {
  CpuFixture f(2);
  // All three sizes can be halved five times and stay whole, down to 12, 16 and 10, which leaves
  // room for the recursion.
  const int e = 384, l = 512, h = 320;
  const auto a = conv_test::randomFloats(size_t(e) * l, 23);   // C4 blocks [l/4][e][4]
  const auto bp = conv_test::randomFloats(size_t(h) * l, 24);  // packed [h/8][l][8]
  // Each result has its own buffer, so both can be compared with the oracle in one pass.
  std::vector<float> c1(size_t(e) * h, kNaN), c2(size_t(e) * h, kNaN);
  // The two objects differ only in the last argument: with 5 the recursion is taken, with 0 it is
  // not, as the step counts below confirm.
  StrassenMatMul deep(f.backend.get(), true, 5), flat(f.backend.get(), true, 0);
  // Plans and runs one product on the shared operands. The strides are in floats: a block of four
  // depths of the left matrix and one of the result take 4 x e, and a panel of eight columns of
  // the right matrix takes l x 8. The plan must come first, as it is what receives the pointers.
  auto planRun = [&](StrassenMatMul& m, std::vector<float>& c) {
    ASSERT_EQ(m.plan(e, l, h, 4 * e, l * 8, 4 * e, reinterpret_cast<const uint8_t*>(a.data()),
                     reinterpret_cast<const uint8_t*>(bp.data()), reinterpret_cast<uint8_t*>(c.data()),
                     false, nullptr, {}),
              0);
    // Gets no operands here, since those were handed over in the plan.
    m.run(nullptr, nullptr, nullptr, nullptr);
  };
  planRun(deep, c1);
  planRun(flat, c2);
  // Without this check the comparison could pass because the recursion was never entered and both
  // sides ran the same plain product.
  EXPECT_GT(deep.strassenSteps(), 0);
  EXPECT_EQ(flat.strassenSteps(), 0);
  // Plain product in double as the oracle of both.
  size_t bad = 0;
  for (int i = 0; i < e; ++i)
    for (int j = 0; j < h; ++j) {
      double acc = 0, mag = 0;
      for (int k = 0; k < l; ++k) {
        // Undoes the packing. For i = 2 and k = 5 the left value sits at (1 x 384 + 2) x 4 + 1 =
        // 1545; for j = 10 the right value sits at (1 x 512 + 5) x 8 + 2 = 4138.
        const double t = double(a[(size_t(k / 4) * e + i) * 4 + k % 4]) * bp[(size_t(j / 8) * l + k) * 8 + j % 8];
        acc += t;
        mag += std::fabs(t);
      }
      // The result uses blocks of four columns like the left operand, while the right one is
      // packed in eights.
      const size_t idx = (size_t(j / 4) * e + i) * 4 + j % 4;
      // Both results are held to the same bound, so the recursion is granted no extra error over
      // the plain product.
      if (std::fabs(c1[idx] - acc) > 1e-5 * mag || std::fabs(c2[idx] - acc) > 1e-5 * mag) ++bad;
    }
  EXPECT_EQ(bad, 0u);
}

// ---------------------------------------------------------------- kernels

TEST(MatMulKernels, PackedTileWithBiasAndClamp) {
  // This test creates no CpuFixture, so it fills the kernel table itself; that has to happen
  // before the table is fetched and its functions are called.
  initCoreKernelTable();
  const CoreKernelTable* core = getCoreKernelTable();
  // A full tile has 12 pixels and its own kernel. The smaller sizes go to the partial kernel.
  for (int eSize : {12, 11, 8, 5, 1}) {
    // 13 columns need two panels of eight, so the last three lanes of the second panel are
    // padding.
    const int l = 7, h = 13, hBlocks = 2;
    // Sized for the widest tile; narrower ones use the first l x eSize values, with rows that lie
    // eSize apart.
    const auto a = conv_test::randomFloats(size_t(l) * 12, 25, -2, 2);  // [l][eSize] rows
    const auto bsrc = conv_test::randomFloats(size_t(h) * l, 26, -2, 2);  // [h][l]
    std::vector<float> bp(size_t(hBlocks) * 8 * l, kNaN);
    // The flag 1 says that the source is stored as h rows of l values. The three missing columns
    // are filled with zeros, which the expected values below rely on.
    core->packRightMatrix(bp.data(), bsrc.data(), size_t(h), size_t(l), 1);
    // Sixteen values and not 13, because the bias is added to whole blocks, padding lanes
    // included.
    const auto bias = conv_test::randomFloats(16, 27);
    // The last two values are the clamp limits, here 0 to 6.
    const float post[4] = {1.0f, 1.0f, 0.0f, 6.0f};
    std::vector<float> c(4 * 16 * 12, kNaN);
    // Blocks lie 192 floats apart, although 12 pixels fill only 48. The gap shows whether the
    // kernel follows the stride it is given or assumes tight blocks.
    const size_t cStride = 16 * 12;
    // The row length of the left tile and the distance between output blocks are given in bytes,
    // hence the factors of 4; the depth and the column count are plain counts.
    const size_t params[6] = {size_t(eSize) * 4, size_t(l), size_t(h), cStride * 4, 0, 0};
    if (eSize == 12)
      core->multiplyPackedTile(c.data(), a.data(), bp.data(), params, post, bias.data());
    else
      core->multiplyPackedTilePartial(c.data(), a.data(), bp.data(), size_t(eSize), params, post, bias.data());
    for (int i = 0; i < eSize; ++i)
      for (int j = 0; j < 16; ++j) {
        double acc = bias[size_t(j)];
        // Columns 13 to 15 have no source, so their expected value is the clamped bias: the kernel
        // writes these lanes as well.
        for (int k = 0; k < l; ++k)
          acc += j < h ? double(a[size_t(k) * eSize + i]) * bsrc[size_t(j) * l + k] : 0.0;
        // The clamp comes after the bias has been added; the other order would give different
        // values near the limits.
        acc = std::min(std::max(acc, 0.0), 6.0);
        // The output is in blocks of four columns with four floats per pixel, so column j is lane
        // j % 4 of block j / 4.
        EXPECT_NEAR(c[(j / 4) * cStride + i * 4 + j % 4], acc, 1e-5) << eSize << " " << i << " " << j;
      }
    // Pixels past eSize are not written.
    if (eSize < 12) {
      // Looks at the first float after the last pixel in the first block. It is still NaN only if
      // the partial kernel did not store a full tile.
      EXPECT_TRUE(std::isnan(c[size_t(eSize) * 4]));
    }
  }
}

TEST(MatMulKernels, PackRightPlainAndTransposed) {
  initCoreKernelTable();
  const CoreKernelTable* core = getCoreKernelTable();
  // Ten columns fill one panel of eight and two lanes of a second one, so six lanes are padding.
  const int h = 10, l = 3;
  std::vector<float> src(size_t(h) * l);
  // Numbered from 1, so no source value is 0 and a padding zero cannot be mistaken for a copied
  // element.
  for (size_t i = 0; i < src.size(); ++i) src[i] = float(i + 1);
  std::vector<float> plain(16 * l, kNaN), transposed(16 * l, kNaN);
  // With flag 0, column j at depth k comes from k x 10 + j. The targets start as NaN, so each of
  // the 48 floats has to be written, the padding included.
  core->packRightMatrix(plain.data(), src.data(), size_t(h), size_t(l), 0);  // src is l x h
  for (int k = 0; k < l; ++k)
    for (int j = 0; j < 16; ++j)
      EXPECT_EQ(plain[(size_t(j / 8) * l + k) * 8 + j % 8], j < h ? src[size_t(k) * h + j] : 0.0f);
  // The same numbers read the other way: column j at depth k now comes from j x 3 + k, while the
  // packed layout stays the same.
  core->packRightMatrix(transposed.data(), src.data(), size_t(h), size_t(l), 1);  // src is h x l
  for (int k = 0; k < l; ++k)
    for (int j = 0; j < 16; ++j)
      EXPECT_EQ(transposed[(size_t(j / 8) * l + k) * 8 + j % 8], j < h ? src[size_t(j) * l + k] : 0.0f);
}

// ---------------------------------------------------------------- Winograd transforms

TEST(WinogradTransform, F23Matrices) {
  // The arguments are the unit, the kernel size, whether G carries the denominators, and the scale
  // of the points. The matrices are compared exactly, since all the entries are small binary
  // fractions.
  WinogradTransformBuilder g(2, 3, true, 1.0f);
  EXPECT_EQ(g.A().values, (std::vector<float>{1, 0, 1, 1, 1, -1, 0, 1}));
  EXPECT_EQ(g.G().values, (std::vector<float>{1, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f, 0, 0, 1}));
  EXPECT_EQ(g.B().values, (std::vector<float>{1, 0, 0, 0, 0, 1, -1, -1, -1, 1, 1, 0, 0, 0, 0, 1}));
  // With false, the factors of one half move from G to B and leave G with whole numbers. Each
  // factor must appear in exactly one of the two, or the result would be scaled wrongly.
  WinogradTransformBuilder b(2, 3, false, 1.0f);
  EXPECT_EQ(b.G().values, (std::vector<float>{1, 0, 0, 1, 1, 1, 1, -1, 1, 0, 0, 1}));
  EXPECT_EQ(b.B().values, (std::vector<float>{1, 0, 0, 0, 0, 0.5f, -0.5f, -1, -1, 0.5f, 0.5f, 0, 0, 0, 0, 1}));
}

// y = A^T [(G g) . (B^T x)] equals the m-output correlation of x with g.
TEST(WinogradTransform, OneDimensionalIdentity) {
  // The two rows with 3 outputs and the 3-tap kernel or the 2-tap kernel have no counterpart in
  // the convolution's choice of units; they check that the builder works in general.
  struct Case { int m, r; bool inG; float scale; } cases[] = {
      {2, 3, true, 1.0f}, {2, 3, false, 1.0f}, {4, 3, true, 1.0f}, {6, 3, true, 1.0f},
      {2, 5, true, 1.0f}, {4, 5, true, 1.0f}, {3, 3, false, 0.5f}, {3, 2, true, 1.0f}};
  for (const Case& c : cases) {
    WinogradTransformBuilder t(c.m, c.r, c.inG, c.scale);
    // The number of inputs that m outputs of an r-tap kernel depend on, which is also the number
    // of products: 4 outputs of 5 taps need 8.
    const int alpha = c.m + c.r - 1;
    const auto x = conv_test::randomFloats(size_t(alpha), 28);
    const auto g = conv_test::randomFloats(size_t(c.r), 29);
    std::vector<double> u(static_cast<size_t>(alpha)), v(static_cast<size_t>(alpha));
    for (int i = 0; i < alpha; ++i) {
      u[size_t(i)] = 0;
      // The kernel goes through G, whose rows are the points and whose columns are the taps.
      for (int j = 0; j < c.r; ++j) u[size_t(i)] += double(t.G().at(i, j)) * g[size_t(j)];
      v[size_t(i)] = 0;
      // The input goes through the transpose of B, hence the swapped indices.
      for (int j = 0; j < alpha; ++j) v[size_t(i)] += double(t.B().at(j, i)) * x[size_t(j)];
    }
    for (int o = 0; o < c.m; ++o) {
      double y = 0, direct = 0;
      for (int i = 0; i < alpha; ++i) y += double(t.A().at(i, o)) * u[size_t(i)] * v[size_t(i)];
      // A correlation: the kernel is not flipped, so output o is the sum of x[o + j] times g[j].
      for (int j = 0; j < c.r; ++j) direct += double(x[size_t(o + j)]) * g[size_t(j)];
      EXPECT_NEAR(y, direct, 2e-5) << "m " << c.m << " r " << c.r << " output " << o;
    }
  }
}

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

// Builds a convolution with a sparse block. The weights are stored in full, zeros included; the
// block size and the number of non-zero weights are only stated as named attributes.
testing_util::OwnedOp sparseConvOp(const ConvShape& s, int ic, int oc, const std::vector<float>& w,
                                   const std::vector<float>& bias, int blockOC, int nnz) {
  return testing_util::makeOp(OpType_Convolution, OpParams_ConvParams, [&](flatbuffers::FlatBufferBuilder& b) {
    auto common = CreateConvCommon(b, s.px, s.py, s.kx, s.ky, s.sx, s.sy, s.dx, s.dy, int8_t(s.padMode),
                                   1, oc, ic, s.relu, s.relu6);
    auto wv = b.CreateVector(w);
    auto bv = b.CreateVector(bias);
    // The strings must be written before their entries, and the entries before the vector; the
    // nested calls keep that order.
    std::vector<flatbuffers::Offset<AttrEntry>> args = {
        CreateAttrEntry(b, 0, blockOC, false, b.CreateString("sparseBlockOC")),
        CreateAttrEntry(b, 0, nnz, false, b.CreateString("NNZElement"))};
    // FlatBuffers sorts the entries by their key while writing, so readers can look them up by
    // binary search, and the order in the list above does not matter.
    auto sparse = CreateSparseParams(b, 0, b.CreateVectorOfSortedTables(&args));
    return CreateConvParams(b, common, wv, bv, 0, 0, sparse).Union();
  });
}

// Weights with about `zeros` of them zero, whole 4-channel columns at a time
// for some depths so that block storage skips them.
std::vector<float> sparseWeights(size_t n, double zeros, unsigned seed) {
  // Each weight is set to zero by its own draw. The second generator is seeded with seed + 1, so
  // the pattern repeats between runs and does not follow the values.
  auto w = conv_test::randomFloats(n, seed);
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (auto& v : w)
    if (u(rng) < zeros) v = 0.0f;
  return w;
}

TEST(SparseConvolution, ThresholdsPerBlockSize) {
  CpuFixture f(1);
  // States 100 weights in total, so the number of non-zero ones reads as a percentage.
  auto decide = [&](int blockOC, int nnz) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<AttrEntry>> args = {
        CreateAttrEntry(b, 0, blockOC, false, b.CreateString("sparseBlockOC")),
        CreateAttrEntry(b, 0, nnz, false, b.CreateString("NNZElement"))};
    b.Finish(CreateSparseParams(b, 0, b.CreateVectorOfSortedTables(&args)));
    // The parsed parameters point into the builder's memory, so the decision has to be made before
    // the builder goes out of scope.
    return useSparseConvolution(100, flatbuffers::GetRoot<SparseParams>(b.GetBufferPointer()));
  };
  EXPECT_TRUE(decide(4, 45));    // 55% zeros > 0.4
  EXPECT_FALSE(decide(1, 45));   // 55% < 0.6
  EXPECT_TRUE(decide(40, 65));   // 35% > 0.3 (blocks above 16 use the last threshold)
  EXPECT_FALSE(decide(40, 70));  // 30% is not above 0.3
  EXPECT_FALSE(decide(0, 0));    // block size 0 never
}

struct SparseCase {
  const char* name;
  int N, IC, OC, H, W;
  ConvShape s;
  // The block size the op asks for and the one the execution really uses; they differ where the
  // request is not supported.
  int blockOC, expectedBlock;
};

class SparseTable : public ::testing::TestWithParam<std::tuple<SparseCase, int>> {};

// Compares the sparse execution with the ordinary direct convolution over the full weights:
// leaving out zeros may change the speed but not the result.
TEST_P(SparseTable, MatchesDirectConvolution) {
  const SparseCase& c = std::get<0>(GetParam());
  CpuFixture f(std::get<1>(GetParam()));
  const ConvShape& s = c.s;
  const int OH = outExtent(c.H, s.ky, s.sy, s.dy, s.py, 0), OW = outExtent(c.W, s.kx, s.sx, s.dx, s.px, 0);
  const auto x = conv_test::randomFloats(size_t(c.N) * c.IC * c.H * c.W, 30);
  // About 80% zeros is well above the limits exercised in ThresholdsPerBlockSize, so the sparse
  // execution is chosen for each block size of the table.
  auto w = sparseWeights(size_t(c.OC) * c.IC * s.kx * s.ky, 0.8, 31);
  // One output channel without any weight: bias only (clamped).
  std::fill(w.begin(), w.begin() + c.IC * s.kx * s.ky, 0.0f);
  const auto bias = conv_test::randomFloats(size_t(c.OC), 32);
  // Counted after the first output channel has been cleared, so the stated number agrees with the
  // weights that are stored.
  const int nnz = int(std::count_if(w.begin(), w.end(), [](float v) { return v != 0.0f; }));
  OwnedOp op = sparseConvOp(s, c.IC, c.OC, w, bias, c.blockOC, nnz);
  Tensor* in = packedTensor(f, x, c.N, c.IC, c.H, c.W);
  Tensor* out = outputTensor(f, c.N, c.OC, OH, OW);
  auto e = createAndRun(f, op.op(), in, out);
  ASSERT_TRUE(e != nullptr);
  auto* conv = static_cast<ConvolutionExecutionBase*>(e.get());
  // Fatal, because the cast on the next line is valid only for the tiled family that runs sparse
  // weights.
  ASSERT_EQ(conv->kind(), ConvolutionKind::Sparse);
  // Shows that a block size of 2 is run as 1 and one of 8 as 4.
  EXPECT_EQ(static_cast<DenseTiledConvolution*>(conv)->sparseBlockSize(), c.expectedBlock);
  expectNear(conv_test::unpackNCHW(out->data<float>(), c.N, c.OC, OH, OW),
             conv_test::directConvolution(x, c.N, c.IC, c.H, c.W, w, bias, c.OC, OH, OW, s, s.px, s.py),
             1e-5, c.name);
}

// The channel count 10 with blocks of four leaves two outputs over, and 9 and 7 with blocks of one
// never fill a block of four, so the leftover paths are covered too.
const SparseCase kSparseCases[] = {
    {"block4_oc10", 2, 6, 10, 9, 11, shape(3, 1, 1, 1), 4, 4},
    {"block1", 1, 5, 7, 8, 8, shape(3, 2, 1, 1), 1, 1},
    {"block2_becomes1", 1, 8, 9, 7, 13, shape(3, 1, 2, 2), 2, 1},
    {"block8_becomes4", 1, 4, 12, 10, 10, shape(1, 1, 1, 0, 0, 1, true), 8, 4},
    {"block4_relu6_stride2", 2, 3, 8, 12, 9, shape(5, 2, 1, 2, 0, 1, false, true), 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SparseTable,
                         ::testing::Combine(::testing::ValuesIn(kSparseCases), ::testing::Values(1, 4)),
                         CaseAndThreadsName());

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

// A session may place tensors after the resize: every path reads the memory
// of the tensors it is run with.
TEST(Convolution, RunsOnTheTensorsGivenAtRun) {
  // One row for each execution that could remember a pointer from the resize: tiled, pointwise,
  // Winograd, both depthwise forms and the transposed one.
  struct Case { OpType type; ConvShape s; int C; } cases[] = {
      {OpType_Convolution, shape(3, 2, 1, 1), 6},
      {OpType_Convolution, shape(1, 1, 1, 0), 6},
      {OpType_Convolution, shape(3, 1, 1, 1), 6},
      {OpType_ConvolutionDepthwise, shape(3, 1, 1, 1), 6},
      {OpType_ConvolutionDepthwise, shape(3, 2, 1, 1), 6},
      {OpType_Deconvolution, shape(4, 2, 1, 1), 6},
  };
  for (const Case& c : cases) {
    CpuFixture f(2);
    ConvShape s = c.s;
    const bool dw = c.type == OpType_ConvolutionDepthwise;
    const bool deconv = c.type == OpType_Deconvolution;
    if (dw) s.group = c.C;
    const int N = 1, H = 16, W = 16;
    // Dilation is left out of the transposed formula because all rows have dilation 1: 15 x 2 - 2
    // + 4 = 32 rows for kernel 4 at stride 2.
    const int OH = deconv ? (H - 1) * s.sy - 2 * s.py + s.ky : outExtent(H, s.ky, s.sy, 1, s.py, 0);
    const int OW = deconv ? (W - 1) * s.sx - 2 * s.px + s.kx : outExtent(W, s.kx, s.sx, 1, s.px, 0);
    const auto w = conv_test::randomFloats(size_t(c.C) * (dw ? 1 : c.C) * s.kx * s.ky, 40);
    const auto bias = conv_test::randomFloats(size_t(c.C), 41);
    OwnedOp op = conv_test::convOp(c.type, s, c.C, c.C, w, &bias);
    // The two inputs differ, so a run that still read the tensor of the resize would give values
    // that miss the reference.
    const auto x1 = conv_test::randomFloats(size_t(N) * c.C * H * W, 42);
    const auto x2 = conv_test::randomFloats(size_t(N) * c.C * H * W, 43);
    Tensor* in1 = packedTensor(f, x1, N, c.C, H, W);
    Tensor* out1 = outputTensor(f, N, c.C, OH, OW);
    Tensor* in2 = packedTensor(f, x2, N, c.C, H, W);
    Tensor* out2 = outputTensor(f, N, c.C, OH, OW);
    std::unique_ptr<Execution> e(f.backend->onCreateExecution({in1}, {out1}, op.op()));
    ASSERT_TRUE(e != nullptr && e->valid());
    // Prepared with the first pair of tensors; the second pair has the same shapes but other
    // memory.
    ASSERT_EQ(e->onResize({in1}, {out1}), NO_ERROR);
    f.backend->onBeginExecute();
    // No resize in between. An execution may keep sizes and offsets from the resize, but must
    // fetch the addresses from the tensors of this call.
    ASSERT_EQ(e->onExecute({in2}, {out2}), NO_ERROR);
    f.backend->onEndExecute();
    // Computed from the second input only.
    const Reference ref = deconv ? conv_test::directDeconvolution(x2, N, c.C, H, W, w, bias, c.C, OH, OW, s, s.px, s.py, false)
                                 : conv_test::directConvolution(x2, N, c.C, H, W, w, bias, c.C, OH, OW, s, s.px, s.py);
    // The unit is not looked up, so a Winograd execution gets the bound for the largest tile.
    const double relative =
        static_cast<ConvolutionExecutionBase*>(e.get())->kind() == ConvolutionKind::Winograd ? 1e-3 : 1e-5;
    expectNear(conv_test::unpackNCHW(out2->data<float>(), N, c.C, OH, OW), ref, relative, "moved tensors");
    // The tensors of the resize were not written.
    EXPECT_TRUE(std::isnan(out1->data<float>()[0]));
  }
}

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

// Every unit the choice may make, built directly: k = 3 with units 2, 4, 6
// (alpha 4, 6, 8) and k = 5 with units 2, 4 (alpha 6, 8).
TEST(WinogradConvolutionExecution, EveryUnitEqualsDirect) {
  // The factory picks units by cost, so some of these pairs might not be reached through it;
  // building them directly covers each transform.
  struct Case { int k, unit; } cases[] = {{3, 2}, {3, 4}, {3, 6}, {5, 2}, {5, 4}};
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      CpuFixture f(threads);
      // Padding of half the kernel keeps the output at the size of the input for both kernel
      // sizes.
      const ConvShape s = shape(c.k, 1, 1, c.k / 2);
      const int N = 2, IC = 5, OC = 7, H = 13, W = 11;  // edges not multiples of any unit
      const auto x = conv_test::randomFloats(size_t(N) * IC * H * W, 50);
      const auto w = conv_test::randomFloats(size_t(OC) * IC * c.k * c.k, 51);
      const auto bias = conv_test::randomFloats(size_t(OC), 52);
      OwnedOp op = conv_test::convOp(OpType_Convolution, s, IC, OC, w, &bias);
      Tensor* in = packedTensor(f, x, N, IC, H, W);
      Tensor* out = outputTensor(f, N, OC, H, W);
      // Lives on the stack and takes its unit as last argument. It is declared after the fixture,
      // so it is gone before the back end is.
      WinogradConvolutionExecution e(op.op()->paramsAsConvParams()->common(), in, out, f.backend.get(), w.data(),
                            int(w.size()), bias.data(), OC, c.unit);
      ASSERT_TRUE(e.valid());
      ASSERT_EQ(e.onResize({in}, {out}), NO_ERROR);
      f.backend->onBeginExecute();
      ASSERT_EQ(e.onExecute({in}, {out}), NO_ERROR);
      f.backend->onEndExecute();
      // The same three steps as in ConvolutionTable: 9e-5 for kernel 3 with unit 2, 2e-4 for alpha
      // 6 and 1e-3 for alpha 8.
      const int alpha = c.unit + c.k - 1;
      const double relative = alpha <= 4 ? 1e-5 * c.k * c.k : alpha <= 6 ? 2e-4 : 1e-3;
      expectNear(conv_test::unpackNCHW(out->data<float>(), N, OC, H, W),
                 conv_test::directConvolution(x, N, IC, H, W, w, bias, OC, H, W, s, c.k / 2, c.k / 2),
                 relative, "k" + std::to_string(c.k) + " unit " + std::to_string(c.unit));
    }
  }
}


// The points and denominators of F(4, 3) and of F(3, 3) at scale 0.5: G's
// rows are the powers of the points over d(i) (d = 4, -6, -6, 24, 24, 1 for
// the points 0, 1, -1, 2, -2), A's rows the powers up to m - 1.
TEST(WinogradTransform, PointsAndDenominators) {
  WinogradTransformBuilder f43(4, 3, true, 1.0f);
  // Only the five finite points are listed; the sixth row belongs to infinity and is checked by
  // itself.
  const float points[5] = {0, 1, -1, 2, -2};
  const float d[6] = {4, -6, -6, 24, 24, 1};
  const Matrix G = f43.G();
  // One row per point, 4 + 3 - 1 = 6. It is fatal, because the loop below indexes the rows.
  ASSERT_EQ(G.rows, 6);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j) {
      // The powers are spelled out, so the zeroth power of the point 0 is plainly 1. For the point
      // 2 the row is 1/24, 2/24, 4/24.
      const float power = j == 0 ? 1.0f : j == 1 ? points[i] : points[i] * points[i];
      EXPECT_FLOAT_EQ(G.at(i, j), power / d[i]) << i << " " << j;
    }
  // The row for infinity takes only the highest tap of the kernel, so it is 0, 0, 1.
  EXPECT_EQ(G.at(5, 0), 0.0f);
  EXPECT_EQ(G.at(5, 2), 1.0f);
  WinogradTransformBuilder f33(3, 3, false, 0.5f);
  // Scale 0.5 spreads the points half a step apart, so the values are 0, 0.5, -0.5 and 1.
  const float half[4] = {0, 0.5f, -0.5f, 1};
  const Matrix A = f33.A();
  // 3 + 3 - 1 = 5 points and 3 outputs.
  ASSERT_EQ(A.rows, 5);
  ASSERT_EQ(A.columns, 3);
  for (int i = 0; i < 4; ++i) {
    // Row i holds the powers 0 to 2 of its point; 0.5 gives 1, 0.5, 0.25. These are exact in
    // binary, so plain equality is fine.
    EXPECT_EQ(A.at(i, 0), 1.0f);
    EXPECT_EQ(A.at(i, 1), half[i]);
    EXPECT_EQ(A.at(i, 2), half[i] * half[i]);
  }
  // The point at infinity contributes to the last output only.
  EXPECT_EQ(A.at(4, 2), 1.0f);
  // The shared matrices are the copies' sources.
  EXPECT_EQ(f33.transformA()->shape(), (std::vector<int>{5, 3}));
  EXPECT_EQ(f33.transformB()->shape(), (std::vector<int>{5, 5}));
}

// Transformed weights of 3 output and 3 input channels in packs of 2 and 4:
// every kernel's G K G^T (double-precision reference) lands at its lane of
// its block in either pack order, and the padded lanes read 0.
TEST(WinogradTransform, TransformedWeightLayout) {
  // Three channels on either side fill neither pack: the outputs need two packs of 2 and the
  // inputs one pack of 4, so both directions have lanes to pad.
  const int co = 3, ci = 3, r = 3, m = 2, alpha = 4, coPack = 2, ciPack = 4;
  WinogradTransformBuilder builder(m, r, true, 1.0f);
  std::vector<float> w = conv_test::randomFloats(size_t(co * ci * r * r), 41);
  std::unique_ptr<Tensor> weights(Tensor::createHost({co, ci, r, r}, kFloat32, w.data(), DIMENSION_NCHW));
  const Matrix G = builder.G();
  for (bool outputMajor : {false, true}) {
    SCOPED_TRACE(outputMajor);
    // The last argument asks for storage; the end of the test uses false to get the shape alone.
    std::shared_ptr<Tensor> dest = builder.allocateTransformedWeight(weights.get(), ciPack, coPack, true);
    // 16 points, 2 output blocks, 1 input block and packs of 4 x 2: 256 floats. The points are
    // outermost, so the values of one kernel are spread over all 16 groups.
    ASSERT_EQ(dest->shape(), (std::vector<int>{alpha * alpha, 2, 1, ciPack, coPack}));
    const size_t n = size_t(dest->elementCount());
    // The leftover value stands for reused memory. The transform has to write the zeros of the
    // padded lanes itself and cannot count on cleared storage.
    std::fill(dest->data<float>(), dest->data<float>() + n, 7.0f);  // stale storage
    builder.transformWeight(dest.get(), weights.get(), outputMajor);
    // Marks the positions that belong to a real pair of channels, so that all the others can be
    // checked for zero afterwards.
    std::vector<bool> written(n, false);
    for (int oz = 0; oz < co; ++oz)
      for (int sz = 0; sz < ci; ++sz) {
        // The place inside a block of eight. For output 1 and input 2 it is 1 x 4 + 2 = 6 with
        // outputs outermost and 2 x 2 + 1 = 5 with inputs outermost.
        const size_t lane = outputMajor ? size_t(oz % coPack) * ciPack + size_t(sz) : size_t(sz) * coPack + size_t(oz % coPack);
        // Output 2 opens the second block, which starts at float 8. The input block needs no term,
        // as three inputs fit into one pack.
        const size_t base = size_t(oz / coPack) * size_t(ciPack * coPack) + lane;
        for (int i = 0; i < alpha; ++i)
          for (int j = 0; j < alpha; ++j) {
            // One entry of the two-sided product: row i of G runs over the kernel's rows and row j
            // over its columns.
            double v = 0;
            for (int a = 0; a < r; ++a)
              for (int b = 0; b < r; ++b)
                v += double(G.at(i, a)) * w[((size_t(oz) * ci + sz) * r + a) * r + b] * double(G.at(j, b));
            // Neighbouring points are 2 blocks of 8 floats apart, so point (1, 2) begins at 6 x 16
            // = 96.
            const size_t at = base + size_t(i * alpha + j) * size_t(2 * ciPack * coPack);
            EXPECT_NEAR(dest->data<float>()[at], v, 1e-5) << oz << " " << sz << " " << i << " " << j;
            written[at] = true;
          }
      }
    // Nine kernels of 16 points mark 144 positions; the other 112 must have gone from 7 to exactly
    // 0.
    for (size_t k = 0; k < n; ++k)
      if (!written[k]) {
        ASSERT_EQ(dest->data<float>()[k], 0.0f) << k;
      }
  }
  // Without storage: the shape only.
  std::shared_ptr<Tensor> shapeOnly = builder.allocateTransformedWeight(weights.get(), ciPack, coPack, false);
  // A tensor without storage has a null host pointer but still reports its extents, so a caller
  // can plan its memory first.
  EXPECT_EQ(shapeOnly->host, nullptr);
  EXPECT_EQ(shapeOnly->shape(), (std::vector<int>{alpha * alpha, 2, 1, ciPack, coPack}));
}

}  // namespace
}  // namespace hnq
