// Helpers shared by the motion derivations (regular and affine/subblock):
// CU geometry, flag reads, 4x4 motion entries and neighbour access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inter_mc.h"
#include "inter_motion.h"

namespace vvcd_inter_detail {

inline int log2_of(int v) { return 31 - __builtin_clz(static_cast<uint32_t>(v)); }

// Distance step per angle index of the geometric partitions.
inline constexpr int8_t kDisLut[32] = {8,  8,  8,  8,  4,  4,  2,  1,  0,  -1, -2, -4, -4, -8, -8, -8,
                                       -8, -8, -8, -8, -4, -4, -2, -1, 0,  1,  2,  4,  4,  8,  8,  8};

// Address of sample (x, y) of a plane of bytes-wide samples.
inline const uint8_t* sample_at(const VVCD_PlaneView& p, int x, int y, int bytes) {
  return static_cast<const uint8_t*>(p.origin) + (static_cast<ptrdiff_t>(y) * p.stride + x) * bytes;
}

inline uint8_t* sample_at_mut(const VVCD_PlaneView& p, int x, int y, int bytes) {
  return static_cast<uint8_t*>(p.origin) + (static_cast<ptrdiff_t>(y) * p.stride + x) * bytes;
}

// v << s for a possibly negative v.
inline int64_t shl(int64_t v, int s) { return v * (int64_t{1} << s); }

// The affine model of a CU from its control-point vectors: the horizontal and
// vertical steps of the vector per sample, in 1/128 units.
struct AffineModel {
  int64_t hx, hy, vx, vy;
};

inline AffineModel model_of(const VVCD_Mv cp[3], int w, int h, bool sixParam) {
  AffineModel m;
  m.hx = shl(int64_t{cp[1].x} - cp[0].x, 7 - log2_of(w));
  m.hy = shl(int64_t{cp[1].y} - cp[0].y, 7 - log2_of(w));
  if (sixParam) {
    m.vx = shl(int64_t{cp[2].x} - cp[0].x, 7 - log2_of(h));
    m.vy = shl(int64_t{cp[2].y} - cp[0].y, 7 - log2_of(h));
  } else {
    m.vx = -m.hy;
    m.vy = m.hx;
  }
  return m;
}

struct CuGeom {
  int x, y, w, h;
};

inline CuGeom geom_of(const VVCD_CuEntry& cu) {
  return {cu.posX4 * 4, cu.posY4 * 4,
          static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::width4)) * 4,
          static_cast<int>(VVCD_GetBits(cu.modeBits, vvcd_mode::height4)) * 4};
}

inline bool flag(const VVCD_CuEntry& cu, VVCD_BitField f) { return VVCD_GetBits(cu.flagBits, f) != 0; }

inline VVCD_MotionEntry* entry_at(const VVCD_InterMotionView& v, int x, int y) {
  const int32_t unit = VVCD_UnitIndexAt(v.parseState, x, y);
  return unit < 0 ? nullptr : v.motion + unit;
}

// Motion of the neighbour covering (x, y) when it is an inter CU.
inline bool neighbour(const VVCD_InterMotionView& v, int x, int y, VVCD_MotionEntry* e,
               const VVCD_CuEntry** nbCu) {
  const int32_t unit = VVCD_UnitIndexAt(v.parseState, x, y);
  if (unit < 0) return false;
  const int32_t ci = v.cuIndexMap[unit];
  if (ci < 0) return false;
  const VVCD_CuEntry& n = v.cuEntries[ci];
  if (VVCD_GetBits(n.modeBits, vvcd_mode::predMode) != 0) return false;
  int32_t src = unit;
  if (VVCD_GetBits(n.modeBits, vvcd_mode::translational))
    src = VVCD_UnitIndexAt(v.parseState, n.posX4 * 4, n.posY4 * 4);
  *e = v.motion[src];
  if (nbCu) *nbCu = &n;
  return true;
}

// Temporal vector of a CU: the bottom-right position when inside the
// picture and the CU's CTU row, else (or when it gives nothing) the centre.
bool temporal_at_cu(const VVCD_InterMotionParams& p, const CuGeom& g, int listX, int refIdx,
                    VVCD_Mv* mv);

// Rounding of an affine accumulator (1/128 units) and clip18.
inline int32_t round7(int64_t v) { return VVCD_MvClip18((v + 64 - (v >= 0 ? 1 : 0)) >> 7); }

}  // namespace vvcd_inter_detail
