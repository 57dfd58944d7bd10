// The NPU runtime and back end: the toolkit probe and its version gate, NPU
// shapes and axes, the converter registry, layout conversion, the model run
// (a time-out is a failed run), external binding and the CPU fallback.
#include <cstring>
#include <functional>
#include <map>

#include "npu_test_util.h"
#include "orvia_common/half_float.h"

namespace hnq {
namespace {

using npu_test::KirinDevice;
using npu_test::wave;
using test::NetBuilder;

// One version text for the device property and whether the factory must hand out a runtime for it.
struct VersionCase {
  const char* version;
  bool accepted;
};

class VersionGate : public KirinDevice, public ::testing::WithParamInterface<VersionCase> {};

// The property is set before onCreate because the factory takes the version from it while creating
// the runtime. A refusal must return null and log the rejected text; an acceptance must also leave
// npuAvailable set. GetParam().version is streamed into the failure message, so a failing row
// names itself.
TEST_P(VersionGate, ComparesVersionTextsBytewise) {
  orvia::platform::set_property("ro.vendor.hiai.version", GetParam().version);
  HiAiBackendRuntimeFactory factory;
  RuntimeRequest request;
  request.forwardType = FORWARD_NPU;
  std::unique_ptr<Runtime> runtime(factory.onCreate(request));
  EXPECT_EQ(runtime != nullptr, GetParam().accepted) << GetParam().version;
  if (!GetParam().accepted)
    EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", std::string("[NPU] current version don't support,version=") +
                                                            GetParam().version));
  else
    EXPECT_TRUE(npuAvailable.load());
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionGate,
                         ::testing::Values(VersionCase{"100.330.000.000", false}, VersionCase{"100.330.000.001", true},
                                           VersionCase{"100.330.000.0001", true}, VersionCase{"100.320.010.022", false},
                                           VersionCase{"99.000.000.000", true}, VersionCase{"1000.000.000.000", true},
                                           VersionCase{"100.33.0.0", false}));

// Takes the two requirements away one after the other and checks that each leaves its own message.
// The request is left at its defaults, so the refusals come from the probe and not from the
// request.
TEST_F(KirinDevice, ProbeRefusesWithoutServiceOrVersion) {
  HiAiBackendRuntimeFactory factory;
  RuntimeRequest request;
  orvia::platform::unset_property("ro.vendor.hiai.version");
  EXPECT_EQ(factory.onCreate(request), nullptr);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] current version don't support, return nullptr\n"));
  // The version is still unset at this point, so the client message expected below shows that the
  // service check does not wait for a version. Putting the version back before this step would
  // lose that part of the test.
  orvia::platform::override_proc_cpuinfo(orvia::platform::FileProbe{"Hardware : MT6889\n"});
  EXPECT_EQ(factory.onCreate(request), nullptr);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] AiModelMngerClient Init Failed!\n"));
  // No NPU: a session asked for one runs on the backup CPU.
  NetBuilder b;
  // The model needs just one op, since the question is only where a session lands when the probe
  // fails. Opening must still succeed; only the forward type reported for "y" tells that the NPU
  // was not used.
  b.input("x", {1, 2, 2, 2}, DataFormat_NCHW);
  b.op(OpType_ReLU, "r", {"x"}, {"y"}, ReluParamsObject());
  b.output("y");
  auto run = npu_test::open(b.finish(), FORWARD_NPU);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->forwardOf("y"), FORWARD_CPU);
}

TEST_F(KirinDevice, RuntimePrecisionAndCache) {
  HiAiBackendRuntimeFactory factory;
  RuntimeRequest request;
  // A request without tuning gives precision 0; one that points to a BackendTuning takes its
  // precisionMode. The request holds only a pointer, so the tuning object has to be alive when
  // onCreate is called.
  std::unique_ptr<Runtime> plain(factory.onCreate(request));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(static_cast<HiAiBackendRuntime*>(plain.get())->precision(), 0);
  BackendTuning tuning;
  tuning.precisionMode = 2;
  request.tuning = &tuning;
  std::unique_ptr<Runtime> half(factory.onCreate(request));
  EXPECT_EQ(static_cast<HiAiBackendRuntime*>(half.get())->precision(), 2);
  EXPECT_EQ(half->onQueryGeometryMode(), 1);
  const char bytes[4] = {1, 2, 3, 4};
  // Setting a cache reports success although nothing can be read back: onGetCache still answers a
  // null pointer and size 0. Callers therefore cannot take a true result as proof that there is
  // something to store.
  EXPECT_TRUE(half->onSetCache(bytes, sizeof bytes));
  EXPECT_EQ(half->onGetCache(), (std::pair<const void*, size_t>{nullptr, 0}));
}

// An engine shape with its layout, and the dimensions expected for the NPU in batch, channel,
// height, width order.
struct ShapeCase {
  std::vector<int> shape;
  DimensionType type;
  std::vector<int64_t> npu;
};

// For channels-last tensors of up to four dimensions the last extent becomes the NPU channel: {1,
// 3, 4, 5} gives {1, 5, 3, 4}. Missing leading dimensions count as 1, so {2, 3, 4} gives {1, 4, 2,
// 3} and {7} gives {1, 7, 1, 1}. Channels-first shapes keep their order and are filled with ones
// at the end, {2, 3} to {2, 3, 1, 1}. Five dimensions still come out as four.
TEST(NpuShapes, TensorShapeToNpu4D) {
  const ShapeCase cases[] = {
      {{1, 3, 4, 5}, DIMENSION_NCHW, {1, 3, 4, 5}}, {{1, 3, 4, 5}, DIMENSION_NHWC, {1, 5, 3, 4}},
      {{7}, DIMENSION_NHWC, {1, 7, 1, 1}},          {{2, 3}, DIMENSION_NCHW, {2, 3, 1, 1}},
      {{2, 3, 4, 5, 6}, DIMENSION_NHWC, {6, 4, 5, 6}}, {{2, 3}, DIMENSION_NHWC, {1, 3, 2, 1}},
      {{2, 3, 4}, DIMENSION_NHWC, {1, 4, 2, 3}},
  };
  for (const auto& c : cases) {
    // The tensor is created without memory, since only its shape and dimension type matter here.
    // The same holds for the axis test below.
    std::unique_ptr<Tensor> t(Tensor::createUnallocated(c.shape, kFloat32, c.type));
    EXPECT_EQ(tensorShapeToNpu4D(t.get()), c.npu) << c.shape.size() << " dims, type " << c.type;
  }
}

// The axis has to follow the same reordering as the shape. On a 4-D channels-last tensor -1 first
// becomes 3, the channels, which is NPU axis 1, while height moves from 1 to 2. Channels-first
// axes only have negatives resolved, -1 to 3. Rank 4 admits -4 to 3, so 4 and -5 are refused. The
// answer -1 is free to mean refusal because a converted axis is not negative.
TEST(NpuShapes, AxisConversionChecksItsRange) {
  struct AxisCase {
    std::vector<int> shape;
    DimensionType type;
    int axis, npu;
  } cases[] = {
      {{1, 2, 3, 4}, DIMENSION_NHWC, -1, 1}, {{1, 2, 3, 4}, DIMENSION_NHWC, 1, 2}, {{2, 3, 4}, DIMENSION_NHWC, 2, 1},
      {{5}, DIMENSION_NHWC, 0, 1},          {{1, 2, 3, 4}, DIMENSION_NCHW, -1, 3}, {{1, 2, 3, 4, 5}, DIMENSION_NHWC, 4, 4},
      // Outside the tensor: refused instead of indexing past the tables.
      {{1, 2, 3, 4}, DIMENSION_NHWC, 4, -1}, {{1, 2, 3, 4}, DIMENSION_NHWC, -5, -1}, {{2, 3}, DIMENSION_NHWC, 7, -1},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Tensor> t(Tensor::createUnallocated(c.shape, kFloat32, c.type));
    EXPECT_EQ(convertAxisToNpu(t.get(), c.axis), c.npu) << c.shape.size() << " dims, axis " << c.axis;
  }
}

// The registry keeps the first factory of a type. The second one here is a local object that dies
// with the test, so a registry that replaced the entry would be left with a dangling pointer for
// the tests that follow.
TEST_F(KirinDevice, SecondFactoryForATypeIsRefused) {
  class Other : public HiAiConverterFactory {
    HiAiOpConverter* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp*,
                              Backend*) const override {
      // Never reached: the registration is refused, so this body exists only to make the class
      // concrete.
      return nullptr;
    }
  } other;
  const HiAiConverterFactory* first = findHiAiConverterFactory(OpType_BinaryOp);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(registerHiAiConverterFactory(OpType_BinaryOp, &other));
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Error: 7 type has be added\n"));
  // The lookup must return the very same pointer as before the refused registration. The next line
  // checks the other end: a type number without a factory yields null instead of a default.
  EXPECT_EQ(findHiAiConverterFactory(OpType_BinaryOp), first);
  EXPECT_EQ(findHiAiConverterFactory(3), nullptr);
}

TEST(NpuLayout, ConversionsAgainstIndexFormulas) {
  // Five channels are chosen because they do not fill a whole number of four-channel blocks: the
  // packed form needs 8 channels, three of them padding. Two batches make a wrong batch stride
  // visible, and height and width differ so that swapped extents show up.
  const int n = 2, c = 5, h = 3, w = 2, area = h * w;
  std::vector<float> planar = wave(size_t(n * c * area), 1.0, 0.1);
  // The packed buffer starts at -9, a value the padding check rejects, so padding lanes the
  // conversion leaves unwritten are noticed. Its size is 2 * 8 * 6 = 96 floats against 60 in the
  // planar buffer.
  std::vector<float> packed(size_t(n * 8 * area), -9.0f), back(planar.size());
  std::unique_ptr<Tensor> src(Tensor::createHost({n, c, h, w}, kFloat32, planar.data(), DIMENSION_NCHW));
  std::unique_ptr<Tensor> mid(Tensor::createHost({n, c, h, w}, kFloat32, packed.data(), DIMENSION_NC4HW4));
  std::unique_ptr<Tensor> dst(Tensor::createHost({n, c, h, w}, kFloat32, back.data(), DIMENSION_NCHW));
  ASSERT_EQ(convertHiAiTensorLayout(src.get(), mid.get()), 0);
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < 8; ++ch)
      for (int p = 0; p < area; ++p) {
        // Channels lie in blocks of four, with the four values of one pixel side by side. For b =
        // 1, ch = 4, p = 2 the packed index is 48 + 24 + 8 + 0 = 80, and the planar one is (5 + 4)
        // * 6 + 2 = 56. Channels 5 to 7 have no planar source and must read 0.
        const float v = packed[size_t(b * 8 * area + (ch / 4) * area * 4 + p * 4 + ch % 4)];
        EXPECT_EQ(v, ch < c ? planar[size_t((b * c + ch) * area + p)] : 0.0f);
      }
  // The way back must drop the padding and restore the planar data exactly; the values are only
  // moved, so an equality check is right.
  ASSERT_EQ(convertHiAiTensorLayout(mid.get(), dst.get()), 0);
  EXPECT_EQ(back, planar);
  std::vector<float> interleaved(planar.size());
  std::unique_ptr<Tensor> nhwc(Tensor::createHost({n, h, w, c}, kFloat32, interleaved.data(), DIMENSION_NHWC));
  // Channels-last puts the channel index innermost: b = 1, ch = 4, p = 2 lands at (6 + 2) * 5 + 4
  // = 44 and comes from planar index 56.
  ASSERT_EQ(convertHiAiTensorLayout(src.get(), nhwc.get()), 0);
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch)
      for (int p = 0; p < area; ++p)
        EXPECT_EQ(interleaved[size_t((b * area + p) * c + ch)], planar[size_t((b * c + ch) * area + p)]);
  // Not every pair of known layouts has a conversion: channels-last to NC4HW4 answers 2, while a
  // layout that is unknown answers 5 and logs both names. Callers must test for non-zero, not for
  // one particular code.
  EXPECT_EQ(convertHiAiTensorLayout(nhwc.get(), mid.get()), 2);
  // This overwrites the format of the tensor used in all packed checks above, so it has to stay
  // after them.
  getTensorDescription(mid.get())->format = DataFormat_UNKNOWN;
  EXPECT_EQ(convertHiAiTensorLayout(src.get(), mid.get()), 5);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "unknown data format!\nsrc: NCHW, dst: UNKNOWN\n"));
}

// Serialises the smallest model the NPU takes whole: one ReLU from "x" to "y", batch 1. The bytes
// can be opened for either back end, which lets a test compare the two.
std::vector<uint8_t> reluModel(int c, int h, int w) {
  NetBuilder b;
  b.input("x", {1, c, h, w}, DataFormat_NCHW);
  b.op(OpType_ReLU, "r", {"x"}, {"y"}, ReluParamsObject());
  b.output("y");
  return b.finish();
}

// A run the device abandons (time-out) or cannot make is a failed run.
TEST_F(KirinDevice, TimedOutRunIsReportedAsFailure) {
  auto run = npu_test::open(reluModel(2, 3, 3), FORWARD_NPU);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->forwardOf("y"), FORWARD_NPU);
  // The model has 2 * 3 * 3 = 18 elements. The processing time is raised only after the session is
  // open and its input written, so the failure belongs to the run.
  npu_test::writePlanar(run->net->sessionInput(run->session, "x"), wave(18, 1.0, 0.0));
  orvia::platform::set_property("vendor.hiai.process_ms", "1500");
  EXPECT_NE(run->net->runSession(run->session), NO_ERROR);
  // The same session runs again after the time-out, with no new session and no new input. Success
  // at 400 ms where 1500 ms failed places the limit between the two and shows that a failed run
  // does not spoil the session.
  orvia::platform::set_property("vendor.hiai.process_ms", "400");
  EXPECT_EQ(run->net->runSession(run->session), NO_ERROR);
}

// Precision mode 2: the model's inputs and outputs are binary16 tensors
// (NetOutput operators declare it); copies convert at the edges.
TEST_F(KirinDevice, HalfPrecisionModeRunsOnHalfTensors) {
  // The tuning is handed over by address and stays alive to the end of the test. Mode 2 is the
  // only difference from the ReLU sessions opened without tuning.
  BackendTuning tuning;
  tuning.precisionMode = 2;
  auto run = npu_test::open(reluModel(2, 3, 4), FORWARD_NPU, &tuning);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(run->forwardOf("y"), FORWARD_NPU);
  const std::vector<float> v = wave(24, 3.0, 0.25);
  npu_test::writePlanar(run->net->sessionInput(run->session, "x"), v);
  ASSERT_EQ(run->net->runSession(run->session), NO_ERROR);
  const Tensor* y = run->net->sessionOutput(run->session, "y");
  const auto got = npu_test::readPlanar(y);
  // The device memory is read directly as 16-bit values, beside the float copy from readPlanar.
  // Together they show that the output tensor itself holds halves and that the copy out converts
  // them. Indexing it with the planar index i works because the elements lie in planar order
  // without padding.
  const uint16_t* halves = static_cast<const uint16_t*>(y->getDeviceMemory());
  ASSERT_NE(halves, nullptr);
  for (size_t i = 0; i < v.size(); ++i) {
    // The input is rounded to binary16 on its way in, so the expected value is rounded before ReLU
    // is applied. Every half is exactly representable as a float, which is why both checks below
    // can demand equality instead of a tolerance.
    const float want = std::max(0.0f, orvia::half_to_float(orvia::float_to_half(v[i])));
    EXPECT_EQ(got[i], want) << i;
    EXPECT_EQ(orvia::half_to_float(halves[i]), want) << i;
  }
}

TEST_F(KirinDevice, ExternalTensorsAreBoundOnlyWhenTheyFit) {
  const int c = 2, h = 3, w = 4;
  auto run = npu_test::open(reluModel(c, h, w), FORWARD_NPU);
  ASSERT_NE(run, nullptr);
  Tensor* x = run->net->sessionInput(run->session, "x");
  Tensor* y = run->net->sessionOutput(run->session, "y");
  // Builds a float tensor of batch 1 that owns its buffer. The shared pointer is what keeps that
  // buffer alive while the session's tensors point into it.
  auto make = [](uint32_t ch, uint32_t hh, uint32_t ww) {
    auto t = std::make_shared<hiai::AiTensor>();
    hiai::TensorDimension d(1, ch, hh, ww);
    t->Init(&d, hiai::HIAI_DATATYPE_FLOAT32);
    return t;
  };
  // Too small on either side: refused, nothing changes.
  EXPECT_FALSE(bindExternalIOTensors(x, make(c, h, w - 1), nullptr));
  // Here the input fits and the output is one row too tall, 32 floats where the model has 24. It
  // is refused as well, so the sizes must agree, not merely suffice. The call above fails on the
  // input, which has 18 floats.
  EXPECT_FALSE(bindExternalIOTensors(x, make(c, h, w), make(c, h + 1, w)));
  // Both pointers are held to the end of the test, because after binding the session reads and
  // writes these buffers directly.
  auto in = make(c, h, w), out = make(c, h, w);
  ASSERT_TRUE(bindExternalIOTensors(x, in, out));
  // Binding means sharing: the session tensors report the external buffers as their own device
  // memory. Although only x is passed in, the output y of the same model is bound too.
  EXPECT_EQ(x->getDeviceMemory(), in->GetBuffer());
  EXPECT_EQ(y->getDeviceMemory(), out->GetBuffer());
  const std::vector<float> v = wave(size_t(c * h * w), 1.0, 0.5);
  // Written straight into the bound buffer, with no session copy. Each float takes 4 bytes, 24
  // values and 96 bytes in all. The write comes after binding and before the run, so the result
  // depends on the run reading this buffer.
  std::memcpy(in->GetBuffer(), v.data(), v.size() * 4);
  ASSERT_EQ(run->net->runSession(run->session), NO_ERROR);
  // The external tensors hold 32-bit floats, yet the expected results carry binary16 rounding.
  // Comparing against the unrounded input would fail for values a half cannot represent.
  const float* got = static_cast<const float*>(out->GetBuffer());
  for (size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(got[i], std::max(0.0f, orvia::half_to_float(orvia::float_to_half(v[i])))) << i;
  // A tensor of a CPU session is refused.
  auto cpu = npu_test::open(reluModel(c, h, w), FORWARD_CPU);
  // The tensor has the right size, so the refusal comes from the session being a CPU one.
  EXPECT_FALSE(bindExternalIOTensors(cpu->net->sessionInput(cpu->session, "x"), make(c, h, w), nullptr));
}

// An op without a converter runs on the backup CPU back end beside the NPU
// model; both branches match the CPU session.
TEST_F(KirinDevice, OpWithoutConverterFallsBackToCpu) {
  NetBuilder b;
  // The two inputs feed separate branches with no tensor in common. The LayerNorm can therefore
  // move to the CPU without cutting the NPU model in two, and each output tells where its own
  // branch ran.
  b.input("x", {1, 4, 5, 6}, DataFormat_NCHW);
  b.input("z", {1, 3, 4, 5}, DataFormat_NCHW);
  b.op(OpType_ReLU6, "r6", {"x"}, {"y"});
  LayerNormParamsObject ln;
  ln.axes = {3};
  ln.x6 = 1e-5f;
  b.op(OpType_LayerNorm, "ln", {"z"}, {"w"}, std::move(ln));
  b.output("y");
  b.output("w");
  const auto bytes = b.finish();
  auto cpu = npu_test::open(bytes, FORWARD_CPU);
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  ASSERT_NE(npu, nullptr);
  EXPECT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  EXPECT_EQ(npu->forwardOf("w"), FORWARD_CPU);
  // The fallback must leave a trace in the log; otherwise an op that quietly lost its converter
  // would show up only as a slower session.
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] Don't support type"));
  const auto x = wave(120, 4.0, 0.1), z = wave(60, 2.0, 0.7);
  // The same values go into both sessions, 4 * 5 * 6 = 120 for x and 3 * 4 * 5 = 60 for z. The CPU
  // session is the reference, so no expected numbers are written down.
  for (auto* r : {cpu.get(), npu.get()}) {
    npu_test::writePlanar(r->net->sessionInput(r->session, "x"), x);
    npu_test::writePlanar(r->net->sessionInput(r->session, "z"), z);
    ASSERT_EQ(r->net->runSession(r->session), NO_ERROR);
  }
  const auto wantY = npu_test::readPlanar(cpu->net->sessionOutput(cpu->session, "y"));
  const auto gotY = npu_test::readPlanar(npu->net->sessionOutput(npu->session, "y"));
  // ReLU6 ends at 6, and between 4 and 8 neighbouring binary16 values are 2^-8, about 0.0039,
  // apart. The tolerance of 0.004 is just over one such step.
  for (size_t i = 0; i < wantY.size(); ++i) EXPECT_NEAR(gotY[i], wantY[i], 4e-3) << i;
  // No tolerance here: LayerNorm ran on the CPU in both sessions, so any difference would come
  // from the copies around it.
  EXPECT_EQ(npu_test::readPlanar(npu->net->sessionOutput(npu->session, "w")),
            npu_test::readPlanar(cpu->net->sessionOutput(cpu->session, "w")));
}

// A session whose every op went to the CPU has no NPU model to run, and its
// runs succeed.
TEST_F(KirinDevice, SessionWithoutNpuOpsRuns) {
  NetBuilder b;
  b.input("z", {1, 3, 4, 5}, DataFormat_NCHW);
  LayerNormParamsObject ln;
  ln.axes = {3};
  ln.x6 = 1e-5f;
  b.op(OpType_LayerNorm, "ln", {"z"}, {"w"}, std::move(ln));
  b.output("w");
  auto npu = npu_test::open(b.finish(), FORWARD_NPU);
  ASSERT_NE(npu, nullptr);
  EXPECT_EQ(npu->forwardOf("w"), FORWARD_CPU);
  npu_test::writePlanar(npu->net->sessionInput(npu->session, "z"), wave(60, 2.0, 0.7));
  // Placement was checked first, so this success really comes from a run with nothing for the NPU
  // to do. An NPU back end that treated a missing model as an error would fail here.
  EXPECT_EQ(npu->net->runSession(npu->session), NO_ERROR);
}

// Ops whose form the NPU cannot express run on the backup CPU back end: the
// session's output is a CPU tensor with exactly the CPU session's bytes.
struct FallbackCase {
  // Used as the test name, so it must be unique in its table and contain only letters, digits and
  // underscores, as GoogleTest requires. The same goes for the other tables here.
  const char* name;
  std::vector<int32_t> shape;
  DataFormat format;
  std::function<void(NetBuilder&)> body;  // one op reading "x", writing "y"
};

// Reduces over axis 1. The code is narrowed to int8_t, the width of the field, so it must stay
// within that range.
void reductionOp(NetBuilder& b, int code) {
  ReductionParamsObject p;
  p.operation = int8_t(code);
  p.dims = {1};
  b.op(OpType_Reduction, "op", {"x"}, {"y"}, std::move(p));
}

void sliceTfOp(NetBuilder& b, const std::vector<int32_t>& begin, const std::vector<int32_t>& size) {
  // Both lists become 1-D constants, added before the op that reads them. Constants have fixed
  // values when the model is built, so a refusal depends on the values or the layout and not on
  // bounds computed during the run. The length follows the list, which lets the rank-2 case pass
  // two values.
  for (const auto& [name, values] : {std::make_pair("begin", begin), std::make_pair("size", size)}) {
    TensorDataObject t;
    t.dims = {int32_t(values.size())};
    t.dataType = 3;
    t.int32s = values;
    b.op(OpType_Const, name, {}, {name}, std::move(t));
  }
  b.op(OpType_SliceTf, "op", {"x", "begin", "size"}, {"y"});
}

const FallbackCase kFallbacks[] = {
    {"ReductionMinimum", {1, 4, 5, 6}, DataFormat_NCHW, [](NetBuilder& b) { reductionOp(b, 5); }},
    {"ReductionProduct", {1, 4, 5, 6}, DataFormat_NCHW, [](NetBuilder& b) { reductionOp(b, 6); }},
    // The toolkit's model outputs are float: an int32 model output is not.
    {"CastToIntegerModelOutput", {1, 4, 5, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       CastParamsObject p;
       p.dstType = 3;
       b.op(OpType_Cast, "op", {"x"}, {"y"}, std::move(p));
     }},
    {"ArgMaxIntoIntegerModelOutput", {1, 4, 5, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       ArgMaxParamsObject p;
       p.axis = 1;
       b.op(OpType_ArgMax, "op", {"x"}, {"y"}, std::move(p));
     }},
    {"TopKSmallest", {1, 4, 5, 6}, DataFormat_NCHW,
     [](NetBuilder& b) {
       TensorDataObject k;
       k.dims = {1};
       k.dataType = 3;
       k.int32s = {2};
       b.op(OpType_Const, "k", {}, {"k"}, std::move(k));
       TopKV2ParamsObject p;
       // Looking for the smallest values is the point of this case; k itself is a constant, so it
       // is not the reason for the refusal. The op also writes "i", but only "y" is declared as a
       // model output.
       p.largest = false;
       b.op(OpType_TopKV2, "op", {"x", "k"}, {"y", "i"}, std::move(p));
     }},
    // The NPU's box takes SliceTf's offsets and sizes as they stand, in the
    // NPU's dimension order: negative offsets, a channels-last input (whose
    // NPU order differs from the engine's) and lists of other than four
    // values stay on the CPU.
    {"SliceTfNegativeBegin", {1, 4, 5, 6}, DataFormat_NC4HW4,
     [](NetBuilder& b) { sliceTfOp(b, {0, -3, 0, -4}, {1, 3, 5, -1}); }},
    {"SliceTfChannelsLast", {1, 5, 6, 4}, DataFormat_NHWC,
     [](NetBuilder& b) { sliceTfOp(b, {0, 1, 2, 1}, {1, 3, -1, 2}); }},
    {"SliceTfRank2", {6, 8}, DataFormat_NCHW, [](NetBuilder& b) { sliceTfOp(b, {1, 2}, {4, 5}); }},
};

using npu_test::expectCpuBytes;

class NpuFallbacks : public KirinDevice, public ::testing::WithParamInterface<FallbackCase> {};

// Opens the same bytes on both back ends. The op under test is the only computing op, so the check
// on "y" decides the whole model. The session must open in spite of the refusal.
TEST_P(NpuFallbacks, RunOnTheCpuBackEnd) {
  const FallbackCase& c = GetParam();
  NetBuilder b;
  b.input("x", c.shape, c.format);
  c.body(b);
  b.output("y");
  const auto bytes = b.finish();
  auto cpu = npu_test::open(bytes, FORWARD_CPU);
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(npu, nullptr);
  EXPECT_EQ(npu->forwardOf("y"), FORWARD_CPU);
  // The element count is the product of the extents, 120 for {1, 4, 5, 6} and 48 for {6, 8}, so
  // one test serves shapes of any rank.
  size_t count = 1;
  for (int32_t d : c.shape) count *= size_t(d);
  const auto x = wave(count, 2.5, 0.3);
  for (auto* r : {cpu.get(), npu.get()}) {
    npu_test::writePlanar(r->net->sessionInput(r->session, "x"), x);
    ASSERT_EQ(r->net->runSession(r->session), NO_ERROR);
  }
  // Both results come from the CPU back end, so they must agree byte for byte; a tolerance would
  // hide an op that was lowered differently on the fallback road.
  expectCpuBytes(*cpu, *npu, "y");
}

INSTANTIATE_TEST_SUITE_P(Ops, NpuFallbacks, ::testing::ValuesIn(kFallbacks),
                         [](const auto& info) { return std::string(info.param.name); });

// Ops the CPU back end runs only after lowering them (views, layouts, scales)
// fall back from the NPU lowered as on the CPU road, in a session whose other
// ops run on the NPU: the NPU branch matches the CPU session within binary16
// rounding, the refused op's outputs byte for byte.
struct MixedCase {
  const char* name;
  std::vector<int32_t> shape;  // of the refused op's input "z"
  std::function<void(NetBuilder&, const std::string&)> body;  // reads the named input, writes "w" (and more)
  std::vector<const char*> outputs;
  // When set, the model has no "z" at all and the body gets "x" instead. One tensor then feeds
  // both back ends, which checks that the NPU branch and the CPU op can share an input.
  bool readsNpuInput = false;  // the refused op reads "x", the NPU branch's input
};

// Op and output tensor share one name, so a later op can refer to the constant by it. The product
// of dims must equal the number of values: {2, 2} goes with four.
void intConstantOp(NetBuilder& b, const std::string& name, const std::vector<int32_t>& dims,
                   const std::vector<int32_t>& values) {
  TensorDataObject t;
  t.dims = dims;
  t.dataType = 3;
  t.int32s = values;
  b.op(OpType_Const, name, {}, {name}, std::move(t));
}

// The output is fixed at 9 x 11, whatever the input extents. With aligned corners a 5 x 6 input
// gives steps of (5 - 1) / (9 - 1) = 0.5 and (6 - 1) / (11 - 1) = 0.5. Every other sample then
// falls midway between two inputs, where nearest rounding shows.
void interpFallback(NetBuilder& b, const std::string& in, int type, bool align, bool halfPixel) {
  InterpParamsObject p;
  p.resizeType = type;
  p.alignCorners = align;
  p.halfPixelCenters = halfPixel;
  p.outputHeight = 9;
  p.outputWidth = 11;
  b.op(OpType_Interp, "op", {in}, {"w"}, std::move(p));
}

// A single slice point at 1 cuts the four channels into 1 and 3. Both parts are compared, since a
// wrong offset would leave the first part right and spoil only the second.
void unequalSlice(NetBuilder& b, const std::string& in) {
  SliceParamsObject p;
  p.axis = 1;
  p.slicePoints = {1};
  b.op(OpType_Slice, "op", {in}, {"w", "w2"}, std::move(p));
}

const MixedCase kMixed[] = {
    // One channel and three are not equal parts.
    {"SliceIntoUnequalParts", {1, 4, 5, 6}, unequalSlice, {"w", "w2"}},
    {"SliceOfTheNpuInput", {1, 4, 5, 6}, unequalSlice, {"w", "w2"}, true},
    // Stacking 4-D tensors makes five dimensions.
    {"PackOfFourDimensionalTensors", {1, 4, 5, 6},
     [](NetBuilder& b, const std::string& in) {
       // Two {1, 4, 5, 6} tensors stacked at axis 2 give {1, 4, 2, 5, 6}. Reading the same tensor
       // twice also checks that a repeated input is handled.
       PackParamsObject p;
       p.axis = 2;
       b.op(OpType_Pack, "op", {in, in}, {"w"}, std::move(p));
     },
     {"w"}},
    // The NPU form takes 1-D indices only.
    {"GatherWithTwoDimensionalIndices", {1, 4, 5, 6},
     [](NetBuilder& b, const std::string& in) {
       // Indices of shape {2, 2} replace axis 1, so {1, 4, 5, 6} becomes {1, 2, 2, 5, 6}. The list
       // is out of order and repeats 1, which a plain copy or slice would not reproduce. The
       // largest index, 3, needs all four channels.
       intConstantOp(b, "idx", {2, 2}, {3, 0, 1, 1});
       intConstantOp(b, "axis", {1}, {1});
       b.op(OpType_GatherV2, "op", {in, "idx", "axis"}, {"w"});
     },
     {"w"}},
    // A 3-D channels-last tensor: the NPU element order would change.
    {"ConvertThreeDimensionsToChannelsLast", {4, 5, 6},
     [](NetBuilder& b, const std::string& in) {
       TensorConvertParamsObject p;
       p.source = DataFormat_NCHW;
       p.dest = DataFormat_NHWC;
       b.op(OpType_ConvertTensor, "op", {in}, {"w"}, std::move(p));
     },
     {"w"}},
    {"InterpBilinearHalfPixel", {1, 4, 5, 6},
     [](NetBuilder& b, const std::string& in) { interpFallback(b, in, 2, false, true); }, {"w"}},
    {"InterpNearestAlignedCorners", {1, 4, 5, 6},
     [](NetBuilder& b, const std::string& in) { interpFallback(b, in, 1, true, false); }, {"w"}},
    {"InterpNearestAlignedCornersOfTheNpuInput", {1, 4, 5, 6},
     [](NetBuilder& b, const std::string& in) { interpFallback(b, in, 1, true, false); }, {"w"}, true},
};

// Shares the run and compare steps between the first pass and the pass after a resize. The helpers
// are static and take both sessions as arguments, so they keep nothing from one pass to the next.
class NpuMixedFallbacks : public KirinDevice, public ::testing::WithParamInterface<MixedCase> {
 protected:
  // Both sessions get the same inputs; false when a run fails.
  static bool runBoth(npu_test::Run& cpu, npu_test::Run& npu, const std::vector<int32_t>& xShape,
                      const std::vector<int32_t>& zShape, bool withZ) {
    auto count = [](const std::vector<int32_t>& s) {
      size_t n = 1;
      for (int32_t d : s) n *= size_t(d);
      return n;
    };
    // The two inputs use different waves, so values that stray from one branch into the other do
    // not go unnoticed.
    const auto x = wave(count(xShape), 3.0, 0.2), z = wave(count(zShape), 2.5, 0.9);
    for (auto* r : {&cpu, &npu}) {
      npu_test::writePlanar(r->net->sessionInput(r->session, "x"), x);
      if (withZ) npu_test::writePlanar(r->net->sessionInput(r->session, "z"), z);
      // Stops at the first failed run. The caller asserts on the result, so outputs of a run that
      // failed are not compared.
      if (r->net->runSession(r->session) != NO_ERROR) return false;
    }
    return true;
  }
  static void compare(npu_test::Run& cpu, npu_test::Run& npu, const std::vector<const char*>& outputs) {
    // The ReLU branch ran on the NPU and is compared with allowance for half rounding. The outputs
    // listed for the case came from the CPU in both sessions and must match exactly.
    npu_test::expectHalfRoundedRelu(cpu, npu, "y");
    for (const char* name : outputs) expectCpuBytes(cpu, npu, name);
  }
};

TEST_P(NpuMixedFallbacks, RefusedOpRunsLoweredOnTheCpu) {
  const MixedCase& c = GetParam();
  NetBuilder b;
  const std::vector<int32_t> xShape = {1, 4, 5, 6};
  b.input("x", xShape, DataFormat_NCHW);
  // "z" is declared only when the op reads it; declaring it anyway would leave the model with an
  // input no op uses. runBoth is told the same thing through withZ and then does not ask for it.
  if (!c.readsNpuInput) b.input("z", c.shape, DataFormat_NCHW);
  b.op(OpType_ReLU, "r", {"x"}, {"y"}, ReluParamsObject());
  // The ReLU above gives the NPU something to run in every case, so a refused op is tested beside
  // a live NPU model and not in a session that fell back as a whole.
  c.body(b, c.readsNpuInput ? "x" : "z");
  b.output("y");
  for (const char* name : c.outputs) b.output(name);
  const auto bytes = b.finish();
  auto cpu = npu_test::open(bytes, FORWARD_CPU);
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(npu, nullptr);
  EXPECT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] The Creator Don't support type"));
  ASSERT_TRUE(runBoth(*cpu, *npu, xShape, c.shape, !c.readsNpuInput));
  compare(*cpu, *npu, c.outputs);
  // A second resize to other extents keeps the op lowered on the CPU.
  if (c.readsNpuInput || c.shape.size() != 4) return;
  // Only height and width change, to 7 x 8. Four channels remain, so the slice point and the
  // gather indices stay valid. The return above skips cases without a "z" of their own and the 3-D
  // one, for which this shape would be wrong.
  const std::vector<int32_t> zWide = {1, 4, 7, 8};
  for (auto* r : {cpu.get(), npu.get()}) {
    // The new shape takes effect with resizeSession, so that call comes before inputs are written:
    // "z" now takes 4 * 7 * 8 = 224 values instead of 120. Both sessions are resized alike, or the
    // comparison would mean nothing.
    r->net->setTensorShape(r->net->sessionInput(r->session, "z"), zWide);
    r->net->resizeSession(r->session);
  }
  EXPECT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  ASSERT_TRUE(runBoth(*cpu, *npu, xShape, zWide, true));
  compare(*cpu, *npu, c.outputs);
}

INSTANTIATE_TEST_SUITE_P(Ops, NpuMixedFallbacks, ::testing::ValuesIn(kMixed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

// Factories refuse what the NPU form cannot express or what their op lacks
// (instead of reading absent or short parameter lists): the op then goes to
// the backup CPU back end.
struct RefusalCase {
  // The op under judgement must be named "op" and be added last, since the test takes its verdict
  // from the last op offered and treats other names as preparation.
  const char* name;
  std::function<void(NetBuilder&)> body;  // one op reading "x" (and "k"), writing "y"
  bool converted;
};

void unaryOp(NetBuilder& b, int code) { b.unary(code, "op", "x", "y"); }

// Unlike interpFallback this sets neither output extents nor scales, so the resize type and the
// two flags alone decide.
void interpOp(NetBuilder& b, int type, bool align, bool halfPixel) {
  InterpParamsObject p;
  p.resizeType = type;
  p.alignCorners = align;
  p.halfPixelCenters = halfPixel;
  b.op(OpType_Interp, "op", {"x"}, {"y"}, std::move(p));
}

void quantStepOp(NetBuilder& b, OpType type, const std::vector<float>& scales) {
  Int8QuantParamsObject p;
  p.x10 = scales;
  b.op(type, "op", {"x"}, {"y"}, std::move(p));
}

// A 1 x 1 int8 convolution with `oc` outputs and the given table lengths.
void convInt8Op(NetBuilder& b, OpType type, int oc, int weights, int biases, int scales, bool padList) {
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->outputCount = oc;
  // With x's four channels, group 4 makes the op depthwise. A 1 x 1 kernel then needs outputs * 4
  // / group weights: 8 for eight depthwise outputs, and also 8 for two ordinary ones. Six weights
  // would fit three input channels and are refused.
  p.common->group = type == OpType_DepthwiseConvInt8 ? 4 : 1;
  if (padList) p.common->pads = {0, 1, 0, 1};
  p.int8Params = std::make_unique<Int8QuantParamsObject>();
  p.int8Params->weight.assign(size_t(weights), 3);
  p.int8Params->bias.assign(size_t(biases), 10);
  p.int8Params->scale.assign(size_t(scales), 0.01f);
  b.op(type, "op", {"x"}, {"y"}, std::move(p));
}

// Both operands are the ReLU's output, so they already come from an NPU operator. Two of the scale
// lists always have one value for each of x's four channels; only the third varies, and so decides
// the case.
void eltwiseInt8Op(NetBuilder& b, const std::vector<float>& outputScales) {
  b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
  EltwiseInt8ParamsObject p;
  for (auto* q : {&p.x6, &p.x8, &p.x10}) *q = std::make_unique<Int8QuantParamsObject>();
  p.x6->x10 = {1, 2, 3, 4};
  p.x8->x10 = {4, 3, 2, 1};
  p.x10->x10 = outputScales;
  b.op(OpType_EltwiseInt8, "op", {"a", "a"}, {"y"}, std::move(p));
}

// InstanceNorm of x with the statistics `mean` and `variance`, written by
// Moments of `of` over `dims` unless `of` is empty; lists of the given lengths
// and a channel count of `channels`.
void instanceNormOp(NetBuilder& b, const std::string& of, const std::vector<int32_t>& dims,
                    const std::vector<std::string>& stats, int channels, int scales, int biases, bool params = true) {
  // Moments is added first because its outputs are what the norm reads. An empty `of` leaves it
  // out, for cases that supply the statistics themselves. Channel count and list lengths are
  // separate arguments so that each can be wrong alone.
  if (!of.empty()) npu_test::moments(b, "moments", of, {"mean", "variance"}, dims);
  if (!params) {
    b.op(OpType_InstanceNorm, "op", {"x", stats[0], stats[1]}, {"y"});
    return;
  }
  BatchNormParamsObject p;
  p.channels = channels;
  p.scaleData.assign(size_t(scales), 1.5f);
  p.biasData.assign(size_t(biases), 0.5f);
  b.op(OpType_InstanceNorm, "op", {"x", stats[0], stats[1]}, {"y"}, std::move(p));
}

// Mean first, then variance, the order in which Moments writes them; one case passes them the
// other way round and is refused.
const std::vector<std::string> kOwnStats = {"mean", "variance"};

// A float convolution-family op of the given kernel extents and output count
// with `weights` weights of 1.
void convOp(NetBuilder& b, OpType type, int kernelX, int kernelY, int outputs, size_t weights) {
  // On x's four channels an ungrouped 3 x 3 convolution with four outputs needs 3 * 3 * 4 * 4 =
  // 144 weights, so the case with 10 is far too short.
  ConvParamsObject p;
  p.common = std::make_unique<ConvCommonObject>();
  p.common->kernelX = kernelX;
  p.common->kernelY = kernelY;
  p.common->outputCount = outputs;
  p.weight = std::vector<float>(weights, 1.0f);
  b.op(type, "op", {"x"}, {"y"}, std::move(p));
}

// The cases assume x of shape {1, 4, 5, 6}: "four channels", valid axes -4 to 3 and all list
// lengths refer to it. Refusals often stand beside a converted case differing in one point, so a
// factory that refuses everything fails too.
const RefusalCase kRefusals[] = {
    // The NPU operator normalises with x's own plane moments: converted only
    // when the op's statistics are exactly those.
    {"InstanceNormOfItsOwnMomentsIsConverted", [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 4, 4, 4); },
     true},
    {"InstanceNormWithoutParameters",
     [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 4, 4, 4, false); }, false},
    {"InstanceNormWithoutScales", [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 4, 0, 4); }, false},
    {"InstanceNormWithoutBiases", [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 4, 4, 0); }, false},
    {"InstanceNormThreeScalesOnFourChannels",
     [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 4, 3, 4); }, false},
    {"InstanceNormFiveBiasesOnFourChannels",
     [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 4, 4, 5); }, false},
    // The CPU op would use only the first three values of each list.
    {"InstanceNormChannelCountThree", [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, kOwnStats, 3, 4, 4); },
     false},
    {"InstanceNormStatisticsSwapped",
     [](NetBuilder& b) { instanceNormOp(b, "x", {2, 3}, {"variance", "mean"}, 4, 4, 4); }, false},
    {"InstanceNormMomentsOverTheChannels", [](NetBuilder& b) { instanceNormOp(b, "x", {1}, kOwnStats, 4, 4, 4); },
     false},
    {"InstanceNormMomentsOverOneAxis", [](NetBuilder& b) { instanceNormOp(b, "x", {3}, kOwnStats, 4, 4, 4); },
     false},
    {"InstanceNormMomentsOfAnotherTensor",
     [](NetBuilder& b) {
       // "a" has the shape of "x", so a check of shapes alone would accept these statistics. The
       // refusal has to come from asking which tensor the moments were taken of.
       b.op(OpType_ReLU, "relu", {"x"}, {"a"}, ReluParamsObject());
       instanceNormOp(b, "a", {2, 3}, kOwnStats, 4, 4, 4);
     },
     false},
    {"InstanceNormStatisticsOfTwoMomentsOps",
     [](NetBuilder& b) {
       // Both ops take the moments of x over the right axes, yet each supplies only one statistic.
       // The converter accepts the pair only from a single Moments op.
       npu_test::moments(b, "first", "x", {"mean", "unused"}, {2, 3});
       npu_test::moments(b, "second", "x", {"unused2", "variance"}, {2, 3});
       instanceNormOp(b, "", {}, kOwnStats, 4, 4, 4);
     },
     false},
    {"InstanceNormConstantStatistics",
     [](NetBuilder& b) {
       // Constants of the right shape are still refused, because the NPU operator would compute
       // moments of its own and ignore these values.
       b.constant("mean", {1, 4, 1, 1}, {0, 0, 0, 0});
       b.constant("variance", {1, 4, 1, 1}, {1, 1, 1, 1});
       instanceNormOp(b, "", {}, kOwnStats, 4, 4, 4);
     },
     false},
    {"ReluIsConverted", [](NetBuilder& b) { b.op(OpType_ReLU, "op", {"x"}, {"y"}, ReluParamsObject()); }, true},
    {"PReluWithoutSlopes", [](NetBuilder& b) { b.op(OpType_PReLU, "op", {"x"}, {"y"}, PReluParamsObject()); }, false},
    {"PReluSlopeCountMismatch",
     [](NetBuilder& b) {
       PReluParamsObject p;
       p.slope = {0.1f, 0.2f, 0.3f};
       b.op(OpType_PReLU, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"PReluWithoutParameters", [](NetBuilder& b) { b.op(OpType_PReLU, "op", {"x"}, {"y"}); }, false},
    {"ConvolutionWithoutGeometry",
     [](NetBuilder& b) {
       ConvParamsObject p;
       p.weight = std::vector<float>(36, 1.0f);
       b.op(OpType_Convolution, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ConvolutionShortWeights", [](NetBuilder& b) { convOp(b, OpType_Convolution, 3, 3, 4, 10); }, false},
    // Kernel extents and an output count whose product is 2^64: in 64-bit
    // arithmetic it wraps to zero (a division by zero when the weight count
    // is checked against it); the weights cannot fill such blocks.
    {"ConvolutionKernelTimesOutputsPastInt64", [](NetBuilder& b) { convOp(b, OpType_Convolution, 1 << 30, 16, 1 << 30, 36); }, false},
    {"DepthwiseKernelTimesOutputsPastInt64", [](NetBuilder& b) { convOp(b, OpType_ConvolutionDepthwise, INT32_MAX, 134217731, 1 << 30, 36); }, false},
    {"DeconvolutionKernelTimesOutputsPastInt64", [](NetBuilder& b) { convOp(b, OpType_Deconvolution, 1 << 30, 16, 1 << 30, 36); }, false},
    {"ConvInt8KernelTimesOutputsPastInt64",
     [](NetBuilder& b) {
       ConvParamsObject p;
       p.common = std::make_unique<ConvCommonObject>();
       // 2^30 * 16 * 2^30 is 2^64, the same wrap to zero as in the float convolution. The int8
       // tables have a check of their own, so the case is repeated here.
       p.common->kernelX = 1 << 30;
       p.common->kernelY = 16;
       p.common->outputCount = 1 << 30;
       p.int8Params = std::make_unique<Int8QuantParamsObject>();
       p.int8Params->weight.assign(8, 3);
       p.int8Params->bias.assign(2, 10);
       p.int8Params->scale.assign(2, 0.01f);
       b.op(OpType_ConvInt8, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ConvolutionBiasCountMismatch",
     [](NetBuilder& b) {
       ConvParamsObject p;
       p.common = std::make_unique<ConvCommonObject>();
       // Two outputs on four channels with a 1 x 1 kernel need 8 weights, which are present. Only
       // the bias list, one value for two outputs, is wrong.
       p.common->outputCount = 2;
       p.weight = std::vector<float>(8, 1.0f);
       p.bias = {1.0f};
       b.op(OpType_Convolution, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"WeightedEltwise",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       EltwiseParamsObject p;
       p.type = 1;
       // The coefficients are what gets refused: an NPU result without them would be a different
       // sum.
       p.coefficients = {2.0f, 0.5f};
       b.op(OpType_Eltwise, "op", {"a", "a"}, {"y"}, std::move(p));
     },
     false},
    {"UnaryWithoutNpuOperator", [](NetBuilder& b) { unaryOp(b, 6); }, false},
    {"BinaryWithoutNpuOperator",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.binary(3, "op", "x", "a", "y");
     },
     false},
    // The graph input got its Data operator from the ReLU that read it first.
    {"BinaryReadsGraphInputMappedEarlier",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.binary(0, "op", "a", "x", "y");
     },
     true},
    {"DepthToSpaceColumnRowDepth",
     [](NetBuilder& b) {
       DepthSpaceParamsObject p;
       p.blockSize = 2;
       p.mode = 1;
       b.op(OpType_DepthToSpace, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"SliceWithoutParameters", [](NetBuilder& b) { b.op(OpType_Slice, "op", {"x"}, {"y", "z"}); }, false},
    // Two outputs as large as the input are not a cut of it.
    {"SliceOutputsThatAreNotACut",
     [](NetBuilder& b) {
       SliceParamsObject p;
       p.axis = 1;
       b.op(OpType_Slice, "op", {"x"}, {"y", "z"}, std::move(p));
     },
     false},
    {"SliceAxisOutsideTheTensor",
     [](NetBuilder& b) {
       SliceParamsObject p;
       p.axis = 5;
       b.op(OpType_Slice, "op", {"x"}, {"y", "z"}, std::move(p));
     },
     false},
    {"SplitIntoOneWholePartIsConverted",
     [](NetBuilder& b) {
       // A single part as large as the input is a valid cut, 4 = 4 channels. The two-output case
       // below asks for 4 + 4 and is refused.
       SliceParamsObject p;
       p.axis = 1;
       b.op(OpType_Split, "op", {"x"}, {"y"}, std::move(p));
     },
     true},
    {"SplitWithoutParameters", [](NetBuilder& b) { b.op(OpType_Split, "op", {"x"}, {"y"}); }, false},
    {"SplitWithOtherParameters", [](NetBuilder& b) { b.op(OpType_Split, "op", {"x"}, {"y"}, AxisParamsObject()); },
     false},
    // Two outputs as large as the input are not a cut of it.
    {"SplitOutputsThatAreNotACut",
     [](NetBuilder& b) {
       SliceParamsObject p;
       p.axis = 1;
       b.op(OpType_Split, "op", {"x"}, {"y", "z"}, std::move(p));
     },
     false},
    {"SliceTfWithComputedBounds",
     [](NetBuilder& b) {
       // The bounds come out of a ReLU, so they are known only during a run, too late for an
       // operator that takes them when the model is built. The other "Computed" cases use the same
       // device.
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_SliceTf, "op", {"x", "a", "a"}, {"y"});
     },
     false},
    {"SliceTfWithoutBounds", [](NetBuilder& b) { b.op(OpType_SliceTf, "op", {"x"}, {"y"}); }, false},
    {"StridedSliceWithComputedBounds",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_StridedSlice, "op", {"x", "a", "a", "a"}, {"y"}, StridedSliceParamsObject());
     },
     false},
    {"StridedSliceWithoutBounds",
     [](NetBuilder& b) { b.op(OpType_StridedSlice, "op", {"x"}, {"y"}, StridedSliceParamsObject()); }, false},
    // Stacking 4-D tensors makes five dimensions, more than the NPU's four.
    {"PackOfFourDimensionalInputs",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_Pack, "op", {"x", "a"}, {"y"}, PackParamsObject());
     },
     false},
    {"PackWithoutParameters", [](NetBuilder& b) { b.op(OpType_Pack, "op", {"x"}, {"y"}); }, false},
    {"CastIsConverted",
     [](NetBuilder& b) {
       // The counterpart of CastToIntegerModelOutput, which stays on the CPU. Here the test gives
       // "y" the role of an inner tensor, so the rule about float model outputs does not apply and
       // the factory accepts.
       CastParamsObject p;
       p.dstType = 3;
       b.op(OpType_Cast, "op", {"x"}, {"y"}, std::move(p));
     },
     true},
    // The toolkit's build judges a type it has no number for (17).
    {"CastToATypeWithoutNpuNumber",
     [](NetBuilder& b) {
       CastParamsObject p;
       p.dstType = 17;
       b.op(OpType_Cast, "op", {"x"}, {"y"}, std::move(p));
     },
     true},
    {"CastWithoutParameters", [](NetBuilder& b) { b.op(OpType_Cast, "op", {"x"}, {"y"}); }, false},
    {"ConvertTensorIsConverted",
     [](NetBuilder& b) { b.op(OpType_ConvertTensor, "op", {"x"}, {"y"}, TensorConvertParamsObject()); }, true},
    {"ReductionWithoutAxes",
     [](NetBuilder& b) { b.op(OpType_Reduction, "op", {"x"}, {"y"}, ReductionParamsObject()); }, false},
    {"ReductionAxisOutsideTheTensor",
     [](NetBuilder& b) {
       ReductionParamsObject p;
       p.dims = {4};
       b.op(OpType_Reduction, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ReductionRepeatedAxis",
     [](NetBuilder& b) {
       ReductionParamsObject p;
       // On rank 4, -3 means 4 - 3 = 1, so axis 1 is listed twice. Comparing the raw values would
       // miss the repeat; negatives have to be resolved first.
       p.dims = {1, -3};
       b.op(OpType_Reduction, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ReductionLogicalAll",
     [](NetBuilder& b) {
       ReductionParamsObject p;
       p.operation = 8;
       p.dims = {1};
       b.op(OpType_Reduction, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ReductionSumIsConverted",
     [](NetBuilder& b) {
       ReductionParamsObject p;
       p.dims = {1};
       b.op(OpType_Reduction, "op", {"x"}, {"y"}, std::move(p));
     },
     true},
    {"GatherWithComputedIndices",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_GatherV2, "op", {"x", "a"}, {"y"});
     },
     false},
    {"GatherWithoutIndices", [](NetBuilder& b) { b.op(OpType_GatherV2, "op", {"x"}, {"y"}); }, false},
    {"TopKWithComputedK",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_TopKV2, "op", {"x", "a"}, {"y", "z"});
     },
     false},
    {"MatMulOfFourDimensionalInputs",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_MatMul, "op", {"x", "a"}, {"y"}, MatMulParamsObject());
     },
     false},
    {"InterpWithScalesOfItsOwn",
     [](NetBuilder& b) {
       InterpParamsObject p;
       p.resizeType = 2;
       // The two scales are the only difference from InterpBilinearIsConverted below, so they
       // alone cause the refusal.
       p.heightScale = p.widthScale = 0.5f;
       b.op(OpType_Interp, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"InterpBilinearIsConverted",
     [](NetBuilder& b) {
       InterpParamsObject p;
       p.resizeType = 2;
       b.op(OpType_Interp, "op", {"x"}, {"y"}, std::move(p));
     },
     true},
    // The NPU resizes a cubic Interp bilinearly.
    {"InterpCubicIsConverted", [](NetBuilder& b) { interpOp(b, 3, false, false); }, true},
    {"InterpBilinearHalfPixel", [](NetBuilder& b) { interpOp(b, 2, false, true); }, false},
    {"InterpNearestAlignedCorners", [](NetBuilder& b) { interpOp(b, 1, true, false); }, false},
    {"InterpNearestIsConverted", [](NetBuilder& b) { interpOp(b, 1, false, false); }, true},
    {"InterpWithoutParameters", [](NetBuilder& b) { b.op(OpType_Interp, "op", {"x"}, {"y"}); }, false},
    {"ArgMaxTopTwo",
     [](NetBuilder& b) {
       ArgMaxParamsObject p;
       p.topK = 2;
       p.axis = 1;
       b.op(OpType_ArgMax, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ArgMaxWithoutParameters", [](NetBuilder& b) { b.op(OpType_ArgMax, "op", {"x"}, {"y"}); }, false},
    {"SoftmaxAxisOutsideTheTensor",
     [](NetBuilder& b) {
       AxisParamsObject p;
       p.axis = 4;
       b.op(OpType_Softmax, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"NoConverterForType", [](NetBuilder& b) { b.op(OpType_Selu, "op", {"x"}, {"y"}, SeluParamsObject()); }, false},
    {"FloatToInt8ScalePerChannel", [](NetBuilder& b) { quantStepOp(b, OpType_FloatToInt8, {1, 2, 3, 4}); }, true},
    {"FloatToInt8OneScaleForAll", [](NetBuilder& b) { quantStepOp(b, OpType_FloatToInt8, {0.5f}); }, true},
    {"FloatToInt8ThreeScalesOnFourChannels", [](NetBuilder& b) { quantStepOp(b, OpType_FloatToInt8, {1, 2, 3}); },
     false},
    {"Int8ToFloatWithoutScales", [](NetBuilder& b) { quantStepOp(b, OpType_Int8ToFloat, {}); }, false},
    {"Int8ToFloatWithoutParameters", [](NetBuilder& b) { b.op(OpType_Int8ToFloat, "op", {"x"}, {"y"}); }, false},
    {"ConvInt8IsConverted", [](NetBuilder& b) { convInt8Op(b, OpType_ConvInt8, 2, 8, 2, 2, false); }, true},
    {"ConvInt8WithoutInt8Tables",
     [](NetBuilder& b) {
       ConvParamsObject p;
       p.common = std::make_unique<ConvCommonObject>();
       p.common->outputCount = 2;
       // Eight float weights would fit two outputs on four channels, so the weight count is not at
       // fault: an int8 op without int8 tables is refused even when float weights are there.
       p.weight = std::vector<float>(8, 1.0f);
       b.op(OpType_ConvInt8, "op", {"x"}, {"y"}, std::move(p));
     },
     false},
    {"ConvInt8BiasCountMismatch", [](NetBuilder& b) { convInt8Op(b, OpType_ConvInt8, 2, 8, 1, 2, false); }, false},
    {"ConvInt8ScaleCountMismatch", [](NetBuilder& b) { convInt8Op(b, OpType_ConvInt8, 2, 8, 2, 3, false); }, false},
    // Weights for three input channels on a four-channel input.
    {"ConvInt8ChannelsMismatch", [](NetBuilder& b) { convInt8Op(b, OpType_ConvInt8, 2, 6, 2, 2, false); }, false},
    // The NPU form carries padX and padY only.
    {"ConvInt8WithPadList", [](NetBuilder& b) { convInt8Op(b, OpType_ConvInt8, 2, 8, 2, 2, true); }, false},
    {"DepthwiseConvInt8MultiplierTwo", [](NetBuilder& b) { convInt8Op(b, OpType_DepthwiseConvInt8, 8, 8, 8, 8, false); },
     true},
    {"DepthwiseConvInt8NotDepthwise", [](NetBuilder& b) { convInt8Op(b, OpType_DepthwiseConvInt8, 2, 8, 2, 2, false); },
     false},
    {"EltwiseInt8IsConverted", [](NetBuilder& b) { eltwiseInt8Op(b, {0.5f, 1, 2, 4}); }, true},
    {"EltwiseInt8OutputScalesOfTwo", [](NetBuilder& b) { eltwiseInt8Op(b, {0.5f, 1}); }, false},
    {"EltwiseInt8WithoutParameters",
     [](NetBuilder& b) {
       b.op(OpType_ReLU, "r", {"x"}, {"a"}, ReluParamsObject());
       b.op(OpType_EltwiseInt8, "op", {"a", "a"}, {"y"});
     },
     false},
};

class ConverterRefusals : public KirinDevice, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ConverterRefusals, FactoryDecides) {
  // Offers the graph's ops to a bare back end without opening a session, so what is tested is the
  // factory's answer and not the fallback that would follow it.
  NetBuilder b;
  b.input("x", {1, 4, 5, 6}, DataFormat_NCHW);
  // The body runs after "x" is declared, so x gets tensor index 0, which tensorOf below relies on
  // to mark the graph input.
  GetParam().body(b);
  b.output("y");
  const std::vector<uint8_t> bytes = b.finish();
  const ModelGraph* graph = flatbuffers::GetRoot<ModelGraph>(bytes.data());
  HiAiBackend backend(nullptr, 0);
  backend.onBeginResize();
  std::map<int, std::unique_ptr<Tensor>> tensors;
  // Creates one tensor per index on first use and returns the same pointer afterwards, which is
  // how one op's output is recognised as the next op's input. All share x's shape whatever the op
  // would produce; this is why two-way slices here are not a cut of their input.
  auto tensorOf = [&](int index) {
    auto& t = tensors[index];
    if (!t) {
      t.reset(Tensor::createUnallocated({1, 4, 5, 6}, kFloat32, DIMENSION_NCHW));
      getTensorDescription(t.get())->role = index == 0 ? ROLE_INPUT : ROLE_NORMAL;
    }
    return t.get();
  };
  Execution* last = nullptr;
  // Owns the executions until the test ends. Declared after the back end and the tensors, it is
  // destroyed before them, so no execution outlives what it may point to.
  std::vector<std::unique_ptr<Execution>> keep;
  for (const ModelOp* op : *graph->oplist()) {
    // Graph inputs and constants are tensors of the session, not ops it offers.
    if (op->type() == OpType_Input || op->type() == OpType_Const) continue;
    std::vector<Tensor*> ins, outs;
    for (int32_t i : *op->inputIndexes()) ins.push_back(tensorOf(i));
    for (int32_t o : *op->outputIndexes()) outs.push_back(tensorOf(o));
    // Overwritten for each op, so after the loop it holds the answer for the last one, the op
    // being judged. Null answers to earlier ops do not count.
    last = backend.onCreateExecution(ins, outs, op);
    if (last != nullptr) {
      keep.emplace_back(last);
      // Preparatory ops are resized at once, so their NPU operators exist when the next op looks
      // for its inputs. The judged op is not resized: its verdict is the factory's alone.
      if (op->name()->str() != "op") {
        EXPECT_EQ(last->onResize(ins, outs), NO_ERROR);
      }
    }
  }
  EXPECT_EQ(last != nullptr, GetParam().converted) << GetParam().name;
  if (!GetParam().converted) {
    // A loose match, because the refusals do not share one text; it only makes sure that something
    // was logged.
    EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "type"));
  }
}

// A Split's parts reach later NPU operators only: a part that is a model
// output is refused, the same op with an inner output is taken.
class SplitOutputs : public KirinDevice {};

TEST_F(SplitOutputs, AModelOutputIsRefused) {
  // Everything but the role of y is the same in both rounds.
  for (TensorRole role : {ROLE_NORMAL, ROLE_OUTPUT}) {
    NetBuilder b;
    b.input("x", {1, 4, 5, 6}, DataFormat_NCHW);
    SliceParamsObject p;
    p.axis = 1;
    b.op(OpType_Split, "op", {"x"}, {"y"}, std::move(p));
    b.output("y");
    const std::vector<uint8_t> bytes = b.finish();
    const ModelGraph* graph = flatbuffers::GetRoot<ModelGraph>(bytes.data());
    HiAiBackend backend(nullptr, 0);
    backend.onBeginResize();
    std::unique_ptr<Tensor> x(Tensor::createUnallocated({1, 4, 5, 6}, kFloat32, DIMENSION_NCHW));
    std::unique_ptr<Tensor> y(Tensor::createUnallocated({1, 4, 5, 6}, kFloat32, DIMENSION_NCHW));
    getTensorDescription(x.get())->role = ROLE_INPUT;
    getTensorDescription(y.get())->role = role;
    for (const ModelOp* op : *graph->oplist()) {
      // Only the Split is offered; the graph also holds the Input op, which is not for the back
      // end.
      if (op->type() != OpType_Split) continue;
      std::unique_ptr<Execution> e(backend.onCreateExecution({x.get()}, {y.get()}, op));
      // The graph lists "y" as an output in both rounds, yet the answers differ, so the decision
      // follows the role in the tensor's description and not the graph's output list.
      EXPECT_EQ(e != nullptr, role == ROLE_NORMAL) << int(role);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, ConverterRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
