// The interpreter end to end on small nets built in the test: loading and its
// refusals, sessions, resizing, running and the memory plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hnq_interpreter/interpreter.h"
#include "net_builder.h"

namespace hnq {
namespace {

using test::NetBuilder;

std::vector<float> values(int n, float scale, float offset) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[size_t(i)] = std::sin(float(i) * 0.37f + offset) * scale;
  return v;
}

// Logical NCHW contents of a tensor, whatever its layout.
std::vector<float> readNCHW(const Tensor* t) {
  std::unique_ptr<Tensor> host(Tensor::createUnallocated(t->shape(), kFloat32, DIMENSION_NCHW));
  std::vector<float> storage(static_cast<size_t>(host->elementCount()));
  host.reset(Tensor::createHost(t->shape(), kFloat32, storage.data(), DIMENSION_NCHW));
  EXPECT_TRUE(t->copyToHost(host.get()));
  return storage;
}

void writeNCHW(Tensor* t, const std::vector<float>& v) {
  std::vector<float> storage(v);
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kFloat32, storage.data(), DIMENSION_NCHW));
  ASSERT_TRUE(t->copyFromHost(host.get()));
}

TEST(Interpreter, SmokeAddAbs) {
  NetBuilder b;
  b.input("x", {2, 5, 3, 3});
  b.constant("c", {1, 5, 1, 1}, {1, -2, 3, -4, 5});
  b.binary(0, "add", "x", "c", "y");
  b.unary(0, "abs", "y", "z");
  b.output("z");
  auto bytes = b.finish();
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(net, nullptr);
  SessionConfig config;
  config.threadCount = 2;
  Session* s = net->createSession(config);
  ASSERT_NE(s, nullptr);
  Tensor* x = net->sessionInput(s, "x");
  ASSERT_NE(x, nullptr);
  auto in = values(90, 3.0f, 0.1f);
  writeNCHW(x, in);
  ASSERT_EQ(net->runSession(s), NO_ERROR);
  Tensor* z = net->sessionOutput(s, "z");
  ASSERT_NE(z, nullptr);
  auto out = readNCHW(z);
  const float c[5] = {1, -2, 3, -4, 5};
  for (int i = 0; i < 90; ++i) EXPECT_EQ(out[size_t(i)], std::fabs(in[size_t(i)] + c[(i / 9) % 5])) << i;
}

}  // namespace
}  // namespace hnq
