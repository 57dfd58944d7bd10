// Shared pieces of the filter-kernel tests: planes with guard zones (from the
// kernel-check harness), random content with the structure that makes filters
// take every branch, and the comparison of a kernel's plane with the
// reference's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "kernel_check/kernel_check.h"

namespace vvcfilt {

// A plane of w x h samples at stride w, inside a guarded buffer.
template <class T>
struct Plane {
  Plane(int w, int h) : w(w), h(h), buf(static_cast<size_t>(w) * h) {}
  T* at(int x, int y) { return buf.data() + y * w + x; }
  const T* at(int x, int y) const { return buf.data() + y * w + x; }
  int w, h;
  kcheck::Buffer<T> buf;
};

template <class T>
void copyPlane(const Plane<T>& from, Plane<T>& to) {
  for (int i = 0; i < from.w * from.h; ++i) to.buf[i] = from.buf[i];
}

// Random samples: mostly smooth areas with steps, some noise, some extremes.
template <class T>
void fillContent(Plane<T>& p, kcheck::Rng& rng, int bitDepth) {
  const int maxVal = (1 << bitDepth) - 1;
  const int mode = rng.range(0, 9);
  if (mode == 0) {  // uniform noise
    for (int i = 0; i < p.w * p.h; ++i) p.buf[i] = static_cast<T>(rng.range(0, maxVal));
    return;
  }
  if (mode == 1) {  // extremes only
    for (int i = 0; i < p.w * p.h; ++i) p.buf[i] = static_cast<T>(rng.chance(50) ? 0 : maxVal);
    return;
  }
  // Smooth ramps with a little noise.
  const int base = rng.range(0, maxVal);
  const int gx = rng.range(-3, 3), gy = rng.range(-3, 3);
  const int noise = mode < 5 ? 0 : rng.range(0, 1 << (bitDepth - 6));
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      int v = base + gx * x + gy * y + (noise ? rng.range(-noise, noise) : 0);
      *p.at(x, y) = static_cast<T>(std::clamp(v, 0, maxVal));
    }
}

template <class T>
void expectSame(const Plane<T>& ref, const Plane<T>& got, const std::string& what) {
  kcheck::Checker check("kernel");
  EXPECT_TRUE(check.compare(ref.buf, got.buf, what)) << check.report();
}

}  // namespace vvcfilt
