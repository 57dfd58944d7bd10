// Background preparation: a runtime that asks for some units to be prepared
// in the background gets them prepared on its own back end by a detached
// task, while the session turns back to the CPU and runs there; without
// the session mode, or past the unit limit, nothing is deferred.
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_interpreter/interpreter.h"
#include "hnq_test_support/net_builder.h"

namespace hnq::deferred_preparation_test {
namespace {

using test::NetBuilder;

constexpr ForwardType kDevice = 7;

// A device runtime whose back ends compute as the CPU's do, under another
// forward type; it asks for every UnaryOp unit to be prepared in the
// background and records what it was asked to prepare.
class DeferringRuntime : public Runtime {
 public:
  // failAcquire > 0: the device's back ends refuse their failAcquire-th
  // storage request (the background task's only requests).
  explicit DeferringRuntime(int failAcquire = 0) : cpu_(RuntimeRequest{}), failAcquire_(failAcquire) {}
  int onQueryGeometryMode() const override { return 2; }
  Backend* onCreateBackend(const BackendTuning*) const override;
  void onReleaseUnused(int) override {}
  bool onCheckOp(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp* op,
                 bool* defer) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++checked_;
    if (op != nullptr && op->type() == OpType_UnaryOp) *defer = true;
    return true;
  }
  void onPrepareOp(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>&,
                   const ModelOp* op) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    prepared_.push_back(op != nullptr ? int(op->type()) : -1);
    preparedInputs_.push_back(inputs.empty() ? nullptr : inputs[0]);
  }
  int checked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checked_;
  }
  std::vector<int> prepared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return prepared_;
  }
  std::vector<const Tensor*> preparedInputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return preparedInputs_;
  }
  // Per closed device resize: the chunks its dynamic storage still held.
  std::vector<size_t> heldAtEndResize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heldAtEndResize_;
  }
  int beginResizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return beginResizes_;
  }
  void recordBeginResize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ++beginResizes_;
  }
  void recordEndResize(size_t held) const {
    std::lock_guard<std::mutex> lock(mutex_);
    heldAtEndResize_.push_back(held);
  }

 private:
  CPUBackendRuntime cpu_;
  int failAcquire_;
  mutable std::vector<size_t> heldAtEndResize_;
  mutable int beginResizes_ = 0;
  mutable std::mutex mutex_;
  mutable int checked_ = 0;
  mutable std::vector<int> prepared_;
  mutable std::vector<const Tensor*> preparedInputs_;
};

// The device's back end: computes as the CPU's does, reports its resizes to
// the runtime and may refuse one storage request.
class DeviceBackend : public CPUBackend {
 public:
  DeviceBackend(const CPUBackendRuntime* cpu, const DeferringRuntime* owner, int failAcquire)
      : CPUBackend(cpu, 0, kDevice), owner_(owner), failAcquire_(failAcquire) {}
  BufferHandle* onAcquireBuffer(const Tensor* tensor, StorageKind kind) override {
    if (++acquires_ == failAcquire_) return nullptr;
    return CPUBackend::onAcquireBuffer(tensor, kind);
  }
  void onBeginResize() override {
    owner_->recordBeginResize();
    CPUBackend::onBeginResize();
  }
  void onEndResize() override {
    owner_->recordEndResize(dynamicAllocator()->usedCount());
    CPUBackend::onEndResize();
  }

 private:
  const DeferringRuntime* owner_;
  int failAcquire_;
  int acquires_ = 0;
};

Backend* DeferringRuntime::onCreateBackend(const BackendTuning*) const {
  return new DeviceBackend(&cpu_, this, failAcquire_);
}

// Makes the device's forward type known to the engine (the schedule asks
// for a factory before it takes a runtime of the set).
class DeferringFactory : public RuntimeFactory {
 public:
  Runtime* onCreate(const RuntimeRequest&) const override { return new DeferringRuntime; }
};

void registerDevice() {
  static const DeferringFactory factory;
  static const bool once = registerRuntimeFactory(kDevice, &factory, false);
  (void)once;
}

// x + c, |.|, then |.| again: two UnaryOp units.
std::vector<uint8_t> model() {
  NetBuilder b;
  b.input("x", {1, 4, 3, 3});
  b.constant("c", {1, 4, 1, 1}, {1, -2, 3, -4});
  b.binary(0, "add", "x", "c", "y");
  b.unary(0, "abs", "y", "z");
  b.unary(0, "abs2", "z", "w");
  b.output("w");
  return b.finish();
}

struct DeviceSession {
  std::unique_ptr<ModelInterpreter> net;
  std::shared_ptr<DeferringRuntime> device;
  Session* session = nullptr;
};

// Another session of the net on the same device runtime.
Session* openAnother(const DeviceSession& r) {
  RuntimeSet runtimes;
  RuntimeRequest cpuRequest;
  std::shared_ptr<Runtime> cpu(new CPUBackendRuntime(cpuRequest));
  runtimes.runtimes[kDevice] = r.device;
  runtimes.runtimes[FORWARD_CPU] = cpu;
  runtimes.defaultRuntime = cpu;
  SessionConfig config;
  config.forwardType = kDevice;
  config.threadCount = 1;
  return r.net->createSessionOnRuntimes(config, runtimes);
}

DeviceSession open(const std::vector<uint8_t>& bytes, int sessionMode, int limit, int failAcquire = 0) {
  registerDevice();
  DeviceSession r;
  r.net.reset(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  if (r.net == nullptr) return r;
  r.net->setSessionMode(sessionMode);
  r.net->setSessionValue(0, limit);
  r.device = std::make_shared<DeferringRuntime>(failAcquire);
  r.session = openAnother(r);
  return r;
}

// The session's result against the definition.
void expectResult(ModelInterpreter* net, Session* s) {
  Tensor* x = net->sessionInput(s, "x");
  ASSERT_NE(x, nullptr);
  std::vector<float> in(36);
  for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(float(i) * 0.7f) * 4.0f;
  std::unique_ptr<Tensor> host(Tensor::createHost(x->shape(), kFloat32, in.data(), DIMENSION_NCHW));
  ASSERT_TRUE(x->copyFromHost(host.get()));
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* w = net->sessionOutput(s, "w");
  ASSERT_NE(w, nullptr);
  std::vector<float> out(36);
  std::unique_ptr<Tensor> result(Tensor::createHost(w->shape(), kFloat32, out.data(), DIMENSION_NCHW));
  ASSERT_TRUE(w->copyToHost(result.get()));
  const float c[4] = {1, -2, 3, -4};
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], std::fabs(in[i] + c[i / 9])) << i;
}

TEST(DeferredPreparation, DeferredUnitsArePreparedInTheBackgroundWhileTheCpuRuns) {
  orvia::platform::log_clear();
  DeviceSession r = open(model(), SESSION_PREPARE_DEFERRED, 5);
  ASSERT_TRUE(r.net && r.session);
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "Turn back to cpu\n"));
  // The session now runs on a CPU back end of the default runtime.
  ASSERT_EQ(r.session->pipelineCount(), 1u);
  EXPECT_EQ(r.session->pipeline(0)->primary()->forwardType(), FORWARD_CPU);
  expectResult(r.net.get(), r.session);
  // The task prepared both UnaryOp units on the device, over tensors of its
  // own, and finished without a failure.
  r.session->waitPendingTasks();
  ASSERT_TRUE(r.device->pendingTask.valid());
  EXPECT_EQ(r.device->pendingTask.get(), 0);
  EXPECT_EQ(r.device->prepared(), (std::vector<int>{OpType_UnaryOp, OpType_UnaryOp}));
  for (const Tensor* t : r.device->preparedInputs()) {
    EXPECT_NE(t, r.net->sessionInput(r.session, "x"));
    EXPECT_NE(t, nullptr);
  }
}

TEST(DeferredPreparation, TheLimitBoundsTheDeferredUnits) {
  DeviceSession r = open(model(), SESSION_PREPARE_DEFERRED, 1);
  ASSERT_TRUE(r.net && r.session);
  EXPECT_EQ(r.session->pipeline(0)->primary()->forwardType(), FORWARD_CPU);
  r.session->waitPendingTasks();
  EXPECT_EQ(r.device->prepared(), (std::vector<int>{OpType_UnaryOp}));
  expectResult(r.net.get(), r.session);
}

TEST(DeferredPreparation, InlinePreparationStaysOnTheDevice) {
  orvia::platform::log_clear();
  DeviceSession r = open(model(), SESSION_PREPARE_INLINE, 5);
  ASSERT_TRUE(r.net && r.session);
  EXPECT_FALSE(orvia::platform::log_contains("HNQJNI", "Turn back to cpu\n"));
  EXPECT_EQ(r.device->checked(), 0);
  EXPECT_EQ(r.session->pipeline(0)->primary()->forwardType(), kDevice);
  EXPECT_FALSE(r.device->pendingTask.valid());
  expectResult(r.net.get(), r.session);
  EXPECT_TRUE(r.device->prepared().empty());
}

// A finished task does not hold the runtime: the next deferral on it (a
// second session) starts a task of its own and prepares its units too.
TEST(DeferredPreparation, ASecondDeferralOnTheRuntimeStartsItsOwnTask) {
  DeviceSession r = open(model(), SESSION_PREPARE_DEFERRED, 5);
  ASSERT_TRUE(r.net && r.session);
  r.session->waitPendingTasks();
  ASSERT_EQ(r.device->prepared().size(), 2u);
  Session* second = openAnother(r);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->pipeline(0)->primary()->forwardType(), FORWARD_CPU);
  second->waitPendingTasks();
  EXPECT_EQ(r.device->prepared(), (std::vector<int>(4, OpType_UnaryOp)));
  ASSERT_TRUE(r.device->pendingTask.valid());
  EXPECT_EQ(r.device->pendingTask.get(), 0);
  EXPECT_EQ(r.device->heldAtEndResize(), (std::vector<size_t>{0, 0}));
  expectResult(r.net.get(), second);
  expectResult(r.net.get(), r.session);
}

// A storage request the device refuses ends the task with -1, after the
// failing step gave back what it held and the device's resize was closed;
// the session itself runs on the CPU unharmed. The first step asks for its
// input and output (requests 1 and 2), the second for its input (3) and
// output (4).
class FailingPreparation : public ::testing::TestWithParam<int> {};

TEST_P(FailingPreparation, EndsTheTaskWithEverythingGivenBack) {
  DeviceSession r = open(model(), SESSION_PREPARE_DEFERRED, 5, GetParam());
  ASSERT_TRUE(r.net && r.session);
  expectResult(r.net.get(), r.session);
  r.session->waitPendingTasks();
  ASSERT_TRUE(r.device->pendingTask.valid());
  EXPECT_EQ(r.device->pendingTask.get(), -1);
  EXPECT_EQ(r.device->beginResizes(), 1);
  EXPECT_EQ(r.device->heldAtEndResize(), (std::vector<size_t>{0}));
  // The step that failed was the last one prepared.
  EXPECT_EQ(r.device->prepared().size(), GetParam() <= 2 ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(AtEachRequest, FailingPreparation, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace hnq::deferred_preparation_test
