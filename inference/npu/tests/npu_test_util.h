// Shared by the NPU back-end tests: a Kirin device with a toolkit, sessions
// on the NPU and on the CPU, and planar reads and writes of session tensors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "hnq_npu/hiai_backend.h"
#include "hnq_test_support/net_builder.h"
#include "hnq_test_support/planar_io.h"
#include "orvia_platform/device_files.h"
#include "orvia_platform/log_capture.h"
#include "orvia_platform/properties.h"

namespace hnq::npu_test {

inline std::vector<float> wave(size_t n, double scale, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(std::sin(double(i) * 0.731 + phase) * scale);
  return v;
}

// The geometry of a square-kernel convolution.
inline std::unique_ptr<ConvCommonObject> convCommon(int ic, int oc, int k, int stride, int pad, int group, int padMode,
                                                    bool relu, bool relu6) {
  auto c = std::make_unique<ConvCommonObject>();
  c->kernelX = c->kernelY = k;
  c->strideX = c->strideY = stride;
  c->padX = c->padY = pad;
  c->padMode = int8_t(padMode);
  c->group = group;
  c->outputCount = oc;
  c->inputCount = ic;
  c->relu = relu;
  c->relu6 = relu6;
  return c;
}

// Moments of `in` over `dims` into {mean, variance}.
inline void moments(test::NetBuilder& b, const std::string& name, const std::string& in,
                    const std::vector<std::string>& outs, const std::vector<int32_t>& dims) {
  MomentsParamsObject p;
  p.dims = dims;
  b.op(OpType_Moments, name, {in}, outs, std::move(p));
}

// InstanceNorm of ins = {x, mean, variance} with the given parameter lists.
inline void instanceNorm(test::NetBuilder& b, const std::string& name, const std::vector<std::string>& ins,
                         const std::string& out, int channels, const std::vector<float>& gamma,
                         const std::vector<float>& beta, float epsilon = 1e-5f) {
  BatchNormParamsObject p;
  p.channels = channels;
  p.scaleData = gamma;
  p.biasData = beta;
  p.epsilon = epsilon;
  b.op(OpType_InstanceNorm, name, ins, {out}, std::move(p));
}

class KirinDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    orvia::platform::override_proc_cpuinfo(orvia::platform::FileProbe{"Processor : AArch64\nHardware : Kirin 990 5G\n"});
    orvia::platform::set_property("ro.vendor.hiai.version", "100.500.010.011");
    orvia::platform::unset_property("vendor.hiai.process_ms");
    orvia::platform::log_clear();
  }
  void TearDown() override {
    orvia::platform::reset_device_files();
    orvia::platform::reset_properties();
  }
};

// A model and one session on it.
struct Run {
  std::unique_ptr<ModelInterpreter> net;
  Session* session = nullptr;
  ForwardType forwardOf(const char* output) const {
    Tensor* t = net->sessionOutput(session, output);
    Backend* b = t ? getTensorDescription(t)->backend : nullptr;
    return b ? b->forwardType() : -1;
  }
  ~Run() {
    if (net && session) net->dropSession(session);
  }
};

inline std::unique_ptr<Run> open(const std::vector<uint8_t>& bytes, ForwardType type, const BackendTuning* tuning = nullptr) {
  auto r = std::make_unique<Run>();
  r->net.reset(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  if (!r->net) return nullptr;
  SessionConfig config;
  config.forwardType = type;
  config.threadCount = 1;
  config.tuning = tuning;
  r->session = r->net->createSession(config);
  return r->session ? std::move(r) : nullptr;
}

// The NPU session's output is a CPU tensor holding the CPU session's bytes.
inline void expectCpuBytes(Run& cpu, Run& npu, const char* name) {
  const Tensor* want = cpu.net->sessionOutput(cpu.session, name);
  const Tensor* got = npu.net->sessionOutput(npu.session, name);
  ASSERT_NE(got, nullptr) << name;
  ASSERT_EQ(npu.forwardOf(name), FORWARD_CPU) << name;
  ASSERT_GT(want->byteSize(), 0) << name;
  ASSERT_EQ(got->byteSize(), want->byteSize()) << name;
  EXPECT_EQ(std::memcmp(got->host, want->host, size_t(want->byteSize())), 0) << name;
}

// Channel-first values in and out of session tensors of any layout.
inline void writePlanar(Tensor* t, const std::vector<float>& v) { test::writeNCHW(t, v); }
inline std::vector<float> readPlanar(const Tensor* t) { return test::readNCHW(t); }

// A ReLU's output on the NPU against the CPU session's: binary16 rounds the
// input and the result to 11 significant bits.
inline void expectHalfRoundedRelu(Run& cpu, Run& npu, const char* name) {
  const auto want = readPlanar(cpu.net->sessionOutput(cpu.session, name));
  const auto got = readPlanar(npu.net->sessionOutput(npu.session, name));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3 * (1.0 + std::fabs(want[i]))) << i;
}

}  // namespace hnq::npu_test
