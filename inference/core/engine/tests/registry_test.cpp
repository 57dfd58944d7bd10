/*
 * Exercises the process-wide table of runtime factories, the buffer handle a tensor's description
 * holds, the forward type names and the scoped timing log. Small fakes stand in for runtimes,
 * factories and back ends, and count calls, live objects and deletions so the tests can see who
 * creates and destroys what. Registrations outlast the test that makes them, so each test uses its
 * own type numbers and gives its factories static storage.
 */
#include <gtest/gtest.h>
#include <orvia_platform/log_capture.h>

#include <atomic>

#include "hnq_core/backend.h"

namespace hnq {
namespace {

// Goes up and down with each CountingRuntime, so a trial runtime that is never deleted leaves it
// above zero.
std::atomic<int> gLiveRuntimes{0};

class CountingRuntime : public Runtime {
 public:
  CountingRuntime() { ++gLiveRuntimes; }
  ~CountingRuntime() override { --gLiveRuntimes; }
  Backend* onCreateBackend(const BackendTuning*) const override { return nullptr; }
  void onReleaseUnused(int) override {}
};

// Creates a runtime or returns null as told at construction, and records how often it was asked
// and with how many threads. The records are mutable because onCreate is const.
class TestFactory : public RuntimeFactory {
 public:
  explicit TestFactory(bool succeed) : succeed_(succeed) {}
  Runtime* onCreate(const RuntimeRequest& request) const override {
    ++calls;
    lastThreads = request.threadCount;
    return succeed_ ? new CountingRuntime : nullptr;
  }
  mutable int calls = 0;
  mutable int lastThreads = 0;

 private:
  bool succeed_;
};

// A second registration under a taken number returns false and leaves the first factory in place.
TEST(RuntimeRegistry, FirstRegistrationWins) {
  static TestFactory first(true), second(true);
  EXPECT_TRUE(registerRuntimeFactory(40, &first, false));
  EXPECT_FALSE(registerRuntimeFactory(40, &second, false));
  EXPECT_EQ(findRuntimeFactory(40), &first);
  EXPECT_EQ(first.calls, 0);  // no trial without the check flag
}

// Depends on nothing in this test program registering type 1.
TEST(RuntimeRegistry, UnknownTypeIsNull) { EXPECT_EQ(findRuntimeFactory(1), nullptr); }

// Registration with the check flag succeeds even for a factory that cannot deliver; it is the
// lookup that then returns null. One trial per factory has been made by then, with four threads
// requested.
TEST(RuntimeRegistry, CheckedFactoryNeedsATrialRuntime) {
  static TestFactory failing(false), working(true);
  ASSERT_TRUE(registerRuntimeFactory(41, &failing, true));
  ASSERT_TRUE(registerRuntimeFactory(42, &working, true));
  EXPECT_EQ(findRuntimeFactory(41), nullptr);
  EXPECT_EQ(failing.calls, 1);
  EXPECT_EQ(findRuntimeFactory(42), &working);
  EXPECT_EQ(working.calls, 1);
  EXPECT_EQ(working.lastThreads, 4);
  EXPECT_EQ(gLiveRuntimes.load(), 0);  // the trial runtime is gone
}

// Reports its own destruction through a counter it does not own, so the counter must outlive the
// handle.
class Handle : public BufferHandle {
 public:
  explicit Handle(int* deleted) : deleted_(deleted) {}
  ~Handle() override { ++*deleted_; }

 private:
  int* deleted_;
};

class HandleBackend : public Backend {
 public:
  HandleBackend() : Backend(0) {}
  Execution* onCreateExecution(const std::vector<Tensor*>&, const std::vector<Tensor*>&,
                               const ModelOp*) override {
    return nullptr;
  }
  void onBeginExecute() override {}
  void onEndExecute() override {}
  // Failure takes precedence over reuse. With reuse set, the handle already in the description is
  // returned as it is; otherwise the caller gets a new one.
  BufferHandle* onAcquireBuffer(const Tensor* tensor, StorageKind) override {
    if (fail) return nullptr;
    if (reuse && getTensorDescription(tensor)->bufferHandle) return getTensorDescription(tensor)->bufferHandle;
    return new Handle(&deleted);
  }
  bool onReleaseAllBuffers() override { return true; }
  void onCopyBuffer(const Tensor*, const Tensor*) const override {}
  void* onGetTensorMemory(const Tensor*) override { return nullptr; }
  int deleted = 0;
  bool reuse = false;
  bool fail = false;
};

TEST(TensorMemory, HandleReplacementAndRelease) {
  // Declared before the tensor so that it is destroyed after it: the handles write to this
  // object's deletion counter.
  HandleBackend backend;
  Tensor t(4);
  ASSERT_TRUE(acquireTensorMemory(&backend, &t, STORAGE_STATIC));
  BufferHandle* first = getTensorDescription(&t)->bufferHandle;
  ASSERT_NE(first, nullptr);
  backend.reuse = true;
  // Getting the same handle back must not count as a replacement. Deleting the old one here would
  // leave the description with a dangling pointer.
  ASSERT_TRUE(acquireTensorMemory(&backend, &t, STORAGE_DYNAMIC));
  EXPECT_EQ(getTensorDescription(&t)->bufferHandle, first);
  EXPECT_EQ(backend.deleted, 0);
  backend.reuse = false;
  // A different handle comes back, so the first is deleted and the count becomes 1.
  ASSERT_TRUE(acquireTensorMemory(&backend, &t, STORAGE_DYNAMIC));
  EXPECT_EQ(backend.deleted, 1);
  backend.fail = true;
  BufferHandle* kept = getTensorDescription(&t)->bufferHandle;
  // A failed acquire keeps the previous handle; only the release below deletes it, which takes the
  // count to 2.
  EXPECT_FALSE(acquireTensorMemory(&backend, &t, STORAGE_DYNAMIC));
  EXPECT_EQ(getTensorDescription(&t)->bufferHandle, kept);
  EXPECT_TRUE(releaseTensorMemory(&backend, &t, STORAGE_DYNAMIC));
  EXPECT_EQ(getTensorDescription(&t)->bufferHandle, nullptr);
  EXPECT_EQ(backend.deleted, 2);
  // Data movement through a tensor without a back end reports failure.
  Tensor other(4);
  EXPECT_FALSE(other.copyToHost(&t));
  EXPECT_FALSE(other.copyFromHost(&t));
  EXPECT_EQ(other.map(MAP_TENSOR_READ, DIMENSION_NCHW), nullptr);
  EXPECT_EQ(other.wait(MAP_TENSOR_READ, true), 0);
}

// Numbers without a name give an empty string rather than null, as EXPECT_STREQ tells the two
// apart.
TEST(Names, ForwardTypes) {
  EXPECT_STREQ(forwardTypeName(0), "CPU");
  EXPECT_STREQ(forwardTypeName(4), "VULKAN");
  EXPECT_STREQ(forwardTypeName(8), "");
  EXPECT_STREQ(forwardTypeName(-1), "");
}

// The inner braces end the timer's life before the log is searched. The expected text stops short
// of the measured time, which varies.
TEST(ScopedCostLog, LogsNameAndLine) {
  orvia::platform::log_clear();
  { ScopedCostLog log(77, "resize"); }
  EXPECT_TRUE(orvia::platform::log_contains("HNQJNI", "resize, 77, cost time: "));
}

}  // namespace
}  // namespace hnq
