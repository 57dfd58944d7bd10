// Helpers shared by the expression layer's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hnq_express/builders.h"
#include "hnq_interpreter/interpreter.h"

namespace hnq::express::test {

// A whole file's bytes (empty when it cannot be read).
inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

// A variable's values in NCHW order, whatever the layout it is held in.
inline std::vector<float> valuesOf(const VarPtr& v) {
  if (v == nullptr) return {};
  const VariableInfo* info = v->info();
  if (info == nullptr) return {};
  return readFloats(info->layout == LAYOUT_NC4HW4 ? exprConvert(v, LAYOUT_NCHW) : v);
}

// A placeholder with the values, converted to the given layout.
inline VarPtr floatInput(const std::vector<int32_t>& dims, int32_t layout, const std::vector<float>& values) {
  VarPtr x = placeholderWith(dims, values);
  return layout == LAYOUT_NC4HW4 ? exprConvert(x, LAYOUT_NC4HW4) : x;
}

inline VarPtr intConst(const std::vector<int32_t>& values, std::vector<int32_t> dims = {}) {
  if (dims.empty()) dims = {int32_t(values.size())};
  return exprConst(values.data(), dims, LAYOUT_NCHW, kInt32);
}

inline VarPtr intScalar(int32_t value) { return exprConst(&value, {}, LAYOUT_NCHW, kInt32); }

// The int32 content of v; empty when it cannot be read or is not int32.
inline std::vector<int32_t> intValues(const VarPtr& v) {
  const VariableInfo* info = v->info();
  const auto* p = static_cast<const int32_t*>(v->readData());
  if (info == nullptr || p == nullptr || info->type != kInt32) return {};
  return std::vector<int32_t>(p, p + info->size);
}

// Runs a one-input model once in a session of `threads` threads and reads the
// output back; empty on any failure. The input values are laid out as
// `inputType` (the input tensor's own layout when negative).
inline std::vector<float> runSession(const std::vector<uint8_t>& model, const char* input, const std::vector<float>& in,
                                     const char* output, int threads, int inputType = -1) {
  std::unique_ptr<ModelInterpreter> net(ModelInterpreter::loadFromBuffer(model.data(), model.size()));
  if (net == nullptr) return {};
  SessionConfig config;
  config.threadCount = threads;
  Session* s = net->createSession(config);
  if (s == nullptr) return {};
  Tensor* x = net->sessionInput(s, input);
  if (x == nullptr) return {};
  std::vector<float> storage(in);
  const DimensionType inType = inputType >= 0 ? DimensionType(inputType) : DimensionType(dimensionTypeOf(x));
  std::unique_ptr<Tensor> host(Tensor::createHost(x->shape(), kFloat32, storage.data(), inType));
  x->copyFromHost(host.get());
  if (net->runSession(s) != NO_ERROR) return {};
  Tensor* y = net->sessionOutput(s, output);
  if (y == nullptr) return {};
  std::vector<float> out(size_t(y->elementCount()));
  std::unique_ptr<Tensor> back(Tensor::createHost(y->shape(), kFloat32, out.data(),
                                                  DimensionType(dimensionTypeOf(y))));
  y->copyToHost(back.get());
  return out;
}

}  // namespace hnq::express::test
