// Deblocking kernels against a reference written from the standard's decision
// and filtering processes for luma and chroma edges, on random segments with
// the structure that drives every filter, at both bit depths, for horizontal
// and vertical edges; plus hand-computed cases for the thresholds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "filter_test_util.h"
#include "lpf_kernels.h"
#include "recon_filter_tables.h"

namespace {

using vvcfilt::Plane;

// Eight samples on each side of the edge fit: positions 2 to 9 for P and 10 to 17 for Q, with the
// four lines at 8 to 11.
constexpr int kSize = 20;  // plane side; the segment starts at (10, 8) or (8, 10)

struct Params {
  int bitDepth;
  // maxP and maxQ are the filter lengths of the two sides. betaOff and tcOff are in half units, as
  // the threshold lookups double them.
  int bS, maxP, maxQ, betaOff, tcOff, qpP, qpQ, ctuTop;
  bool ladf;
};

// Reference: one segment, samples p[k][i], q[k][i] of line k.
struct Segment {
  // Index i counts away from the edge on both sides, so p[k][0] and q[k][0] face each other.
  // Chroma fills two lines only.
  int p[4][8], q[4][8];
};

int ref_beta(int qPL, const Params& c) {
  // The offset is applied before the clamp, so any QP and offset stay inside the 64-entry range.
  // The table value is for 8 bits and is multiplied by 4 at 10 bits.
  const int Q = std::clamp(qPL + c.betaOff * 2, 0, 63);
  return VVCD_DBK_BetaPrime[Q] * (1 << (c.bitDepth - 8));
}

int ref_tc(int qPL, const Params& c) {
  // Strength 2 moves the index up by 2, which is why the upper limit is 65 rather than 63.
  const int Q = std::clamp(qPL + 2 * (c.bS - 1) + c.tcOff * 2, 0, 65);
  const int t = VVCD_DBK_TcPrime[Q];
  // The table is on a 10-bit scale, so lower depths shift down with rounding: at 8 bits, 3 becomes
  // (3 + 2) >> 2 = 1 and 7 becomes 2.
  return c.bitDepth < 10 ? (t + (1 << (9 - c.bitDepth))) >> (10 - c.bitDepth)
                         : t * (1 << (c.bitDepth - 10));
}

// Which filter the reference chose, for coverage counts.
enum Chosen { kNone, kWeak, kStrong, kLong };

// The decision for one line of a luma segment (sp/sq extended on long sides).
bool dSam(const Segment& s, int k, int dpq, bool largeP, bool largeQ, int maxP, int maxQ, int beta,
          int tc) {
  const int* p = s.p[k];
  const int* q = s.q[k];
  // sp and sq measure how far each side is from flat. A long side averages in samples farther out,
  // up to index 7 or 5 depending on its length.
  int sp = std::abs(p[3] - p[0]);
  int sq = std::abs(q[0] - q[3]);
  const int spq = std::abs(p[0] - q[0]);
  if (largeP) {
    if (maxP == 7) sp = (sp + std::abs(p[7] - p[6] - p[5] + p[4]) + std::abs(p[3] - p[7]) + 1) >> 1;
    else sp = (sp + std::abs(p[3] - p[5]) + 1) >> 1;
  }
  if (largeQ) {
    if (maxQ == 7) sq = (sq + std::abs(q[7] - q[6] - q[5] + q[4]) + std::abs(q[3] - q[7]) + 1) >> 1;
    else sq = (sq + std::abs(q[3] - q[5]) + 1) >> 1;
  }
  // Long filters need smoother content. With beta = 64 the limits are 6 and 4, against 8 and 16
  // for the short decision.
  const bool large = largeP || largeQ;
  const int sThr = large ? (3 * beta) >> 5 : beta >> 3;
  const int dThr = large ? beta >> 4 : beta >> 2;
  // Callers pass dpq already doubled. The last test rejects large steps across the edge: tc = 2
  // allows at most 4.
  return dpq < dThr && sp + sq < sThr && spq < ((5 * tc + 1) >> 1);
}

Chosen refLuma(Segment& s, const Params& c, const VVCD_LPF_SeqParams& seq) {
  const int maxVal = (1 << c.bitDepth) - 1;
  int qPL = (c.qpQ + c.qpP + 1) >> 1;
  if (c.ladf) {
    // The brightness is the mean of the four samples next to the edge on the outer lines.
    const int lumaLevel = (s.p[0][0] + s.p[3][0] + s.q[0][0] + s.q[3][0]) >> 2;
    int qpOffset = seq.ladfLowestQpOffset;
    // The last lower bound below the level wins, and stopping early relies on rising bounds. With
    // bounds 50, 90, 130 a level of 100 takes offset 1; a level not above the first bound keeps
    // the lowest offset.
    for (int i = 0; i < seq.ladfNumIntervals - 1; i++) {
      if (lumaLevel > seq.ladfLowerBound[i]) qpOffset = seq.ladfQpOffset[i];
      else break;
    }
    qPL += qpOffset;
  }
  const int beta = ref_beta(qPL, c);
  const int tc = ref_tc(qPL, c);

  // A second difference: 0 on a flat side or a straight ramp, larger where the signal bends.
  auto d2 = [](int a, int b, int cc) { return std::abs(a - 2 * b + cc); };
  const int dp0 = d2(s.p[0][2], s.p[0][1], s.p[0][0]), dp3 = d2(s.p[3][2], s.p[3][1], s.p[3][0]);
  const int dq0 = d2(s.q[0][2], s.q[0][1], s.q[0][0]), dq3 = d2(s.q[3][2], s.q[3][1], s.q[3][0]);
  // At a CTU top edge the P side is treated as short, because load supplies only four rows there.
  // Q can still be long.
  const bool largeP = c.maxP > 3 && !c.ctuTop;
  const bool largeQ = c.maxQ > 3;
  int dE = 0, dEp = 0, dEq = 0;

  if (largeP || largeQ) {
    // A long side averages the bend near the edge with the one at samples 3 to 5; a short side
    // keeps its plain value.
    const int dp0L = largeP ? (dp0 + d2(s.p[0][5], s.p[0][4], s.p[0][3]) + 1) >> 1 : dp0;
    const int dp3L = largeP ? (dp3 + d2(s.p[3][5], s.p[3][4], s.p[3][3]) + 1) >> 1 : dp3;
    const int dq0L = largeQ ? (dq0 + d2(s.q[0][5], s.q[0][4], s.q[0][3]) + 1) >> 1 : dq0;
    const int dq3L = largeQ ? (dq3 + d2(s.q[3][5], s.q[3][4], s.q[3][3]) + 1) >> 1 : dq3;
    const int dpq0L = dp0L + dq0L, dpq3L = dp3L + dq3L;
    if (dpq0L + dpq3L < beta) {
      const bool s0 = dSam(s, 0, 2 * dpq0L, largeP, largeQ, c.maxP, c.maxQ, beta, tc);
      const bool s3 = dSam(s, 3, 2 * dpq3L, largeP, largeQ, c.maxP, c.maxQ, beta, tc);
      // Both outer lines must agree. Otherwise the short decision below starts over from the
      // values without the averaging.
      if (s0 && s3) dE = 3;
    }
  }
  if (dE != 3) {
    const int dpq0 = dp0 + dq0, dpq3 = dp3 + dq3;
    if (dpq0 + dpq3 < beta) {
      dE = 1;
      const bool s0 = dSam(s, 0, 2 * dpq0, false, false, 3, 3, beta, tc);
      const bool s3 = dSam(s, 3, 2 * dpq3, false, false, 3, 3, beta, tc);
      // The strong filter changes three samples per side, so both lengths must allow it. The
      // second sample of a side moves only if both lengths exceed 1 and that side bends less than
      // about 3/16 of beta, for example 12 when beta is 64.
      if (s0 && s3 && c.maxP >= 3 && c.maxQ >= 3) dE = 2;
      if (c.maxP > 1 && c.maxQ > 1) {
        dEp = (dp0 + dp3) < ((beta + (beta >> 1)) >> 3);
        dEq = (dq0 + dq3) < ((beta + (beta >> 1)) >> 3);
      }
    }
  }
  if (dE == 0) return kNone;

  for (int k = 0; k < 4; ++k) {
    int* p = s.p[k];
    int* q = s.q[k];
    int P[8], Qv[8];
    // Every formula below reads unfiltered samples, so the line is copied before p and q are
    // overwritten.
    std::memcpy(P, p, sizeof P);
    std::memcpy(Qv, q, sizeof Qv);
    if (dE == 3) {
      // In a long filter with one short side, that side is handled with length 3.
      const int mP = largeP ? c.maxP : 3, mQ = largeQ ? c.maxQ : 3;
      int refMiddle;
      // Each middle value is a weighted mean whose weights add up to the divisor, 16 or 8. In the
      // 3/7 case the short side repeats its samples (3, 3 and 2 times), so both sides still weigh
      // 8.
      if (mP == mQ && mP == 7) {
        refMiddle = (2 * (P[0] + Qv[0]) + P[1] + Qv[1] + P[2] + Qv[2] + P[3] + Qv[3] + P[4] + Qv[4] +
                     P[5] + Qv[5] + P[6] + Qv[6] + 8) >> 4;
      } else if (mP == 3 && mQ == 7) {
        refMiddle = (2 * (P[0] + Qv[0]) + P[0] + 2 * (P[1] + P[2]) + Qv[1] + P[1] + Qv[2] + Qv[3] +
                     Qv[4] + Qv[5] + Qv[6] + 8) >> 4;
      } else if (mP == 7 && mQ == 3) {
        refMiddle = (2 * (P[0] + Qv[0]) + Qv[0] + 2 * (Qv[1] + Qv[2]) + P[1] + Qv[1] + P[2] + P[3] +
                     P[4] + P[5] + P[6] + 8) >> 4;
      } else if (mP == 5 && mQ == 5) {
        refMiddle = (P[4] + P[3] + 2 * (P[2] + P[1] + P[0] + Qv[0] + Qv[1] + Qv[2]) + Qv[3] + Qv[4] +
                     8) >> 4;
      } else if ((mP == 7 && mQ == 5) || (mP == 5 && mQ == 7)) {
        refMiddle = (2 * (P[0] + Qv[0] + P[1] + Qv[1]) + P[2] + Qv[2] + P[3] + Qv[3] + P[4] + Qv[4] +
                     P[5] + Qv[5] + 8) >> 4;
      } else {
        // This is left for lengths 5 and 3 in either order; 3 with 3 cannot occur, since dE = 3
        // needs a long side.
        refMiddle = (P[0] + Qv[0] + P[1] + Qv[1] + P[2] + Qv[2] + P[3] + Qv[3] + 4) >> 3;
      }
      // The outer anchor is the mean of the last modified sample's neighbour and that sample
      // itself, for example P[7] and P[6] for length 7.
      const int refP = (P[mP] + P[mP - 1] + 1) >> 1;
      const int refQ = (Qv[mQ] + Qv[mQ - 1] + 1) >> 1;
      // f and tcPD by their closed forms (59 - 9i, 58 - 13i, 53 - 21i).
      auto f = [](int m, int i) { return m == 7 ? 59 - 9 * i : m == 5 ? 58 - 13 * i : 53 - 21 * i; };
      // These limits count halves of tc: 6 allows a change of 3 * tc, and 1 allows tc / 2.
      static const int tcpd7[7] = {6, 5, 4, 3, 2, 1, 1}, tcpd5[5] = {6, 5, 4, 3, 2}, tcpd3[3] = {6, 4, 2};
      auto tcpd = [&](int m, int i) { return m == 7 ? tcpd7[i] : m == 5 ? tcpd5[i] : tcpd3[i]; };
      // Blends from the middle value near the edge to the outer anchor: for length 7 the middle
      // weighs 59/64 at i = 0 and 5/64 at i = 6. No clip to maxVal is needed, because a mean of
      // valid samples limited around a valid sample stays in range.
      for (int i = 0; i < mP; ++i)
        p[i] = std::clamp((refMiddle * f(mP, i) + refP * (64 - f(mP, i)) + 32) >> 6,
                          P[i] - ((tc * tcpd(mP, i)) >> 1), P[i] + ((tc * tcpd(mP, i)) >> 1));
      for (int i = 0; i < mQ; ++i)
        q[i] = std::clamp((refMiddle * f(mQ, i) + refQ * (64 - f(mQ, i)) + 32) >> 6,
                          Qv[i] - ((tc * tcpd(mQ, i)) >> 1), Qv[i] + ((tc * tcpd(mQ, i)) >> 1));
    } else if (dE == 2) {
      // The allowed change shrinks away from the edge, from 3 * tc to 2 * tc to tc. p3 and q3 are
      // read but keep their values.
      p[0] = std::clamp((P[2] + 2 * P[1] + 2 * P[0] + 2 * Qv[0] + Qv[1] + 4) >> 3, P[0] - 3 * tc, P[0] + 3 * tc);
      p[1] = std::clamp((P[2] + P[1] + P[0] + Qv[0] + 2) >> 2, P[1] - 2 * tc, P[1] + 2 * tc);
      p[2] = std::clamp((2 * P[3] + 3 * P[2] + P[1] + P[0] + Qv[0] + 4) >> 3, P[2] - tc, P[2] + tc);
      q[0] = std::clamp((P[1] + 2 * P[0] + 2 * Qv[0] + 2 * Qv[1] + Qv[2] + 4) >> 3, Qv[0] - 3 * tc, Qv[0] + 3 * tc);
      q[1] = std::clamp((P[0] + Qv[0] + Qv[1] + Qv[2] + 2) >> 2, Qv[1] - 2 * tc, Qv[1] + 2 * tc);
      q[2] = std::clamp((P[0] + Qv[0] + Qv[1] + 3 * Qv[2] + 2 * Qv[3] + 4) >> 3, Qv[2] - tc, Qv[2] + tc);
    } else {
      int delta = (9 * (Qv[0] - P[0]) - 3 * (Qv[1] - P[1]) + 8) >> 4;
      // A step this large counts as picture content, and the line stays as it is. The segment is
      // still reported as weak.
      if (std::abs(delta) < tc * 10) {
        delta = std::clamp(delta, -tc, tc);
        p[0] = std::clamp(P[0] + delta, 0, maxVal);
        q[0] = std::clamp(Qv[0] - delta, 0, maxVal);
        // The second sample uses the already clipped delta and half the limit, so tc = 1 never
        // moves it. The range clip is needed because a correction is added rather than a mean
        // taken.
        if (dEp) p[1] = std::clamp(P[1] + std::clamp((((P[2] + P[0] + 1) >> 1) - P[1] + delta) >> 1, -(tc >> 1), tc >> 1), 0, maxVal);
        if (dEq) q[1] = std::clamp(Qv[1] + std::clamp((((Qv[2] + Qv[0] + 1) >> 1) - Qv[1] - delta) >> 1, -(tc >> 1), tc >> 1), 0, maxVal);
      }
    }
  }
  return dE == 3 ? kLong : dE == 2 ? kStrong : kWeak;
}

Chosen refChroma(Segment& s, const Params& c, const VVCD_LPF_SeqParams& seq) {
  const int maxVal = (1 << c.bitDepth) - 1;
  // Chroma counts as large only when both sides do. Strength 1 edges are filtered only in that
  // case, strength 2 edges at either size.
  const bool large = c.maxP > 2 && c.maxQ > 2;
  if (!(c.bS == 2 || (c.bS == 1 && large))) return kNone;
  const int o = seq.chromaQpOffset;
  // The chroma offset is taken off each QP before the rounded mean: 30 and 33 with offset 3 give
  // (30 + 27 + 1) >> 1 = 29.
  const int qPL = ((c.qpQ - o) + (c.qpP - o) + 1) >> 1;
  const int beta = ref_beta(qPL, c);
  const int tc = ref_tc(qPL, c);
  // Kept so the P samples replaced just below can be put back at the end.
  const Segment orig = s;
  // At the top edge of a CTU the line above holds only p0 and p1: p2 and p3
  // take p1's value and only p0 may change.
  if (c.ctuTop)
    for (int k = 0; k < 2; ++k) s.p[k][2] = s.p[k][3] = s.p[k][1];
  int dE = 1;
  if (large) {
    auto d2 = [](int a, int b, int cc) { return std::abs(a - 2 * b + cc); };
    const int dp0 = d2(s.p[0][2], s.p[0][1], s.p[0][0]), dp1 = d2(s.p[1][2], s.p[1][1], s.p[1][0]);
    const int dq0 = d2(s.q[0][2], s.q[0][1], s.q[0][0]), dq1 = d2(s.q[1][2], s.q[1][1], s.q[1][0]);
    if (dp0 + dq0 + dp1 + dq1 < beta) {
      const bool s0 = dSam(s, 0, 2 * (dp0 + dq0), false, false, 3, 3, beta, tc);
      const bool s1 = dSam(s, 1, 2 * (dp1 + dq1), false, false, 3, 3, beta, tc);
      if (s0 && s1) dE = 2;
    }
  }
  for (int k = 0; k < 2; ++k) {
    int P[4], Qv[4];
    for (int i = 0; i < 4; ++i) P[i] = s.p[k][i], Qv[i] = s.q[k][i];
    if (dE == 2) {
      // Every strong chroma change is limited to tc, whatever its distance from the edge. At a CTU
      // top edge P[1] to P[3] are equal, so p1 effectively weighs 3 of 8.
      s.p[k][0] = std::clamp((P[3] + P[2] + P[1] + 2 * P[0] + Qv[0] + Qv[1] + Qv[2] + 4) >> 3, P[0] - tc, P[0] + tc);
      if (!c.ctuTop) {
        s.p[k][1] = std::clamp((2 * P[3] + P[2] + 2 * P[1] + P[0] + Qv[0] + Qv[1] + 4) >> 3, P[1] - tc, P[1] + tc);
        s.p[k][2] = std::clamp((3 * P[3] + 2 * P[2] + P[1] + P[0] + Qv[0] + 4) >> 3, P[2] - tc, P[2] + tc);
      }
      s.q[k][0] = std::clamp((P[2] + P[1] + P[0] + 2 * Qv[0] + Qv[1] + Qv[2] + Qv[3] + 4) >> 3, Qv[0] - tc, Qv[0] + tc);
      s.q[k][1] = std::clamp((P[1] + P[0] + Qv[0] + 2 * Qv[1] + Qv[2] + 2 * Qv[3] + 4) >> 3, Qv[1] - tc, Qv[1] + tc);
      s.q[k][2] = std::clamp((P[0] + Qv[0] + Qv[1] + 2 * Qv[2] + 3 * Qv[3] + 4) >> 3, Qv[2] - tc, Qv[2] + tc);
    } else {
      // The weak filter moves just p0 and q0 and has no limit on the step. Flat sides 16 apart
      // give (64 - 16 + 4) >> 3 = 6 before clipping to tc.
      const int delta = std::clamp((((Qv[0] - P[0]) * 4) + P[1] - Qv[1] + 4) >> 3, -tc, tc);
      s.p[k][0] = std::clamp(P[0] + delta, 0, maxVal);
      s.q[k][0] = std::clamp(Qv[0] - delta, 0, maxVal);
    }
  }
  // Without this, store would write the repeated p1 values into rows 2 and 3 of the plane. The
  // filtered p0 is kept.
  if (c.ctuTop)
    for (int k = 0; k < 2; ++k)
      for (int i = 1; i < 4; ++i) s.p[k][i] = orig.p[k][i];
  return dE == 2 ? kStrong : kWeak;
}

template <class T>
struct Geometry {
  // q0x and q0y locate the first Q sample. across steps away from the edge and along steps to the
  // next line, so one set of loops serves both orientations.
  int q0x, q0y;
  ptrdiff_t across, along;
};

template <class T>
Geometry<T> geometry(bool vertical) {
  // For a vertical edge, across is one sample and along is one row; a horizontal edge swaps them.
  if (vertical) return {10, 8, 1, kSize};
  return {8, 10, kSize, 1};
}

template <class T>
Segment load(Plane<T>& pl, const Geometry<T>& g, int lines, int ctuTop) {
  Segment s{};
  const T* q0 = pl.at(g.q0x, g.q0y);
  for (int k = 0; k < lines; ++k)
    for (int i = 0; i < 8; ++i) {
      // Q runs forward from q0 and P backward, starting one step before it, hence the i + 1.
      s.q[k][i] = q0[k * g.along + i * g.across];
      // Above a CTU top edge only four rows exist; the others are never read.
      s.p[k][i] = (ctuTop && i > 3) ? 0 : q0[k * g.along - (i + 1) * g.across];
    }
  return s;
}

template <class T>
void store(Plane<T>& pl, const Geometry<T>& g, const Segment& s, int lines, int ctuTop) {
  T* q0 = pl.at(g.q0x, g.q0y);
  for (int k = 0; k < lines; ++k)
    for (int i = 0; i < 8; ++i) {
      q0[k * g.along + i * g.across] = static_cast<T>(s.q[k][i]);
      // Skips exactly the rows that load replaced by 0, so the noise in them survives in the
      // reference plane.
      if (!(ctuTop && i > 3)) q0[k * g.along - (i + 1) * g.across] = static_cast<T>(s.p[k][i]);
    }
}

VVCD_LPF_SeqParams seqFor(int bitDepth, bool ladf, kcheck::Rng& rng) {
  VVCD_LPF_SeqParams seq{};
  seq.bitDepth = static_cast<uint8_t>(bitDepth);
  seq.chromaQpOffset = static_cast<uint8_t>(rng.range(0, 3));
  if (ladf) {
    seq.ladfEnabled = 1;
    seq.ladfNumIntervals = static_cast<uint8_t>(rng.range(2, 5));
    seq.ladfLowestQpOffset = static_cast<int8_t>(rng.range(-8, 8));
    // Each bound grows by at least 1, giving the rising order the interval search needs. At most
    // four steps of a fifth of the range keep them below the maximum: 4 * 51 = 204 at 8 bits.
    int bound = 0;
    for (int i = 0; i < seq.ladfNumIntervals - 1; ++i) {
      bound += rng.range(1, (1 << bitDepth) / 5);
      seq.ladfLowerBound[i] = static_cast<uint16_t>(bound);
      seq.ladfQpOffset[i] = static_cast<int8_t>(rng.range(-8, 8));
    }
  }
  return seq;
}

struct DeblockCase {
  const char* name;
  int bitDepth;
  bool luma;
  bool vertical;
  bool ctuTop;  // horizontal edges only
  bool ladf;
};

std::ostream& operator<<(std::ostream& os, const DeblockCase& c) { return os << c.name; }

class DeblockRandom : public ::testing::TestWithParam<DeblockCase> {};

// Runs random segments through the reference and the matching kernel on equal copies, then checks
// that the random draws reached every kind of filter.
template <class T>
void runRandom(const DeblockCase& dc) {
  kcheck::Rng rng(kcheck::seed_from_env() ^ (dc.bitDepth * 131 + dc.luma * 7 + dc.vertical * 3 + dc.ctuTop));
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, dc.bitDepth);
  const Geometry<T> g = geometry<T>(dc.vertical);
  const int lines = dc.luma ? 4 : 2;
  // Indexed by Chosen, so its size must follow that enum.
  int chosen[4] = {};
  static const int kLumaLens[4] = {1, 3, 5, 7};
  for (int n = 0; n < 3000; ++n) {
    Params c{};
    c.bitDepth = dc.bitDepth;
    c.bS = rng.range(1, 2);
    if (dc.luma) {
      c.maxP = kLumaLens[rng.range(0, 3)];
      c.maxQ = kLumaLens[rng.range(0, 3)];
      if (c.maxP == 1 || c.maxQ == 1) c.maxP = c.maxQ = 1;  // as the edge derivation pairs them
    } else {
      c.maxP = rng.chance(70) ? 3 : 1;
      c.maxQ = rng.chance(70) ? 3 : 1;
    }
    c.betaOff = rng.range(-6, 6);
    c.tcOff = rng.range(-6, 6);
    // QPs may go below zero at higher depths, down to -12 at 10 bits. The threshold lookups clamp
    // them.
    const int qpMin = -6 * (dc.bitDepth - 8);
    c.qpP = rng.range(qpMin, 63);
    c.qpQ = rng.chance(60) ? c.qpP : rng.range(qpMin, 63);
    c.ctuTop = dc.ctuTop;
    c.ladf = dc.ladf;
    VVCD_LPF_SeqParams seq = seqFor(dc.bitDepth, dc.ladf, rng);

    Plane<T> in(kSize, kSize), ref(kSize, kSize), got(kSize, kSize);
    vvcfilt::fillContent(in, rng, dc.bitDepth);
    // A step across the edge on the Q side, small or large.
    if (rng.chance(60)) {
      // The step is at most an eighth of the sample range: 32 at 8 bits and 128 at 10 bits.
      const int step = rng.range(-(1 << (dc.bitDepth - 3)), 1 << (dc.bitDepth - 3));
      const int maxVal = (1 << dc.bitDepth) - 1;
      for (int k2 = 0; k2 < lines; ++k2)
        for (int i = 0; i < 8; ++i) {
          T* q = in.at(g.q0x, g.q0y) + k2 * g.along + i * g.across;
          *q = static_cast<T>(std::clamp(*q + step, 0, maxVal));
        }
    }
    // Rows above a CTU top edge beyond those the kernel may read hold noise.
    if (dc.ctuTop)
      for (int k2 = 0; k2 < lines; ++k2)
        for (int i = (dc.luma ? 4 : 2); i < 8; ++i)
          *(in.at(g.q0x, g.q0y) + k2 * g.along - (i + 1) * g.across) =
              static_cast<T>(rng.range(0, (1 << dc.bitDepth) - 1));
    // Taken after all changes to the input, so both filters start from identical samples.
    vvcfilt::copyPlane(in, ref);
    vvcfilt::copyPlane(in, got);

    // The reference works on a Segment, not on the plane: load, filter, then store the same lines
    // back.
    Segment s = load(ref, g, lines, dc.ctuTop);
    const Chosen ch = dc.luma ? refLuma(s, c, seq) : refChroma(s, c, seq);
    ++chosen[ch];
    store(ref, g, s, lines, dc.ctuTop);

    // The kernels take the first Q sample as an untyped pointer, so the same call works for both
    // sample types. Only the horizontal ones receive ctuTop.
    void* q0 = got.at(g.q0x, g.q0y);
    if (dc.luma && dc.vertical)
      k.deblockLumaVer(&seq, c.bS, c.maxP, c.maxQ, c.betaOff, c.tcOff, c.qpP, c.qpQ, g.across, g.along, q0);
    else if (dc.luma)
      k.deblockLumaHor(&seq, c.bS, c.maxP, c.maxQ, c.betaOff, c.tcOff, c.qpP, c.qpQ, g.across, g.along, c.ctuTop, q0);
    else if (dc.vertical)
      k.deblockChromaVer(&seq, c.bS, c.maxP, c.maxQ, c.betaOff, c.tcOff, c.qpP, c.qpQ, g.across, g.along, q0);
    else
      k.deblockChromaHor(&seq, c.bS, c.maxP, c.maxQ, c.betaOff, c.tcOff, c.qpP, c.qpQ, g.across, g.along, c.ctuTop, q0);

    std::ostringstream what;
    what << "case " << n << " bS " << c.bS << " len " << c.maxP << "/" << c.maxQ << " qp " << c.qpP
         << "/" << c.qpQ << " offsets " << c.betaOff << "/" << c.tcOff;
    vvcfilt::expectSame(ref, got, what.str());
    if (::testing::Test::HasFailure()) return;
  }
  // Every filter the segment kind has was exercised.
  EXPECT_GT(chosen[kNone], 0);
  EXPECT_GT(chosen[kWeak], 0);
  EXPECT_GT(chosen[kStrong], 0);
  // refChroma has no long filter and never returns kLong, so this count is meaningful for luma
  // alone.
  if (dc.luma) {
    EXPECT_GT(chosen[kLong], 0);
  }
}

TEST_P(DeblockRandom, MatchesReference) {
  if (GetParam().bitDepth == 8) runRandom<uint8_t>(GetParam());
  else runRandom<uint16_t>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Segments, DeblockRandom,
    ::testing::Values(DeblockCase{"luma_ver_8", 8, true, true, false, false},
                      DeblockCase{"luma_hor_8", 8, true, false, false, false},
                      DeblockCase{"luma_hor_ctutop_8", 8, true, false, true, false},
                      DeblockCase{"luma_ver_ladf_8", 8, true, true, false, true},
                      DeblockCase{"luma_ver_10", 10, true, true, false, false},
                      DeblockCase{"luma_hor_10", 10, true, false, false, false},
                      DeblockCase{"luma_hor_ctutop_10", 10, true, false, true, false},
                      DeblockCase{"luma_hor_ladf_10", 10, true, false, false, true},
                      DeblockCase{"chroma_ver_8", 8, false, true, false, false},
                      DeblockCase{"chroma_hor_8", 8, false, false, false, false},
                      DeblockCase{"chroma_hor_ctutop_8", 8, false, false, true, false},
                      DeblockCase{"chroma_ver_10", 10, false, true, false, false},
                      DeblockCase{"chroma_hor_10", 10, false, false, false, false},
                      DeblockCase{"chroma_hor_ctutop_10", 10, false, false, true, false}),
    [](const ::testing::TestParamInfo<DeblockCase>& i) { return std::string(i.param.name); });

// Hand-computed weak-filter cases on flat sides with a step of `step` at the
// edge: delta = (9 * step - 3 * step + 8) >> 4 against the limit 10 * tC, then clipped to
// tC; p1 moves by ((delta >> 1) clipped to tC >> 1) since its sides are flat.
struct WeakCase {
  const char* name;
  int bitDepth, qp, bS, step;
  int p0Change, p1Change;  // q0 and q1 change by the opposite
};

std::ostream& operator<<(std::ostream& os, const WeakCase& c) { return os << c.name; }

class DeblockWeak : public ::testing::TestWithParam<WeakCase> {};

template <class T>
void runWeak(const WeakCase& w) {
  VVCD_LPF_Kernels k;
  VVCD_LPF_Init(&k, w.bitDepth);
  VVCD_LPF_SeqParams seq{};
  seq.bitDepth = static_cast<uint8_t>(w.bitDepth);
  Plane<T> pl(kSize, kSize);
  // The base level scales with the depth, 100 or 400, but step is given directly in samples of
  // that depth.
  const int a = 100 << (w.bitDepth - 8);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) *pl.at(x, y) = static_cast<T>(x >= 10 ? a + w.step : a);
  // Lengths of 3 would permit the strong filter, yet the steps used here rule it out: with tc 1, 2
  // or 3 it needs a step below 3, 5 or 8, and the smallest is 16.
  k.deblockLumaVer(&seq, w.bS, 3, 3, 0, 0, w.qp, w.qp, 1, kSize, pl.at(10, 8));
  // Rows outside the four-line segment must keep their values, as must p2 and q2 in every row,
  // since the weak filter changes at most two samples per side.
  for (int y = 0; y < kSize; ++y) {
    const bool seg = y >= 8 && y < 12;
    EXPECT_EQ(*pl.at(7, y), a) << y;
    EXPECT_EQ(*pl.at(8, y), a + (seg ? w.p1Change : 0)) << y;
    EXPECT_EQ(*pl.at(9, y), a + (seg ? w.p0Change : 0)) << y;
    EXPECT_EQ(*pl.at(10, y), a + w.step - (seg ? w.p0Change : 0)) << y;
    EXPECT_EQ(*pl.at(11, y), a + w.step - (seg ? w.p1Change : 0)) << y;
    EXPECT_EQ(*pl.at(12, y), a + w.step) << y;
  }
}

TEST_P(DeblockWeak, HandComputed) {
  if (GetParam().bitDepth == 8) runWeak<uint8_t>(GetParam());
  else runWeak<uint16_t>(GetParam());
}

// The last case in full: (9 * 16 - 3 * 16 + 8) >> 4 = 6, clipped to tC 2 for p0; p1 then moves by
// 2 >> 1 = 1, which its limit of 1 allows.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, DeblockWeak,
    ::testing::Values(
        // Q 18: tC' 3 gives tC 1 at 8 bits; step 26: delta 10 = 10 tC, untouched.
        WeakCase{"delta_equal_10tc_8", 8, 18, 1, 26, 0, 0},
        // Step 25: delta 9 < 10 tC, clipped to 1; tC >> 1 = 0 holds p1.
        WeakCase{"delta_below_10tc_8", 8, 18, 1, 25, 1, 0},
        // Negative step: delta (-96 + 8) >> 4 = -6, clipped to -1.
        WeakCase{"negative_step_8", 8, 18, 1, -16, -1, 0},
        // The same tC' 3 is tC 3 at 10 bits: delta 15 clipped to 3, p1 by 1.
        WeakCase{"tc_3_at_10bit", 10, 18, 1, 40, 3, 1},
        // Q 25: tC' 5, tC 1; with bS 2 the index is 27: tC' 7, tC 2.
        WeakCase{"bs1_q25_8", 8, 25, 1, 16, 1, 0},
        WeakCase{"bs2_q25_8", 8, 25, 2, 16, 2, 1}),
    [](const ::testing::TestParamInfo<WeakCase>& i) { return std::string(i.param.name); });

}  // namespace
