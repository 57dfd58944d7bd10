// Random damage to valid model buffers: whatever verification accepts must be
// readable to the last field, validate without faults, and pack back into a
// buffer that verifies. Run it under the address sanitizer.
#include <gtest/gtest.h>

#include <random>

#include "orvia_test/tree_paths.h"
#include "test_buffers.h"

namespace hnq {
namespace {

using test::Bytes;

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  Bytes damage(const Bytes& original) {
    Bytes bytes = original;
    const int edits = 1 + pick(4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      switch (pick(5)) {
        case 0:  // flip one bit
          bytes[pick(bytes.size())] ^= static_cast<uint8_t>(1u << pick(8));
          break;
        case 1:  // any byte value
          bytes[pick(bytes.size())] = static_cast<uint8_t>(pick(256));
          break;
        case 2:  // a telling 32-bit value where offsets and lengths live
        case 3: {
          if (bytes.size() < 4) break;
          const size_t at = pick(bytes.size() / 4) * 4;
          const uint32_t size = static_cast<uint32_t>(bytes.size());
          const uint32_t values[] = {0u,          1u,          4u,
                                     8u,          0xffffffffu, 0xfffffffcu,
                                     0x7fffffffu, 0x80000000u, size,
                                     size - 4,    size / 2,    static_cast<uint32_t>(pick(64))};
          flatbuffers::WriteScalar<uint32_t>(bytes.data() + at, values[pick(std::size(values))]);
          break;
        }
        case 4:  // cut the end off
          bytes.resize(pick(bytes.size()));
          break;
      }
    }
    return bytes;
  }

 private:
  size_t pick(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng_); }

  std::mt19937 rng_;
};

// Reads what the engine reads, then the whole object form.
void exercise(const Bytes& bytes) {
  if (!verifyModelGraph(bytes.data(), bytes.size())) return;
  const ModelGraph* graph = GetModelGraph(bytes.data());
  if (validateModelGraph(*graph) && graph->oplist() != nullptr) {
    const int tensors = graph->tensorName() ? static_cast<int>(graph->tensorName()->size()) : 0;
    for (const ModelOp* op : *graph->oplist()) {
      EXPECT_NE(opTypeName(op->type()), nullptr);
      if (op->inputIndexes() == nullptr) continue;
      for (const int32_t index : *op->inputIndexes()) {
        ASSERT_GE(index, 0);
        ASSERT_LT(index, tensors);
      }
    }
  }
  const auto object = test::unpackModel(bytes);
  const Bytes packed = test::packModel(*object);
  EXPECT_TRUE(verifyModelGraph(packed.data(), packed.size()));
}

class MutationTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MutationTest, DamagedBuffersAreRefusedOrReadSafely) {
  const Bytes original = orvia_test::readFileBytes(orvia_test::buildPath(GetParam()));
  ASSERT_TRUE(verifyModelGraph(original.data(), original.size()));
  Mutator mutator(20261214u);
  constexpr int kRounds = 6000;
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Bytes damaged = mutator.damage(original);
    accepted += verifyModelGraph(damaged.data(), damaged.size()) ? 1 : 0;
    exercise(damaged);
    if (HasFatalFailure()) FAIL() << "round " << round;
  }
  // Most damage lands in data, not in structure: the readers must see plenty
  // of it, or the loop proves little.
  EXPECT_GT(accepted, kRounds / 10);
  EXPECT_LT(accepted, kRounds);
}

INSTANTIATE_TEST_SUITE_P(Models, MutationTest,
                         ::testing::Values(HNQ_TEST_COVERAGE_MODEL, HNQ_TEST_SR_MODEL),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("Coverage") : std::string("SrLike");
                         });

}  // namespace
}  // namespace hnq
