// Test helper: a model loaded from its bytes with one session of the given
// thread count, the common start of the network tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hnq_interpreter/interpreter.h"

namespace hnq::test {

struct OpenSession {
  std::unique_ptr<ModelInterpreter> net;
  Session* session = nullptr;
};

// Both parts are null-checked here (a failure is recorded); callers stop with
// ASSERT_TRUE(net && session) or return early.
inline OpenSession openSession(const std::vector<uint8_t>& bytes, int threads) {
  OpenSession r;
  r.net.reset(ModelInterpreter::loadFromBuffer(bytes.data(), bytes.size()));
  EXPECT_NE(r.net, nullptr);
  if (r.net == nullptr) return r;
  SessionConfig config;
  config.threadCount = threads;
  r.session = r.net->createSession(config);
  EXPECT_NE(r.session, nullptr);
  return r;
}

}  // namespace hnq::test
