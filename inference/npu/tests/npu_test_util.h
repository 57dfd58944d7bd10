// Shared by the NPU back-end tests: a Kirin device with a toolkit, sessions
// on the NPU and on the CPU, and planar reads and writes of session tensors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "hnq_npu/hiai_backend.h"
#include "net_builder.h"
#include "orvia_platform/device_files.h"
#include "orvia_platform/log_capture.h"
#include "orvia_platform/properties.h"

namespace hnq::npu_test {

inline std::vector<float> wave(size_t n, double scale, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(std::sin(double(i) * 0.731 + phase) * scale);
  return v;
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

inline bool isNHWC(const Tensor* t) {
  return getTensorDescription(t)->format == DataFormat_NHWC && t->dimensionCount == 4;
}

// Channel-first values into a session tensor of any layout.
inline void writePlanar(Tensor* t, const std::vector<float>& v) {
  std::vector<float> storage(v);
  DimensionType type = DIMENSION_NCHW;
  if (isNHWC(t)) {
    const int n = t->extent(0), h = t->extent(1), w = t->extent(2), c = t->extent(3);
    for (int b = 0; b < n; ++b)
      for (int ch = 0; ch < c; ++ch)
        for (int p = 0; p < h * w; ++p) storage[(size_t(b) * h * w + p) * c + ch] = v[(size_t(b) * c + ch) * h * w + p];
    type = DIMENSION_NHWC;
  }
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kFloat32, storage.data(), type));
  ASSERT_TRUE(t->copyFromHost(host.get()));
}

inline std::vector<float> readPlanar(const Tensor* t) {
  std::vector<float> storage(size_t(t->elementCount()));
  std::unique_ptr<Tensor> host(
      Tensor::createHost(t->shape(), kFloat32, storage.data(), isNHWC(t) ? DIMENSION_NHWC : DIMENSION_NCHW));
  EXPECT_TRUE(t->copyToHost(host.get()));
  if (!isNHWC(t)) return storage;
  std::vector<float> planar(storage.size());
  const int n = t->extent(0), h = t->extent(1), w = t->extent(2), c = t->extent(3);
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch)
      for (int p = 0; p < h * w; ++p) planar[(size_t(b) * c + ch) * h * w + p] = storage[(size_t(b) * h * w + p) * c + ch];
  return planar;
}

}  // namespace hnq::npu_test
