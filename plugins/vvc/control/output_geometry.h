// Geometry of what leaves the decoder: the display area a conformance window
// leaves of a picture, and the luma unit whose neighbours scale a chroma
// block's residual under luma mapping.
#pragma once

#include <cstdint>

#include "sps.h"

namespace vvc {

// Display size of a width x height picture cropped by the window (offsets in
// chroma units of subWidth x subHeight luma samples). False, with both sizes
// left at what the window gives, when the area is empty or negative: such a
// picture has nothing to show.
inline bool croppedDisplaySize(uint32_t width, uint32_t height, const VvcWindow& window,
                               int subWidth, int subHeight, int64_t* displayWidth,
                               int64_t* displayHeight) {
  *displayWidth = int64_t{width} - int64_t{subWidth} * (int64_t{window.left} + window.right);
  *displayHeight = int64_t{height} - int64_t{subHeight} * (int64_t{window.top} + window.bottom);
  return *displayWidth > 0 && *displayHeight > 0;
}

// Top-left luma sample of the unit of min(CTU size, 64) samples that holds
// luma position (x, y): chroma residual scaling takes the neighbours of the
// luma coding unit that covers this corner (the corner itself, unless the
// coding unit is larger than the unit).
struct LumaUnitCorner {
  int x, y, size;
};
inline LumaUnitCorner lmcsScalingUnit(int x, int y, int ctuSize) {
  const int size = ctuSize < 64 ? ctuSize : 64;
  return {x / size * size, y / size * size, size};
}

}  // namespace vvc
