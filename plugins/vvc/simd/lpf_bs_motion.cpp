// Boundary-strength motion tests of the deblocking edge derivation (slots
// 10-13 of the loop-filter table): scalar, the same for every sample size.
#include <cstdlib>
#include <cstring>

#include "lpf_kernels.h"

namespace {

// One side of an edge: its motion entry and the pictures its indices name.
struct Side {
  VVCD_LPF_MotionUnit e;
  const void* ref[2];
};

inline Side sideOf(const VVCD_LPF_MotionTable* t, int32_t unit) {
  Side s;
  // Copied out: the entries are the decoder's own records of this layout.
  std::memcpy(&s.e, reinterpret_cast<const unsigned char*>(t->units) +
                        static_cast<size_t>(unit) * sizeof(VVCD_LPF_MotionUnit),
              sizeof s.e);
  const VVCD_LPF_RefPics& r = t->refs[t->sliceOfCtu[unit >> t->ctuUnitsLog2]];
  for (int l = 0; l < 2; ++l) s.ref[l] = s.e.refIdx[l] >= 0 ? r.pic[l][s.e.refIdx[l] & 15] : nullptr;
  return s;
}

// Whether two vectors differ by 8 or more (1/16 sample) in a component.
inline bool farApart(const int32_t a[2], const int32_t b[2]) {
  return std::abs(a[0] - b[0]) >= 8 || std::abs(a[1] - b[1]) >= 8;
}

inline const unsigned char* unitBytes(const VVCD_LPF_MotionTable* t, int32_t unit) {
  return reinterpret_cast<const unsigned char*>(t->units) + static_cast<size_t>(unit) * sizeof(VVCD_LPF_MotionUnit);
}

// The vector of one list of a unit.
inline void vectorOf(const VVCD_LPF_MotionTable* t, int32_t unit, int list, int32_t mv[2]) {
  std::memcpy(mv, unitBytes(t, unit) + offsetof(VVCD_LPF_MotionUnit, mv) + list * 2 * sizeof(int32_t),
              2 * sizeof(int32_t));
}

}  // namespace

int VVCD_LPF_BsMotionGeneral(const VVCD_LPF_MotionTable* t, int32_t q, int32_t p) {
  if (q == p) return 0;
  const Side sq = sideOf(t, q), sp = sideOf(t, p);
  const int nP = (sp.ref[0] != nullptr) + (sp.ref[1] != nullptr);
  const int nQ = (sq.ref[0] != nullptr) + (sq.ref[1] != nullptr);
  if (nP != nQ) return 1;
  if (nP == 1) {
    const int lp = sp.ref[0] ? 0 : 1, lq = sq.ref[0] ? 0 : 1;
    if (sp.ref[lp] != sq.ref[lq]) return 1;
    return farApart(sp.e.mv[lp], sq.e.mv[lq]) ? 1 : 0;
  }
  // Two vectors a side: the same two pictures, in either order.
  const bool same = sp.ref[0] == sq.ref[0] && sp.ref[1] == sq.ref[1];
  const bool crossed = sp.ref[0] == sq.ref[1] && sp.ref[1] == sq.ref[0];
  if (!same && !crossed) return 1;
  if (sq.ref[0] != sq.ref[1]) {
    if (same) return farApart(sp.e.mv[0], sq.e.mv[0]) || farApart(sp.e.mv[1], sq.e.mv[1]) ? 1 : 0;
    return farApart(sp.e.mv[0], sq.e.mv[1]) || farApart(sp.e.mv[1], sq.e.mv[0]) ? 1 : 0;
  }
  // Both vectors of each side point into one picture: either pairing may match.
  const bool straight = farApart(sp.e.mv[0], sq.e.mv[0]) || farApart(sp.e.mv[1], sq.e.mv[1]);
  const bool cross = farApart(sp.e.mv[0], sq.e.mv[1]) || farApart(sp.e.mv[1], sq.e.mv[0]);
  return straight && cross ? 1 : 0;
}

int VVCD_LPF_BsMotionList0(const VVCD_LPF_MotionTable* t, int32_t q, int32_t p) {
  int32_t a[2], b[2];
  vectorOf(t, q, 0, a);
  vectorOf(t, p, 0, b);
  return farApart(a, b) ? 1 : 0;
}

int VVCD_LPF_BsMotionList1(const VVCD_LPF_MotionTable* t, int32_t q, int32_t p) {
  int32_t a[2], b[2];
  vectorOf(t, q, 1, a);
  vectorOf(t, p, 1, b);
  return farApart(a, b) ? 1 : 0;
}

int VVCD_LPF_BsMotionBi(const VVCD_LPF_MotionTable* t, int32_t q, int32_t p) {
  const Side sq = sideOf(t, q), sp = sideOf(t, p);
  const bool straight = farApart(sp.e.mv[0], sq.e.mv[0]) || farApart(sp.e.mv[1], sq.e.mv[1]);
  if (!straight || sq.ref[0] != sq.ref[1]) return straight ? 1 : 0;
  const bool cross = farApart(sp.e.mv[0], sq.e.mv[1]) || farApart(sp.e.mv[1], sq.e.mv[0]);
  return cross ? 1 : 0;
}
