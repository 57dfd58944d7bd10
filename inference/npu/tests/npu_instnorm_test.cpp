// InstanceNorm through a whole NPU session. The NPU operator normalises with
// x's own statistics, so the op is converted when its mean and variance are
// x's own per-channel moments: a = Scale(x) on the NPU (or the model input x
// itself), Moments(a) over the planes on the CPU, InstanceNorm(a, mean,
// variance) on the NPU.
//
// Compared with
//  - a double-precision instance normalisation of the same a, with the
//    operator's epsilon 1e-7: the NPU rounds x, the scale factors, a and y
//    to binary16 (relative step 2^-11). Every |a| is below 3.5 standard
//    deviations of its plane (checked) and |gamma| < 1.2, so the rounding of
//    a moves y by at most 3.5 x 2^-11 x 1.2 = 2.1e-3, y's own by 2^-11 |y|:
//    |npu - ref| <= 3e-3 (1 + |ref|);
//  - the CPU back end on the same model, which uses the model's epsilon
//    (1e-5: every plane variance is above 0.16, so the two epsilons change y
//    by less than 3e-5 relative) and a reciprocal square-root estimate good
//    to 1/256: |npu - cpu| <= |cpu - beta| / 256 + 3e-3 (1 + |cpu|).
#include <functional>

#include "npu_test_util.h"

namespace hnq {
namespace {

using npu_test::KirinDevice;
using npu_test::wave;
using test::NetBuilder;

struct InstanceNormCase {
  const char* name;
  std::vector<int32_t> shape;  // of x, packed
  // Normalises the model input x itself, which a ReLU on the NPU reads
  // first (a model input the CPU back end read first stays on the CPU).
  bool onModelInput = false;
};

std::vector<float> channelValues(int c, double base, double step) {
  std::vector<float> v(static_cast<size_t>(c));
  for (int i = 0; i < c; ++i) v[size_t(i)] = float(base + step * double(i % 5));
  return v;
}

class NpuInstanceNorm : public KirinDevice, public ::testing::WithParamInterface<InstanceNormCase> {};

TEST_P(NpuInstanceNorm, OwnMomentsMatchCpuAndReference) {
  const InstanceNormCase& c = GetParam();
  const int n = c.shape[0], channels = c.shape[1];
  const std::vector<float> scale = c.onModelInput ? std::vector<float>(size_t(channels), 1.0f)
                                                  : channelValues(channels, 0.5, 0.3);
  const std::vector<float> shift = c.onModelInput ? std::vector<float>(size_t(channels), 0.0f)
                                                  : channelValues(channels, -1.0, 0.5);
  const std::vector<float> gamma = wave(size_t(channels), 1.2, 0.5), beta = wave(size_t(channels), 0.8, 1.9);
  NetBuilder b;
  b.input("x", c.shape, DataFormat_NC4HW4);
  const std::string normIn = c.onModelInput ? "x" : "a";
  if (c.onModelInput) {
    b.op(OpType_ReLU, "relu", {"x"}, {"r"}, ReluParamsObject());
    b.output("r");
  } else {
    ScaleParamsObject s;
    s.scaleData = scale;
    s.biasData = shift;
    b.op(OpType_Scale, "scale", {"x"}, {"a"}, std::move(s));
  }
  npu_test::moments(b, "moments", normIn, {"mean", "variance"}, {2, 3});
  npu_test::instanceNorm(b, "norm", {normIn, "mean", "variance"}, "y", channels, gamma, beta);
  b.output("y");
  const auto bytes = b.finish();
  auto cpu = npu_test::open(bytes, FORWARD_CPU);
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(npu, nullptr);
  ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU) << "the InstanceNorm was not converted";
  Backend* backend = getTensorDescription(npu->net->sessionOutput(npu->session, "y"))->backend;
  ASSERT_TRUE(backend->onQueryReady()) << "the IR model was not built and loaded";

  // Runs both sessions on x of the given extents and compares; a second
  // resize reuses the converter, which builds its operators again.
  auto check = [&](const std::vector<int32_t>& shape) {
    const int plane = shape[2] * shape[3];
    const std::vector<float> x = wave(size_t(n * channels * plane), 1.5, 0.2);
    for (auto* r : {cpu.get(), npu.get()}) {
      npu_test::writePlanar(r->net->sessionInput(r->session, "x"), x);
      ASSERT_EQ(r->net->runSession(r->session), NO_ERROR) << (r == cpu.get() ? "cpu" : "npu");
    }
    ASSERT_EQ(npu->forwardOf("y"), FORWARD_NPU);
    const std::vector<float> got = npu_test::readPlanar(npu->net->sessionOutput(npu->session, "y"));
    const std::vector<float> cpuY = npu_test::readPlanar(cpu->net->sessionOutput(cpu->session, "y"));
    ASSERT_EQ(got.size(), x.size());
    ASSERT_EQ(cpuY.size(), x.size());
    for (int p = 0; p < n * channels; ++p) {
      const int ch = p % channels;
      std::vector<double> a(static_cast<size_t>(plane));
      double mean = 0.0, variance = 0.0;
      for (int i = 0; i < plane; ++i) {
        a[size_t(i)] = double(x[size_t(p * plane + i)]) * scale[size_t(ch)] + shift[size_t(ch)];
        mean += a[size_t(i)];
      }
      mean /= plane;
      for (double v : a) variance += (v - mean) * (v - mean);
      variance /= plane;
      ASSERT_GT(variance, 0.16) << "test data: plane " << p;
      for (double v : a) ASSERT_LT(std::fabs(v), 3.5 * std::sqrt(variance)) << "test data: plane " << p;
      for (int i = 0; i < plane; ++i) {
        const size_t at = size_t(p * plane + i);
        const double ref = (a[size_t(i)] - mean) / std::sqrt(variance + 1e-7) * gamma[size_t(ch)] + beta[size_t(ch)];
        ASSERT_NEAR(got[at], ref, 3e-3 * (1.0 + std::fabs(ref))) << c.name << " reference [" << at << "]";
        const double cpuTol = std::fabs(cpuY[at] - beta[size_t(ch)]) / 256.0 + 3e-3 * (1.0 + std::fabs(cpuY[at]));
        ASSERT_NEAR(got[at], cpuY[at], cpuTol) << c.name << " cpu [" << at << "]";
      }
    }
  };
  check(c.shape);
  if (HasFatalFailure()) return;
  const std::vector<int32_t> wider = {n, channels, c.shape[2] + 1, c.shape[3] + 2};
  for (auto* r : {cpu.get(), npu.get()}) {
    r->net->setTensorShape(r->net->sessionInput(r->session, "x"), wider);
    r->net->resizeSession(r->session);
  }
  check(wider);
}

// Channel counts below, at and above a block of four, not multiples of it;
// one and two batches.
const InstanceNormCase kInstanceNormCases[] = {
    {"OneChannel", {1, 1, 6, 5}},        {"ThreeChannels", {1, 3, 5, 6}},   {"FourChannels", {1, 4, 4, 7}},
    {"FiveChannelsTwoBatches", {2, 5, 3, 4}}, {"TwelveChannelsTwoBatches", {2, 12, 4, 5}},
    {"SevenChannels", {1, 7, 3, 5}},
    {"ModelInputFiveChannels", {1, 5, 4, 6}, true},       {"ModelInputSixChannelsTwoBatches", {2, 6, 5, 3}, true},
};

INSTANTIATE_TEST_SUITE_P(Models, NpuInstanceNorm, ::testing::ValuesIn(kInstanceNormCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Statistics that are not x's own plane moments: the NPU operator would put
// x's own in their place, so the op runs on the CPU back end, in a session
// whose ReLU (of "x" or "z") runs on the NPU. The refused op's output has the
// CPU session's bytes; the ReLU matches within binary16 rounding.
struct InstanceNormFallbackCase {
  const char* name;
  const char* npuInput;                   // the ReLU's input
  std::function<void(NetBuilder&)> body;  // reads "x" and "z", writes "w"
};

const std::vector<float> kGamma = {1.5f, -0.5f, 0.75f, 2.0f}, kBeta = {0.25f, 1.0f, -0.5f, 0.0f};

const InstanceNormFallbackCase kInstanceNormFallbacks[] = {
    // The NPU holds x; the statistics are z's.
    {"MomentsOfAnotherTensor", "x",
     [](NetBuilder& b) {
       npu_test::moments(b, "moments", "z", {"mean", "variance"}, {2, 3});
       npu_test::instanceNorm(b, "norm", {"x", "mean", "variance"}, "w", 4, kGamma, kBeta);
     }},
    {"ConstantStatistics", "x",
     [](NetBuilder& b) {
       b.constant("mean", {1, 4, 1, 1}, {0.5f, -0.25f, 0.0f, 1.0f}, DataFormat_NC4HW4);
       b.constant("variance", {1, 4, 1, 1}, {2.0f, 0.5f, 1.0f, 4.0f}, DataFormat_NC4HW4);
       npu_test::instanceNorm(b, "norm", {"x", "mean", "variance"}, "w", 4, kGamma, kBeta);
     }},
    // x's own moments, but the CPU back end read the model input x first: the
    // NPU would get only a transfer copy of it, so the op stays on the CPU
    // (before, the session failed to resize).
    {"OwnMomentsOfAModelInputTheCpuHolds", "z",
     [](NetBuilder& b) {
       npu_test::moments(b, "moments", "x", {"mean", "variance"}, {2, 3});
       npu_test::instanceNorm(b, "norm", {"x", "mean", "variance"}, "w", 4, kGamma, kBeta);
     }},
};

class NpuInstanceNormFallbacks : public KirinDevice,
                                 public ::testing::WithParamInterface<InstanceNormFallbackCase> {};

TEST_P(NpuInstanceNormFallbacks, RunOnTheCpuBackEnd) {
  const InstanceNormFallbackCase& c = GetParam();
  const std::vector<int32_t> shape = {1, 4, 5, 6};
  NetBuilder b;
  b.input("x", shape, DataFormat_NC4HW4);
  b.input("z", shape, DataFormat_NC4HW4);
  b.op(OpType_ReLU, "relu", {c.npuInput}, {"y"}, ReluParamsObject());
  c.body(b);
  b.output("y");
  b.output("w");
  const auto bytes = b.finish();
  auto cpu = npu_test::open(bytes, FORWARD_CPU);
  auto npu = npu_test::open(bytes, FORWARD_NPU);
  ASSERT_NE(cpu, nullptr);
  ASSERT_NE(npu, nullptr);
  EXPECT_EQ(npu->forwardOf("y"), FORWARD_NPU);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "[NPU] The Creator Don't support type 4, norm"));
  const std::vector<float> x = wave(120, 2.5, 0.3), z = wave(120, 1.5, 1.1);
  for (auto* r : {cpu.get(), npu.get()}) {
    for (const char* name : {"x", "z"}) {
      Tensor* t = r->net->sessionInput(r->session, name);  // an input no op reads is not in the session
      if (t != nullptr) npu_test::writePlanar(t, name[0] == 'x' ? x : z);
    }
    ASSERT_EQ(r->net->runSession(r->session), NO_ERROR) << (r == cpu.get() ? "cpu" : "npu");
  }
  npu_test::expectHalfRoundedRelu(*cpu, *npu, "y");
  npu_test::expectCpuBytes(*cpu, *npu, "w");
}

INSTANTIATE_TEST_SUITE_P(Models, NpuInstanceNormFallbacks, ::testing::ValuesIn(kInstanceNormFallbacks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hnq
