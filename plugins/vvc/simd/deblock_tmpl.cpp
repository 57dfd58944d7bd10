// Deblocking of one edge segment, for one sample size (see lpf_bitdepth.h).
// Lines run along the edge; p[i] / q[i] are the samples i + 1 before and i
// after the edge across it. Every decision is taken on lines 0 and 3 (luma)
// or 0 and 1 (chroma) and applies to the whole segment.
#include <cstdlib>

#include "lpf_bitdepth.h"
#include "lpf_kernels.h"
#include "recon_filter_tables.h"

namespace {

// Limits for one segment, in units of the current sample depth.
struct Thresholds {
  int beta;
  int tc;
};

// Both table indices are clipped, so QP offsets cannot run past the ends. The stronger edges with
// bS 2 read tc two entries further on.
inline Thresholds thresholds(int qPL, int bS, int betaOffsetDiv2, int tcOffsetDiv2, int bitDepth) {
  Thresholds t;
  t.beta = VVCD_DBK_BetaPrime[clip3(0, 63, qPL + 2 * betaOffsetDiv2)] << (bitDepth - 8);
  const int tcp = VVCD_DBK_TcPrime[clip3(0, 65, qPL + (bS == 2 ? 2 : 0) + 2 * tcOffsetDiv2)];
  // Below 10 bits the tc entry is scaled down with rounding: 10 becomes 3 at 8 bits and (10 + 1)
  // >> 1 = 5 at 9 bits. From 10 bits on it is shifted up.
  t.tc = bitDepth < 10 ? (tcp + (1 << (9 - bitDepth))) >> (10 - bitDepth)
                       : tcp << (bitDepth - 10);
  return t;
}

// Sample i on the P side (i = 0 next to the edge) and on the Q side of a line.
inline int P(const pixel* q0, ptrdiff_t across, int i) { return q0[-(i + 1) * across]; }
inline int Q(const pixel* q0, ptrdiff_t across, int i) { return q0[i * across]; }

// Zero for a flat or evenly rising run, so gradients are not mistaken for texture.
inline int secondDiff(int a, int b, int c) { return std::abs(a - 2 * b + c); }

// Filters one line, changing lp samples before the edge and lq after it. The lengths are 3, 5 or
// 7, and at least one of them is above 3, because the caller comes here only when a side is long.
void longFilterLine(pixel* q0, ptrdiff_t across, int lp, int lq, int tc) {
  int p[8], q[8];
  for (int i = 0; i < 8; ++i) {
    // The line is copied first, since the loops below overwrite samples that later results still
    // need. Positions beyond the filter length are not read from the picture; their zeros do not
    // enter the sums.
    p[i] = i <= lp ? P(q0, across, i) : 0;
    q[i] = i <= lq ? Q(q0, across, i) : 0;
  }
  int refMiddle;
  // P and Q carry equal total weight in each form. With P flat at 100 and Q flat at 116, the 7/7
  // case gives (800 + 928 + 8) >> 4 = 108.
  if (lp == 7 && lq == 7) {
    refMiddle = (2 * (p[0] + q[0]) + p[1] + q[1] + p[2] + q[2] + p[3] + q[3] + p[4] + q[4] + p[5] +
                 q[5] + p[6] + q[6] + 8) >> 4;
  } else if ((lp == 7 && lq == 5) || (lp == 5 && lq == 7)) {
    refMiddle = (2 * (p[0] + q[0] + p[1] + q[1]) + p[2] + q[2] + p[3] + q[3] + p[4] + q[4] + p[5] +
                 q[5] + 8) >> 4;
  } else if (lp == 5 && lq == 5) {
    refMiddle = (p[4] + p[3] + 2 * (p[2] + p[1] + p[0] + q[0] + q[1] + q[2]) + q[3] + q[4] + 8) >> 4;
  } else if (lp == 7 && lq == 3) {
    refMiddle = (2 * (p[0] + q[0]) + q[0] + 2 * (q[1] + q[2]) + p[1] + q[1] + p[2] + p[3] + p[4] +
                 p[5] + p[6] + 8) >> 4;
  } else if (lp == 3 && lq == 7) {
    refMiddle = (2 * (p[0] + q[0]) + p[0] + 2 * (p[1] + p[2]) + q[1] + p[1] + q[2] + q[3] + q[4] +
                 q[5] + q[6] + 8) >> 4;
  } else {  // (5, 3) or (3, 5)
    refMiddle = (p[0] + q[0] + p[1] + q[1] + p[2] + q[2] + p[3] + q[3] + 4) >> 3;
  }
  // The outer reference averages the last changed sample and the first unchanged one, so the blend
  // runs into the untouched part of the line.
  const int refP = (p[lp] + p[lp - 1] + 1) >> 1;
  const int refQ = (q[lq] + q[lq - 1] + 1) >> 1;
  const uint8_t* fP = lp == 7 ? VVCD_DBK_LongF7 : lp == 5 ? VVCD_DBK_LongF5 : VVCD_DBK_LongF3;
  const uint8_t* tP = lp == 7 ? VVCD_DBK_LongTcPD7 : lp == 5 ? VVCD_DBK_LongTcPD5 : VVCD_DBK_LongTcPD3;
  const uint8_t* fQ = lq == 7 ? VVCD_DBK_LongF7 : lq == 5 ? VVCD_DBK_LongF5 : VVCD_DBK_LongF3;
  const uint8_t* tQ = lq == 7 ? VVCD_DBK_LongTcPD7 : lq == 5 ? VVCD_DBK_LongTcPD5 : VVCD_DBK_LongTcPD3;
  for (int i = 0; i < lp; ++i) {
    const int lim = (tc * tP[i]) >> 1;
    // Interpolates between refMiddle and refP with weights out of 64. For refMiddle 108 and refP
    // 100, a weight of 32 gives (3456 + 3200 + 32) >> 6 = 104.
    const int v = (refMiddle * fP[i] + refP * (64 - fP[i]) + 32) >> 6;
    // Limiting the change around the original sample also keeps it in the sample range, as both
    // the mean and the original lie in it.
    q0[-(i + 1) * across] = static_cast<pixel>(clip3(p[i] - lim, p[i] + lim, v));
  }
  for (int i = 0; i < lq; ++i) {
    const int lim = (tc * tQ[i]) >> 1;
    const int v = (refMiddle * fQ[i] + refQ * (64 - fQ[i]) + 32) >> 6;
    q0[i * across] = static_cast<pixel>(clip3(q[i] - lim, q[i] + lim, v));
  }
}

// Changes three samples on each side of one line and reads a fourth. All eight are fetched before
// the first write, so each result rests on unfiltered input.
void strongFilterLine(pixel* q0, ptrdiff_t across, int tc) {
  const int p0 = P(q0, across, 0), p1 = P(q0, across, 1), p2 = P(q0, across, 2), p3 = P(q0, across, 3);
  const int q0v = Q(q0, across, 0), q1 = Q(q0, across, 1), q2 = Q(q0, across, 2), q3 = Q(q0, across, 3);
  q0[-1 * across] = static_cast<pixel>(clip3(p0 - 3 * tc, p0 + 3 * tc, (p2 + 2 * p1 + 2 * p0 + 2 * q0v + q1 + 4) >> 3));
  q0[-2 * across] = static_cast<pixel>(clip3(p1 - 2 * tc, p1 + 2 * tc, (p2 + p1 + p0 + q0v + 2) >> 2));
  q0[-3 * across] = static_cast<pixel>(clip3(p2 - tc, p2 + tc, (2 * p3 + 3 * p2 + p1 + p0 + q0v + 4) >> 3));
  q0[0] = static_cast<pixel>(clip3(q0v - 3 * tc, q0v + 3 * tc, (p1 + 2 * p0 + 2 * q0v + 2 * q1 + q2 + 4) >> 3));
  q0[1 * across] = static_cast<pixel>(clip3(q1 - 2 * tc, q1 + 2 * tc, (p0 + q0v + q1 + q2 + 2) >> 2));
  q0[2 * across] = static_cast<pixel>(clip3(q2 - tc, q2 + tc, (p0 + q0v + q1 + 3 * q2 + 2 * q3 + 4) >> 3));
}

// Shifts p0 and q0 towards each other by delta, and p1 and q1 as well where dEp or dEq is set. p2
// and q2 are read in either case but never changed.
void weakFilterLine(pixel* q0, ptrdiff_t across, int tc, int dEp, int dEq, int maxVal) {
  const int p0 = P(q0, across, 0), p1 = P(q0, across, 1), p2 = P(q0, across, 2);
  const int q0v = Q(q0, across, 0), q1 = Q(q0, across, 1), q2 = Q(q0, across, 2);
  int delta = (9 * (q0v - p0) - 3 * (q1 - p1) + 8) >> 4;
  // Decided for this line alone: its neighbours in the segment may still be filtered. A step this
  // large relative to tc is kept as a real edge, and a tc of 0 always ends here.
  if (std::abs(delta) >= tc * 10) return;
  // The clip must follow the test above, which needs the full size of delta.
  delta = clip3(-tc, tc, delta);
  q0[-1 * across] = static_cast<pixel>(clip3(0, maxVal, p0 + delta));
  q0[0] = static_cast<pixel>(clip3(0, maxVal, q0v - delta));
  const int tc2 = tc >> 1;
  if (dEp) {
    // Uses p0 as it was before the write above, together with the clipped delta. The step is at
    // most half of tc, rounded down.
    const int dp = clip3(-tc2, tc2, (((p2 + p0 + 1) >> 1) - p1 + delta) >> 1);
    q0[-2 * across] = static_cast<pixel>(clip3(0, maxVal, p1 + dp));
  }
  if (dEq) {
    const int dq = clip3(-tc2, tc2, (((q2 + q0v + 1) >> 1) - q1 - delta) >> 1);
    q0[1 * across] = static_cast<pixel>(clip3(0, maxVal, q1 + dq));
  }
}

// Settles the filter for the whole segment before any sample is written, then runs it line by
// line. The order is long, strong, weak, and the first that qualifies ends the work.
void deblockLuma(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ,
                 int betaOffsetDiv2, int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across,
                 ptrdiff_t along, int ctuTop, pixel* q0) {
  const int bitDepth = familyDepth(seq->bitDepth);
  const int maxVal = (1 << bitDepth) - 1;
  pixel* const l0 = q0;
  pixel* const l3 = q0 + 3 * along;

  int qPL = (qpP + qpQ + 1) >> 1;
  if (seq->ladfEnabled) {
    // Local brightness selects an extra QP offset. Only the samples touching the edge on the two
    // decision lines are averaged.
    const int lumaLevel = (P(l0, across, 0) + P(l3, across, 0) + Q(l0, across, 0) + Q(l3, across, 0)) >> 2;
    int qpOffset = seq->ladfLowestQpOffset;
    for (int i = 0; i < seq->ladfNumIntervals - 1; ++i) {
      // Takes the offset of the last bound exceeded, which requires ascending bounds. A level
      // equal to a bound stays in the interval below it.
      if (lumaLevel > seq->ladfLowerBound[i]) qpOffset = seq->ladfQpOffset[i];
      else break;
    }
    qPL += qpOffset;
  }
  const Thresholds th = thresholds(qPL, bS, betaOffsetDiv2, tcOffsetDiv2, bitDepth);
  const int beta = th.beta, tc = th.tc;

  // Short second differences of lines 0 and 3.
  const int dp0 = secondDiff(P(l0, across, 2), P(l0, across, 1), P(l0, across, 0));
  const int dp3 = secondDiff(P(l3, across, 2), P(l3, across, 1), P(l3, across, 0));
  const int dq0 = secondDiff(Q(l0, across, 2), Q(l0, across, 1), Q(l0, across, 0));
  const int dq3 = secondDiff(Q(l3, across, 2), Q(l3, across, 1), Q(l3, across, 0));

  // Above a CTU top edge at most p0..p3 are used, whatever maxLenP says.
  const bool longP = (maxLenP == 5 || maxLenP == 7) && !ctuTop;
  const bool longQ = maxLenQ == 5 || maxLenQ == 7;
  const int edgeTc = (5 * tc + 1) >> 1;

  // One long side is enough to try the long filter; the other then keeps its short measures.
  if (longP || longQ) {
    int dpl0 = dp0, dpl3 = dp3, dql0 = dq0, dql3 = dq3;
    if (longP) {
      // Averages the curvature of p0..p2 with that of p3..p5, rounding up.
      dpl0 = (dp0 + secondDiff(P(l0, across, 5), P(l0, across, 4), P(l0, across, 3)) + 1) >> 1;
      dpl3 = (dp3 + secondDiff(P(l3, across, 5), P(l3, across, 4), P(l3, across, 3)) + 1) >> 1;
    }
    if (longQ) {
      dql0 = (dq0 + secondDiff(Q(l0, across, 5), Q(l0, across, 4), Q(l0, across, 3)) + 1) >> 1;
      dql3 = (dq3 + secondDiff(Q(l3, across, 5), Q(l3, across, 4), Q(l3, across, 3)) + 1) >> 1;
    }
    if (dpl0 + dql0 + dpl3 + dql3 < beta) {
      // Tests one line for low curvature, flat sides and a small step at the edge. All three must
      // hold, and on both decision lines.
      auto lineOk = [&](const pixel* l, int dp, int dq) {
        int sp = std::abs(P(l, across, 3) - P(l, across, 0));
        int sq = std::abs(Q(l, across, 0) - Q(l, across, 3));
        if (longP) {
          const int pm = maxLenP == 7 ? P(l, across, 7) : P(l, across, 5);
          const int ext = maxLenP == 7 ? std::abs(P(l, across, 7) - P(l, across, 6) -
                                                  P(l, across, 5) + P(l, across, 4))
                                       : 0;
          // The terms are added before the one halving, so rounding happens once: 3, 1 and 2 give
          // (3 + 1 + 2 + 1) >> 1 = 3.
          sp = (sp + ext + std::abs(P(l, across, 3) - pm) + 1) >> 1;
        }
        if (longQ) {
          const int qm = maxLenQ == 7 ? Q(l, across, 7) : Q(l, across, 5);
          const int ext = maxLenQ == 7 ? std::abs(Q(l, across, 7) - Q(l, across, 6) -
                                                  Q(l, across, 5) + Q(l, across, 4))
                                       : 0;
          sq = (sq + ext + std::abs(Q(l, across, 3) - qm) + 1) >> 1;
        }
        return 2 * (dp + dq) < (beta >> 4) && sp + sq < ((3 * beta) >> 5) &&
               std::abs(P(l, across, 0) - Q(l, across, 0)) < edgeTc;
      };
      if (lineOk(l0, dpl0, dql0) && lineOk(l3, dpl3, dql3)) {
        // Here 3 stands for a side that is not long, so the pairs passed on are those that
        // longFilterLine has a sum for.
        const int lp = longP ? maxLenP : 3;
        const int lq = longQ ? maxLenQ : 3;
        for (int k = 0; k < 4; ++k) longFilterLine(q0 + k * along, across, lp, lq, tc);
        return;
      }
    }
  }

  // Sums over both decision lines, so one rough line can rule out filtering for all four. A beta
  // of 0 always returns here.
  if (dp0 + dq0 + dp3 + dq3 >= beta) return;
  int dEp = (dp0 + dp3) < ((beta + (beta >> 1)) >> 3);
  int dEq = (dq0 + dq3) < ((beta + (beta >> 1)) >> 3);
  // One short side suppresses the second-sample change on both sides.
  if (maxLenP < 2 || maxLenQ < 2) dEp = dEq = 0;

  if (maxLenP > 2 && maxLenQ > 2) {
    // With beta 64, the curvature term must stay below 16 and the flatness term below 8 on each
    // decision line.
    auto strongOk = [&](const pixel* l, int dp, int dq) {
      return 2 * (dp + dq) < (beta >> 2) &&
             std::abs(P(l, across, 3) - P(l, across, 0)) + std::abs(Q(l, across, 0) - Q(l, across, 3)) <
                 (beta >> 3) &&
             std::abs(P(l, across, 0) - Q(l, across, 0)) < edgeTc;
    };
    if (strongOk(l0, dp0, dq0) && strongOk(l3, dp3, dq3)) {
      for (int k = 0; k < 4; ++k) strongFilterLine(q0 + k * along, across, tc);
      return;
    }
  }
  for (int k = 0; k < 4; ++k) weakFilterLine(q0 + k * along, across, tc, dEp, dEq, maxVal);
}

// Filters two lines, either over three samples per side or, when that does not qualify, over one.
void deblockChroma(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP, int maxLenQ,
                   int betaOffsetDiv2, int tcOffsetDiv2, int qpP, int qpQ, ptrdiff_t across,
                   ptrdiff_t along, int ctuTop, pixel* q0) {
  const bool bothLong = maxLenP > 2 && maxLenQ > 2;
  // Edges with bS 1 are filtered only where both lengths exceed 2.
  if (!(bS == 2 || (bS == 1 && bothLong))) return;
  const int bitDepth = familyDepth(seq->bitDepth);
  const int maxVal = (1 << bitDepth) - 1;
  const int o = seq->chromaQpOffset;
  // Both QPs are freed of the chroma offset before they are averaged for the table lookup.
  const int qPL = ((qpP - o) + (qpQ - o) + 1) >> 1;
  const Thresholds th = thresholds(qPL, bS, betaOffsetDiv2, tcOffsetDiv2, bitDepth);
  const int beta = th.beta, tc = th.tc;

  if (bothLong) {
    // At a CTU top edge only p0 and p1 of the CTU above may be read.
    auto p = [&](const pixel* l, int i) { return ctuTop && i > 1 ? P(l, across, 1) : P(l, across, i); };
    const pixel* l1 = q0 + along;
    const int dp0 = secondDiff(p(q0, 2), p(q0, 1), p(q0, 0));
    const int dp1 = secondDiff(p(l1, 2), p(l1, 1), p(l1, 0));
    const int dq0 = secondDiff(Q(q0, across, 2), Q(q0, across, 1), Q(q0, across, 0));
    const int dq1 = secondDiff(Q(l1, across, 2), Q(l1, across, 1), Q(l1, across, 0));
    // All P samples go through p, so the replacement of p2 and p3 at a CTU top edge holds for the
    // decision as well as for the filter.
    auto strongOk = [&](const pixel* l, int dp, int dq) {
      return 2 * (dp + dq) < (beta >> 2) &&
             std::abs(p(l, 3) - p(l, 0)) + std::abs(Q(l, across, 0) - Q(l, across, 3)) < (beta >> 3) &&
             std::abs(p(l, 0) - Q(l, across, 0)) < ((5 * tc + 1) >> 1);
    };
    if (dp0 + dq0 + dp1 + dq1 < beta && strongOk(q0, dp0, dq0) && strongOk(l1, dp1, dq1)) {
      for (int k = 0; k < 2; ++k) {
        pixel* l = q0 + k * along;
        // Values are taken before the writes below, and with ctuTop set p2 and p3 both equal p1.
        const int p0 = p(l, 0), p1 = p(l, 1), p2 = p(l, 2), p3 = p(l, 3);
        const int qq0 = Q(l, across, 0), q1 = Q(l, across, 1), q2 = Q(l, across, 2), q3 = Q(l, across, 3);
        l[-1 * across] = static_cast<pixel>(clip3(p0 - tc, p0 + tc, (p3 + p2 + p1 + 2 * p0 + qq0 + q1 + q2 + 4) >> 3));
        // Of the CTU above only p0 is changed; p1 is read but left as it is.
        if (!ctuTop) {
          l[-2 * across] = static_cast<pixel>(clip3(p1 - tc, p1 + tc, (2 * p3 + p2 + 2 * p1 + p0 + qq0 + q1 + 4) >> 3));
          l[-3 * across] = static_cast<pixel>(clip3(p2 - tc, p2 + tc, (3 * p3 + 2 * p2 + p1 + p0 + qq0 + 4) >> 3));
        }
        l[0] = static_cast<pixel>(clip3(qq0 - tc, qq0 + tc, (p2 + p1 + p0 + 2 * qq0 + q1 + q2 + q3 + 4) >> 3));
        l[1 * across] = static_cast<pixel>(clip3(q1 - tc, q1 + tc, (p1 + p0 + qq0 + 2 * q1 + q2 + 2 * q3 + 4) >> 3));
        l[2 * across] = static_cast<pixel>(clip3(q2 - tc, q2 + tc, (p0 + qq0 + q1 + 2 * q2 + 3 * q3 + 4) >> 3));
      }
      return;
    }
  }
  // Reached for short sides and also when the stronger test failed. It reads two samples per side
  // and changes one.
  for (int k = 0; k < 2; ++k) {
    pixel* l = q0 + k * along;
    const int p0 = P(l, across, 0), p1 = P(l, across, 1);
    const int qq0 = Q(l, across, 0), q1 = Q(l, across, 1);
    // The difference can be negative, so it is multiplied by 4 rather than shifted. A step from
    // flat 100 to flat 110 gives 34 >> 3 = 4, then the clip to tc.
    const int delta = clip3(-tc, tc, ((((qq0 - p0) * 4) + p1 - q1 + 4) >> 3));
    l[-1 * across] = static_cast<pixel>(clip3(0, maxVal, p0 + delta));
    l[0] = static_cast<pixel>(clip3(0, maxVal, qq0 - delta));
  }
}

}  // namespace

// Untyped entry point for horizontal edges; the strides are in samples because they are applied to
// the cast pointer.
void VVCD_BD_FN(VVCD_LPF_DeblockLumaHor)(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP,
                                    int maxLenQ, int betaOffsetDiv2, int tcOffsetDiv2, int qpP,
                                    int qpQ, ptrdiff_t across, ptrdiff_t along, int ctuTop,
                                    void* q0) {
  deblockLuma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along,
              ctuTop, static_cast<pixel*>(q0));
}

// Passes 0 for ctuTop, so a long P side is permitted.
void VVCD_BD_FN(VVCD_LPF_DeblockLumaVer)(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP,
                                    int maxLenQ, int betaOffsetDiv2, int tcOffsetDiv2, int qpP,
                                    int qpQ, ptrdiff_t across, ptrdiff_t along, void* q0) {
  deblockLuma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along, 0,
              static_cast<pixel*>(q0));
}

// ctuTop limits the rows above the edge to reading p0 and p1 and changing p0.
void VVCD_BD_FN(VVCD_LPF_DeblockChromaHor)(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP,
                                      int maxLenQ, int betaOffsetDiv2, int tcOffsetDiv2, int qpP,
                                      int qpQ, ptrdiff_t across, ptrdiff_t along, int ctuTop,
                                      void* q0) {
  deblockChroma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along,
                ctuTop, static_cast<pixel*>(q0));
}

// With ctuTop fixed at 0, both sides may change three samples.
void VVCD_BD_FN(VVCD_LPF_DeblockChromaVer)(const VVCD_LPF_SeqParams* seq, int bS, int maxLenP,
                                      int maxLenQ, int betaOffsetDiv2, int tcOffsetDiv2, int qpP,
                                      int qpQ, ptrdiff_t across, ptrdiff_t along, void* q0) {
  deblockChroma(seq, bS, maxLenP, maxLenQ, betaOffsetDiv2, tcOffsetDiv2, qpP, qpQ, across, along,
                0, static_cast<pixel*>(q0));
}
