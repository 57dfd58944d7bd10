// Helpers shared by the expression layer's tests.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "hnq_express/builders.h"

namespace hnq::express::test {

inline std::vector<float> wave(int n, float scale, float offset) {
  std::vector<float> v(size_t(n), 0.0f);
  for (int i = 0; i < n; ++i) v[size_t(i)] = std::sin(float(i) * 0.61f + offset) * scale;
  return v;
}

inline std::vector<float> readFloats(const VarPtr& v) {
  const VariableInfo* info = v->info();
  const float* p = static_cast<const float*>(v->readData());
  if (info == nullptr || p == nullptr) return {};
  return std::vector<float>(p, p + info->size);
}

inline VarPtr placeholderWith(const std::vector<int32_t>& dims, const std::vector<float>& values) {
  VarPtr x = exprPlaceholder(dims, LAYOUT_NCHW);
  auto* p = static_cast<float*>(x->writeData());
  std::memcpy(p, values.data(), values.size() * 4);
  return x;
}

}  // namespace hnq::express::test
