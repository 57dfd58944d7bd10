// Inputs on another device: constant copies made once per pipeline, and the
// transfer wrapper that copies other inputs before every run. The "device"
// here is a test back end of forward type 8 whose memory is host memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "hnq_cpu/cpu_backend.h"
#include "hnq_interpreter/session.h"

namespace hnq {
namespace {

// Storage stays valid until the back end goes (like a planned pool): deleting
// a handle only marks the block free.
class DeviceBackend : public Backend {
 public:
  DeviceBackend() : Backend(FORWARD_NPU) {}
  ~DeviceBackend() override {
    for (void* p : blocks_) std::free(p);
  }
  Execution* onCreateExecution(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp*) override {
    return nullptr;
  }
  void onBeginExecute() override {}
  void onEndExecute() override {}
  BufferHandle* onAcquireBuffer(const Tensor* t, StorageKind kind) override {
    void* p = std::calloc(size_t(t->byteSize()), 1);
    blocks_.push_back(p);
    const_cast<Tensor*>(t)->host = static_cast<uint8_t*>(p);
    ++acquired[kind];
    return new BufferHandle();
  }
  bool onReleaseAllBuffers() override { return true; }
  void onCopyBuffer(const Tensor* src, const Tensor* dst) const override {
    std::memcpy(dst->host, src->host, size_t(src->byteSize()));
    ++copies;
  }
  void* onGetTensorMemory(const Tensor*) override { return nullptr; }

  std::map<int, int> acquired;
  mutable int copies = 0;

 private:
  std::vector<void*> blocks_;
};

// Sums its input into its one-element output and remembers what it read.
class SumExecution : public Execution {
 public:
  explicit SumExecution(Backend* b) : Execution(b) {}
  ErrorCode onExecute(const std::vector<Tensor*>& inputs, const std::vector<Tensor*>& outputs) override {
    seen = inputs[0];
    float s = 0;
    for (int i = 0; i < inputs[0]->elementCount(); ++i) s += inputs[0]->data<float>()[i];
    outputs[0]->data<float>()[0] = s;
    return NO_ERROR;
  }
  const Tensor* seen = nullptr;
};

struct WrapFixture : ::testing::Test {
  void SetUp() override {
    registerCPUBackend();
    RuntimeRequest request;
    request.threadCount = 1;
    runtime.reset(findRuntimeFactory(0)->onCreate(request));
    cpu.reset(runtime->onCreateBackend(nullptr));
  }
  std::unique_ptr<Tensor> cpuTensor(std::vector<float>& values) {
    std::unique_ptr<Tensor> t(Tensor::createHost({int(values.size())}, kFloat32, values.data()));
    getTensorDescription(t.get())->backend = cpu.get();
    return t;
  }
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<Backend> cpu;
  DeviceBackend device;
};

TEST_F(WrapFixture, TransferCopiesBeforeEveryRun) {
  std::vector<float> values = {1, 2, 3, 4};
  auto in = cpuTensor(values);
  float sum = 0;
  std::unique_ptr<Tensor> out(Tensor::createHost({1}, kFloat32, &sum));
  auto inner = std::make_shared<SumExecution>(&device);
  InputTransferExecution wrapper(cpu.get(), inner, true);
  EXPECT_TRUE(wrapper.valid());
  ASSERT_EQ(wrapper.onResize({in.get()}, {out.get()}), NO_ERROR);
  EXPECT_EQ(device.acquired[STORAGE_DYNAMIC], 1);
  for (float expected : {10.0f, 20.0f}) {
    ASSERT_EQ(wrapper.onExecute({in.get()}, {out.get()}), NO_ERROR);
    EXPECT_NE(inner->seen, in.get());  // it read the device copy
    EXPECT_EQ(sum, expected);
    for (float& v : values) v *= 2;  // the next run sees new contents
  }
  EXPECT_EQ(device.copies, 2);
}

TEST_F(WrapFixture, ConstantsAreCopiedOnce) {
  std::vector<float> values = {1, 2, 3};
  auto in = cpuTensor(values);
  getTensorDescription(in.get())->role = ROLE_CONSTANT;
  float sum = 0;
  std::unique_ptr<Tensor> out(Tensor::createHost({1}, kFloat32, &sum));
  auto inner = std::make_shared<SumExecution>(&device);
  InputTransferExecution wrapper(cpu.get(), inner, true);
  ASSERT_EQ(wrapper.onResize({in.get()}, {out.get()}), NO_ERROR);
  EXPECT_EQ(device.acquired[STORAGE_STATIC], 1);
  EXPECT_EQ(device.copies, 1);
  values[0] = 100;  // not seen: the constant was copied at resize
  ASSERT_EQ(wrapper.onExecute({in.get()}, {out.get()}), NO_ERROR);
  EXPECT_EQ(sum, 6.0f);
  EXPECT_EQ(device.copies, 1);

  // copyConstantToBackend: once per pipeline, never for a mutable tensor or
  // a CPU target.
  std::map<Tensor*, std::shared_ptr<Tensor>> copies;
  EXPECT_EQ(copyConstantToBackend(in.get(), &device, copies), nullptr);  // still mutable
  getTensorDescription(in.get())->isMutable = false;
  EXPECT_EQ(copyConstantToBackend(in.get(), cpu.get(), copies), nullptr);
  Tensor* copy = copyConstantToBackend(in.get(), &device, copies);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copyConstantToBackend(in.get(), &device, copies), copy);
  EXPECT_EQ(getTensorDescription(copy)->backend, &device);
  EXPECT_EQ(getTensorDescription(copy)->role, ROLE_CONSTANT);
  EXPECT_EQ(copy->data<float>()[0], 100.0f);
}

}  // namespace
}  // namespace hnq
