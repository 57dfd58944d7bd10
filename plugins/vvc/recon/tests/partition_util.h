// Random partitions of CTUs into blocks for the loop-filter tests.
#pragma once

#include <vector>

#include "kernel_check/kernel_check.h"

namespace lftest {

struct Block {
  int x, y, w, h;  // picture samples of the component
  uint8_t flags;
};

// Leaves of a random partition of (x, y, w, h), in decoding order, clipped to
// the component picture (implicit splits where the area leaves it).
// Blocks wider or taller than maxSize (the largest transform) are always split.
inline void partition(kcheck::Rng& rng, int x, int y, int w, int h, int pw, int ph, int minSize,
                      int maxSize, std::vector<Block>& out) {
  if (x >= pw || y >= ph) return;
  const bool outside = x + w > pw || y + h > ph;
  int mode;  // 0 leaf, 1 quad, 2 binary horizontal, 3 binary vertical, 4/5 ternary
  if (outside) {
    if (x + w > pw && y + h > ph) mode = 1;
    else mode = y + h > ph ? 2 : 3;
    if (mode == 1 && (w <= minSize || h <= minSize)) mode = w > minSize ? 3 : 2;
  } else {
    mode = rng.range(0, 5);
    if (w * h >= 64 * 64 && rng.chance(70)) mode = 1;
    if (rng.chance(35)) mode = 0;
    if (w > maxSize || h > maxSize) mode = w > maxSize && h > maxSize ? 1 : w > maxSize ? 3 : 2;
    if ((mode == 1 && (w <= minSize || h <= minSize)) || (mode == 2 && h <= minSize) ||
        (mode == 3 && w <= minSize) || (mode == 4 && h < 4 * minSize) ||
        (mode == 5 && w < 4 * minSize))
      mode = 0;
  }
  switch (mode) {
    case 0: out.push_back({x, y, w, h, 0}); break;
    case 1:
      partition(rng, x, y, w / 2, h / 2, pw, ph, minSize, maxSize, out);
      partition(rng, x + w / 2, y, w / 2, h / 2, pw, ph, minSize, maxSize, out);
      partition(rng, x, y + h / 2, w / 2, h / 2, pw, ph, minSize, maxSize, out);
      partition(rng, x + w / 2, y + h / 2, w / 2, h / 2, pw, ph, minSize, maxSize, out);
      break;
    case 2:
      partition(rng, x, y, w, h / 2, pw, ph, minSize, maxSize, out);
      partition(rng, x, y + h / 2, w, h / 2, pw, ph, minSize, maxSize, out);
      break;
    case 3:
      partition(rng, x, y, w / 2, h, pw, ph, minSize, maxSize, out);
      partition(rng, x + w / 2, y, w / 2, h, pw, ph, minSize, maxSize, out);
      break;
    case 4:
      partition(rng, x, y, w, h / 4, pw, ph, minSize, maxSize, out);
      partition(rng, x, y + h / 4, w, h / 2, pw, ph, minSize, maxSize, out);
      partition(rng, x, y + 3 * h / 4, w, h / 4, pw, ph, minSize, maxSize, out);
      break;
    default:
      partition(rng, x, y, w / 4, h, pw, ph, minSize, maxSize, out);
      partition(rng, x + w / 4, y, w / 2, h, pw, ph, minSize, maxSize, out);
      partition(rng, x + 3 * w / 4, y, w / 4, h, pw, ph, minSize, maxSize, out);
      break;
  }
}

}  // namespace lftest
