// Test helpers: channel-first values in and out of session tensors of any
// layout, and raw files of bytes or float32 values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "hnq_core/tensor.h"

namespace hnq::test {

inline bool isNHWC(const Tensor* t) {
  return getTensorDescription(t)->format == DataFormat_NHWC && t->dimensionCount == 4;
}

// Channel-first values into the tensor, whatever its format (an NHWC tensor
// is filled from an NHWC host copy, reordered here).
inline void writeNCHW(Tensor* t, const std::vector<float>& v) {
  std::vector<float> storage(v);
  DimensionType type = DIMENSION_NCHW;
  if (isNHWC(t)) {
    const int n = t->extent(0), h = t->extent(1), w = t->extent(2), c = t->extent(3);
    for (int b = 0; b < n; ++b)
      for (int ch = 0; ch < c; ++ch)
        for (int p = 0; p < h * w; ++p) storage[(size_t(b) * h * w + p) * c + ch] = v[(size_t(b) * c + ch) * h * w + p];
    type = DIMENSION_NHWC;
  }
  std::unique_ptr<Tensor> host(Tensor::createHost(t->shape(), kFloat32, storage.data(), type));
  ASSERT_TRUE(t->copyFromHost(host.get()));
}

inline std::vector<float> readNCHW(const Tensor* t) {
  std::vector<float> storage(size_t(t->elementCount()));
  std::unique_ptr<Tensor> host(
      Tensor::createHost(t->shape(), kFloat32, storage.data(), isNHWC(t) ? DIMENSION_NHWC : DIMENSION_NCHW));
  EXPECT_TRUE(t->copyToHost(host.get()));
  if (!isNHWC(t)) return storage;
  std::vector<float> planar(storage.size());
  const int n = t->extent(0), h = t->extent(1), w = t->extent(2), c = t->extent(3);
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch)
      for (int p = 0; p < h * w; ++p) planar[(size_t(b) * c + ch) * h * w + p] = storage[(size_t(b) * h * w + p) * c + ch];
  return planar;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<float> readFloats(const std::string& path) {
  const std::vector<uint8_t> bytes = readFile(path);
  std::vector<float> v(bytes.size() / 4);
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

}  // namespace hnq::test
