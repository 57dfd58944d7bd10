// Graphs built before anything else in the process has used the engine: the
// program holds this one test, so its nodes are the first the process makes.
// A node records at creation which inputs its shape reads; that answer must
// not depend on whether the engine's rule tables happened to be filled yet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hnq_express/builders.h"
#include "hnq_express/expr.h"

namespace hnq::express {
namespace {

TEST(ExprFirstInProcess, ShapesThatReadContentAreComputed) {
  // Every node first, nothing read yet.
  VarPtr x = exprPlaceholder({2, 3}, LAYOUT_NCHW);
  VarPtr p = exprPlaceholder({3, 2}, LAYOUT_NCHW);  // its shape only; never fed
  VarPtr reshaped = exprReshapeFromInput(x, exprShape(p));
  VarPtr m = exprPlaceholder({2, 2}, LAYOUT_NCHW);
  VarPtr where = exprWhere(exprAbs(m));

  ASSERT_TRUE(reshaped->node()->state()->shapeNeedsContent.size() == 2);
  EXPECT_TRUE(reshaped->node()->state()->shapeNeedsContent[1]) << "the reshape's shape input";
  ASSERT_TRUE(where->node()->state()->shapeNeedsContent.size() == 1);
  EXPECT_TRUE(where->node()->state()->shapeNeedsContent[0]) << "the where's input";

  const std::vector<float> xs = {1, 2, 3, 4, 5, 6};
  std::memcpy(x->writeData(), xs.data(), xs.size() * sizeof(float));
  // Two non-zero values, at (0, 1) and (1, 0).
  const std::vector<float> ms = {0, -3, 5, 0};
  std::memcpy(m->writeData(), ms.data(), ms.size() * sizeof(float));

  const VariableInfo* info = reshaped->info();
  ASSERT_NE(info, nullptr) << "the reshape's shape was never computed";
  EXPECT_EQ(info->dims, (std::vector<int32_t>{3, 2}));
  const auto* r = static_cast<const float*>(reshaped->readData());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::vector<float>(r, r + 6), xs);

  const VariableInfo* whereInfo = where->info();
  ASSERT_NE(whereInfo, nullptr);
  EXPECT_EQ(whereInfo->dims, (std::vector<int32_t>{2, 2}));
  const auto* w = static_cast<const int32_t*>(where->readData());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::vector<int32_t>(w, w + 4), (std::vector<int32_t>{0, 1, 1, 0}));
}

}  // namespace
}  // namespace hnq::express
