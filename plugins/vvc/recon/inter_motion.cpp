// Motion-vector derivation of inter coding units (see inter_motion.h).
#include "inter_motion.h"

#include "inter_motion_internal.h"

#include <algorithm>
#include <cstdlib>

// Subtracting an entry from 6 gives the left shift of a vector difference: codes 0 to 3 give 2, 4,
// 6 and 3, which in 1/16 sample units are quarter, full, four and half sample steps.
const int8_t VVCD_INTER_AmvrOrdinary[4] = {4, 2, 0, 3};
const int8_t VVCD_INTER_AmvrAffine[3] = {4, 6, 2};
const int8_t VVCD_INTER_AmvrIbc[3] = {2, 2, 0};

// Angle and distance index by merge_gpm_partition_idx.
const int16_t VVCD_INTER_GpmPartition[64][2] = {
    {0, 1},  {0, 3},  {2, 0},  {2, 1},  {2, 2},  {2, 3},  {3, 0},  {3, 1},  {3, 2},  {3, 3},
    {4, 0},  {4, 1},  {4, 2},  {4, 3},  {5, 0},  {5, 1},  {5, 2},  {5, 3},  {8, 1},  {8, 3},
    {11, 0}, {11, 1}, {11, 2}, {11, 3}, {12, 0}, {12, 1}, {12, 2}, {12, 3}, {13, 0}, {13, 1},
    {13, 2}, {13, 3}, {14, 0}, {14, 1}, {14, 2}, {14, 3}, {16, 1}, {16, 3}, {18, 1}, {18, 2},
    {18, 3}, {19, 1}, {19, 2}, {19, 3}, {20, 1}, {20, 2}, {20, 3}, {21, 1}, {21, 2}, {21, 3},
    {24, 1}, {24, 3}, {27, 1}, {27, 2}, {27, 3}, {28, 1}, {28, 2}, {28, 3}, {29, 1}, {29, 2},
    {29, 3}, {30, 1}, {30, 2}, {30, 3}};

using namespace vvcd_inter_detail;

namespace {

// Bit 0 stands for list 0 and bit 1 for list 1, so 0 means no motion at all, and the merge list
// drops such a candidate.
uint8_t dir_of(const int8_t refIdx[2]) {
  return static_cast<uint8_t>((refIdx[0] >= 0 ? 1 : 0) | (refIdx[1] >= 0 ? 2 : 0));
}

// Same interDir and, for each list it uses, the same vector and index.
bool same_motion(uint8_t dirA, const VVCD_Mv* mvA, const int8_t* refA, uint8_t dirB,
                 const VVCD_Mv* mvB, const int8_t* refB) {
  // A vector in an unused list is never compared, so whatever is left there cannot make two equal
  // motions differ. BCW index and half-sample flag are not part of the comparison either.
  if (dirA != dirB) return false;
  for (int l = 0; l < 2; ++l)
    if (dirA & (1 << l))
      if (mvA[l] != mvB[l] || refA[l] != refB[l]) return false;
  return true;
}

bool same_cand(const VVCD_MergeCand& a, const VVCD_MergeCand& b) {
  return same_motion(a.interDir, a.mv, a.refIdx, b.interDir, b.mv, b.refIdx);
}

VVCD_MergeCand empty_cand() {
  VVCD_MergeCand c{};
  // Zero initialisation alone would read as a valid reference index 0, so both lists must be
  // marked unused. The BCW index 2 is the value stored throughout for motion that is not
  // bi-predicted.
  c.refIdx[0] = c.refIdx[1] = -1;
  c.bcwIdx = 2;
  return c;
}

// Divides by 256 on the magnitude and then restores the sign. An exact half goes toward zero: 128
// gives 0, 129 gives 1 and -128 gives 0.
int32_t round_half_away(int64_t p) { return VVCD_MvClip18(p >= 0 ? (p + 127) >> 8 : -((-p + 127) >> 8)); }

int32_t clip_poc(int32_t d) { return std::clamp(d, -128, 127); }

// (v + v') / 2 truncated toward zero (rounding with right shift 1).
int32_t average(int32_t a, int32_t b) {
  const int64_t s = int64_t{a} + b;
  // The added 1 for negative sums cancels the downward bias of the arithmetic shift: 3 gives 1,
  // and -3 gives -2 >> 1 = -1.
  return static_cast<int32_t>((s + 1 - (s >= 0 ? 1 : 0)) >> 1);
}

}  // namespace

namespace vvcd_inter_detail {

// Bottom-right position when inside the picture and the CU's CTU row, else
// (or when it gives nothing) the centre.
bool temporal_at_cu(const VVCD_InterMotionParams& p, const CuGeom& g, int listX, int refIdx,
                    VVCD_Mv* mv) {
  // Taking yBr - 4 before the mask keeps a CU that ends exactly on the CTU boundary from wrapping
  // to 0: with 128-sample CTUs, yBr = 128 gives 124 + 4 = 128 and is rejected, while yBr = 64
  // gives 64 and passes.
  const int xBr = g.x + g.w, yBr = g.y + g.h;
  if (xBr < p.pictureWidth && yBr < p.pictureHeight &&
      ((yBr - 4) & (p.ctbSize - 1)) + 4 < p.ctbSize &&
      VVCD_INTER_GetTemporalMv(p, xBr, yBr, listX, refIdx, false, mv))
    return true;
  return VVCD_INTER_GetTemporalMv(p, g.x + g.w / 2, g.y + g.h / 2, listX, refIdx, false, mv);
}

}  // namespace vvcd_inter_detail

int32_t VVCD_MvToStored(int32_t v) {
  const uint32_t sgn = static_cast<uint32_t>(v >> 31);
  // The exclusive-or maps -32 to 31, so -32..31 all take the exact branch below. Setting the low
  // five bits keeps the argument of clz nonzero and n at 4 or more.
  const uint32_t mag = (static_cast<uint32_t>(v) ^ sgn) | 31u;
  const int n = 31 - __builtin_clz(mag);
  uint32_t stored;
  if (n < 5) {
    stored = static_cast<uint32_t>(v) << 4;
  } else {
    const int s = n - 5;
    // Rounds to the kept bits, of which the leading one is dropped by the mask on the next line.
    // For v = 100, n = 6, s = 1 and m = 50, so the mantissa is 18, the exponent 2 and the stored
    // value 18 * 16 + 2 = 290.
    const int32_t m = static_cast<int32_t>((int64_t{v} + ((1 << s) >> 1)) >> s);
    const uint32_t mantissa = (sgn << 5) | (static_cast<uint32_t>(m) & 31u);
    // m may round up to 64: the exponent then grows by 2 and the mantissa is 0.
    const uint32_t e = static_cast<uint32_t>(n - 5 + (((v >> 31) ^ m) >> 5));
    // Larger values lose precision: 127 rounds to m = 64, is stored with mantissa 0 and exponent
    // 3, and reads back as 128.
    stored = (mantissa << 4) | e;
  }
  // Sign extension from 16 bits lets the read-back recover a negative mantissa with a plain
  // arithmetic shift.
  return static_cast<int16_t>(static_cast<uint16_t>(stored));
}

int32_t VVCD_MvFromStored(int32_t c) {
  const int32_t t = c >> 4, e = c & 15;
  if (e == 0) return t;
  // Flipping bit 5 puts back the leading bit that storing dropped, for both signs. For 290, t = 18
  // and e = 2, so (18 ^ 32) << 1 = 100.
  return static_cast<int32_t>(static_cast<uint32_t>(t ^ 32) << (e - 1));
}

int32_t VVCD_MvWrap18(int64_t v) {
  // The remainder of a negative number is negative in C++, so the modulus is added and taken again
  // to land in 0..262143. The upper half then becomes negative: 131072 wraps to -131072.
  const int64_t u = ((v % (1 << 18)) + (1 << 18)) % (1 << 18);
  return static_cast<int32_t>(u >= (1 << 17) ? u - (1 << 18) : u);
}

int32_t VVCD_MvClip18(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -131072, 131071)); }

int32_t VVCD_MvRoundAmvr(int32_t v, int shift) {
  // The rounding term below shifts by shift - 1, which would be negative for 0.
  if (shift == 0) return v;
  // Exact halves go toward zero: with shift 4, 8 and -8 both become 0, while 9 becomes 16.
  const int64_t r = (int64_t{v} + (int64_t{1} << (shift - 1)) - (v >= 0 ? 1 : 0)) >> shift;
  return static_cast<int32_t>(r * (int64_t{1} << shift));
}

VVCD_Mv VVCD_MvScale(VVCD_Mv mv, int32_t td, int32_t tb) {
  td = clip_poc(td);
  tb = clip_poc(tb);
  // Avoids a division by zero; the vector is returned as it came, without clipping.
  if (td == 0) return mv;
  // Fixed-point ratio in which 256 stands for one. With td = 4 and tb = 2, tx is 4096 and f is
  // 128, so a component of 100 becomes (12800 + 127) >> 8 = 50.
  const int32_t tx = (16384 + (std::abs(td) >> 1)) / td;
  const int32_t f = std::clamp((tb * tx + 32) >> 6, -4096, 4095);
  return {round_half_away(int64_t{f} * mv.x), round_half_away(int64_t{f} * mv.y)};
}

// On a false return *mv is left as it was, so a caller must test the result or have set the vector
// beforehand. refIdx must be a valid index into the list, as it is used unchecked.
bool VVCD_INTER_GetTemporalMv(const VVCD_InterMotionParams& p, int x, int y, int listX, int refIdx,
                              bool subblock, VVCD_Mv* mv) {
  const VVCD_ColPicView& col = p.col;
  if (!col.field || x < 0 || y < 0 || x >= p.pictureWidth || y >= p.pictureHeight) return false;
  // The field holds one entry per 8x8 block, so the position is in effect rounded down to a
  // multiple of 8 in both directions.
  const VVCD_StoredMotion& m = col.field[static_cast<size_t>(y >> 3) * col.widthIn8 + (x >> 3)];
  const bool used0 = m.list[0].refIdx >= 0, used1 = m.list[1].refIdx >= 0;
  if (!used0 && !used1) return false;
  int L;
  // Subblock lookups prefer the requested list and borrow the other one only when no reference
  // lies in the future of the picture. Ordinary lookups take whichever list is used at all.
  if (subblock) {
    if (m.list[listX].refIdx >= 0) L = listX;
    else if (p.noBackwardPred && m.list[1 - listX].refIdx >= 0) L = 1 - listX;
    else return false;
  } else if (!used0) {
    L = 1;
  } else if (!used1) {
    L = 0;
  } else {
    // With both lists present, the requested list is taken when there is no backward prediction;
    // otherwise the flag picks the list opposite to the one that supplied the collocated picture.
    L = p.noBackwardPred ? listX : (p.colFromL0 ? 1 : 0);
  }
  const int colRef = m.list[L].refIdx;
  // The collocated picture's reference tables have 18 entries per list, so a larger index has no
  // POC to look up.
  if (colRef >= 18) return false;
  const VVCD_RefPicInfo& target = p.ref[listX][refIdx];
  // A POC distance to a long-term picture is no basis for scaling, so a long-term and a short-term
  // reference are never paired.
  if ((target.longTerm != 0) != (col.refLongTerm[L][colRef] != 0)) return false;
  const VVCD_Mv colMv{VVCD_MvFromStored(m.list[L].mvx), VVCD_MvFromStored(m.list[L].mvy)};
  // Both distances run from a picture to its own reference. Equal distances and long-term targets
  // skip scaling and are only clipped.
  const int32_t colPocDiff = col.poc - col.refPoc[L][colRef];
  const int32_t currPocDiff = p.currentPoc - target.poc;
  if (target.longTerm || colPocDiff == currPocDiff)
    *mv = {VVCD_MvClip18(colMv.x), VVCD_MvClip18(colMv.y)};
  else
    *mv = VVCD_MvScale(colMv, colPocDiff, currPocDiff);
  return true;
}


void VVCD_INTER_BuildMergeList(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                               const VVCD_HmvpLut& lut, const VVCD_CuEntry& cu, int neededIdx,
                               VVCD_MergeCandList* list) {
  // The candidate array has six places, which bounds every append below.
  const int maxCand = std::clamp(p.maxNumMergeCand, 1, 6);
  for (int i = 0; i < 6; ++i) list->cand[i] = empty_cand();
  list->count = 0;
  int& count = list->count;
  // Appends; true when the list is complete for the caller.
  auto push = [&](const VVCD_MergeCand& c) {
    // Stopping early is sound because candidates are only appended and never reordered. The
    // entries after the stop stay empty, so the caller may read no further than the index it asked
    // for.
    list->cand[count++] = c;
    return count - 1 >= neededIdx || count >= maxCand;
  };
  const CuGeom g = geom_of(cu);
  const int s = p.log2ParMrgLevel;
  auto spatial = [&](VVCD_BitField avail, int xn, int yn, VVCD_MergeCand* c) {
    if (!flag(cu, avail)) return false;
    // Neighbours in the same parallel merge region are left out, so CUs of one region do not
    // depend on each other. At level 4, a CU at (24, 16) skips a neighbour at (23, 23), since both
    // lie in region (1, 1).
    if ((xn >> s) == (g.x >> s) && (yn >> s) == (g.y >> s)) return false;
    VVCD_MotionEntry e;
    const VVCD_CuEntry* n = nullptr;
    if (!neighbour(v, xn, yn, &e, &n)) return false;
    *c = empty_cand();
    c->mv[0] = e.mv[0];
    c->refIdx[0] = e.refIdx[0];
    if (!p.sliceIsP) {
      c->mv[1] = e.mv[1];
      c->refIdx[1] = e.refIdx[1];
    }
    c->interDir = c->refIdx[0] < 0 ? 2 : (c->refIdx[1] < 0 ? 1 : 3);
    // The expression above yields 2 even when neither list is used, for instance when a P slice
    // masks list 1, so that case must be rejected here.
    if (c->refIdx[0] < 0 && c->refIdx[1] < 0) return false;
    c->bcwIdx = c->interDir == 3 ? static_cast<uint8_t>(VVCD_GetBits(n->modeBits, vvcd_mode::bcwIdx)) : 2;
    c->hpel = static_cast<uint8_t>(VVCD_GetBits(n->modeBits, vvcd_mode::hpelFilter));
    return true;
  };
  VVCD_MergeCand b1, a1, b0, a0, b2;
  // The order B1, A1, B0, A0, B2 fixes what each merge index means. Each candidate is compared
  // only with the neighbours named in its condition, so other duplicates stay in the list.
  const bool hasB1 = spatial(vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1, &b1);
  if (hasB1 && push(b1)) return;
  // A1 stays a pruning reference for A0 and B2 even when it is itself left
  // out as a copy of B1.
  const bool hasA1 = spatial(vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1, &a1);
  if (hasA1 && !(hasB1 && same_cand(a1, b1)) && push(a1)) return;
  if (spatial(vvcd_flag::availAboveRight, g.x + g.w, g.y - 1, &b0) && !(hasB1 && same_cand(b0, b1)))
    if (push(b0)) return;
  if (spatial(vvcd_flag::availBelowLeft, g.x - 1, g.y + g.h, &a0) && !(hasA1 && same_cand(a0, a1)))
    if (push(a0)) return;
  // B2 is tried only when at least one of the four earlier positions added nothing.
  if (count < 4 && spatial(vvcd_flag::availAboveLeft, g.x - 1, g.y - 1, &b2) &&
      !(hasA1 && same_cand(b2, a1)) && !(hasB1 && same_cand(b2, b1)))
    if (push(b2)) return;
  // Temporal.
  if (p.temporalMvp && g.w + g.h > 12) {
    VVCD_MergeCand t = empty_cand();
    if (temporal_at_cu(p, g, 0, 0, &t.mv[0])) t.refIdx[0] = 0;
    if (!p.sliceIsP && temporal_at_cu(p, g, 1, 0, &t.mv[1])) t.refIdx[1] = 0;
    t.interDir = dir_of(t.refIdx);
    if (t.interDir && push(t)) return;
  }
  // History, newest first; the two newest are compared with A1 and B1.
  if (count < maxCand - 1) {
    for (int i = 1; i <= lut.count && count < maxCand - 1; ++i) {
      const VVCD_HmvpEntry& h = lut.entry[lut.count - i];
      VVCD_MergeCand c = empty_cand();
      c.mv[0] = h.mv[0];
      c.refIdx[0] = h.refIdx[0];
      if (!p.sliceIsP) {
        c.mv[1] = h.mv[1];
        c.refIdx[1] = h.refIdx[1];
      }
      // In a P slice the list 1 bit is masked off, so an entry that used only list 1 ends up with
      // direction 0 and is skipped.
      c.interDir = p.sliceIsP ? static_cast<uint8_t>(h.interDir & 1) : h.interDir;
      if (!c.interDir) continue;
      // Only the two newest entries are checked, and only against A1 and B1; an older entry may
      // repeat a candidate.
      if (i <= 2 && ((hasA1 && same_cand(c, a1)) || (hasB1 && same_cand(c, b1)))) continue;
      c.bcwIdx = c.interDir == 3 ? h.bcwIdx : 2;
      c.hpel = h.hpel;
      if (push(c)) return;
    }
  }
  // Pairwise average of the first two.
  if (count >= 2 && count < maxCand) {
    // These references stay valid through the push, which writes at index 2 or later.
    const VVCD_MergeCand& c0 = list->cand[0];
    const VVCD_MergeCand& c1 = list->cand[1];
    VVCD_MergeCand c = empty_cand();
    for (int l = 0; l < (p.sliceIsP ? 1 : 2); ++l) {
      if (c0.refIdx[l] >= 0 && c1.refIdx[l] >= 0) {
        // The vectors are averaged without scaling even when the two reference indices differ, and
        // the first candidate's index is kept.
        c.mv[l] = {average(c0.mv[l].x, c1.mv[l].x), average(c0.mv[l].y, c1.mv[l].y)};
        c.refIdx[l] = c0.refIdx[l];
      } else if (c0.refIdx[l] >= 0) {
        c.mv[l] = c0.mv[l];
        c.refIdx[l] = c0.refIdx[l];
      } else if (c1.refIdx[l] >= 0) {
        c.mv[l] = c1.mv[l];
        c.refIdx[l] = c1.refIdx[l];
      }
    }
    c.interDir = dir_of(c.refIdx);
    // Half-sample filtering survives only if both sources agree; the BCW index stays at 2.
    c.hpel = c0.hpel == c1.hpel ? c0.hpel : 0;
    if (c.interDir && push(c)) return;
  }
  // Zero candidates.
  const int numRefIdx =
      p.sliceIsP ? p.numRefIdxActive[0] : std::min(p.numRefIdxActive[0], p.numRefIdxActive[1]);
  // Reference indices count up and then stay at 0: with two active references the zero candidates
  // use 0, 1, 0, 0 and so on. The loop ends by the candidate count, so the list is complete for
  // any needed index below the maximum.
  for (int zeroIdx = 0; count < maxCand; ++zeroIdx) {
    VVCD_MergeCand c = empty_cand();
    const int8_t r = static_cast<int8_t>(zeroIdx < numRefIdx ? zeroIdx : 0);
    c.refIdx[0] = r;
    c.refIdx[1] = p.sliceIsP ? -1 : r;
    c.interDir = p.sliceIsP ? 1 : 3;
    if (push(c)) return;
  }
}

namespace {

// The 8x4/4x8 rule: such CUs are never bi-predicted.
void restrict_small_bi(VVCD_CuEntry* cu, VVCD_MotionEntry* e) {
  const uint64_t w4 = VVCD_GetBits(cu->modeBits, vvcd_mode::width4);
  const uint64_t h4 = VVCD_GetBits(cu->modeBits, vvcd_mode::height4);
  // Sizes are in units of four samples, so 4x8 gives 1 + 2 = 3 and is restricted, while 8x8 gives
  // 4 and is not. List 0 is the one that survives.
  if (VVCD_GetBits(cu->modeBits, vvcd_mode::predList) == 3 && w4 + h4 <= 3) {
    VVCD_SetBits(cu->modeBits, vvcd_mode::predList, 1);
    e->mv[1] = {0, 0};
    e->refIdx[1] = -1;
    VVCD_SetBits(cu->modeBits, vvcd_mode::bcwIdx, 2);
  }
}

}  // namespace

void VVCD_INTER_ApplyMergeCandidate(const VVCD_MergeCandList& list, int n,
                                    const VVCD_InterMotionView& v, VVCD_CuEntry* cu) {
  // The list must have been built at least up to n, since an entry beyond that point is empty.
  const VVCD_MergeCand& c = list.cand[n];
  VVCD_SetBits(cu->flagBits, vvcd_flag::merge, 1);
  VVCD_SetBits(cu->modeBits, vvcd_mode::predList, c.interDir);
  VVCD_SetBits(cu->modeBits, vvcd_mode::hpelFilter, c.hpel);
  VVCD_SetBits(cu->flagBits, vvcd_flag::motionKind, static_cast<uint64_t>(c.kind));
  VVCD_SetBits(cu->modeBits, vvcd_mode::bcwIdx, c.interDir == 3 ? c.bcwIdx : 2);
  VVCD_MotionEntry* e = entry_at(v, cu->posX4 * 4, cu->posY4 * 4);
  for (int l = 0; l < 2; ++l) {
    e->mv[l] = c.refIdx[l] >= 0 ? c.mv[l] : VVCD_Mv{0, 0};
    e->refIdx[l] = c.refIdx[l];
  }
  // Has to follow the writes above, as it may clear the list 1 motion and the direction just
  // stored.
  restrict_small_bi(cu, e);
}

void VVCD_INTER_DeriveMmvd(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                           const VVCD_HmvpLut& lut, VVCD_CuEntry* cu) {
  // Only the low bit counts, so the base is one of the first two merge candidates.
  const int candFlag = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mergeIdx)) & 1;
  VVCD_MergeCandList list;
  VVCD_INTER_BuildMergeList(p, v, lut, *cu, candFlag + 1, &list);
  const VVCD_MergeCand& base = list.cand[candFlag];
  // Distances are in 1/16 sample units, from a quarter sample to 32 samples; the full-sample flag
  // multiplies them by 4, giving 1 to 128 samples.
  static const int32_t kDistance[8] = {4, 8, 16, 32, 64, 128, 256, 512};
  const int32_t dist = kDistance[VVCD_GetBits(cu->flagBits, vvcd_flag::mmvdDistanceIdx)] *
                       (p.mmvdFullpelOnly ? 4 : 1);
  const int dir = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mmvdDirectionIdx));
  // Directions 0 to 3 mean +x, -x, +y and -y, so an offset moves along one axis only.
  const VVCD_Mv offset{dir == 0 ? dist : (dir == 1 ? -dist : 0), dir == 2 ? dist : (dir == 3 ? -dist : 0)};
  VVCD_Mv off[2] = {{0, 0}, {0, 0}};
  if (base.interDir == 3) {
    const VVCD_RefPicInfo& r0 = p.ref[0][base.refIdx[0]];
    const VVCD_RefPicInfo& r1 = p.ref[1][base.refIdx[1]];
    const int32_t d0 = p.currentPoc - r0.poc, d1 = p.currentPoc - r1.poc;
    if (d0 == d1) {
      off[0] = off[1] = offset;
    } else {
      // The reference farther away in POC gets the full offset, with a tie going to list 0, so the
      // other list's offset is never scaled up.
      const int big = std::abs(d0) >= std::abs(d1) ? 0 : 1;
      const int32_t dBig = big ? d1 : d0, dSmall = big ? d0 : d1;
      off[big] = offset;
      if (r0.longTerm || r1.longTerm) {
        // With a long-term reference the offset is only copied or mirrored. A distance of 0 makes
        // the product 0 and counts as opposite sides.
        const bool same = int64_t{d0} * d1 > 0;
        off[1 - big] = same ? offset : VVCD_Mv{-offset.x, -offset.y};
      } else {
        // With distances 4 and -2, an offset of 16 becomes -8 for the nearer reference.
        off[1 - big] = VVCD_MvScale(offset, dBig, dSmall);
      }
    }
  } else {
    off[base.interDir == 2 ? 1 : 0] = offset;
  }
  VVCD_MotionEntry* e = entry_at(v, cu->posX4 * 4, cu->posY4 * 4);
  for (int l = 0; l < 2; ++l) {
    e->refIdx[l] = base.refIdx[l];
    e->mv[l] = base.refIdx[l] >= 0
                   ? VVCD_Mv{VVCD_MvClip18(int64_t{base.mv[l].x} + off[l].x),
                             VVCD_MvClip18(int64_t{base.mv[l].y} + off[l].y)}
                   : VVCD_Mv{0, 0};
  }
  VVCD_SetBits(cu->modeBits, vvcd_mode::predList, base.interDir);
  VVCD_SetBits(cu->modeBits, vvcd_mode::mmvd, 1);
  VVCD_SetBits(cu->flagBits, vvcd_flag::merge, 1);
  VVCD_SetBits(cu->flagBits, vvcd_flag::motionKind, 0);
  // Code 3 is the half-sample entry of the ordinary AMVR table, keeping the precision in step with
  // the inherited filter flag.
  VVCD_SetBits(cu->modeBits, vvcd_mode::amvrCode, base.hpel ? 3 : 0);
  VVCD_SetBits(cu->modeBits, vvcd_mode::hpelFilter, base.hpel ? 1 : 0);
  VVCD_SetBits(cu->modeBits, vvcd_mode::bcwIdx, base.interDir == 3 ? base.bcwIdx : 2);
  // Done last because the list 0 offset of a small bi-predicted base is derived from both
  // references before list 1 is dropped.
  restrict_small_bi(cu, e);
}

void VVCD_INTER_StoreGpmMotion(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                               int angleIdx, int distanceIdx, VVCD_Mv mvA, int refA, int listA,
                               VVCD_Mv mvB, int refB, int listB) {
  const CuGeom g = geom_of(cu);
  // Coordinates are measured from the CU centre, and a nonzero distance index then shifts the
  // dividing line along one axis.
  int offsetX = -g.w / 2, offsetY = -g.h / 2;
  if (distanceIdx != 0) {
    // Angle 8 or 24 moves the line vertically and angle 0 or 16 horizontally; other angles follow
    // the longer side, with squares moving vertically. Distance 2 in a CU 32 high shifts by 8
    // samples.
    const bool moveY = angleIdx % 16 == 8 || (angleIdx % 16 != 0 && g.h >= g.w);
    const int step = moveY ? (distanceIdx * g.h) >> 3 : (distanceIdx * g.w) >> 3;
    (moveY ? offsetY : offsetX) += angleIdx < 16 ? step : -step;
  }
  const bool flip = angleIdx >= 13 && angleIdx <= 27;
  for (int ys = 0; ys < g.h / 4; ++ys)
    for (int xs = 0; xs < g.w / 4; ++xs) {
      // Signed displacement of this 4x4 unit from the dividing line. The y weight comes from the
      // same table eight angle steps further on, wrapping at 32.
      const int motionIdx = ((4 * xs + offsetX) * 2 + 5) * kDisLut[angleIdx] +
                            ((4 * ys + offsetY) * 2 + 5) * kDisLut[(angleIdx + 8) % 32];
      VVCD_MotionEntry e{};
      e.refIdx[0] = e.refIdx[1] = -1;
      // Units close to the line keep both motions, which works only if they use different lists.
      // When both use the same list, only B's motion is stored.
      if (std::abs(motionIdx) < 32) {
        if (listA != listB) {
          e.mv[listA] = mvA;
          e.refIdx[listA] = static_cast<int8_t>(refA);
        }
        e.mv[listB] = mvB;
        e.refIdx[listB] = static_cast<int8_t>(refB);
      } else if ((motionIdx <= 0) != flip) {
        e.mv[listB] = mvB;
        e.refIdx[listB] = static_cast<int8_t>(refB);
      } else {
        e.mv[listA] = mvA;
        e.refIdx[listA] = static_cast<int8_t>(refA);
      }
      *entry_at(v, g.x + 4 * xs, g.y + 4 * ys) = e;
    }
}

void VVCD_INTER_DeriveGpm(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                          const VVCD_HmvpLut& lut, VVCD_CuEntry* cu) {
  VVCD_MergeCandList list;
  // Two independent merge indices are needed, so the list is built to its full length instead of
  // stopping at one of them.
  VVCD_INTER_BuildMergeList(p, v, lut, *cu, 5, &list);
  auto gpm_cand = [&](int i, VVCD_Mv* mv, int* ref, int* l) {
    const VVCD_MergeCand& c = list.cand[i];
    // Even candidates prefer list 0 and odd ones list 1, falling back to the other list if that
    // one is unused. The result is one uni-predicted vector per partition.
    int X = i & 1;
    if (c.refIdx[X] < 0) X = 1 - X;
    *mv = c.mv[X];
    *ref = c.refIdx[X];
    *l = X;
  };
  VVCD_Mv mvA, mvB;
  int refA, refB, lA, lB;
  gpm_cand(static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::gpmIdx0)), &mvA, &refA, &lA);
  gpm_cand(static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::gpmIdx1)), &mvB, &refB, &lB);
  if (v.cuMotionSlots) {
    // Each 8x8 position owns 12 integers, that is six vectors. Here the first two vectors hold
    // partitions A and B, whichever lists they refer to.
    const size_t slot = (static_cast<size_t>(cu->posY4 / 2) * (p.pictureWidth / 8) + cu->posX4 / 2) * 12;
    v.cuMotionSlots[slot + 0] = mvA.x;
    v.cuMotionSlots[slot + 1] = mvA.y;
    v.cuMotionSlots[slot + 2] = mvB.x;
    v.cuMotionSlots[slot + 3] = mvB.y;
  }
  // These two fields hold the reference indices of partitions A and B, not of lists 0 and 1; the
  // two flags below record which list each belongs to.
  cu->refIdxL0 = static_cast<int8_t>(refA);
  cu->refIdxL1 = static_cast<int8_t>(refB);
  VVCD_SetBits(cu->flagBits, vvcd_flag::gpmPartAList0, lA == 0);
  VVCD_SetBits(cu->flagBits, vvcd_flag::gpmPartBList0, lB == 0);
  VVCD_SetBits(cu->modeBits, vvcd_mode::bcwIdx, 2);
  VVCD_SetBits(cu->modeBits, vvcd_mode::hpelFilter, 0);
  VVCD_SetBits(cu->flagBits, vvcd_flag::motionKind, 0);
  VVCD_SetBits(cu->flagBits, vvcd_flag::merge, 1);
  const int16_t* part = VVCD_INTER_GpmPartition[cu->gpmPartitionIdx & 63];
  VVCD_INTER_StoreGpmMotion(v, *cu, part[0], part[1], mvA, refA, lA, mvB, refB, lB);
}

void VVCD_INTER_BuildAmvpList(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                              const VVCD_HmvpLut& lut, const VVCD_CuEntry& cu, int listX,
                              int refIdx, int amvrShift, VVCD_AmvpCandList* list) {
  const CuGeom g = geom_of(cu);
  // References are matched by POC instead of index, so a neighbour's vector from the other list
  // also counts when it points to the same picture. No spatial vector is scaled.
  const int32_t targetPoc = p.ref[listX][refIdx].poc;
  list->count = 0;
  auto round = [amvrShift](VVCD_Mv m) {
    return VVCD_Mv{VVCD_MvRoundAmvr(m.x, amvrShift), VVCD_MvRoundAmvr(m.y, amvrShift)};
  };
  auto at = [&](VVCD_BitField avail, int xn, int yn, VVCD_Mv* mv) {
    if (!flag(cu, avail)) return false;
    VVCD_MotionEntry e;
    if (!neighbour(v, xn, yn, &e, nullptr)) return false;
    for (int k = 0; k < 2; ++k) {
      const int l = k ? 1 - listX : listX;
      // The bound of 16 keeps the lookup inside the reference table, which has 16 entries per
      // list.
      if (e.refIdx[l] >= 0 && e.refIdx[l] < 16 && p.ref[l][e.refIdx[l]].poc == targetPoc) {
        *mv = e.mv[l];
        return true;
      }
    }
    return false;
  };
  // Set before use (hasA, hasB); zeroed because the aarch64 compiler cannot
  // see through the lambda that a false result leaves them unread.
  VVCD_Mv a{}, b{};
  // The first position that yields a match ends the search, so the left side and the above side
  // contribute at most one predictor each.
  const bool hasA = at(vvcd_flag::availBelowLeft, g.x - 1, g.y + g.h, &a) ||
                    at(vvcd_flag::availLeft, g.x - 1, g.y + g.h - 1, &a);
  const bool hasB = at(vvcd_flag::availAboveRight, g.x + g.w, g.y - 1, &b) ||
                    at(vvcd_flag::availAbove, g.x + g.w - 1, g.y - 1, &b) ||
                    at(vvcd_flag::availAboveLeft, g.x - 1, g.y - 1, &b);
  if (hasA) list->mv[list->count++] = round(a);
  if (hasB) list->mv[list->count++] = round(b);
  // Comparing after rounding also merges vectors that differ only below the AMVR step: with shift
  // 4, 17 and 20 both become 16. Temporal and history predictors added later are not checked for
  // duplicates.
  if (list->count == 2 && list->mv[0] == list->mv[1]) list->count = 1;
  VVCD_Mv t;
  if (list->count < 2 && p.temporalMvp && g.w + g.h > 12 && temporal_at_cu(p, g, listX, refIdx, &t))
    list->mv[list->count++] = round(t);
  // Runs from the oldest entry, the reverse of the merge list's order, and looks at no more than
  // four entries.
  for (int i = 0; i < std::min(lut.count, 4) && list->count < 2; ++i) {
    const VVCD_HmvpEntry& h = lut.entry[i];
    for (int k = 0; k < 2 && list->count < 2; ++k) {
      const int l = k ? 1 - listX : listX;
      if (h.refIdx[l] >= 0 && h.refIdx[l] < 16 && p.ref[l][h.refIdx[l]].poc == targetPoc)
        list->mv[list->count++] = round(h.mv[l]);
    }
  }
  while (list->count < 2) list->mv[list->count++] = {0, 0};
}

void VVCD_INTER_DeriveAmvp(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                           const VVCD_HmvpLut& lut, VVCD_CuEntry* cu) {
  const int dir = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::predList));
  const int amvr = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::amvrCode));
  const int shift = 6 - VVCD_INTER_AmvrOrdinary[amvr];
  VVCD_MotionEntry* e = entry_at(v, cu->posX4 * 4, cu->posY4 * 4);
  for (int l = 0; l < 2; ++l) {
    const int8_t refIdx = l ? cu->refIdxL1 : cu->refIdxL0;
    int32_t* mvd = l ? cu->mvdL1 : cu->mvdL0;
    if (!(dir & (1 << l)) || p.numRefIdxActive[l] == 0 || refIdx < 0) {
      e->mv[l] = {0, 0};
      e->refIdx[l] = -1;
      continue;
    }
    VVCD_AmvpCandList list;
    VVCD_INTER_BuildAmvpList(p, v, lut, *cu, l, refIdx, shift, &list);
    const VVCD_Mv mvp = list.mv[VVCD_GetBits(cu->flagBits, l ? vvcd_flag::mvpL1 : vvcd_flag::mvpL0)];
    // The difference is scaled to 1/16 units before the addition: with shift 4, predictor 16 and
    // difference 3 give 64. The final vector overwrites the difference in the CU entry, so running
    // this twice on one CU would add the predictor again.
    mvd[0] = VVCD_MvWrap18(int64_t{mvp.x} + int64_t{mvd[0]} * (int64_t{1} << shift));
    mvd[1] = VVCD_MvWrap18(int64_t{mvp.y} + int64_t{mvd[1]} * (int64_t{1} << shift));
    e->mv[l] = {mvd[0], mvd[1]};
    e->refIdx[l] = refIdx;
  }
  restrict_small_bi(cu, e);
}

void VVCD_INTER_UpdateHistory(const VVCD_InterMotionParams& p, const VVCD_CuEntry& cu,
                              const VVCD_MotionEntry& e, bool isIbc, VVCD_HmvpLut* lut) {
  const CuGeom g = geom_of(cu);
  if (isIbc) {
    // A 4x4 block copy CU leaves the history unchanged.
    if ((g.w / 4) * (g.h / 4) <= 1) return;
  } else {
    const int s = p.log2ParMrgLevel;
    // The CU must reach past its parallel merge region both to the right and below. At level 4, a
    // CU at x = 16 fails with width 8 and passes with width 16.
    if (!(((g.x + g.w) >> s) > (g.x >> s) && ((g.y + g.h) >> s) > (g.y >> s))) return;
  }
  VVCD_HmvpEntry n{};
  n.interDir = static_cast<uint8_t>(VVCD_GetBits(cu.modeBits, vvcd_mode::predList));
  n.hpel = static_cast<uint8_t>(VVCD_GetBits(cu.modeBits, vvcd_mode::hpelFilter));
  n.mv[0] = e.mv[0];
  n.mv[1] = e.mv[1];
  // A fixed index makes block copy entries compare equal by their list 0 vector, whatever index
  // the motion entry carries.
  n.refIdx[0] = isIbc ? 0 : e.refIdx[0];
  n.refIdx[1] = e.refIdx[1];
  n.bcwIdx = n.interDir == 3 ? static_cast<uint8_t>(VVCD_GetBits(cu.modeBits, vvcd_mode::bcwIdx)) : 2;
  int match = -1;
  for (int i = 0; i < lut->count && match < 0; ++i) {
    const VVCD_HmvpEntry& h = lut->entry[i];
    if (same_motion(h.interDir, h.mv, h.refIdx, n.interDir, n.mv, n.refIdx)) match = i;
  }
  if (match >= 0) {
    // A repeated motion moves to the newest place instead of being stored twice, and takes over
    // the new BCW index and half-sample flag, which the comparison ignores.
    for (int i = match; i + 1 < lut->count; ++i) lut->entry[i] = lut->entry[i + 1];
    lut->entry[lut->count - 1] = n;
  } else if (lut->count < 5) {
    lut->entry[lut->count++] = n;
  } else {
    // A full list drops its oldest entry, since readers rely on entry 0 being the oldest and the
    // last one the newest.
    for (int i = 0; i < 4; ++i) lut->entry[i] = lut->entry[i + 1];
    lut->entry[4] = n;
  }
}

void VVCD_INTER_StoreIntraMotion(VVCD_StoredMotion* field, int widthIn8, int x, int y, int w, int h) {
  // Rounding the start up to a multiple of 8 visits only block corners inside the CU. A CU at x =
  // 4 writes nothing if 4 wide and reaches the corner at x = 8 if 8 wide.
  for (int yy = (y + 7) & ~7; yy < y + h; yy += 8)
    for (int xx = (x + 7) & ~7; xx < x + w; xx += 8) {
      VVCD_StoredMotion& m = field[static_cast<size_t>(yy >> 3) * widthIn8 + (xx >> 3)];
      m = VVCD_StoredMotion{};
      // The zeroed entry alone would claim reference index 0 in both lists, and temporal lookup
      // would take it for real motion.
      m.list[0].refIdx = m.list[1].refIdx = -1;
    }
}

void VVCD_INTER_StoreCuMotion(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                              VVCD_StoredMotion* field, int widthIn8) {
  const CuGeom g = geom_of(cu);
  const bool translational = VVCD_GetBits(cu.modeBits, vvcd_mode::translational) != 0;
  // The ordinary merge and predictor paths write only the top-left 4x4 entry, so a translational
  // CU must be read from there; other CUs need an entry at every visited corner.
  const VVCD_MotionEntry* topLeft = entry_at(v, g.x, g.y);
  for (int yy = (g.y + 7) & ~7; yy < g.y + g.h; yy += 8)
    for (int xx = (g.x + 7) & ~7; xx < g.x + g.w; xx += 8) {
      const VVCD_MotionEntry* e = translational ? topLeft : entry_at(v, xx, yy);
      VVCD_StoredMotion& m = field[static_cast<size_t>(yy >> 3) * widthIn8 + (xx >> 3)];
      m = VVCD_StoredMotion{};
      for (int l = 0; l < 2; ++l) {
        m.list[l].refIdx = e->refIdx[l];
        // Vectors are converted to the compact form that the temporal lookup decodes, and an
        // unused list gets zeros whatever its entry holds.
        m.list[l].mvx = e->refIdx[l] >= 0 ? VVCD_MvToStored(e->mv[l].x) : 0;
        m.list[l].mvy = e->refIdx[l] >= 0 ? VVCD_MvToStored(e->mv[l].y) : 0;
      }
    }
}
