// NEON forms of the deblocking kernels of one sample size (compiled once per
// depth, see kernel_bitdepth.h and kernel_neon.h).
//
// The lines of a segment are the lanes: a luma segment's four lines (a chroma
// segment's two, in the first two of four lanes) are held as one 32-bit
// vector per sample position p7..q7, so the second differences of the
// decisions and every filter are computed for all lines at once, in 32-bit
// lanes where no sum or product can overflow (the long filter's products
// reach 64 x 1023). Horizontal edges load and store each sample position as
// four contiguous samples; vertical edges gather across the lines. The
// decisions are taken on lines 0 and 3 (0 and 1) from the vectors, exactly
// as the portable kernel (deblock_tmpl.cpp) takes them, and every sample the
// chosen filter may change is stored (those it leaves keep their values).
#include <arm_neon.h>

#include <cstring>

#include "kernel_bitdepth.h"
#include "kernel_neon.h"
#include "lpf_kernels.h"
#include "lpf_neon_fill.h"
#include "recon_filter_tables.h"

namespace {

// The limits come first and the value last, unlike clampv below, which takes the value first.
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : (v > hi ? hi : v); }

// Decision threshold beta and clipping limit tc, both already scaled to the sample depth.
struct Thresholds {
  int beta;
  int tc;
};

// Looks up beta and tc for one segment. The indices are clipped to 0..63 and 0..65, so extreme QPs
// and offsets stay inside the tables. A bS of 2 moves the tc index up by 2. The shift for beta
// needs a depth of at least 8.
inline Thresholds thresholds(int qPL, int bS, int betaOffsetDiv2, int tcOffsetDiv2, int bitDepth) {
  Thresholds t;
  t.beta = VVCD_DBK_BetaPrime[clip3(0, 63, qPL + 2 * betaOffsetDiv2)] << (bitDepth - 8);
  const int tcp = VVCD_DBK_TcPrime[clip3(0, 65, qPL + (bS == 2 ? 2 : 0) + 2 * tcOffsetDiv2)];
  // The table value is used as it stands at 10 bits, rounded down to size below that and shifted
  // up above it: an entry of 10 gives (10 + 2) >> 2 = 3 at 8 bits, 10 at 10 bits and 40 at 12
  // bits.
  t.tc = bitDepth < 10 ? (tcp + (1 << (9 - bitDepth))) >> (10 - bitDepth) : tcp << (bitDepth - 10);
  return t;
}

// Sample position i of `lines` lines, i = 0 .. 7 on the P side (p_i) when
// `side` is -1, on the Q side (q_i) when it is +1.
inline int32x4_t loadPos(const pixel* q0, ptrdiff_t across, ptrdiff_t along, int lines, int side, int i) {
  // The P side is offset by one, as q0 points at the first sample after the edge: side -1 with i =
  // 0 reads q0 - across, side +1 with i = 0 reads q0 itself.
  const pixel* s = q0 + (side < 0 ? -(i + 1) : i) * across;
  if (along == 1 && lines == 4) {
#if VVCD_BITDEPTH == 8
    // Exactly four bytes are read, through memcpy because s need not be aligned; an eight-byte
    // vector load would reach past the segment's lines.
    uint32_t w;
    std::memcpy(&w, s, 4);
    const uint16x4_t v = vget_low_u16(vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(w))));
#else
    const uint16x4_t v = vld1_u16(s);
#endif
    return vreinterpretq_s32_u32(vmovl_u16(v));
  }
  // Lanes beyond `lines` stay zero. Two-line chroma segments take this path even when along is 1.
  int32_t t[4] = {0, 0, 0, 0};
  for (int k = 0; k < lines; ++k) t[k] = s[k * along];
  return vld1q_s32(t);
}

// Counterpart of loadPos, with the same addressing. Narrowing drops the high bits without
// saturating, so callers must pass values already within the sample range. Only the first `lines`
// lanes reach memory.
inline void storePos(pixel* q0, ptrdiff_t across, ptrdiff_t along, int lines, int side, int i, int32x4_t v) {
  pixel* s = q0 + (side < 0 ? -(i + 1) : i) * across;
  if (along == 1 && lines == 4) {
    const uint16x4_t n = vmovn_u32(vreinterpretq_u32_s32(v));
#if VVCD_BITDEPTH == 8
    const uint32_t w = vget_lane_u32(vreinterpret_u32_u8(vmovn_u16(vcombine_u16(n, n))), 0);
    std::memcpy(s, &w, 4);
#else
    vst1_u16(s, n);
#endif
    return;
  }
  int32_t t[4];
  vst1q_s32(t, v);
  for (int k = 0; k < lines; ++k) s[k * along] = static_cast<pixel>(t[k]);
}

inline int32x4_t absv(int32x4_t v) { return vabsq_s32(v); }
// |a - 2b + c|
inline int32x4_t secondDiff(int32x4_t a, int32x4_t b, int32x4_t c) {
  return absv(vaddq_s32(vsubq_s32(a, vaddq_s32(b, b)), c));
}
inline int32x4_t clampv(int32x4_t v, int32x4_t lo, int32x4_t hi) { return vminq_s32(vmaxq_s32(v, lo), hi); }
inline int32x4_t addn(int32x4_t a, int32_t n) { return vaddq_s32(a, vdupq_n_s32(n)); }

struct Lane03 {
  int l0, l3;
};
inline Lane03 lanes(int32x4_t v, int last) {
  int32_t t[4];
  vst1q_s32(t, v);
  return {t[0], t[last]};
}

// The long luma filter of all four lines.
void longFilter(int32x4_t* P, int32x4_t* Q, int lp, int lq, int tc, pixel* q0, ptrdiff_t across,
                ptrdiff_t along) {
  int32x4_t refMiddle;
  const int32x4_t pq0 = vaddq_s32(P[0], Q[0]);
  // In each branch the weights of the P samples and of the Q samples have equal sums, 8 and 8
  // before the shift by 4, or 4 and 4 before the shift by 3. The middle value thus lies halfway
  // between two flat sides, and a changed weight must be balanced on its own side.
  if (lp == 7 && lq == 7) {
    int32x4_t s = vaddq_s32(pq0, pq0);
    for (int i = 1; i <= 6; ++i) s = vaddq_s32(s, vaddq_s32(P[i], Q[i]));
    refMiddle = vshrq_n_s32(addn(s, 8), 4);
  } else if ((lp == 7 && lq == 5) || (lp == 5 && lq == 7)) {
    const int32x4_t pq1 = vaddq_s32(P[1], Q[1]);
    int32x4_t s = vaddq_s32(vaddq_s32(pq0, pq1), vaddq_s32(pq0, pq1));
    for (int i = 2; i <= 5; ++i) s = vaddq_s32(s, vaddq_s32(P[i], Q[i]));
    refMiddle = vshrq_n_s32(addn(s, 8), 4);
  } else if (lp == 5 && lq == 5) {
    int32x4_t m = vaddq_s32(pq0, vaddq_s32(vaddq_s32(P[1], Q[1]), vaddq_s32(P[2], Q[2])));
    int32x4_t s = vaddq_s32(vaddq_s32(m, m), vaddq_s32(vaddq_s32(P[3], Q[3]), vaddq_s32(P[4], Q[4])));
    refMiddle = vshrq_n_s32(addn(s, 8), 4);
  } else if (lp == 7 && lq == 3) {
    const int32x4_t q12 = vaddq_s32(Q[1], Q[2]);
    int32x4_t s = vaddq_s32(vaddq_s32(pq0, pq0), vaddq_s32(Q[0], vaddq_s32(q12, q12)));
    s = vaddq_s32(s, vaddq_s32(vaddq_s32(P[1], Q[1]), vaddq_s32(P[2], P[3])));
    s = vaddq_s32(s, vaddq_s32(vaddq_s32(P[4], P[5]), P[6]));
    refMiddle = vshrq_n_s32(addn(s, 8), 4);
  } else if (lp == 3 && lq == 7) {
    const int32x4_t p12 = vaddq_s32(P[1], P[2]);
    int32x4_t s = vaddq_s32(vaddq_s32(pq0, pq0), vaddq_s32(P[0], vaddq_s32(p12, p12)));
    s = vaddq_s32(s, vaddq_s32(vaddq_s32(Q[1], P[1]), vaddq_s32(Q[2], Q[3])));
    s = vaddq_s32(s, vaddq_s32(vaddq_s32(Q[4], Q[5]), Q[6]));
    refMiddle = vshrq_n_s32(addn(s, 8), 4);
  } else {  // (5, 3) or (3, 5)
    int32x4_t s = pq0;
    for (int i = 1; i <= 3; ++i) s = vaddq_s32(s, vaddq_s32(P[i], Q[i]));
    refMiddle = vshrq_n_s32(addn(s, 4), 3);
  }
  // Rounded mean of the two outermost loaded samples, for example p7 and p6 when lp is 7.
  const int32x4_t refP = vshrq_n_s32(addn(vaddq_s32(P[lp], P[lp - 1]), 1), 1);
  const int32x4_t refQ = vshrq_n_s32(addn(vaddq_s32(Q[lq], Q[lq - 1]), 1), 1);
  const uint8_t* fP = lp == 7 ? VVCD_DBK_LongF7 : lp == 5 ? VVCD_DBK_LongF5 : VVCD_DBK_LongF3;
  const uint8_t* tP = lp == 7 ? VVCD_DBK_LongTcPD7 : lp == 5 ? VVCD_DBK_LongTcPD5 : VVCD_DBK_LongTcPD3;
  const uint8_t* fQ = lq == 7 ? VVCD_DBK_LongF7 : lq == 5 ? VVCD_DBK_LongF5 : VVCD_DBK_LongF3;
  const uint8_t* tQ = lq == 7 ? VVCD_DBK_LongTcPD7 : lq == 5 ? VVCD_DBK_LongTcPD5 : VVCD_DBK_LongTcPD3;
  for (int i = 0; i < lp; ++i) {
    // The limit table counts in halves of tc: an entry of 3 with tc 5 allows a change of 15 >> 1 =
    // 7.
    const int lim = (tc * tP[i]) >> 1;
    // fP[i] and 64 - fP[i] add up to 64, so the result is a weighted mean of values in the sample
    // range. Clamping it around the original sample can only move it towards that sample, hence no
    // separate clip to 0..maxVal before the narrowing store.
    const int32x4_t v = vshrq_n_s32(
        addn(vaddq_s32(vmulq_n_s32(refMiddle, fP[i]), vmulq_n_s32(refP, 64 - fP[i])), 32), 6);
    storePos(q0, across, along, 4, -1, i, clampv(v, addn(P[i], -lim), addn(P[i], lim)));
  }
  for (int i = 0; i < lq; ++i) {
    const int lim = (tc * tQ[i]) >> 1;
    const int32x4_t v = vshrq_n_s32(
        addn(vaddq_s32(vmulq_n_s32(refMiddle, fQ[i]), vmulq_n_s32(refQ, 64 - fQ[i])), 32), 6);
    storePos(q0, across, along, 4, 1, i, clampv(v, addn(Q[i], -lim), addn(Q[i], lim)));
  }
}

// Picks one filter for the four-line segment, trying the long one first, then the strong one, then
// the weak one, and returns after the first that is applied. With beta 0 nothing is changed, since
// a sum of absolute values is never below 0.
void deblockLuma(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ, int betaOffsetDiv2,
                 int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across, ptrdiff_t along, int ctuTop,
                 pixel* q0) {
  const int bitDepth = vvcd_depth(seq->bitDepth);
  const int maxVal = (1 << bitDepth) - 1;
  // At a CTU top edge the P side is held to the short form, so nothing beyond p3 is read above the
  // edge. The Q side is not restricted.
  const bool longP = (maxLenP == 5 || maxLenP == 7) && !ctuTop;
  const bool longQ = maxLenQ == 5 || maxLenQ == 7;

  int32x4_t P[8], Q[8];
  // The reference of the long filter needs one position more than it changes, hence the + 1. Short
  // sides load four positions whatever their maximum length, so p0..p3 and q0..q3 must be readable
  // even for a length of 1.
  const int nP = longP ? maxLenP + 1 : 4, nQ = longQ ? maxLenQ + 1 : 4;
  for (int i = 0; i < 8; ++i) {
    P[i] = i < nP ? loadPos(q0, across, along, 4, -1, i) : vdupq_n_s32(0);
    Q[i] = i < nQ ? loadPos(q0, across, along, 4, 1, i) : vdupq_n_s32(0);
  }

  // Mean QP, rounded up: 30 and 33 give 32.
  int qPL = (qpP + qpQ + 1) >> 1;
  if (seq->ladfEnabled) {
    const Lane03 p0 = lanes(P[0], 3), qq = lanes(Q[0], 3);
    const int lumaLevel = (p0.l0 + p0.l3 + qq.l0 + qq.l3) >> 2;
    int qpOffset = seq->ladfLowestQpOffset;
    // The bounds must ascend, since the search stops at the first one not exceeded. With bounds
    // 100 and 200, a level of 150 takes ladfQpOffset[0], while a level of exactly 100 still keeps
    // the lowest offset.
    for (int i = 0; i < seq->ladfNumIntervals - 1; ++i) {
      if (lumaLevel > seq->ladfLowerBound[i]) qpOffset = seq->ladfQpOffset[i];
      else break;
    }
    qPL += qpOffset;
  }
  const Thresholds th = thresholds(qPL, bS, betaOffsetDiv2, tcOffsetDiv2, bitDepth);
  const int beta = th.beta, tc = th.tc;
  // Two and a half times tc, rounded up: tc 3 gives 8. A larger step across the edge is taken as
  // picture content by the long and strong tests. With tc 0 this is 0 and neither test can pass.
  const int edgeTc = (5 * tc + 1) >> 1;

  const int32x4_t dpv = secondDiff(P[2], P[1], P[0]);
  const int32x4_t dqv = secondDiff(Q[2], Q[1], Q[0]);
  const Lane03 dp = lanes(dpv, 3), dq = lanes(dqv, 3);
  const int32x4_t spq = absv(vsubq_s32(P[0], Q[0]));
  const Lane03 dpq = lanes(spq, 3);

  if (longP || longQ) {
    // A side that is not long keeps its short measures, so the sums below can mix both kinds.
    int32x4_t dplv = dpv, dqlv = dqv;
    int32x4_t sp = absv(vsubq_s32(P[3], P[0])), sq = absv(vsubq_s32(Q[0], Q[3]));
    if (longP) {
      // Rounded mean of the second differences near the edge (p0..p2) and further out (p3..p5), so
      // the whole filtered stretch has to be smooth.
      dplv = vshrq_n_s32(addn(vaddq_s32(dpv, secondDiff(P[5], P[4], P[3])), 1), 1);
      const int32x4_t pm = maxLenP == 7 ? P[7] : P[5];
      // The flatness measure is carried on from p3 to the outermost sample used, p7 or p5. Length
      // 7 adds a term over p4..p7; the total is halved to stay comparable with a short side.
      int32x4_t ext = absv(vsubq_s32(P[3], pm));
      if (maxLenP == 7) ext = vaddq_s32(ext, absv(vaddq_s32(vsubq_s32(vsubq_s32(P[7], P[6]), P[5]), P[4])));
      sp = vshrq_n_s32(addn(vaddq_s32(sp, ext), 1), 1);
    }
    if (longQ) {
      dqlv = vshrq_n_s32(addn(vaddq_s32(dqv, secondDiff(Q[5], Q[4], Q[3])), 1), 1);
      const int32x4_t qm = maxLenQ == 7 ? Q[7] : Q[5];
      int32x4_t ext = absv(vsubq_s32(Q[3], qm));
      if (maxLenQ == 7) ext = vaddq_s32(ext, absv(vaddq_s32(vsubq_s32(vsubq_s32(Q[7], Q[6]), Q[5]), Q[4])));
      sq = vshrq_n_s32(addn(vaddq_s32(sq, ext), 1), 1);
    }
    const Lane03 dpl = lanes(dplv, 3), dql = lanes(dqlv, 3), spq2 = lanes(vaddq_s32(sp, sq), 3);
    // Both lines together must be smooth before either is tested alone. The single-line limits are
    // tighter than the strong filter's: with beta 64 they are 4 and 6 here against 16 and 8 there.
    // Below beta 16 the first limit is 0 and the long filter cannot be chosen.
    if (dpl.l0 + dql.l0 + dpl.l3 + dql.l3 < beta) {
      const bool ok0 = 2 * (dpl.l0 + dql.l0) < (beta >> 4) && spq2.l0 < ((3 * beta) >> 5) && dpq.l0 < edgeTc;
      const bool ok3 = 2 * (dpl.l3 + dql.l3) < (beta >> 4) && spq2.l3 < ((3 * beta) >> 5) && dpq.l3 < edgeTc;
      if (ok0 && ok3) {
        // A side that does not qualify as long is filtered over three samples, including the P
        // side at a CTU top edge.
        longFilter(P, Q, longP ? maxLenP : 3, longQ ? maxLenQ : 3, tc, q0, across, along);
        return;
      }
    }
  }

  // The segment is too uneven to be filtered at all. This uses the short differences, also after a
  // failed long test.
  if (dp.l0 + dq.l0 + dp.l3 + dq.l3 >= beta) return;
  // These flags let the weak filter change p1 or q1 as well when that side is smooth enough. The
  // limit is about 3/16 of beta: 64 gives 96 >> 3 = 12.
  int dEp = (dp.l0 + dp.l3) < ((beta + (beta >> 1)) >> 3);
  int dEq = (dq.l0 + dq.l3) < ((beta + (beta >> 1)) >> 3);
  // If either side is short, the second sample is left alone on both.
  if (maxLenP < 2 || maxLenQ < 2) dEp = dEq = 0;

  if (maxLenP > 2 && maxLenQ > 2) {
    const Lane03 s = lanes(vaddq_s32(absv(vsubq_s32(P[3], P[0])), absv(vsubq_s32(Q[0], Q[3]))), 3);
    const bool ok0 = 2 * (dp.l0 + dq.l0) < (beta >> 2) && s.l0 < (beta >> 3) && dpq.l0 < edgeTc;
    const bool ok3 = 2 * (dp.l3 + dq.l3) < (beta >> 2) && s.l3 < (beta >> 3) && dpq.l3 < edgeTc;
    if (ok0 && ok3) {
      // The permitted change shrinks with the distance from the edge: 3 tc for p0 and q0, 2 tc for
      // p1 and q1, tc for p2 and q2.
      const int32x4_t t1 = vdupq_n_s32(tc), t2 = vdupq_n_s32(2 * tc), t3 = vdupq_n_s32(3 * tc);
      const int32x4_t p0q0 = vaddq_s32(P[0], Q[0]);
      // p0' = (p2 + 2p1 + 2p0 + 2q0 + q1 + 4) >> 3 and its mirror.
      const int32x4_t p1p0q0 = vaddq_s32(P[1], p0q0), q1q0p0 = vaddq_s32(Q[1], p0q0);
      // Like the long filter, these are means of samples clamped around the original, so they stay
      // in the sample range without a clip to maxVal.
      const int32x4_t np0 = vshrq_n_s32(addn(vaddq_s32(vaddq_s32(P[2], vaddq_s32(p1p0q0, p1p0q0)), Q[1]), 4), 3);
      const int32x4_t nq0 = vshrq_n_s32(addn(vaddq_s32(vaddq_s32(Q[2], vaddq_s32(q1q0p0, q1q0p0)), P[1]), 4), 3);
      const int32x4_t np1 = vshrq_n_s32(addn(vaddq_s32(P[2], p1p0q0), 2), 2);
      const int32x4_t nq1 = vshrq_n_s32(addn(vaddq_s32(Q[2], q1q0p0), 2), 2);
      const int32x4_t p3p2 = vaddq_s32(P[3], P[2]), q3q2 = vaddq_s32(Q[3], Q[2]);
      // Doubling p3 + p2 and adding p2 once more gives 2p3 + 3p2 + p1 + p0 + q0.
      const int32x4_t np2 = vshrq_n_s32(addn(vaddq_s32(vaddq_s32(p3p2, p3p2), vaddq_s32(P[2], p1p0q0)), 4), 3);
      const int32x4_t nq2 = vshrq_n_s32(addn(vaddq_s32(vaddq_s32(q3q2, q3q2), vaddq_s32(Q[2], q1q0p0)), 4), 3);
      storePos(q0, across, along, 4, -1, 0, clampv(np0, vsubq_s32(P[0], t3), vaddq_s32(P[0], t3)));
      storePos(q0, across, along, 4, -1, 1, clampv(np1, vsubq_s32(P[1], t2), vaddq_s32(P[1], t2)));
      storePos(q0, across, along, 4, -1, 2, clampv(np2, vsubq_s32(P[2], t1), vaddq_s32(P[2], t1)));
      storePos(q0, across, along, 4, 1, 0, clampv(nq0, vsubq_s32(Q[0], t3), vaddq_s32(Q[0], t3)));
      storePos(q0, across, along, 4, 1, 1, clampv(nq1, vsubq_s32(Q[1], t2), vaddq_s32(Q[1], t2)));
      storePos(q0, across, along, 4, 1, 2, clampv(nq2, vsubq_s32(Q[2], t1), vaddq_s32(Q[2], t1)));
      return;
    }
  }

  // Weak filter; a line whose |delta| reaches 10 tC keeps its samples.
  const int32x4_t q0p0 = vsubq_s32(Q[0], P[0]), q1p1 = vsubq_s32(Q[1], P[1]);
  // For p1 = p0 = 100 and q0 = q1 = 110 this is (90 - 30 + 8) >> 4 = 4; with tc 3 it is then
  // clipped to 3, giving p0 = 103 and q0 = 107.
  int32x4_t delta = vshrq_n_s32(addn(vsubq_s32(vmulq_n_s32(q0p0, 9), vmulq_n_s32(q1p1, 3)), 8), 4);
  // The mask has to be taken before the clamp below, after which |delta| would pass for every tc
  // above 0. With tc 0 no lane passes and the samples stay as they are.
  const uint32x4_t on = vcltq_s32(absv(delta), vdupq_n_s32(10 * tc));
  delta = clampv(delta, vdupq_n_s32(-tc), vdupq_n_s32(tc));
  const int32x4_t zero = vdupq_n_s32(0), vMax = vdupq_n_s32(maxVal);
  // Here delta is added to a sample rather than averaged in, so the result can leave the sample
  // range and must be clipped before the store narrows it.
  const int32x4_t np0 = clampv(vaddq_s32(P[0], delta), zero, vMax);
  const int32x4_t nq0 = clampv(vsubq_s32(Q[0], delta), zero, vMax);
  // Lanes that failed the test get their original value written back, so the store itself needs no
  // condition.
  storePos(q0, across, along, 4, -1, 0, vbslq_s32(on, np0, P[0]));
  storePos(q0, across, along, 4, 1, 0, vbslq_s32(on, nq0, Q[0]));
  const int tc2 = tc >> 1;
  const int32x4_t lo2 = vdupq_n_s32(-tc2), hi2 = vdupq_n_s32(tc2);
  if (dEp) {
    // Moves p1 towards the mean of its neighbours plus delta, by at most half of tc. It uses the
    // original p0 and the clamped delta. With p2, p1 and p0 at 100, delta 3 and tc 3, the step is
    // 3 >> 1 = 1 and p1 becomes 101.
    const int32x4_t avg = vshrq_n_s32(addn(vaddq_s32(P[2], P[0]), 1), 1);
    const int32x4_t d = clampv(vshrq_n_s32(vaddq_s32(vsubq_s32(avg, P[1]), delta), 1), lo2, hi2);
    storePos(q0, across, along, 4, -1, 1, vbslq_s32(on, clampv(vaddq_s32(P[1], d), zero, vMax), P[1]));
  }
  if (dEq) {
    const int32x4_t avg = vshrq_n_s32(addn(vaddq_s32(Q[2], Q[0]), 1), 1);
    // The mirror subtracts delta, and the shift rounds towards minus infinity: with a flat Q side
    // and delta 3, -3 >> 1 is -2, which tc2 = 1 limits to -1.
    const int32x4_t d = clampv(vshrq_n_s32(vsubq_s32(vsubq_s32(avg, Q[1]), delta), 1), lo2, hi2);
    storePos(q0, across, along, 4, 1, 1, vbslq_s32(on, clampv(vaddq_s32(Q[1], d), zero, vMax), Q[1]));
  }
}

// Filters a two-line chroma segment in lanes 0 and 1; the other two lanes are computed along but
// never examined or stored.
void deblockChroma(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ, int betaOffsetDiv2,
                   int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across, ptrdiff_t along, int ctuTop,
                   pixel* q0) {
  const bool bothLong = maxLenP > 2 && maxLenQ > 2;
  // A bS of 2 is filtered at every length, a bS of 1 only when both sides allow more than two
  // samples, and a bS of 0 never.
  if (!(bS == 2 || (bS == 1 && bothLong))) return;
  const int bitDepth = vvcd_depth(seq->bitDepth);
  const int maxVal = (1 << bitDepth) - 1;
  const int o = seq->chromaQpOffset;
  // The chroma offset is taken out of both QPs before the rounded mean: 30 and 33 with an offset
  // of 1 give (29 + 32 + 1) >> 1 = 31.
  const int qPL = ((qpP - o) + (qpQ - o) + 1) >> 1;
  const Thresholds th = thresholds(qPL, bS, betaOffsetDiv2, tcOffsetDiv2, bitDepth);
  const int beta = th.beta, tc = th.tc;

  int32x4_t P[4], Q[4];
  // At a CTU top edge only p0 and p1 of the CTU above are read; p2 and p3
  // stand for p1 there.
  const int nP = bothLong ? (ctuTop ? 2 : 4) : 2, nQ = bothLong ? 4 : 2;
  for (int i = 0; i < 4; ++i) {
    // The copies rely on ascending i, as P[1] must be loaded before P[2] and P[3] take its value.
    // In the short case those two entries and the zeroed Q entries are not used.
    P[i] = i < nP ? loadPos(q0, across, along, 2, -1, i) : P[i < 2 ? 0 : 1];
    Q[i] = i < nQ ? loadPos(q0, across, along, 2, 1, i) : vdupq_n_s32(0);
  }
  if (bothLong) {
    const Lane03 dp = lanes(secondDiff(P[2], P[1], P[0]), 1), dq = lanes(secondDiff(Q[2], Q[1], Q[0]), 1);
    const Lane03 s = lanes(vaddq_s32(absv(vsubq_s32(P[3], P[0])), absv(vsubq_s32(Q[0], Q[3]))), 1);
    const Lane03 e = lanes(absv(vsubq_s32(P[0], Q[0])), 1);
    const int edgeTc = (5 * tc + 1) >> 1;
    const bool ok0 = 2 * (dp.l0 + dq.l0) < (beta >> 2) && s.l0 < (beta >> 3) && e.l0 < edgeTc;
    const bool ok1 = 2 * (dp.l3 + dq.l3) < (beta >> 2) && s.l3 < (beta >> 3) && e.l3 < edgeTc;
    // If this fails the segment is not skipped: it falls through to the one-sample filter below,
    // also for a bS of 1.
    if (dp.l0 + dq.l0 + dp.l3 + dq.l3 < beta && ok0 && ok1) {
      const int32x4_t t = vdupq_n_s32(tc);
      // Unlike luma, the same limit of tc holds at each distance from the edge.
      auto lim = [&](int32x4_t v, int32x4_t orig) { return clampv(v, vsubq_s32(orig, t), vaddq_s32(orig, t)); };
      const int32x4_t p0q0 = vaddq_s32(P[0], Q[0]);
      // p0' = (p3 + p2 + p1 + 2p0 + q0 + q1 + q2 + 4) >> 3
      const int32x4_t np0 = vshrq_n_s32(
          addn(vaddq_s32(vaddq_s32(vaddq_s32(P[3], P[2]), vaddq_s32(P[1], P[0])), vaddq_s32(p0q0, vaddq_s32(Q[1], Q[2]))), 4), 3);
      // q0' = (p2 + p1 + p0 + 2q0 + q1 + q2 + q3 + 4) >> 3
      const int32x4_t nq0 = vshrq_n_s32(
          addn(vaddq_s32(vaddq_s32(vaddq_s32(P[2], P[1]), p0q0), vaddq_s32(vaddq_s32(Q[0], Q[1]), vaddq_s32(Q[2], Q[3]))), 4), 3);
      // q1' = (p1 + p0 + q0 + 2q1 + q2 + 2q3 + 4) >> 3
      const int32x4_t nq1 = vshrq_n_s32(
          addn(vaddq_s32(vaddq_s32(vaddq_s32(P[1], p0q0), vaddq_s32(Q[1], Q[1])), vaddq_s32(Q[2], vaddq_s32(Q[3], Q[3]))), 4), 3);
      // q2' = (p0 + q0 + q1 + 2q2 + 3q3 + 4) >> 3
      const int32x4_t nq2 = vshrq_n_s32(
          addn(vaddq_s32(vaddq_s32(p0q0, vaddq_s32(Q[1], vaddq_s32(Q[2], Q[2]))), vmulq_n_s32(Q[3], 3)), 4), 3);
      storePos(q0, across, along, 2, -1, 0, lim(np0, P[0]));
      // At a CTU top edge only p0 changes on the P side, while the Q side still changes three
      // samples.
      if (!ctuTop) {
        // p1' = (2p3 + p2 + 2p1 + p0 + q0 + q1 + 4) >> 3
        const int32x4_t np1 = vshrq_n_s32(
            addn(vaddq_s32(vaddq_s32(vaddq_s32(P[3], P[3]), vaddq_s32(P[2], vaddq_s32(P[1], P[1]))), vaddq_s32(p0q0, Q[1])), 4), 3);
        // p2' = (3p3 + 2p2 + p1 + p0 + q0 + 4) >> 3
        const int32x4_t np2 = vshrq_n_s32(
            addn(vaddq_s32(vaddq_s32(vmulq_n_s32(P[3], 3), vaddq_s32(P[2], P[2])), vaddq_s32(P[1], p0q0)), 4), 3);
        storePos(q0, across, along, 2, -1, 1, lim(np1, P[1]));
        storePos(q0, across, along, 2, -1, 2, lim(np2, P[2]));
      }
      storePos(q0, across, along, 2, 1, 0, lim(nq0, Q[0]));
      storePos(q0, across, along, 2, 1, 1, lim(nq1, Q[1]));
      storePos(q0, across, along, 2, 1, 2, lim(nq2, Q[2]));
      return;
    }
  }
  // delta = Clip3(-tC, tC, ((((q0 - p0) << 2) + p1 - q1 + 4) >> 3))
  const int32x4_t d4 = vshlq_n_s32(vsubq_s32(Q[0], P[0]), 2);
  const int32x4_t delta = clampv(vshrq_n_s32(addn(vaddq_s32(d4, vsubq_s32(P[1], Q[1])), 4), 3),
                                 vdupq_n_s32(-tc), vdupq_n_s32(tc));
  const int32x4_t zero = vdupq_n_s32(0), vMax = vdupq_n_s32(maxVal);
  storePos(q0, across, along, 2, -1, 0, clampv(vaddq_s32(P[0], delta), zero, vMax));
  storePos(q0, across, along, 2, 1, 0, clampv(vsubq_s32(Q[0], delta), zero, vMax));
}

// q0 arrives untyped so that the signature does not depend on the sample size. Since the offsets
// are applied after the cast, across and along count samples, not bytes.
void luma_hor_neon(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ, int betaOffsetDiv2,
                   int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across, ptrdiff_t along, int ctuTop, void* q0) {
  deblockLuma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along, ctuTop,
              static_cast<pixel*>(q0));
}

// There is no CTU top restriction on a vertical edge, so 0 is passed and the P side may use the
// long filter.
void luma_ver_neon(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ, int betaOffsetDiv2,
                   int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across, ptrdiff_t along, void* q0) {
  deblockLuma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along, 0,
              static_cast<pixel*>(q0));
}

void chroma_hor_neon(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ, int betaOffsetDiv2,
                     int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across, ptrdiff_t along, int ctuTop,
                     void* q0) {
  deblockChroma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along, ctuTop,
                static_cast<pixel*>(q0));
}

// With ctuTop 0, p2 and p3 are read and may be changed like the Q side.
void chroma_ver_neon(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ, int betaOffsetDiv2,
                     int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across, ptrdiff_t along, void* q0) {
  deblockChroma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along, 0,
                static_cast<pixel*>(q0));
}

}  // namespace

// Replaces entries of k only where vvcd_neon_take agrees and leaves the others untouched, so the
// table must already hold usable kernels. The horizontal and vertical forms of a component are
// switched together.
void VVCD_BD_FN(VVCD_LPF_FillDeblockKernels_neon)(VVCD_LPF_Kernels* k, VvcdNeonSlots which) {
  // Through SIMDe on x86 (bench/filter_kernels_bench.cpp, the edges of a
  // 128 x 128 CTB) the luma forms ran between 0.82 and 1.3 times as fast as
  // the portable kernels from run to run (about 1.0 on a quieter machine):
  // the portable kernels keep the slots there. The chroma forms (two lines
  // in four lanes) run at 0.33 to 0.49 times.
  if (vvcd_neon_take(which, false)) {
    k->deblockLumaHor = luma_hor_neon;
    k->deblockLumaVer = luma_ver_neon;
  }
  if (vvcd_neon_take(which, false)) {
    k->deblockChromaHor = chroma_hor_neon;
    k->deblockChromaVer = chroma_ver_neon;
  }
}
