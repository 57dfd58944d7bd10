/*
 * Writes the absolute levels and signs of a block as CABAC bins and works out, alongside, the
 * coefficients and flags a decoder must arrive at. Both encoders walk the block in sub-blocks
 * along diagonal scans, choose contexts from neighbours already coded, and switch to bypass coding
 * once a budget of context-coded bins runs out. The regular encoder goes backwards from the last
 * significant position, the transform-skip encoder forwards over the whole block. Contexts live in
 * the encoder passed in, so blocks must be decoded in the order they were written. The random
 * filler prepares blocks that meet the encoders' preconditions, such as at least one nonzero
 * level.
 */
#include "residual_reference.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace {

// Context numbers of the residual elements (first context of each range).
constexpr int kCtxLastX = 151, kCtxLastY = 174, kCtxSbCoded = 197, kCtxSig = 204;
constexpr int kCtxPar = 267, kCtxGtx = 300, kCtxTsSign = 372;

// Indexed by current state, then by the parity of the level just coded. States 0 and 1 select one
// quantizer and states 2 and 3 the other.
const int kQStateTransTable[4][2] = {{0, 2}, {2, 0}, {1, 3}, {3, 1}};
// Indexed by the sum of neighbouring levels, clamped to 0 to 31: sums up to 6 give 0, 7 to 13 give
// 1, 14 to 27 give 2, and 28 or more give 3.
const int kRiceTable[32] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2,
                            2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3};

// DiagScanOrder[log2W][log2H] as H.266 builds it: (x, y) per scan position.
std::vector<std::pair<int, int>> diagScan(int log2W, int log2H) {
  const int blkWidth = 1 << log2W, blkHeight = 1 << log2H;
  std::vector<std::pair<int, int>> scan;
  int x = 0, y = 0;
  bool stopLoop = false;
  while (!stopLoop) {
    // Walks one anti-diagonal from bottom left to top right and skips positions outside the block.
    // A 2x2 block gives (0,0), (0,1), (1,0), (1,1).
    while (y >= 0) {
      if (x < blkWidth && y < blkHeight) scan.emplace_back(x, y);
      y--;
      x++;
    }
    y = x;
    x = 0;
    // The scan is complete once every position is in it. A side of log2 size 0 works too and gives
    // a scan along a line.
    if (static_cast<int>(scan.size()) >= blkWidth * blkHeight) stopLoop = true;
  }
  return scan;
}

struct SubBlocks {
  int log2SbW, log2SbH;
};

// Sub-blocks are 4x4 when both sides are at least 4. Thin blocks get sub-blocks of 16 coefficients
// in another shape, so 8x2 is one 8x2 sub-block and 1x32 has two of 1x16. Blocks of 2x2, 2x4 and
// 4x2 keep 2x2 sub-blocks, since the correction needs more than 8 coefficients.
SubBlocks subBlocks(int log2TbWidth, int log2TbHeight) {
  int log2SbW = (std::min(log2TbWidth, log2TbHeight) < 2 ? 1 : 2);
  int log2SbH = log2SbW;
  if (log2TbWidth + log2TbHeight > 3) {
    if (log2TbWidth < 2) {
      log2SbW = log2TbWidth;
      log2SbH = 4 - log2SbW;
    } else if (log2TbHeight < 2) {
      log2SbH = log2TbHeight;
      log2SbW = 4 - log2SbH;
    }
  }
  return {log2SbW, log2SbH};
}

// Returns 0 for both 0 and 1. The one caller passes values of 4 or more.
int floorLog2(int v) {
  int n = 0;
  while ((v >> (n + 1)) != 0) ++n;
  return n;
}

// k-th order Exp-Golomb with a limited prefix (H.266 encoder description).
void putEgkLimited(TestCabacEncoder& enc, int symbolVal, int k, int log2TransformRange,
                   int maxPreExtLen) {
  int codeValue = (symbolVal >> k);
  int preExtLen = 0;
  // Each prefix bin doubles the range covered. For value 5 and k 1, codeValue is 2: it exceeds 0
  // but not 2, so the prefix is a single 1.
  while (preExtLen < maxPreExtLen && codeValue > ((2 << preExtLen) - 2)) {
    preExtLen++;
    enc.encodeBypass(1);
  }
  int escapeLength;
  // A prefix of full length carries no closing 0, because the decoder stops counting there, and
  // its suffix has a fixed length.
  if (preExtLen == maxPreExtLen) {
    escapeLength = log2TransformRange;
  } else {
    escapeLength = preExtLen + k;
    enc.encodeBypass(0);
  }
  // Subtracts the values covered by shorter prefixes. In the example 5 becomes 3, sent in 1 + 1
  // bits, so the whole code is 1 0 11.
  symbolVal = symbolVal - (((1 << preExtLen) - 1) << k);
  while ((escapeLength--) > 0) enc.encodeBypass((symbolVal >> escapeLength) & 1);
}

// abs_remainder / dec_abs_level: truncated Rice prefix (cMax 6 << rice) and
// the limited Exp-Golomb suffix of order rice + 1.
void putRemainder(TestCabacEncoder& enc, int value, int cRiceParam) {
  // Values below cMax are coded by the prefix alone. With rice 1, cMax is 12 and the value 9
  // becomes four ones, a 0 and the low bit 1.
  const int cMax = 6 << cRiceParam;
  const int prefixVal = std::min(cMax, value);
  const int unary = prefixVal >> cRiceParam;
  for (int i = 0; i < unary; ++i) enc.encodeBypass(1);
  if (prefixVal < cMax) {
    enc.encodeBypass(0);
    for (int b = cRiceParam - 1; b >= 0; --b) enc.encodeBypass((prefixVal >> b) & 1);
    return;
  }
  // Here six ones have been sent without a closing 0, which tells the decoder that a suffix
  // follows. The suffix codes what is left above cMax, so a value equal to cMax sends a suffix of
  // 0.
  putEgkLimited(enc, value - cMax, cRiceParam + 1, 15, 11);
}

// last_sig_coeff_x/y_prefix with the context derivation of H.266.
void putLastPrefix(TestCabacEncoder& enc, int prefix, int log2TbSize, int log2ZoSize, int cIdx,
                   int firstCtx) {
  int ctxOffset, ctxShift;
  if (cIdx == 0) {
    const int offsetY[6] = {0, 0, 3, 6, 10, 15};
    // The size must be at least 2 samples, or the index would be -1; the caller leaves out the
    // prefix for a side of 1. For 16 samples the offset is 6 and the shift 1, so each pair of bins
    // shares a context.
    ctxOffset = offsetY[log2TbSize - 1];
    ctxShift = (log2TbSize + 1) >> 2;
  } else {
    ctxOffset = 20;
    ctxShift = std::min(std::max((1 << log2TbSize) >> 3, 0), 2);
  }
  // The longest prefix follows from the size after zero-out, while the contexts above use the full
  // size. For a width of 64 cut to 32, cMax is 9. At that length the closing 0 is left out.
  const int cMax = (log2ZoSize << 1) - 1;
  for (int binIdx = 0; binIdx < prefix; ++binIdx)
    enc.encodeDecision(firstCtx + ctxOffset + (binIdx >> ctxShift), 1);
  if (prefix < cMax) enc.encodeDecision(firstCtx + ctxOffset + (prefix >> ctxShift), 0);
}

// Positions 0 to 3 are their own prefix. Position 13 has l = 3, which gives prefix 7, two suffix
// bits and suffix 13 - 4 * 3 = 1.
void lastPrefixSuffix(int pos, int* prefix, int* suffix, int* suffixBins) {
  if (pos < 4) {
    *prefix = pos;
    *suffixBins = 0;
    *suffix = 0;
    return;
  }
  const int l = floorLog2(pos);
  *prefix = 2 * l + ((pos >> (l - 1)) & 1);
  *suffixBins = (*prefix >> 1) - 1;
  *suffix = pos - (1 << *suffixBins) * (2 + (*prefix & 1));
}

int clip16(int v) { return std::min(32767, std::max(-32768, v)); }

}  // namespace

// Returns the log2 of the width, or height, that can hold coefficients. A side of 64 is cut to 32,
// and a 32 side of an SBT luma block with MTS enabled to 16, unless the other side is 64. Encoder
// and random filler both call it, so they agree on the area.
int RefZeroOutLog2(const RefBlock& b, bool height) {
  if (!height) {
    if (b.spsMts && b.sbt && b.cIdx == 0 && b.log2W == 5 && b.log2H < 6) return 4;
    return std::min(b.log2W, 5);
  }
  if (b.spsMts && b.sbt && b.cIdx == 0 && b.log2W < 6 && b.log2H == 5) return 4;
  return std::min(b.log2H, 5);
}

RefResult RefEncodeResidualCoding(TestCabacEncoder& enc, const RefBlock& b) {
  const int W = 1 << b.log2W, H = 1 << b.log2H;
  const int cIdx = b.cIdx;
  // Levels are held as absolute values in raster order; the signs are in a separate array.
  auto target = [&](int x, int y) { return b.level[x + W * y]; };
  RefResult r;
  r.coeff.assign(static_cast<size_t>(W * H), 0);

  const int log2TbWidth = RefZeroOutLog2(b, false);
  const int log2TbHeight = RefZeroOutLog2(b, true);
  const SubBlocks sb = subBlocks(log2TbWidth, log2TbHeight);
  const int log2SbW = sb.log2SbW, log2SbH = sb.log2SbH;
  const int numSbCoeff = 1 << (log2SbW + log2SbH);
  const auto sbScan = diagScan(log2TbWidth - log2SbW, log2TbHeight - log2SbH);
  const auto inScan = diagScan(log2SbW, log2SbH);
  // Turns sub-block i and scan position n within it into block coordinates. The passes below reach
  // positions through it, so they share one order.
  auto posOf = [&](int i, int n) {
    return std::make_pair((sbScan[i].first << log2SbW) + inScan[n].first,
                          (sbScan[i].second << log2SbH) + inScan[n].second);
  };

  // The last significant position: the highest in scan order.
  int lastSubBlock = -1, lastScanPos = -1;
  // Searches from the end of the scan. Setting lastSubBlock also ends the outer loop, as the break
  // leaves just the inner one.
  for (int i = static_cast<int>(sbScan.size()) - 1; i >= 0 && lastSubBlock < 0; --i)
    for (int n = numSbCoeff - 1; n >= 0; --n) {
      const auto p = posOf(i, n);
      if (target(p.first, p.second) != 0) {
        lastSubBlock = i;
        lastScanPos = n;
        break;
      }
    }
  // This syntax cannot express an empty block, so callers must supply at least one nonzero level.
  assert(lastSubBlock >= 0);
  const auto lastPos = posOf(lastSubBlock, lastScanPos);
  const int LastSignificantCoeffX = lastPos.first, LastSignificantCoeffY = lastPos.second;

  int prefixX = 0, suffixX = 0, bitsX = 0, prefixY = 0, suffixY = 0, bitsY = 0;
  lastPrefixSuffix(LastSignificantCoeffX, &prefixX, &suffixX, &bitsX);
  lastPrefixSuffix(LastSignificantCoeffY, &prefixY, &suffixY, &bitsY);
  // A side of one sample has no position to signal. Both prefixes come before both suffixes, so
  // the context-coded bins stay together ahead of the bypass bins.
  if (b.log2W > 0) putLastPrefix(enc, prefixX, b.log2W, log2TbWidth, cIdx, kCtxLastX);
  if (b.log2H > 0) putLastPrefix(enc, prefixY, b.log2H, log2TbHeight, cIdx, kCtxLastY);
  for (int i = bitsX - 1; i >= 0; --i) enc.encodeBypass((suffixX >> i) & 1);
  for (int i = bitsY - 1; i >= 0; --i) enc.encodeBypass((suffixY >> i) & 1);

  // The flags of the result are cleared here and not set, so they depend on their starting values.
  // This one falls when the last level lies in the first sub-block but beyond DC, and it is left
  // alone for transform-skipped blocks.
  if (lastSubBlock == 0 && log2TbWidth >= 2 && log2TbHeight >= 2 && !b.transformSkip &&
      lastScanPos > 0)
    r.lfnstDcOnly = 0;
  // Two ways to lose the allowance: levels beyond the first sub-block, or, in 4x4 and 8x8 blocks,
  // a last position past the eighth of the scan.
  if ((lastSubBlock > 0 && log2TbWidth >= 2 && log2TbHeight >= 2) ||
      (lastScanPos > 7 && (log2TbWidth == 2 || log2TbWidth == 3) && log2TbWidth == log2TbHeight))
    r.lfnstZeroOut = 0;
  if ((lastSubBlock > 0 || lastScanPos > 0) && cIdx == 0) r.mtsDcOnly = 0;

  // Whole-block arrays, indexed [x][y].
  std::vector<std::vector<int>> sigFlag(64, std::vector<int>(64, 0));
  // Everything starts at zero, so neighbours that are not coded, such as those after the last
  // position, add nothing to the sums.
  std::vector<std::vector<int>> absPass1(64, std::vector<int>(64, 0));
  std::vector<std::vector<int>> absLevel(64, std::vector<int>(64, 0));
  std::vector<std::vector<int>> sbCoded(16, std::vector<int>(16, 0));
  const int tbW = 1 << log2TbWidth, tbH = 1 << log2TbHeight;
  const int sbCols = 1 << (log2TbWidth - log2SbW), sbRows = 1 << (log2TbHeight - log2SbH);

  // Sums over up to five neighbours to the right and below. The scan runs backwards, so these have
  // been coded already and a decoder knows them too. The size checks use the zeroed-out size.
  auto locSums = [&](int xC, int yC, int* sumPass1, int* numSig, int* sumAbs) {
    *sumPass1 = *numSig = *sumAbs = 0;
    auto add = [&](int x, int y) {
      *sumPass1 += absPass1[x][y];
      *numSig += sigFlag[x][y];
      *sumAbs += absLevel[x][y];
    };
    if (xC < tbW - 1) {
      add(xC + 1, yC);
      if (xC < tbW - 2) add(xC + 2, yC);
      if (yC < tbH - 1) add(xC + 1, yC + 1);
    }
    if (yC < tbH - 1) {
      add(xC, yC + 1);
      if (yC < tbH - 2) add(xC, yC + 2);
    }
  };
  auto riceParam = [&](int xC, int yC, int baseLevel) {
    int s1, ns, sa;
    locSums(xC, yC, &s1, &ns, &sa);
    // Subtracts what the context-coded bins already account for. A neighbour sum of 30 gives 10
    // and rice 1 with base level 4, but rice 3 with base level 0.
    const int locSumAbs = std::min(31, std::max(0, sa - baseLevel * 5));
    return kRiceTable[locSumAbs];
  };

  // Allows 1.75 context-coded bins per coefficient for the whole block, for example 28 for 4x4.
  // Sub-blocks draw on it in coding order, so later ones may find it used up.
  int remBinsPass1 = ((1 << (log2TbWidth + log2TbHeight)) * 7) >> 2;
  int QState = 0;
  for (int i = lastSubBlock; i >= 0; i--) {
    // Kept because the coefficient pass at the end of the loop has to replay the state changes
    // from the start of the sub-block.
    const int startQStateSb = QState;
    const int xS = sbScan[i].first, yS = sbScan[i].second;
    int inferSbDcSigCoeffFlag = 0;
    bool anyNonZero = false;
    for (int n = 0; n < numSbCoeff; ++n) {
      const auto p = posOf(i, n);
      anyNonZero = anyNonZero || target(p.first, p.second) != 0;
    }
    // The flag is sent just for sub-blocks between the first and the last. The last one holds the
    // last level and the first one is taken as coded, so both are set to 1 without a bin.
    if (i < lastSubBlock && i > 0) {
      int csbfCtx = 0;
      if (xS < sbCols - 1) csbfCtx += sbCoded[xS + 1][yS];
      if (yS < sbRows - 1) csbfCtx += sbCoded[xS][yS + 1];
      sbCoded[xS][yS] = anyNonZero;
      enc.encodeDecision(kCtxSbCoded + std::min(csbfCtx, 1) + (cIdx ? 2 : 0), anyNonZero);
      // If a coded sub-block shows no level at its other positions, the one at position 0 must be
      // nonzero and needs no bin. The flag is dropped as soon as another level is found.
      inferSbDcSigCoeffFlag = 1;
    } else {
      sbCoded[xS][yS] = 1;
    }
    // With 4x4 sub-blocks an index above 3 means column or row 16 or beyond.
    if (sbCoded[xS][yS] && (xS > 3 || yS > 3) && cIdx == 0) r.mtsZeroOut = 0;

    int firstSigScanPosSb = numSbCoeff, lastSigScanPosSb = -1;
    const int firstPosMode0 = (i == lastSubBlock ? lastScanPos : numSbCoeff - 1);
    int firstPosMode1 = firstPosMode0;
    std::vector<int> gt3(16, 0);
    // One position can take up to four context-coded bins: significance, greater than 1, parity
    // and greater than 3. A position is therefore started only while four remain.
    for (int n = firstPosMode0; n >= 0 && remBinsPass1 >= 4; n--) {
      const auto p = posOf(i, n);
      const int xC = p.first, yC = p.second;
      const int t = target(xC, yC);
      const bool isLast = xC == LastSignificantCoeffX && yC == LastSignificantCoeffY;
      if (sbCoded[xS][yS] && (n > 0 || !inferSbDcSigCoeffFlag) && !isLast) {
        int s1, ns, sa;
        locSums(xC, yC, &s1, &ns, &sa);
        const int d = xC + yC;
        int ctxInc;
        // The state picks the context set, the clamped neighbour sum the context within it, and
        // the distance from DC the region. Luma at state 2 with s1 = 3 on diagonal 1 gives 12 + 2
        // + 8 = 22.
        if (cIdx == 0)
          ctxInc = 12 * std::max(0, QState - 1) + std::min((s1 + 1) >> 1, 3) +
                   (d < 2 ? 8 : (d < 5 ? 4 : 0));
        else
          ctxInc = 36 + 8 * std::max(0, QState - 1) + std::min((s1 + 1) >> 1, 3) + (d < 2 ? 4 : 0);
        sigFlag[xC][yC] = t != 0;
        enc.encodeDecision(kCtxSig + ctxInc, t != 0);
        remBinsPass1--;
        if (sigFlag[xC][yC]) inferSbDcSigCoeffFlag = 0;
      } else {
        // No bin is sent when the decoder can infer the answer: the last position is nonzero by
        // definition, and so is position 0 of a sub-block with no other level.
        sigFlag[xC][yC] = isLast || (sbCoded[xS][yS] && n == 0 && inferSbDcSigCoeffFlag);
        assert(sigFlag[xC][yC] == (t != 0));
      }
      int par = 0, gt1 = 0;
      if (sigFlag[xC][yC]) {
        int ctxOffset;
        if (isLast) {
          // The last position has contexts of its own, the first of the luma range and the first
          // of the chroma range.
          ctxOffset = cIdx == 0 ? 0 : 21;
        } else {
          int s1, ns, sa;
          locSums(xC, yC, &s1, &ns, &sa);
          const int d = xC + yC;
          // s1 - ns measures how far the neighbours exceed 1. Luma with s1 = 6 and ns = 3 on
          // diagonal 4 gives 3 + 1 + 5 = 9.
          if (cIdx == 0)
            ctxOffset = std::min(s1 - ns, 4) + 1 + (d == 0 ? 15 : d < 3 ? 10 : d < 10 ? 5 : 0);
          else
            ctxOffset = std::min(s1 - ns, 4) + 1 + (d == 0 ? 5 : 0) + 21;
        }
        gt1 = t > 1;
        enc.encodeDecision(kCtxGtx + ctxOffset, gt1);
        remBinsPass1--;
        if (gt1) {
          // Parity and the greater-than-3 flag let the remainder count in steps of two. Level 9
          // sends parity 1 and both flags, which makes 5, and leaves a remainder of 2.
          par = (t - 2) & 1;
          enc.encodeDecision(kCtxPar + ctxOffset, par);
          gt3[n] = t > 3;
          enc.encodeDecision(kCtxGtx + 32 + ctxOffset, gt3[n]);
          remBinsPass1 -= 2;
        }
        if (lastSigScanPosSb == -1) lastSigScanPosSb = n;
        firstSigScanPosSb = n;
      }
      absPass1[xC][yC] = sigFlag[xC][yC] + par + gt1 + 2 * gt3[n];
      // The parity of the partial level is enough, since the remainder adds an even amount and the
      // final level has the same parity.
      if (b.depQuant) QState = kQStateTransTable[QState][absPass1[xC][yC] & 1];
      // Ends up as the first position this pass did not reach. The two loops below split the
      // sub-block there: remainders above it, whole levels from it down.
      firstPosMode1 = n - 1;
    }
    for (int n = firstPosMode0; n > firstPosMode1; n--) {
      const auto p = posOf(i, n);
      const int xC = p.first, yC = p.second;
      int rem = 0;
      if (gt3[n]) {
        rem = (target(xC, yC) - absPass1[xC][yC]) / 2;
        // The rice parameter reads full neighbour levels, so each level must be completed, as
        // below, before the next position is handled.
        putRemainder(enc, rem, riceParam(xC, yC, 4));
      }
      absLevel[xC][yC] = absPass1[xC][yC] + 2 * rem;
      assert(absLevel[xC][yC] == target(xC, yC));
    }
    for (int n = firstPosMode1; n >= 0; n--) {
      const auto p = posOf(i, n);
      const int xC = p.first, yC = p.second;
      const int t = target(xC, yC);
      if (sbCoded[xS][yS]) {
        const int cRiceParam = riceParam(xC, yC, 0);
        // A zero is coded as ZeroPos and levels from 1 to ZeroPos move down by one to make room.
        // In state 0 with rice 0, ZeroPos is 1: level 1 is sent as 0, 0 as 1, and 2 as 2.
        const int ZeroPos = (QState < 2 ? 1 : 2) << cRiceParam;
        const int decAbsLevel = t == 0 ? ZeroPos : (t <= ZeroPos ? t - 1 : t);
        putRemainder(enc, decAbsLevel, cRiceParam);
      }
      absLevel[xC][yC] = t;
      if (t > 0) {
        if (lastSigScanPosSb == -1) lastSigScanPosSb = n;
        firstSigScanPosSb = n;
      }
      // The state goes on from where the first pass left it, because ZeroPos at the next position
      // depends on it.
      if (b.depQuant) QState = kQStateTransTable[QState][t & 1];
    }
    // The first and last level must be more than 3 scan positions apart for a sign to be hidden.
    // Dependent quantization rules it out.
    const bool signHidden = !b.depQuant && b.signHiding && lastSigScanPosSb - firstSigScanPosSb > 3;
    // Signs follow once all levels of the sub-block are sent, since a decoder needs both ends of
    // the run of levels to know whether a sign is missing.
    for (int n = numSbCoeff - 1; n >= 0; n--) {
      const auto p = posOf(i, n);
      if (absLevel[p.first][p.second] > 0 && (!signHidden || n != firstSigScanPosSb))
        enc.encodeBypass(b.negative[p.first + W * p.second] ? 1 : 0);
    }
    auto sign = [&](int n, int x, int y) {
      return (signHidden && n == firstSigScanPosSb) ? 0 : b.negative[x + W * y];
    };
    if (b.depQuant) {
      // Replays the states, now from the top of the scan. In the last sub-block the extra
      // positions above the last level are zero and the state starts at 0, which a zero level maps
      // to itself, so the replay matches the coding passes.
      QState = startQStateSb;
      for (int n = numSbCoeff - 1; n >= 0; n--) {
        const auto p = posOf(i, n);
        const int a = absLevel[p.first][p.second];
        if (a > 0)
          r.coeff[p.first + W * p.second] =
              clip16((2 * a - (QState > 1 ? 1 : 0)) * (1 - 2 * sign(n, p.first, p.second)));
        // Zero levels move the state as well, so this stands outside the test for a nonzero level.
        // A level of 3 in state 2 gives 2 * 3 - 1 = 5.
        QState = kQStateTransTable[QState][a & 1];
      }
    } else {
      int sumAbsLevel = 0;
      for (int n = numSbCoeff - 1; n >= 0; n--) {
        const auto p = posOf(i, n);
        const int a = absLevel[p.first][p.second];
        if (a > 0) {
          int v = a * (1 - 2 * sign(n, p.first, p.second));
          if (signHidden) {
            sumAbsLevel += a;
            // The hidden sign is read from parity: an odd sum of levels means negative. This
            // position is the last nonzero one visited, so the sum is complete. The expected sign
            // may thus differ from the one in the input block.
            if (n == firstSigScanPosSb && (sumAbsLevel % 2) == 1) v = -v;
          }
          r.coeff[p.first + W * p.second] = clip16(v);
        }
      }
    }
  }
  // The extents are taken from the reconstructed coefficients, not from the coded last position,
  // which is last in scan order and need not have the largest column or row.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (r.coeff[x + W * y] != 0) {
        r.maxX = std::max(r.maxX, x);
        r.maxY = std::max(r.maxY, y);
      }
  return r;
}

// Unlike the regular syntax it sends no last position and goes forwards, so contexts and
// prediction look left and above. The block must hold a nonzero level, and its sides may be at
// most 32, the size of the arrays here.
RefResult RefEncodeResidualTsCoding(TestCabacEncoder& enc, const RefBlock& b) {
  const int W = 1 << b.log2W, H = 1 << b.log2H;
  auto target = [&](int x, int y) { return b.level[x + W * y]; };
  RefResult r;
  r.coeff.assign(static_cast<size_t>(W * H), 0);
  const SubBlocks sb = subBlocks(b.log2W, b.log2H);
  const int log2SbW = sb.log2SbW, log2SbH = sb.log2SbH;
  const int numSbCoeff = 1 << (log2SbW + log2SbH);
  const auto sbScan = diagScan(b.log2W - log2SbW, b.log2H - log2SbH);
  const auto inScan = diagScan(log2SbW, log2SbH);
  const int lastSubBlock = static_cast<int>(sbScan.size()) - 1;

  std::vector<std::vector<int>> sigFlag(32, std::vector<int>(32, 0));
  std::vector<std::vector<int>> coeffSignLevel(32, std::vector<int>(32, 0));
  std::vector<std::vector<int>> absLevel(32, std::vector<int>(32, 0));
  std::vector<std::vector<int>> sbCoded(16, std::vector<int>(16, 0));

  int inferSbCbf = 1;
  // Uses the same 1.75 bins per coefficient, over the full block. The first two passes of each
  // sub-block draw on it.
  int RemCcbs = ((1 << (b.log2W + b.log2H)) * 7) >> 2;
  for (int i = 0; i <= lastSubBlock; i++) {
    const int xS = sbScan[i].first, yS = sbScan[i].second;
    bool anyNonZero = false;
    for (int n = 0; n < numSbCoeff; ++n)
      anyNonZero = anyNonZero || target((xS << log2SbW) + inScan[n].first,
                                        (yS << log2SbH) + inScan[n].second) != 0;
    // If all earlier sub-blocks were empty, the last one must hold a level, so its flag is
    // inferred. An all-zero block would therefore trip the assertion below.
    if (i != lastSubBlock || !inferSbCbf) {
      int ctxInc = 4;
      if (xS > 0) ctxInc += sbCoded[xS - 1][yS];
      if (yS > 0) ctxInc += sbCoded[xS][yS - 1];
      sbCoded[xS][yS] = anyNonZero;
      enc.encodeDecision(kCtxSbCoded + ctxInc, anyNonZero);
    } else {
      sbCoded[xS][yS] = 1;
      assert(anyNonZero);
    }
    if (sbCoded[xS][yS] && i < lastSubBlock) inferSbCbf = 0;

    // gtx holds five greater-than flags per position, at n * 5 + j. These arrays are new for each
    // sub-block, so positions a pass does not reach read as 0.
    std::vector<int> gtx(16 * 5, 0), par(16, 0), absPass1(16, 0), absPass2(16, 0), sgn(16, 0);
    int inferSbSigCoeffFlag = 1;
    int lastScanPosPass1 = -1;
    for (int n = 0; n <= numSbCoeff - 1 && RemCcbs >= 4; n++) {
      const int xC = (xS << log2SbW) + inScan[n].first, yC = (yS << log2SbH) + inScan[n].second;
      const int t = target(xC, yC);
      const int locNumSig = (xC > 0 ? sigFlag[xC - 1][yC] : 0) + (yC > 0 ? sigFlag[xC][yC - 1] : 0);
      // The final position of a coded sub-block is inferred as nonzero if none of the earlier ones
      // was.
      if (sbCoded[xS][yS] && (n != numSbCoeff - 1 || !inferSbSigCoeffFlag)) {
        sigFlag[xC][yC] = t != 0;
        enc.encodeDecision(kCtxSig + 60 + locNumSig, t != 0);
        RemCcbs--;
        if (sigFlag[xC][yC]) inferSbSigCoeffFlag = 0;
      } else {
        sigFlag[xC][yC] = sbCoded[xS][yS] ? 1 : 0;
        assert(sigFlag[xC][yC] == (t != 0));
      }
      coeffSignLevel[xC][yC] = 0;
      if (sigFlag[xC][yC]) {
        const int leftSign = xC > 0 ? coeffSignLevel[xC - 1][yC] : 0;
        const int aboveSign = yC > 0 ? coeffSignLevel[xC][yC - 1] : 0;
        int ctxInc;
        // Context 0 covers neighbours that are both zero or have opposite signs, 1 those with no
        // negative sign, and 2 the rest. BDPCM uses a second set of three.
        if ((leftSign == 0 && aboveSign == 0) || leftSign == -aboveSign)
          ctxInc = b.bdpcm ? 3 : 0;
        else if (leftSign >= 0 && aboveSign >= 0)
          ctxInc = b.bdpcm ? 4 : 1;
        else
          ctxInc = b.bdpcm ? 5 : 2;
        sgn[n] = b.negative[xC + W * yC];
        enc.encodeDecision(kCtxTsSign + ctxInc, sgn[n]);
        RemCcbs--;
        coeffSignLevel[xC][yC] = sgn[n] ? -1 : 1;
        gtx[n * 5 + 0] = t > 1;
        enc.encodeDecision(kCtxGtx + (b.bdpcm ? 67 : 64 + locNumSig), gtx[n * 5]);
        RemCcbs--;
        if (gtx[n * 5]) {
          par[n] = (t - 2) & 1;
          enc.encodeDecision(kCtxPar + 32, par[n]);
          RemCcbs--;
        }
      }
      absPass1[n] = sigFlag[xC][yC] + par[n] + gtx[n * 5];
      // Marks how far this pass got. The last pass uses it to tell which positions already have a
      // sign and a partial level.
      lastScanPosPass1 = n;
    }
    int lastScanPosPass2 = -1;
    for (int n = 0; n <= numSbCoeff - 1 && RemCcbs >= 4; n++) {
      const int xC = (xS << log2SbW) + inScan[n].first, yC = (yS << log2SbH) + inScan[n].second;
      const int t = target(xC, yC);
      absPass2[n] = absPass1[n];
      for (int j = 1; j < 5; j++) {
        if (gtx[n * 5 + j - 1]) {
          // Flag j raises the known level by 2 and is sent only if the flag before it was set.
          // Level 7 has 3 from the first pass, then flags at 4 and 6 set and at 8 clear, so 3 + 2
          // * 2 = 7 and no remainder is needed.
          gtx[n * 5 + j] = t >= 2 + 2 * j;
          enc.encodeDecision(kCtxGtx + 67 + j, gtx[n * 5 + j]);
          RemCcbs--;
        }
        absPass2[n] += 2 * gtx[n * 5 + j];
      }
      lastScanPosPass2 = n;
    }
    for (int n = 0; n <= numSbCoeff - 1; n++) {
      const int xC = (xS << log2SbW) + inScan[n].first, yC = (yS << log2SbH) + inScan[n].second;
      const int t = target(xC, yC);
      int a;
      int negative = sgn[n];
      if (n <= lastScanPosPass2) {
        // A remainder is due when all four flags of the second pass were set, leaving 10 or 11.
        // Level 15 stands at 11 and sends (15 - 11) / 2 = 2.
        if (absPass2[n] >= 10) putRemainder(enc, (t - absPass2[n]) / 2, 1);
        a = t;
      } else if (n <= lastScanPosPass1) {
        // The bin budget ended before the second pass got here, so only the first flag and the
        // parity are known. A partial level of 2 or 3 is followed by the rest.
        if (absPass1[n] >= 2) putRemainder(enc, (t - absPass1[n]) / 2, 1);
        a = t;
      } else {
        // Reached by neither pass: the whole level goes out in bypass bins, with its sign right
        // after it.
        if (sbCoded[xS][yS]) putRemainder(enc, t, 1);
        a = t;
        negative = 0;
        if (t) {
          negative = b.negative[xC + W * yC];
          enc.encodeBypass(negative);
        }
      }
      // Undoes the prediction from the left and above levels. With predictor 5, a coded 1 stands
      // for 5, coded 2 to 5 stand for 1 to 4, and 6 or more stand for themselves. The block's
      // levels are the coded ones, so the expected coefficients can differ from them.
      if (!b.bdpcm && n <= lastScanPosPass1) {
        const int absLeftCoeff = xC > 0 ? absLevel[xC - 1][yC] : 0;
        const int absAboveCoeff = yC > 0 ? absLevel[xC][yC - 1] : 0;
        const int predCoeff = std::max(absLeftCoeff, absAboveCoeff);
        if (a == 1 && predCoeff > 0)
          a = predCoeff;
        else if (a > 0 && a <= predCoeff)
          a--;
      }
      // Stores the mapped level, not the coded one, because the neighbours to the right and below
      // predict from it.
      absLevel[xC][yC] = a;
      r.coeff[xC + W * yC] = clip16((1 - 2 * negative) * a);
    }
  }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (r.coeff[x + W * y] != 0) {
        r.maxX = std::max(r.maxX, x);
        r.maxY = std::max(r.maxY, y);
      }
  return r;
}

// Size, component and tool flags of the block must be set beforehand; level and sign arrays are
// allocated here. The same generator state and block settings lead to the same levels within one
// standard library, whose distributions decide how draws are used.
void RefFillRandomLevels(std::mt19937& rng, RefBlock* b, bool tsCoding, double density,
                         int maxLevel) {
  const int W = 1 << b->log2W, H = 1 << b->log2H;
  const bool ts = tsCoding;
  // Regular coding may place levels only inside the area left after zero-out, as the encoder's
  // scan does not visit the rest and would drop them.
  const int zoW = ts ? W : 1 << RefZeroOutLog2(*b, false);
  const int zoH = ts ? H : 1 << RefZeroOutLog2(*b, true);
  b->level.assign(static_cast<size_t>(W * H), 0);
  b->negative.assign(static_cast<size_t>(W * H), 0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // The upper bound is at least 41 because the distribution needs a valid range even when maxLevel
  // is 20 or 30. The cap on the chosen value below then brings the level down to maxLevel.
  std::uniform_int_distribution<int> small(1, 3), mid(4, 40), large(41, std::max(41, maxLevel));
  bool any = false;
  for (int y = 0; y < zoH; ++y)
    for (int x = 0; x < zoW; ++x) {
      // A sign is drawn for positions that stay zero as well; the encoders ignore it there.
      b->negative[x + W * y] = u(rng) < 0.5;
      if (u(rng) >= density) continue;
      const double kind = u(rng);
      // About 75% of the levels are 1 to 3, 22% are 4 to 40 and 3% are larger, so both the
      // flag-coded and the escape-coded paths are used.
      b->level[x + W * y] =
          std::min(maxLevel, kind < 0.75 ? small(rng) : (kind < 0.97 ? mid(rng) : large(rng)));
      any = true;
    }
  // A low density can leave a small block empty, which the encoders do not accept, so one small
  // level is placed at a random position in the permitted area.
  if (!any) {
    std::uniform_int_distribution<int> px(0, zoW - 1), py(0, zoH - 1);
    b->level[px(rng) + W * py(rng)] = small(rng);
  }
}
