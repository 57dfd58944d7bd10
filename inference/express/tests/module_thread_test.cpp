// A static module's clone owns its session and runs beside its source on
// another thread. A program of its own, with nothing else of the layer's
// tests, so that the thread sanitizer stage can build and run it cheaply.
#include <gtest/gtest.h>

#include <thread>

#include "hnq_express/module.h"
#include "orvia_test/tree_paths.h"

#include "express_test_util.h"

namespace hnq::express {
namespace {

using namespace test;

TEST(StaticModuleClone, RunsBesideItsSourceOnAnotherThread) {
  const std::vector<uint8_t> model = readFile(orvia_test::sourcePath(HNQ_SR_TRAINED_DIR) + "/kernel_c1.hnq");
  ASSERT_FALSE(model.empty());
  std::unique_ptr<Module> net(loadModule({"inmap"}, {"kernel"}, model.data(), model.size()));
  ASSERT_NE(net, nullptr);
  ModulePtr inner = static_cast<NetModule*>(net.get())->inner();
  ASSERT_EQ(inner->type(), "StaticModule");
  const std::vector<int32_t> dims{1, 1, 12, 12};
  const int32_t layout = net->getInfo()->inputInfos[0].layout;
  const std::vector<float> in = wave(dims[2] * dims[3], 1.0f, 0.2f);
  const std::vector<float> want = valuesOf(inner->evaluate({floatInput(dims, layout, in)})[0]);
  ASSERT_FALSE(want.empty());
  std::vector<float> fromSource, fromClone;
  size_t cloneExecutions = 0;
  const size_t sourceExecutions = static_cast<StaticModule*>(inner.get())->session()->executionCache().size();
  std::thread other([&] {
    // The clone takes its runtimes from this thread's own executor.
    ExecutorStackGuard guard(GraphExecutor::create(0, nullptr, 1));
    std::unique_ptr<Module> clone(inner->clone());
    if (clone == nullptr) return;
    // The clone's session starts with copies of the source's executions.
    cloneExecutions = static_cast<StaticModule*>(clone.get())->session()->executionCache().size();
    for (int r = 0; r < 3; ++r) fromClone = valuesOf(clone->evaluate({floatInput(dims, layout, in)})[0]);
  });
  for (int r = 0; r < 3; ++r) fromSource = valuesOf(inner->evaluate({floatInput(dims, layout, in)})[0]);
  other.join();
  // The three convolutions can be copied (the source also keeps an
  // execution that cannot).
  EXPECT_GE(sourceExecutions, 3u);
  EXPECT_EQ(cloneExecutions, 3u);
  EXPECT_EQ(fromSource, want);
  EXPECT_EQ(fromClone, want);
}

}  // namespace
}  // namespace hnq::express
