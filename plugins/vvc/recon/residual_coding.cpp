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

// Dependent quantization: next state by the parity of the level, from
// {{0, 2}, {2, 0}, {1, 3}, {3, 1}} packed two bits an entry into one constant:
// a shift instead of a load on the way from one bin to the next context.
constexpr uint32_t kQStateNextPacked = (0u << 0) | (2u << 2) | (2u << 4) | (0u << 6) |
                                       (1u << 8) | (3u << 10) | (3u << 12) | (1u << 14);
inline int qStateNext(int state, int level) {
  return static_cast<int>((kQStateNextPacked >> (4 * state + 2 * (level & 1))) & 3);
}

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

using vvcd_cabac_detail::Engine;

// abs_remainder and dec_abs_level: a truncated Rice prefix with cMax 6 << rice,
// then a limited Exp-Golomb suffix of order rice + 1.
template <class E>
inline uint32_t readRemainder(E& e, uint32_t rice) {
  const uint32_t prefix = vvcd_cabac_detail::decodeBypassUnary(e, 6);
  if (prefix < 6) return (prefix << rice) + vvcd_cabac_detail::decodeBypassBins(e, rice);
  const uint32_t ext = vvcd_cabac_detail::decodeBypassUnary(e, kMaxPrefixExtLen);
  const uint32_t k = rice + 1;
  const uint32_t length = ext == kMaxPrefixExtLen ? kLog2TransformRange : ext + k;
  return (6u << rice) + (((1u << ext) - 1) << k) + vvcd_cabac_detail::decodeBypassBins(e, length);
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

// The clears below are made of memsets of fixed sizes: a memset of a
// variable or odd size becomes a string store (rep stos), whose start-up
// costs more than the few dozen to few hundred bytes cleared per block.

// Rows 0..rows-1 (an even count) of a template, two rows a step.
inline void clearTemplateRows(uint8_t* t, int rows) {
  for (int r = 0; r < rows; r += 2) std::memset(t + r * kStride, 0, 2 * kStride);
}

// n coefficients.
inline void clearCoefficients(int16_t* c, int n) {
  int i = 0;
  for (; i + 16 <= n; i += 16) std::memset(c + i, 0, 32);
  if (i + 8 <= n) {
    std::memset(c + i, 0, 16);
    i += 8;
  }
  if (i + 4 <= n) {
    std::memset(c + i, 0, 8);
    i += 4;
  }
  for (; i < n; ++i) c[i] = 0;
}

// The coded sub-block flags of a block.
inline void clearSbCoded(uint8_t (&sb)[9][9]) {
  static_assert(sizeof(sb) == 81, "sub-block flag layout");
  uint8_t* p = &sb[0][0];
  std::memset(p, 0, 64);
  std::memset(p + 64, 0, 16);
  p[80] = 0;
}

// cRiceParam from the absolute levels of the template (capped at 255 each,
// which does not change the clipped sum).
inline uint32_t riceParam(const uint8_t* a, int baseLevel) {
  const int sum = a[1] + a[2] + a[kStride] + a[2 * kStride] + a[kStride + 1] - 5 * baseLevel;
  return VVCD_CABAC_RiceParam[sum < 0 ? 0 : (sum > 31 ? 31 : sum)];
}

}  // namespace

namespace {

// Context increments of the significance flag (sig_coeff_flag) and of the
// first greater-than flags by the diagonal x + y of the position, luma and
// chroma.
struct DiagCtx {
  uint8_t sig[2][64];
  uint8_t gtx[2][64];
};

constexpr DiagCtx makeDiagCtx() {
  DiagCtx t{};
  for (int d = 0; d < 64; ++d) {
    t.sig[0][d] = static_cast<uint8_t>(d < 2 ? 8 : (d < 5 ? 4 : 0));
    t.sig[1][d] = static_cast<uint8_t>(d < 2 ? 4 : 0);
    t.gtx[0][d] = static_cast<uint8_t>(d == 0 ? 15 : (d < 3 ? 10 : (d < 10 ? 5 : 0)));
    t.gtx[1][d] = static_cast<uint8_t>((d == 0 ? 5 : 0) + 21);
  }
  return t;
}

constexpr DiagCtx kDiagCtx = makeDiagCtx();

// The significant positions of a sub-block in decreasing scan order: column,
// row, level, and (dependent quantization) whether the quantizer state was 2
// or 3 there.
struct SigList {
  uint8_t x[16], y[16], high[16];
  int level[16];
  int count;
  void push(int xC, int yC, bool stateHigh, int lev) {
    x[count] = static_cast<uint8_t>(xC);
    y[count] = static_cast<uint8_t>(yC);
    high[count] = static_cast<uint8_t>(stateHigh);
    level[count] = lev;
    ++count;
  }
};

// A significant position of pass 1: its level from the greater-than-1,
// parity and greater-than-3 flags (contexts at ctxOffset), written to its
// template entry t and appended to the list; the quantizer state moves on.
template <bool kDepQuant>
__attribute__((always_inline)) inline void pass1Significant(Engine& e, int32_t* p0, int32_t* p1,
                                                            int ctxOffset, uint8_t* t, int xC,
                                                            int yC, int& remBins, int& state,
                                                            SigList& sig) {
  const uint32_t gt1 =
      vvcd_cabac_detail::decodeBin(e, p0, p1, VVCD_CTX_ABS_LEVEL_GTX_FLAG + ctxOffset);
  --remBins;
  int level = 1 + static_cast<int>(gt1);
  if (gt1) {
    level += static_cast<int>(
        vvcd_cabac_detail::decodeBin(e, p0, p1, VVCD_CTX_PAR_LEVEL_FLAG + ctxOffset));
    level += 2 * static_cast<int>(vvcd_cabac_detail::decodeBin(
                     e, p0, p1, VVCD_CTX_ABS_LEVEL_GTX_FLAG + 32 + ctxOffset));
    remBins -= 2;
  }
  *t = static_cast<uint8_t>(level | 32);
  sig.push(xC, yC, state > 1, level);
  if (kDepQuant) state = qStateNext(state, level);
}

// The body of residual_coding for one component class and one use of
// dependent quantization: the engine state lives in e for the whole block.
template <bool kChroma, bool kDepQuant>
__attribute__((always_inline)) inline int residualCoding(int width, int log2W, int log2H, bool sbtZeroOut, bool transformSkip,
                   bool signHiding, VVCD_ParseState* ps, int16_t* out, Engine& e, int32_t* p0,
                   int32_t* p1, int* maxX, int* maxY) {
  // Zero-out: only the top-left 32x32 (16 wide or high for the residual half
  // of an SBT luma block of 32 under MTS) can hold coefficients.
  const int lw = (!kChroma && sbtZeroOut && log2W == 5 && log2H < 6) ? 4 : minInt(log2W, 5);
  const int lh = (!kChroma && sbtZeroOut && log2H == 5 && log2W < 6) ? 4 : minInt(log2H, 5);

  using vvcd_cabac_detail::lastSigCoeffPosition;
  using vvcd_cabac_detail::lastSigCoeffPrefix;
  const uint32_t prefixX =
      log2W > 0
          ? lastSigCoeffPrefix(e, p0, p1, VVCD_CTX_LAST_SIG_COEFF_X_PREFIX, kChroma, log2W, lw)
          : 0;
  const uint32_t prefixY =
      log2H > 0
          ? lastSigCoeffPrefix(e, p0, p1, VVCD_CTX_LAST_SIG_COEFF_Y_PREFIX, kChroma, log2H, lh)
          : 0;
  if ((log2W > 0 && prefixX > static_cast<uint32_t>(2 * lw - 1)) ||
      (log2H > 0 && prefixY > static_cast<uint32_t>(2 * lh - 1)))
    return VVC_FAIL(-26);
  const uint32_t lastX = lastSigCoeffPosition(e, prefixX);
  const uint32_t lastY = lastSigCoeffPosition(e, prefixY);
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
  if (!kChroma && (lastSubBlock > 0 || lastScanPos > 0)) ps->mtsDcOnly = 0;

  // Templates start at zero over the block and the two rows and columns
  // beyond it; only significant positions are written afterwards. Whole rows
  // are cleared with one call each array: the columns past the block are
  // read by no one before they are written.
  const int spanH = (1 << lh) + 2;
  uint8_t* const pass1Tmpl = ps->residualPass1;
  uint8_t* const absTmpl = ps->residualAbs;
  clearTemplateRows(pass1Tmpl, spanH);
  clearTemplateRows(absTmpl, spanH);
  // Coded sub-blocks, with a zero column and row beyond the grid.
  uint8_t sbCoded[9][9];
  clearSbCoded(sbCoded);

  constexpr int sigBase = VVCD_CTX_SIG_COEFF_FLAG + (kChroma ? 36 : 0);
  constexpr int stateStep = kChroma ? 8 : 12;
  constexpr int lastCtxOffset = kChroma ? 21 : 0;
  const uint8_t* const sigDiag = kDiagCtx.sig[kChroma ? 1 : 0];
  const uint8_t* const gtxDiag = kDiagCtx.gtx[kChroma ? 1 : 0];
  int remBins = ((1 << (lw + lh)) * 7) >> 2;
  int state = 0;
  int mx = 0, my = 0;

  for (int i = lastSubBlock; i >= 0; --i) {
    const int xS = gridScan[i] & 15, yS = gridScan[i] >> 4;
    bool inferDc = false;
    if (i < lastSubBlock && i > 0) {
      const int csbf = sbCoded[yS][xS + 1] | sbCoded[yS + 1][xS];
      const uint32_t coded = vvcd_cabac_detail::decodeBin(
          e, p0, p1, VVCD_CTX_SB_CODED_FLAG + csbf + (kChroma ? 2 : 0));
      // An uncoded sub-block is all zero: its templates stay zero, and its
      // even number of zero levels leaves the quantizer state as it was.
      if (!coded) continue;
      inferDc = true;
    }
    sbCoded[yS][xS] = 1;
    if (!kChroma && (xS > 3 || yS > 3)) ps->mtsZeroOutSigCoeffFlag = 0;

    const int x0 = xS << sbW, y0 = yS << sbH;
    // The significant positions in decreasing scan order: column, row,
    // level, and (dependent quantization) whether the quantizer state was
    // 2 or 3 there.
    SigList found;
    found.count = 0;

    // Pass 1: significance, greater-than-1, parity and greater-than-3 flags
    // while the context-coded bin budget lasts.
    int n = i == lastSubBlock ? lastScanPos : numSb - 1;
    if (i == lastSubBlock) {
      // The last position: significant by definition, fixed contexts.
      const int xC = x0 + (sbScan[n] & 15), yC = y0 + (sbScan[n] >> 4);
      pass1Significant<kDepQuant>(e, p0, p1, lastCtxOffset, pass1Tmpl + yC * kStride + xC, xC, yC,
                                  remBins, state, found);
      --n;
    }
    for (; n >= 0 && remBins >= 4; --n) {
      const int xC = x0 + (sbScan[n] & 15), yC = y0 + (sbScan[n] >> 4);
      uint8_t* t = pass1Tmpl + yC * kStride + xC;
      const int d = xC + yC;
      const int tmpl = t[1] + t[2] + t[kStride] + t[2 * kStride] + t[kStride + 1];
      uint32_t sig;
      if (n == 0 && inferDc) {
        sig = 1;
      } else {
        const int sum = tmpl & 31;
        const int qs = kDepQuant ? (state > 1 ? state - 1 : 0) : 0;
        sig = vvcd_cabac_detail::decodeBin(
            e, p0, p1, sigBase + stateStep * qs + minInt((sum + 1) >> 1, 3) + sigDiag[d]);
        --remBins;
        inferDc &= sig == 0;
      }
      if (sig) {
        const int offset = minInt((tmpl & 31) - (tmpl >> 5), 4) + 1 + gtxDiag[d];
        pass1Significant<kDepQuant>(e, p0, p1, offset, t, xC, yC, remBins, state, found);
      } else if (kDepQuant) {
        state = qStateNext(state, 0);
      }
    }

    // Pass 2: remainders of the levels that reached the greater-than-3 flag.
    for (int k = 0; k < found.count; ++k) {
      uint8_t* a = absTmpl + found.y[k] * kStride + found.x[k];
      int level = found.level[k];
      if (level >= 4) {
        level += 2 * static_cast<int>(readRemainder(e, riceParam(a, 4)));
        found.level[k] = level;
      }
      *a = static_cast<uint8_t>(level > 255 ? 255 : level);
    }

    // Pass 3: whole levels beyond the budget.
    for (int m = n; m >= 0; --m) {
      const int xC = x0 + (sbScan[m] & 15), yC = y0 + (sbScan[m] >> 4);
      uint8_t* a = absTmpl + yC * kStride + xC;
      const uint32_t rice = riceParam(a, 0);
      const uint32_t value = readRemainder(e, rice);
      const uint32_t zeroPos = (state < 2 ? 1u : 2u) << rice;
      const int level =
          static_cast<int>(value == zeroPos ? 0 : (value < zeroPos ? value + 1 : value));
      if (level) {
        *a = static_cast<uint8_t>(level > 255 ? 255 : level);
        found.push(xC, yC, state > 1, level);
      }
      if (kDepQuant) state = qStateNext(state, level);
    }
    if (found.count == 0) continue;

    // Signs, bypass-coded from the highest scan position down; with sign
    // data hiding the first significant position's sign is not coded. The
    // list is in decreasing scan order, so its first and last entries are
    // the last and first significant positions.
    int lastSig = -1, firstSig = -1;
    if (!kDepQuant && signHiding && found.count > 1) {
      const int xL = found.x[0] - x0, yL = found.y[0] - y0;
      const int xF = found.x[found.count - 1] - x0, yF = found.y[found.count - 1] - y0;
      lastSig = kScan.index[kScan.start[sbW][sbH] + (yL << sbW) + xL];
      firstSig = kScan.index[kScan.start[sbW][sbH] + (yF << sbW) + xF];
    }
    const bool hidden = !kDepQuant && signHiding && lastSig - firstSig > 3;
    const uint32_t signCount = static_cast<uint32_t>(found.count) - (hidden ? 1 : 0);
    uint32_t signs = vvcd_cabac_detail::decodeBypassBins(e, signCount) << (32 - signCount);

    int sumAbs = 0;
    for (int k = 0; k < found.count; ++k) {
      const int level = found.level[k];
      const int xC = found.x[k], yC = found.y[k];
      int32_t negative = static_cast<int32_t>(signs >> 31);
      signs <<= 1;
      int32_t value;
      if (kDepQuant) {
        value = 2 * level - found.high[k];
      } else {
        value = level;
        sumAbs += level;
      }
      if (!kDepQuant && hidden && k == found.count - 1) negative = sumAbs & 1;
      out[xC + width * yC] = saturate16(negative ? -value : value);
      mx = xC > mx ? xC : mx;
      my = yC > my ? yC : my;
    }
  }
  *maxX = mx;
  *maxY = my;
  return 0;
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
  clearCoefficients(out, width * height);

  const bool sbtZeroOut = spsMtsEnabled && ps->sbtFlag && cIdx == 0;
  const bool depQuant = slice->depQuantUsed != 0;
  const bool signHiding = slice->signDataHidingUsed != 0 && !depQuant;
  Engine e(cabac);
  int32_t* p0 = cabac->pStateIdx0;
  int32_t* p1 = cabac->pStateIdx1;
  int status;
  if (cIdx == 0) {
    status = depQuant ? residualCoding<false, true>(width, log2W, log2H, sbtZeroOut, transformSkip,
                                                    signHiding, ps, out, e, p0, p1, maxX, maxY)
                      : residualCoding<false, false>(width, log2W, log2H, sbtZeroOut, transformSkip,
                                                     signHiding, ps, out, e, p0, p1, maxX, maxY);
  } else {
    status = depQuant ? residualCoding<true, true>(width, log2W, log2H, sbtZeroOut, transformSkip,
                                                   signHiding, ps, out, e, p0, p1, maxX, maxY)
                      : residualCoding<true, false>(width, log2W, log2H, sbtZeroOut, transformSkip,
                                                    signHiding, ps, out, e, p0, p1, maxX, maxY);
  }
  e.store(cabac);
  return status;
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
  clearCoefficients(out, width * height);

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
  clearSbCoded(sbCoded);

  // The engine state stays in locals for the whole block.
  Engine e(cabac);
  int32_t* const p0 = cabac->pStateIdx0;
  int32_t* const p1 = cabac->pStateIdx1;
  int remBins = ((1 << (log2W + log2H)) * 7) >> 2;
  bool inferSbCoded = true;
  int mx = 0, my = 0;
  for (int i = 0; i <= lastSubBlock; ++i) {
    const int xS = gridScan[i] & 15, yS = gridScan[i] >> 4;
    bool coded = true;
    if (i != lastSubBlock || !inferSbCoded) {
      const int ctxInc = 4 + sbCoded[yS + 1][xS] + sbCoded[yS][xS + 1];
      coded = vvcd_cabac_detail::decodeBin(e, p0, p1, VVCD_CTX_SB_CODED_FLAG + ctxInc) != 0;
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
        sig = static_cast<int>(vvcd_cabac_detail::decodeBin(
            e, p0, p1, VVCD_CTX_SIG_COEFF_FLAG + 60 + numSigNeighbours));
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
        negative[n] = static_cast<uint8_t>(vvcd_cabac_detail::decodeBin(
            e, p0, p1, VVCD_CTX_COEFF_SIGN_FLAG + signCtx + (bdpcm ? 3 : 0)));
        gt1[n] = static_cast<uint8_t>(vvcd_cabac_detail::decodeBin(
            e, p0, p1, VVCD_CTX_ABS_LEVEL_GTX_FLAG + (bdpcm ? 67 : 64 + numSigNeighbours)));
        remBins -= 2;
        int par = 0;
        if (gt1[n]) {
          par = static_cast<int>(
              vvcd_cabac_detail::decodeBin(e, p0, p1, VVCD_CTX_PAR_LEVEL_FLAG + 32));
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
        previous = vvcd_cabac_detail::decodeBin(e, p0, p1, VVCD_CTX_ABS_LEVEL_GTX_FLAG + 67 + j);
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
        if (level >= 10) level += 2 * static_cast<int>(readRemainder(e, 1));
      } else if (n <= lastPass1) {
        level = pass1[n];
        if (level >= 2) level += 2 * static_cast<int>(readRemainder(e, 1));
      } else {
        level = coded ? static_cast<int>(readRemainder(e, 1)) : 0;
        neg = level != 0 && vvcd_cabac_detail::decodeBypass(e) != 0;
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
  e.store(cabac);
  *maxX = mx;
  *maxY = my;
  return 0;
}
