#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <cstring>

#include "cpu_test_util.h"
#include "hnq_cpu/cast.h"

namespace hnq {
namespace {

using testing_util::CpuFixture;
using testing_util::makeBareOp;
using orvia::platform::log_clear;
using orvia::platform::log_contains;

TEST(CPUBackendRuntime, ThreadCountsAndSlots) {
  CPUThreadPool::ensureCreated(4);
  struct Case {
    int request, threads;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{64, 4}}) {
    RuntimeRequest r;
    r.threadCount = c.request;
    CPUBackendRuntime runtime(r);
    EXPECT_EQ(runtime.threadCount, c.threads) << c.request;
    if (c.threads == 1) EXPECT_EQ(runtime.taskSlot, -1);
    else EXPECT_EQ(runtime.taskSlot, 0);
  }
  RuntimeRequest r;
  r.threadCount = 4;
  auto a = std::make_unique<CPUBackendRuntime>(r);
  auto b = std::make_unique<CPUBackendRuntime>(r);
  CPUBackendRuntime third(r);
  EXPECT_EQ(a->taskSlot, 0);
  EXPECT_EQ(b->taskSlot, 1);
  EXPECT_EQ(third.taskSlot, -1);
  b.reset();
  CPUBackendRuntime fourth(r);
  EXPECT_EQ(fourth.taskSlot, 1);
  EXPECT_EQ(fourth.onQueryGeometryMode(), 2);
  log_clear();
  EXPECT_EQ(fourth.onQueryStatus(5), 0);
  EXPECT_TRUE(log_contains("HNQJNI", "unsupported interface"));
}

TEST(CPUBackend, BufferSizesAndReuse) {
  CpuFixture f(1);
  Tensor* t = f.tensor({1, 3, 5, 5}, kFloat32, DIMENSION_NC4HW4, STORAGE_STATIC);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(f.backend->tensorSize(t, true), 400);
  BufferHandle* held = getTensorDescription(t)->bufferHandle;
  // A large enough handle is returned again, whatever the kind.
  EXPECT_EQ(f.backend->onAcquireBuffer(t, STORAGE_DYNAMIC), held);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t->host) % 64, 0u);
  std::unique_ptr<Tensor> empty(Tensor::createUnallocated({0, 3}, kFloat32));
  log_clear();
  EXPECT_EQ(f.backend->onAcquireBuffer(empty.get(), STORAGE_DYNAMIC), nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "Acquire buffer size = 0\n"));
  std::unique_ptr<Tensor> other(Tensor::createUnallocated({4}, kFloat32));
  log_clear();
  EXPECT_EQ(f.backend->onAcquireBuffer(other.get(), StorageKind(7)), nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "Alloc buffer error for cpu backend\n"));
  EXPECT_EQ(f.backend->onAcquireBuffer(nullptr, STORAGE_STATIC), nullptr);
  EXPECT_GT(f.runtime->onGetMemoryMB(), 0.0f);
}

TEST(CPUBackend, SplitForThreads) {
  struct Case {
    int threads, count, size, parts;
  };
  for (const Case& c : {Case{4, 10, 4, 3}, Case{1, 10, 12, 1}, Case{2, 2, 4, 1}, Case{4, 100, 28, 4},
                        Case{4, 0, 0, 1}}) {
    CpuFixture f(c.threads);
    const auto split = f.backend->splitForThreads(c.count);
    EXPECT_EQ(split.first, c.size) << c.threads << "/" << c.count;
    EXPECT_EQ(split.second, c.parts) << c.threads << "/" << c.count;
  }
}

TEST(CPUBackend, CopyConvertsLayoutAndCasts) {
  CpuFixture f(1);
  Tensor* session = f.tensor({1, 3, 2, 2}, kFloat32, DIMENSION_NC4HW4);
  float values[12];
  for (int i = 0; i < 12; ++i) values[i] = float(i) - 5.5f;
  std::unique_ptr<Tensor> host(Tensor::createHost({1, 3, 2, 2}, kFloat32, values));
  session->copyFromHost(host.get());
  float back[12] = {};
  std::unique_ptr<Tensor> out(Tensor::createHost({1, 3, 2, 2}, kFloat32, back));
  session->copyToHost(out.get());
  EXPECT_EQ(std::memcmp(values, back, sizeof(values)), 0);
  // Packed storage holds zeros in the missing fourth channel.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(session->data<float>()[x * 4 + 3], 0.0f);
  // An int8 session tensor read into floats is cast with its record.
  Tensor* q = f.tensor({1, 4, 1, 1}, kInt8, DIMENSION_NCHW);
  getTensorDescription(q)->quant = std::make_shared<QuantInfo>(QuantInfo{0.5f, 0, -128, 127});
  getTensorDescription(q)->quantDataType = 6;
  const int8_t raw[4] = {-4, 0, 3, 127};
  std::memcpy(q->host, raw, 4);
  float deq[4];
  std::unique_ptr<Tensor> fh(Tensor::createHost({1, 4, 1, 1}, kFloat32, deq));
  f.backend->onCopyBuffer(q, fh.get());
  EXPECT_EQ(deq[0], -2.0f);
  EXPECT_EQ(deq[3], 63.5f);
  // Mismatched plain types are refused.
  int32_t ints[12];
  std::unique_ptr<Tensor> ih(Tensor::createHost({1, 3, 2, 2}, kInt32, ints));
  log_clear();
  f.backend->onCopyBuffer(ih.get(), session);
  EXPECT_TRUE(log_contains("HNQJNI", "Input type not match session's tensor\n"));
  // A host tensor without a record into an int8 session tensor: cast failure logged.
  float plain[4] = {1, 2, 3, 4};
  std::unique_ptr<Tensor> ph(Tensor::createHost({1, 4, 1, 1}, kFloat32, plain));
  log_clear();
  f.backend->onCopyBuffer(ph.get(), q);
  EXPECT_TRUE(log_contains("HNQJNI", "No quant info for Cast\n"));
  EXPECT_TRUE(log_contains("HNQJNI", "Error in CPUBackend::onCopyBuffer:cast\n"));
}

// Host-to-host copies with a layout change: every element lands where the
// packed layout keeps it; a tensor without host memory copies nothing; a
// failed conversion is logged and still counts as a copy.
TEST(CPUBackendCopy, HostTensorDataChangesTheLayout) {
  CpuFixture f(1);
  const int C = 5, H = 2, W = 3;
  std::vector<float> planar(size_t(C * H * W));
  for (size_t i = 0; i < planar.size(); ++i) planar[i] = float(i) + 0.5f;
  std::vector<float> packed(size_t(8 * H * W), -1.0f);
  std::unique_ptr<Tensor> src(Tensor::createHost({1, C, H, W}, kFloat32, planar.data(), DIMENSION_NCHW));
  std::unique_ptr<Tensor> dst(Tensor::createHost({1, C, H, W}, kFloat32, packed.data(), DIMENSION_NC4HW4));
  ASSERT_TRUE(copyHostTensorData(src.get(), dst.get()));
  for (int c = 0; c < C; ++c)
    for (int p = 0; p < H * W; ++p)
      EXPECT_EQ(packed[size_t((c / 4) * H * W * 4 + p * 4 + c % 4)], planar[size_t(c * H * W + p)]) << c << " " << p;
  std::unique_ptr<Tensor> bare(Tensor::createUnallocated({1, C, H, W}, kFloat32, DIMENSION_NCHW));
  std::fill(packed.begin(), packed.end(), -1.0f);
  EXPECT_FALSE(copyHostTensorData(bare.get(), dst.get()));
  EXPECT_FALSE(copyHostTensorData(src.get(), bare.get()));
  EXPECT_EQ(packed[0], -1.0f);
  getTensorDescription(dst.get())->format = DataFormat_UNKNOWN;
  log_clear();
  EXPECT_TRUE(copyHostTensorData(src.get(), dst.get()));
  EXPECT_TRUE(log_contains("HNQJNI", "Error in CPUBackend::onCopyBuffer\n"));
}

TEST(CPURegistry, RegistrationsAndRefusals) {
  CpuFixture f(1);
  static const class : public ExecutionFactory {
   public:
    Execution* onCreate(const std::vector<Tensor*>&, const std::vector<Tensor*>&, const ModelOp*,
                        Backend*) const override {
      return nullptr;
    }
  } other;
  log_clear();
  EXPECT_FALSE(registerCPUExecutionFactory(OpType_BinaryOp, &other));
  EXPECT_TRUE(log_contains("HNQJNI", "Error: 7 type has be added\n"));
  EXPECT_NE(findCPUExecutionFactory(OpType_BinaryOp), &other);
  for (int type : {OpType_BinaryOp, OpType_Eltwise, OpType_UnaryOp, OpType_ReLU, OpType_PReLU,
                   OpType_ReLU6, OpType_Scale, OpType_Plugin}) {
    EXPECT_NE(findCPUExecutionFactory(type), nullptr) << type;
  }
  Tensor* a = f.tensor({4});
  Tensor* b = f.tensor({4});
  auto plugin = makeBareOp(OpType_Plugin);
  log_clear();
  EXPECT_EQ(f.backend->onCreateExecution({a}, {b}, plugin.op()), nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "Plugin is not supported."));
  auto bn = makeBareOp(OpType_BatchNorm);
  log_clear();
  EXPECT_EQ(f.backend->onCreateExecution({a}, {b}, bn.op()), nullptr);
  EXPECT_TRUE(orvia::platform::log_captured().empty());
  // InnerProduct has no CPU execution (it is lowered before it reaches one).
  auto unknown = makeBareOp(OpType_InnerProduct, "ip");
  EXPECT_EQ(f.backend->onCreateExecution({a, a}, {b}, unknown.op()), nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "Don't support type [InnerProduct], ip\n"));
}

}  // namespace
}  // namespace hnq

namespace hnq {
namespace {

// A float ReLU fed by an int8-quantised tensor: the back end wraps it, and
// the wrapper dequantises the input into a copy before every run.
// The Winograd destination selector of the process's table logs a size
// pair it has no transforms for and leaves every entry empty.
TEST(CPUBackend, WinogradDestinationSelectorLogsUnsupportedSizes) {
  CpuFixture f(1);
  const CoreKernelTable* core = f.backend->coreTable();
  WinogradDestKernel row[9];
  log_clear();
  core->chooseWinoDestUnrollTransform(row, 9, 8, 1);
  for (WinogradDestKernel k : row) EXPECT_EQ(k, nullptr);
  EXPECT_TRUE(log_contains("HNQJNI", "Can not find function for chooseWinoDestUnrollTransform: k:8, h:1\n"));
  log_clear();
  core->chooseWinoDestUnrollTransform(row, 9, 6, 5);
  EXPECT_NE(row[6], nullptr);
  EXPECT_TRUE(orvia::platform::log_captured().empty());
}

TEST(InputCastExecution, DequantisesQuantisedInputs) {
  CpuFixture f(2);
  Tensor* q = f.tensor({1, 6, 1, 1}, kInt8, DIMENSION_NCHW);
  getTensorDescription(q)->quant = std::make_shared<QuantInfo>(QuantInfo{0.5f, 2, -128, 127});
  getTensorDescription(q)->quantDataType = 6;
  getTensorDescription(q)->useCount = 1;
  const int8_t raw[6] = {-4, 0, 3, 127, -128, 5};
  std::memcpy(q->host, raw, 6);
  Tensor* out = f.tensor({1, 6, 1, 1}, kFloat32, DIMENSION_NCHW);
  auto relu = testing_util::makeOp(OpType_ReLU, OpParams_ReluParams, [](flatbuffers::FlatBufferBuilder& b) {
    return CreateReluParams(b, 0.25f).Union();
  });
  std::unique_ptr<Execution> e(f.backend->onCreateExecution({q}, {out}, relu.op()));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->valid());
  ASSERT_EQ(e->onResize({q}, {out}), NO_ERROR);
  EXPECT_EQ(f.backend->castCache.size(), 1u);
  f.backend->onBeginExecute();
  ASSERT_EQ(e->onExecute({q}, {out}), NO_ERROR);
  f.backend->onEndExecute();
  for (int i = 0; i < 6; ++i) {
    const float x = (float(raw[i]) - 2.0f) * 0.5f;
    EXPECT_EQ(out->data<float>()[i], x >= 0 ? x : x * 0.25f) << i;
  }
  // A float BinaryOp cannot take the int8 tensor as it stands: its factory
  // refuses the 8-bit input, so the wrapper is invalid (the pipeline fails
  // the op with 1) instead of running without an inner execution.
  auto add = testing_util::makeOp(OpType_BinaryOp, OpParams_BinaryOpParams,
                                  [](flatbuffers::FlatBufferBuilder& b) { return CreateBinaryOpParams(b, 0).Union(); });
  std::unique_ptr<Execution> bad(f.backend->onCreateExecution({q, q}, {out}, add.op()));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->valid());
  EXPECT_TRUE(f.backend->onReleaseAllBuffers());
  EXPECT_TRUE(f.backend->castCache.empty());
}

}  // namespace
}  // namespace hnq
