// Test picture for the motion derivations: CU entries, the CTU-major index
// map and 4x4 motion entries of a small picture, laid out as the parser and
// the CTU job lay them out.
#pragma once

#include <cstdint>
#include <vector>

#include "inter_motion.h"

namespace inter_test {

// Builds a small picture in memory for derivation calls to read and write. The constructor sizes
// the per-unit arrays and sets default references, add() places neighbour CUs, and view() exposes
// the arrays as raw pointers. VVCD_UnitIndexAt turns luma positions into indices shared by cuIndex
// and motion, so both must keep the same CTU-major order. colField starts empty, and a test that
// needs collocated motion sizes it and points p.col at it.
struct World {
  VVCD_ParseState ps{};
  std::vector<int32_t> cuIndex;
  std::vector<VVCD_CuEntry> cus;
  std::vector<VVCD_MotionEntry> motion;
  std::vector<int32_t> slots;
  std::vector<VVCD_StoredMotion> colField;
  VVCD_InterMotionParams p{};
  VVCD_HmvpLut lut{};

  World(int w = 128, int h = 128) {
    ps.ctuSize = 64;
    ps.ctuLog2Size = 6;
    ps.widthInCtus = (w + 63) / 64;
    ps.heightInCtus = (h + 63) / 64;
    ps.pictureWidth = w;
    ps.pictureHeight = h;
    ps.unitsPerCtu = 256;
    // Whole CTUs are allocated, 256 units of 4x4 each: 128x128 gives 2 * 2 * 256 = 1024 entries.
    const size_t units = static_cast<size_t>(ps.widthInCtus) * ps.heightInCtus * 256;
    cuIndex.assign(units, -1);
    VVCD_MotionEntry none{};
    // Zero is a valid reference index, so value-initialised entries would look like motion from
    // reference 0.
    none.refIdx[0] = none.refIdx[1] = -1;
    motion.assign(units, none);
    slots.assign(static_cast<size_t>(w / 8) * (h / 8) * 12, 0);
    // References returned by add() and the pointer in view() stay valid only while cus does not
    // reallocate, so up to 64 entries.
    cus.reserve(64);
    p.pictureWidth = w;
    p.pictureHeight = h;
    p.ctbSize = 64;
    p.log2ParMrgLevel = 2;
    p.maxNumMergeCand = 6;
    p.maxNumGpmMergeCand = 6;
    p.numRefIdxActive[0] = p.numRefIdxActive[1] = 2;
    // POC distances are 4 and 8 for list 0, -4 and -8 for list 1; the tests' scaling numbers rest
    // on these.
    p.currentPoc = 8;
    p.ref[0][0] = {4, 0};
    p.ref[0][1] = {0, 0};
    p.ref[1][0] = {12, 0};
    p.ref[1][1] = {16, 0};
  }
  VVCD_InterMotionView view() {
    return {&ps, cuIndex.data(), cus.data(), motion.data(), slots.data()};
  }
  VVCD_MotionEntry& at(int x, int y) { return motion[VVCD_UnitIndexAt(&ps, x, y)]; }

  // A translational CU with the given motion in its top-left entry.
  VVCD_CuEntry& add(int x, int y, int w, int h, int predMode = 0, VVCD_Mv mv0 = {0, 0}, int r0 = -1,
                    VVCD_Mv mv1 = {0, 0}, int r1 = -1, int bcw = 2, int hpel = 0) {
    VVCD_CuEntry cu{};
    cu.posX4 = static_cast<uint16_t>(x / 4);
    cu.posY4 = static_cast<uint16_t>(y / 4);
    cu.refIdxL0 = static_cast<int8_t>(r0);
    cu.refIdxL1 = static_cast<int8_t>(r1);
    VVCD_SetBits(cu.modeBits, vvcd_mode::width4, w / 4);
    VVCD_SetBits(cu.modeBits, vvcd_mode::height4, h / 4);
    VVCD_SetBits(cu.modeBits, vvcd_mode::predMode, predMode);
    VVCD_SetBits(cu.modeBits, vvcd_mode::translational, 1);
    VVCD_SetBits(cu.modeBits, vvcd_mode::bcwIdx, bcw);
    VVCD_SetBits(cu.modeBits, vvcd_mode::hpelFilter, hpel);
    // Bit 0 stands for list 0 and bit 1 for list 1, so a bi-predicted CU gets 3.
    VVCD_SetBits(cu.modeBits, vvcd_mode::predList, (r0 >= 0 ? 1 : 0) | (r1 >= 0 ? 2 : 0));
    cus.push_back(cu);
    const int32_t idx = static_cast<int32_t>(cus.size() - 1);
    // A later CU covering the same units replaces the earlier one in the map.
    for (int yy = y; yy < y + h; yy += 4)
      for (int xx = x; xx < x + w; xx += 4) cuIndex[VVCD_UnitIndexAt(&ps, xx, yy)] = idx;
    VVCD_MotionEntry& e = at(x, y);
    e.mv[0] = mv0;
    e.mv[1] = mv1;
    e.refIdx[0] = static_cast<int8_t>(r0);
    e.refIdx[1] = static_cast<int8_t>(r1);
    return cus.back();
  }
};

// The CU being derived, with all seven neighbour positions marked available.
inline VVCD_CuEntry current(int x, int y, int w, int h) {
  // The CU is not entered in cus or cuIndex; a test that needs it there adds it itself.
  VVCD_CuEntry cu{};
  cu.posX4 = static_cast<uint16_t>(x / 4);
  cu.posY4 = static_cast<uint16_t>(y / 4);
  VVCD_SetBits(cu.modeBits, vvcd_mode::width4, w / 4);
  VVCD_SetBits(cu.modeBits, vvcd_mode::height4, h / 4);
  VVCD_SetBits(cu.modeBits, vvcd_mode::translational, 1);
  for (VVCD_BitField f : {vvcd_flag::availBelowLeft, vvcd_flag::availLeft, vvcd_flag::availLeft2,
                          vvcd_flag::availAboveRight, vvcd_flag::availAbove,
                          vvcd_flag::availAboveLeft, vvcd_flag::availAbove2})
    VVCD_SetBits(cu.flagBits, f, 1);
  return cu;
}

}  // namespace inter_test
