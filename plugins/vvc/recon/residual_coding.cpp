#include "residual_coding.h"

#include <cstring>

#include "cabac_elements.h"
#include "log.h"
#include "slice.h"
#include "syntax_helpers.h"

namespace {

// ---------------------------------------------------------------------------
// Up-right diagonal scans of every block from 1x1 to 16x16: the sub-block
// grids (up to 8x8) and the sub-blocks (4x4, 2x2, 2x8, 8x2, 1x16, 16x1).

constexpr int kScanLog2Sizes = 5;

struct DiagScans {
  // Position of each scan index: x in the low nibble, y in the high nibble.
  uint8_t pos[961];
  // Scan index of each raster position (y * width + x).
  uint8_t index[961];
  uint16_t start[kScanLog2Sizes][kScanLog2Sizes];
};

constexpr DiagScans makeDiagScans() {
  DiagScans t{};
  int offset = 0;
  for (int log2W = 0; log2W < kScanLog2Sizes; ++log2W) {
    for (int log2H = 0; log2H < kScanLog2Sizes; ++log2H) {
      const int w = 1 << log2W, h = 1 << log2H;
      t.start[log2W][log2H] = static_cast<uint16_t>(offset);
      int i = 0, x = 0, y = 0;
      while (i < w * h) {
        while (y >= 0) {
          if (x < w && y < h) {
            t.pos[offset + i] = static_cast<uint8_t>(x | (y << 4));
            t.index[offset + y * w + x] = static_cast<uint8_t>(i);
            ++i;
          }
          --y;
          ++x;
        }
        y = x;
        x = 0;
      }
      offset += w * h;
    }
  }
  return t;
}

constexpr DiagScans kScan = makeDiagScans();

// Dependent quantization: next state by the parity of the level.
constexpr uint8_t kQStateNext[4][2] = {{0, 2}, {2, 0}, {1, 3}, {3, 1}};

// Row stride of the template arrays of the parse state; the arrays cover
// 34 rows (32 positions and the two the template reaches beyond them).
constexpr int kStride = 36;
constexpr int kTemplateRows = 34;
static_assert(sizeof(VVCD_ParseState::residualPass1) == kTemplateRows * kStride,
              "template layout of the parse state");
// Row stride of the transform-skip absolute levels.
constexpr int kTsStride = 32;

// Escape length of abs_remainder and dec_abs_level: a 15-bit transform range.
constexpr uint32_t kLog2TransformRange = 15;
constexpr uint32_t kMaxPrefixExtLen = 11;

inline int log2Size(int size) {
  if (size <= 0 || size > 64 || (size & (size - 1)) != 0) return -1;
  return __builtin_ctz(static_cast<unsigned>(size));
}

inline int16_t saturate16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

using vvcd_syntax::minInt;

// abs_remainder and dec_abs_level: a truncated Rice prefix with cMax 6 << rice,
// then a limited Exp-Golomb suffix of order rice + 1.
inline uint32_t readRemainder(VVCD_CABAC_Ctx* cabac, uint32_t rice) {
  uint32_t prefix = 0;
  while (prefix < 6 && VVCD_CABAC_DecodeBypass(cabac)) ++prefix;
  if (prefix < 6) return (prefix << rice) + VVCD_CABAC_DecodeBypassBins(cabac, rice);
  uint32_t ext = 0;
  while (ext < kMaxPrefixExtLen && VVCD_CABAC_DecodeBypass(cabac)) ++ext;
  const uint32_t k = rice + 1;
  const uint32_t length = ext == kMaxPrefixExtLen ? kLog2TransformRange : ext + k;
  return (6u << rice) + (((1u << ext) - 1) << k) + VVCD_CABAC_DecodeBypassBins(cabac, length);
}

// Sub-block size of a (zeroed-out) transform block: 4x4, or 2x2, 2x8, 8x2,
// 1x16, 16x1 for narrow blocks.
inline void subBlockSize(int log2W, int log2H, int* log2SbW, int* log2SbH) {
  int w = minInt(log2W, log2H) < 2 ? 1 : 2;
  int h = w;
  if (log2W + log2H > 3) {
    if (log2W < 2) {
      w = log2W;
      h = 4 - w;
    } else if (log2H < 2) {
      h = log2H;
      w = 4 - h;
    }
  }
  *log2SbW = w;
  *log2SbH = h;
}

// The coefficient block of the next TU of component cIdx, or null when it
// would not fit the CTU's buffer.
int16_t* coefficientBlock(VVCD_CtuRecord* ctu, const VVCD_ParseState* ps, int cIdx, int area) {
  const int32_t capacity = cIdx == 0 ? ps->ctuSize * ps->ctuSize : ps->ctuSize * ps->ctuSize / 4;
  const int32_t offset =
      cIdx == 0 ? ps->codedAreaY : (cIdx == 1 ? ps->codedAreaCb : ps->codedAreaCr);
  int16_t* base = cIdx == 0 ? ctu->coeffY : (cIdx == 1 ? ctu->coeffCb : ctu->coeffCr);
  if (base == nullptr || offset < 0 || offset + area > capacity) return nullptr;
  return base + offset;
}

// cRiceParam from the absolute levels of the template (capped at 255 each,
// which does not change the clipped sum).
inline uint32_t riceParam(const uint8_t* a, int baseLevel) {
  const int sum = a[1] + a[2] + a[kStride] + a[2 * kStride] + a[kStride + 1] - 5 * baseLevel;
  return VVCD_CABAC_RiceParam[sum < 0 ? 0 : (sum > 31 ? 31 : sum)];
}

}  // namespace

int VVCD_IQT_residual_coding(int width, int height, int cIdx, bool spsMtsEnabled,
                             bool transformSkip, const vvc::VvcSlice* slice, VVCD_CtuRecord* ctu,
                             VVCD_CABAC_Ctx* cabac, int* maxX, int* maxY) {
  if (slice == nullptr || ctu == nullptr || cabac == nullptr || maxX == nullptr ||
      maxY == nullptr || ctu->parseState == nullptr)
    return VVC_FAIL(-3);
  VVCD_ParseState* ps = ctu->parseState;
  const int log2W = log2Size(width), log2H = log2Size(height);
  if (log2W < 0 || log2H < 0 || cIdx < 0 || cIdx > 2) return VVC_FAIL(-26);
  int16_t* out = coefficientBlock(ctu, ps, cIdx, width * height);
  if (out == nullptr) return VVC_FAIL(-26);
  std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(width * height));

  // Zero-out: only the top-left 32x32 (16 wide or high for the residual half
  // of an SBT luma block of 32 under MTS) can hold coefficients.
  const bool sbtZeroOut = spsMtsEnabled && ps->sbtFlag && cIdx == 0;
  const int lw = (sbtZeroOut && log2W == 5 && log2H < 6) ? 4 : minInt(log2W, 5);
  const int lh = (sbtZeroOut && log2H == 5 && log2W < 6) ? 4 : minInt(log2H, 5);

  const uint32_t prefixX =
      log2W > 0 ? VVCD_CABAC_last_sig_coeff_prefix(cabac, false, cIdx, log2W, lw) : 0;
  const uint32_t prefixY =
      log2H > 0 ? VVCD_CABAC_last_sig_coeff_prefix(cabac, true, cIdx, log2H, lh) : 0;
  if ((log2W > 0 && prefixX > static_cast<uint32_t>(2 * lw - 1)) ||
      (log2H > 0 && prefixY > static_cast<uint32_t>(2 * lh - 1)))
    return VVC_FAIL(-26);
  const uint32_t lastX = VVCD_CABAC_last_sig_coeff_position(cabac, prefixX);
  const uint32_t lastY = VVCD_CABAC_last_sig_coeff_position(cabac, prefixY);
  if (lastX >= (1u << lw) || lastY >= (1u << lh)) return VVC_FAIL(-26);

  int sbW, sbH;
  subBlockSize(lw, lh, &sbW, &sbH);
  const int gridLw = lw - sbW, gridLh = lh - sbH;
  if (gridLw < 0 || gridLh < 0) return VVC_FAIL(-26);
  const int numSb = 1 << (sbW + sbH);
  const uint8_t* gridScan = kScan.pos + kScan.start[gridLw][gridLh];
  const uint8_t* sbScan = kScan.pos + kScan.start[sbW][sbH];
  const int lastSubBlock =
      kScan.index[kScan.start[gridLw][gridLh] + ((lastY >> sbH) << gridLw) + (lastX >> sbW)];
  const int lastScanPos = kScan.index[kScan.start[sbW][sbH] + ((lastY & ((1u << sbH) - 1)) << sbW) +
                                      (lastX & ((1u << sbW) - 1))];

  if (lastSubBlock == 0 && lw >= 2 && lh >= 2 && !transformSkip && lastScanPos > 0)
    ps->lfnstDcOnly = 0;
  if ((lastSubBlock > 0 && lw >= 2 && lh >= 2) ||
      (lastScanPos > 7 && (lw == 2 || lw == 3) && lw == lh))
    ps->lfnstZeroOutSigCoeffFlag = 0;
  if ((lastSubBlock > 0 || lastScanPos > 0) && cIdx == 0) ps->mtsDcOnly = 0;

  // Templates start at zero over the block and the two rows and columns
  // beyond it.
  const int spanW = (1 << lw) + 2, spanH = (1 << lh) + 2;
  for (int y = 0; y < spanH; ++y) {
    std::memset(ps->residualPass1 + y * kStride, 0, static_cast<size_t>(spanW));
    std::memset(ps->residualAbs + y * kStride, 0, static_cast<size_t>(spanW));
  }
  // Coded sub-blocks, with a zero column and row beyond the grid.
  uint8_t sbCoded[9][9];
  std::memset(sbCoded, 0, sizeof(sbCoded));

  const bool depQuant = slice->depQuantUsed != 0;
  const bool signHiding = slice->signDataHidingUsed != 0 && !depQuant;
  const int sigBase = VVCD_CTX_SIG_COEFF_FLAG + (cIdx ? 36 : 0);
  const int stateStep = cIdx ? 8 : 12;
  const int lastCtxOffset = cIdx ? 21 : 0;
  int remBins = ((1 << (lw + lh)) * 7) >> 2;
  int state = 0;
  int mx = 0, my = 0;

  for (int i = lastSubBlock; i >= 0; --i) {
    const int xS = gridScan[i] & 15, yS = gridScan[i] >> 4;
    const int startState = state;
    bool coded = true;
    bool inferDc = false;
    if (i < lastSubBlock && i > 0) {
      const int csbf = sbCoded[yS][xS + 1] | sbCoded[yS + 1][xS];
      coded = VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_SB_CODED_FLAG + csbf + (cIdx ? 2 : 0)) != 0;
      inferDc = true;
    }
    sbCoded[yS][xS] = coded;
    if (coded && (xS > 3 || yS > 3) && cIdx == 0) ps->mtsZeroOutSigCoeffFlag = 0;

    const int x0 = xS << sbW, y0 = yS << sbH;
    int absLevel[16] = {};
    uint8_t pass1[16] = {};
    int firstSig = numSb, lastSig = -1;
    const int firstPosMode0 = i == lastSubBlock ? lastScanPos : numSb - 1;

    // Pass 1: significance, greater-than-1, parity and greater-than-3 flags
    // while the context-coded bin budget lasts.
    int n = firstPosMode0;
    for (; n >= 0 && remBins >= 4; --n) {
      const int xC = x0 + (sbScan[n] & 15), yC = y0 + (sbScan[n] >> 4);
      uint8_t* t = ps->residualPass1 + yC * kStride + xC;
      const bool isLast = i == lastSubBlock && n == lastScanPos;
      const int d = xC + yC;
      int sig;
      int tmpl = -1;
      if (isLast) {
        sig = 1;
      } else if (!coded) {
        sig = 0;
      } else if (n == 0 && inferDc) {
        sig = 1;
      } else {
        tmpl = t[1] + t[2] + t[kStride] + t[2 * kStride] + t[kStride + 1];
        const int sum = tmpl & 31;
        const int qs = state > 1 ? state - 1 : 0;
        const int diag = cIdx ? (d < 2 ? 4 : 0) : (d < 2 ? 8 : (d < 5 ? 4 : 0));
        sig = static_cast<int>(VVCD_CABAC_DecodeBin(
            cabac, sigBase + stateStep * qs + minInt((sum + 1) >> 1, 3) + diag));
        --remBins;
        if (sig) inferDc = false;
      }
      int level = 0;
      if (sig) {
        int offset = lastCtxOffset;
        if (!isLast) {
          if (tmpl < 0) tmpl = t[1] + t[2] + t[kStride] + t[2 * kStride] + t[kStride + 1];
          offset = minInt((tmpl & 31) - (tmpl >> 5), 4) + 1;
          offset += cIdx ? (d == 0 ? 5 : 0) + 21 : (d == 0 ? 15 : (d < 3 ? 10 : (d < 10 ? 5 : 0)));
        }
        const int gt1 =
            static_cast<int>(VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_ABS_LEVEL_GTX_FLAG + offset));
        --remBins;
        level = 1 + gt1;
        if (gt1) {
          level += static_cast<int>(VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_PAR_LEVEL_FLAG + offset));
          level += 2 * static_cast<int>(
                           VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_ABS_LEVEL_GTX_FLAG + 32 + offset));
          remBins -= 2;
        }
        if (lastSig < 0) lastSig = n;
        firstSig = n;
      }
      *t = static_cast<uint8_t>(level | (sig << 5));
      pass1[n] = static_cast<uint8_t>(level);
      if (depQuant) state = kQStateNext[state][level & 1];
    }
    const int firstPosMode1 = n;

    // Pass 2: remainders of the levels that reached the greater-than-3 flag.
    for (int m = firstPosMode0; m > firstPosMode1; --m) {
      const int xC = x0 + (sbScan[m] & 15), yC = y0 + (sbScan[m] >> 4);
      uint8_t* a = ps->residualAbs + yC * kStride + xC;
      int level = pass1[m];
      if (level >= 4) level += 2 * static_cast<int>(readRemainder(cabac, riceParam(a, 4)));
      absLevel[m] = level;
      *a = static_cast<uint8_t>(level > 255 ? 255 : level);
    }

    // Pass 3: whole levels beyond the budget.
    for (int m = firstPosMode1; m >= 0; --m) {
      const int xC = x0 + (sbScan[m] & 15), yC = y0 + (sbScan[m] >> 4);
      uint8_t* a = ps->residualAbs + yC * kStride + xC;
      int level = 0;
      if (coded) {
        const uint32_t rice = riceParam(a, 0);
        const uint32_t value = readRemainder(cabac, rice);
        const uint32_t zeroPos = (state < 2 ? 1u : 2u) << rice;
        level = static_cast<int>(value == zeroPos ? 0 : (value < zeroPos ? value + 1 : value));
      }
      absLevel[m] = level;
      *a = static_cast<uint8_t>(level > 255 ? 255 : level);
      if (level) {
        if (lastSig < 0) lastSig = m;
        firstSig = m;
      }
      if (depQuant) state = kQStateNext[state][level & 1];
    }
    if (lastSig < 0) continue;

    // Signs, bypass-coded from the highest scan position down; with sign
    // data hiding the first significant position's sign is not coded.
    const bool hidden = signHiding && lastSig - firstSig > 3;
    uint32_t signCount = 0;
    for (int m = firstPosMode0; m >= 0; --m) signCount += absLevel[m] != 0;
    if (hidden) --signCount;
    uint32_t signs = VVCD_CABAC_DecodeBypassBins(cabac, signCount);

    int qState = startState;
    int sumAbs = 0;
    for (int m = firstPosMode0; m >= 0; --m) {
      const int level = absLevel[m];
      if (level) {
        const int xC = x0 + (sbScan[m] & 15), yC = y0 + (sbScan[m] >> 4);
        bool negative = false;
        if (!hidden || m != firstSig) negative = (signs >> --signCount) & 1;
        int32_t value;
        if (depQuant) {
          value = 2 * level - (qState > 1 ? 1 : 0);
        } else {
          value = level;
          sumAbs += level;
          if (hidden && m == firstSig && (sumAbs & 1)) negative = !negative;
        }
        out[xC + width * yC] = saturate16(negative ? -value : value);
        if (xC > mx) mx = xC;
        if (yC > my) my = yC;
      }
      if (depQuant) qState = kQStateNext[qState][level & 1];
    }
  }
  *maxX = mx;
  *maxY = my;
  return 0;
}

int VVCD_IQT_residual_ts_coding(int width, int height, int cIdx, VVCD_CtuRecord* ctu,
                                VVCD_CABAC_Ctx* cabac, int* maxX, int* maxY, bool bdpcm) {
  if (ctu == nullptr || cabac == nullptr || maxX == nullptr || maxY == nullptr ||
      ctu->parseState == nullptr)
    return VVC_FAIL(-3);
  VVCD_ParseState* ps = ctu->parseState;
  const int log2W = log2Size(width), log2H = log2Size(height);
  if (log2W < 0 || log2H < 0 || log2W > 5 || log2H > 5 || cIdx < 0 || cIdx > 2)
    return VVC_FAIL(-26);
  int16_t* out = coefficientBlock(ctu, ps, cIdx, width * height);
  if (out == nullptr) return VVC_FAIL(-26);
  std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(width * height));

  int sbW, sbH;
  subBlockSize(log2W, log2H, &sbW, &sbH);
  const int gridLw = log2W - sbW, gridLh = log2H - sbH;
  if (gridLw < 0 || gridLh < 0) return VVC_FAIL(-26);
  const int numSb = 1 << (sbW + sbH);
  const int lastSubBlock = (1 << (gridLw + gridLh)) - 1;
  const uint8_t* gridScan = kScan.pos + kScan.start[gridLw][gridLh];
  const uint8_t* sbScan = kScan.pos + kScan.start[sbW][sbH];

  // Per position in flags: bit 0 significant, bit 1 negative, bit 2
  // positive (the sign level of the first pass). Every position a template
  // reads lies earlier in the forward scan and is written before it is read.
  uint8_t* flags = ps->residualPass1;
  int32_t* absLevels = ps->tsAbsLevel;
  // Coded sub-blocks, with a zero column and row before the grid.
  uint8_t sbCoded[9][9];
  std::memset(sbCoded, 0, sizeof(sbCoded));

  int remBins = ((1 << (log2W + log2H)) * 7) >> 2;
  bool inferSbCoded = true;
  int mx = 0, my = 0;
  for (int i = 0; i <= lastSubBlock; ++i) {
    const int xS = gridScan[i] & 15, yS = gridScan[i] >> 4;
    bool coded = true;
    if (i != lastSubBlock || !inferSbCoded) {
      const int ctxInc = 4 + sbCoded[yS + 1][xS] + sbCoded[yS][xS + 1];
      coded = VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_SB_CODED_FLAG + ctxInc) != 0;
    }
    if (coded && i < lastSubBlock) inferSbCoded = false;
    sbCoded[yS + 1][xS + 1] = coded;

    const int x0 = xS << sbW, y0 = yS << sbH;
    uint8_t pass1[16] = {}, gt1[16] = {}, negative[16] = {};
    int pass2[16] = {};

    // First pass: significance, sign, greater-than-1 and parity.
    bool inferSig = true;
    int lastPass1 = -1;
    for (int n = 0; n < numSb && remBins >= 4; ++n) {
      const int xC = x0 + (sbScan[n] & 15), yC = y0 + (sbScan[n] >> 4);
      const uint8_t left = xC > 0 ? flags[yC * kStride + xC - 1] : 0;
      const uint8_t above = yC > 0 ? flags[(yC - 1) * kStride + xC] : 0;
      const int numSigNeighbours = (left & 1) + (above & 1);
      int sig;
      if (coded && (n != numSb - 1 || !inferSig)) {
        sig = static_cast<int>(
            VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_SIG_COEFF_FLAG + 60 + numSigNeighbours));
        --remBins;
        if (sig) inferSig = false;
      } else {
        sig = coded ? 1 : 0;
      }
      uint8_t f = 0;
      if (sig) {
        const int leftSign = (left & 4) ? 1 : ((left & 2) ? -1 : 0);
        const int aboveSign = (above & 4) ? 1 : ((above & 2) ? -1 : 0);
        int signCtx;
        if (leftSign == -aboveSign)
          signCtx = 0;
        else if (leftSign >= 0 && aboveSign >= 0)
          signCtx = 1;
        else
          signCtx = 2;
        negative[n] = static_cast<uint8_t>(
            VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_COEFF_SIGN_FLAG + signCtx + (bdpcm ? 3 : 0)));
        gt1[n] = static_cast<uint8_t>(VVCD_CABAC_DecodeBin(
            cabac, VVCD_CTX_ABS_LEVEL_GTX_FLAG + (bdpcm ? 67 : 64 + numSigNeighbours)));
        remBins -= 2;
        int par = 0;
        if (gt1[n]) {
          par = static_cast<int>(VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_PAR_LEVEL_FLAG + 32));
          --remBins;
        }
        pass1[n] = static_cast<uint8_t>(1 + gt1[n] + par);
        f = static_cast<uint8_t>(1 | (negative[n] ? 2 : 4));
      }
      flags[yC * kStride + xC] = f;
      lastPass1 = n;
    }

    // Greater-than-x pass: up to four more flags per level.
    int lastPass2 = -1;
    for (int n = 0; n < numSb && remBins >= 4; ++n) {
      int level = pass1[n];
      uint32_t previous = gt1[n];
      for (int j = 1; j < 5 && previous; ++j) {
        previous = VVCD_CABAC_DecodeBin(cabac, VVCD_CTX_ABS_LEVEL_GTX_FLAG + 67 + j);
        --remBins;
        level += 2 * static_cast<int>(previous);
      }
      pass2[n] = level;
      lastPass2 = n;
    }

    // Remainder pass, with the bypass-coded levels and their signs, and the
    // level mapping from the left and above neighbours.
    for (int n = 0; n < numSb; ++n) {
      const int xC = x0 + (sbScan[n] & 15), yC = y0 + (sbScan[n] >> 4);
      int level;
      bool neg = negative[n] != 0;
      if (n <= lastPass2) {
        level = pass2[n];
        if (level >= 10) level += 2 * static_cast<int>(readRemainder(cabac, 1));
      } else if (n <= lastPass1) {
        level = pass1[n];
        if (level >= 2) level += 2 * static_cast<int>(readRemainder(cabac, 1));
      } else {
        level = coded ? static_cast<int>(readRemainder(cabac, 1)) : 0;
        neg = level != 0 && VVCD_CABAC_DecodeBypass(cabac) != 0;
      }
      if (!bdpcm && n <= lastPass1) {
        const int32_t left = xC > 0 ? absLevels[yC * kTsStride + xC - 1] : 0;
        const int32_t above = yC > 0 ? absLevels[(yC - 1) * kTsStride + xC] : 0;
        const int32_t pred = left > above ? left : above;
        if (level == 1 && pred > 0)
          level = pred;
        else if (level > 0 && level <= pred)
          --level;
      }
      absLevels[yC * kTsStride + xC] = level;
      if (level) {
        out[xC + width * yC] = saturate16(neg ? -level : level);
        if (xC > mx) mx = xC;
        if (yC > my) my = yC;
      }
    }
  }
  *maxX = mx;
  *maxY = my;
  return 0;
}
