// Reconstruction of one CTU's transform units: intra prediction and the
// residual of every luma and chroma transform block in parse order, CIIP's
// intra part and IBC prediction where their CUs come up, and the copy of the
// reconstructed samples into the CTU row's intra-block-copy buffer.
//
// Runs in the CTU-region jobs on a worker pool thread (the decoder's thread
// without pool threads), with that thread's lane.

#include <algorithm>
#include <cstring>

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

namespace {

constexpr uint8_t kLumaCoded = 1, kLumaTs = 2;
constexpr uint8_t kJoint = 1, kCbCoded = 2, kCrCoded = 4, kTsCb = 8, kTsCr = 16;

// Reconstructed samples of a block (component c, its own coordinates) into
// the intra-block-copy buffer of the CTU row.
void copyToIbc(ReconLane& m, const PictureView& v, int c, int x, int y, int w, int h) {
  const int bw = m.ibc.lumaWidth >> (c ? 1 : 0), bh = m.ibc.ctbSize >> (c ? 1 : 0);
  uint8_t* buf = static_cast<uint8_t*>(const_cast<void*>(m.ibc.plane[c]));
  for (int j = 0; j < h; ++j) {
    uint8_t* d = buf + (static_cast<size_t>((y + j) & (bh - 1)) * bw) * v.bytes;
    for (int done = 0; done < w;) {
      const int col = (x + done) & (bw - 1);
      const int n = std::min(w - done, bw - col);
      std::memcpy(d + static_cast<size_t>(col) * v.bytes, planeAt(v.pic, c, x + done, y + j, v.bytes),
                  static_cast<size_t>(n) * v.bytes);
      done += n;
    }
  }
}

}  // namespace

// The CU of luma transform unit i of a CTU, after the checks of the unit's
// place that every pass over the units makes (*offset: the coefficients of
// the units before it); a negative status after a logged failure.
int32_t lumaTuCu(const PictureView& v, const VVCD_CtuRecord& ctu, int i, int32_t* offset) {
  const VVCD_ParseState& ps = *v.ps;
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const VVCD_LumaTuEntry& tu = ctu.lumaTuEntries[i];
  const int area = tu.width * tu.height;
  if (*offset + area > ps.ctuSize * ps.ctuSize || tu.x + tu.width > ps.ctuSize ||
      tu.y + tu.height > ps.ctuSize || ctuX + tu.x + tu.width > ps.pictureWidth ||
      ctuY + tu.y + tu.height > ps.pictureHeight)
    return logFailure("reconstructCtu", __LINE__, -26);
  const int32_t index = VVCD_CuIndexAt(&ctu, *v.sps, ctuX + tu.x, ctuY + tu.y);
  if (index < 0) return logFailure("reconstructCtu", __LINE__, -26);
  *offset += area;
  return index;
}

bool validCtu(const VVCD_ParseState& ps, const VVCD_CtuRecord& ctu) {
  return ctu.sliceHeader != nullptr && ctu.lumaTuCount >= 0 && ctu.chromaTuCount >= 0 &&
         ctu.lumaTuCount <= ps.unitsPerCtu && ctu.chromaTuCount <= ps.unitsPerCtu;
}

namespace {

// The QP map entry (one per 4x4 luma unit) of chroma sample (xC, yC) of the CTU.
inline int chromaQpAt(const uint8_t* map, const VVCD_CtuRecord& ctu, const VVCD_ParseState& ps,
                      int xC, int yC) {
  return map[static_cast<size_t>(ctu.ctuAddr) * ps.unitsPerCtu +
             static_cast<size_t>(yC >> 1) * (ps.ctuSize >> 2) + (xC >> 1)];
}

// Scaling matrix of one block: the picture's explicit list's matrix for its
// component, prediction (IBC counts as inter) and larger side; flat (no
// matrix) for transform skip, a slice that does not use the list, or an LFNST
// block when the sequence turns matrices off for LFNST.
void setScalingMatrix(const ReconLane& m, const PictureView& v, const vvc::VvcSlice& slice, int cIdx,
                      bool intra, int w, int h, int lfnstIdx, VVCD_IQT_ScaleParams& s) {
  s.matrix = nullptr;
  s.matrixSize = 0;
  s.matrixDc = -1;
  if (!v.scalingOn || !slice.explicitScalingListUsed || s.transformSkip ||
      (lfnstIdx != 0 && v.sps->sps_scaling_matrix_for_lfnst_disabled_flag))
    return;
  // Matrix id by component and prediction (rows) and log2 of the larger side.
  static constexpr int8_t kId[6][7] = {
      {-1, -1, 2, 8, 14, 20, 26}, {-1, 0, 3, 9, 15, 21, 21}, {-1, 0, 4, 10, 16, 22, 22},
      {-1, -1, 5, 11, 17, 23, 27}, {-1, 0, 6, 12, 18, 24, 24}, {-1, 1, 7, 13, 19, 25, 25}};
  int log2Side = 0;
  while ((1 << log2Side) < std::max(w, h) && log2Side < 6) ++log2Side;
  const int id = kId[cIdx + (intra ? 0 : 3)][log2Side];
  if (id < 0) return;
  s.matrix = m.scalingMatrix[id];
  s.matrixSize = id < 2 ? 2 : (id < 8 ? 4 : 8);
  s.matrixDc = id > 13 ? m.scalingDc[id] : -1;
}

// A luma position whose samples the current CTU may use: inside the picture,
// in the same slice and tile.
inline bool usable(const VVCD_CtuRecord& ctu, const VVCD_ParseState& ps, int x, int y) {
  if (x < 0 || y < 0 || x >= ps.pictureWidth || y >= ps.pictureHeight) return false;
  const int addr = (y >> ps.ctuLog2Size) * ps.widthInCtus + (x >> ps.ctuLog2Size);
  return ctu.sliceIdxMap[addr] == ctu.sliceIdxMap[ctu.ctuAddr] &&
         ctu.tileIdxMap[addr] == ctu.tileIdxMap[ctu.ctuAddr];
}

// Intra prediction mode the LFNST of a chroma block follows: its own mode, or
// for the CCLM modes the mode of the luma CU at the block's centre (planar
// for a MIP CU).
int chromaLfnstMode(const VVCD_CtuRecord& ctu, const PictureView& v, int mode, int xC, int yC,
                    int w, int h) {
  if (mode < 67) return mode;
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const VVCD_CuEntry* luma = VVCD_CuAt(&ctu, *v.sps, ctuX + 2 * xC + w, ctuY + 2 * yC + h);
  if (luma == nullptr || bits(luma->modeBits, vvcd_mode::mip)) return 0;
  return bits(luma->modeBits, vvcd_mode::intraLumaMode);
}

int reconLumaTu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu,
                const VVCD_LumaTuEntry& tu, const VVCD_CuEntry& cu, int16_t* coeff) {
  const VvcSps& sps = *v.sps;
  const vvc::VvcSlice& slice = *ctu.sliceHeader;
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const int w = tu.width, h = tu.height;
  if (w > 64 || h > 64 || w < 1 || h < 1) return logFailure("reconLumaTu", __LINE__, -26);
  const bool intra = bits(cu.modeBits, vvcd_mode::predMode) == 1;
  const int isp = bits(cu.modeBits, vvcd_mode::ispType);
  const int cuW = 4 * bits(cu.modeBits, vvcd_mode::width4);
  const int cuH = 4 * bits(cu.modeBits, vvcd_mode::height4);
  const int lfnstIdx = intra ? bits(cu.modeBits, vvcd_mode::lfnstIdx) : 0;
  const bool mip = bits(cu.modeBits, vvcd_mode::mip) != 0;
  const bool bdpcm = intra && bits(cu.flagBits, vvcd_flag::bdpcm) != 0;

  VVCD_IQT_BlockParams p{};
  p.w = w;
  p.h = h;
  p.scale.qP = cu.qpY + sps.qpBdOffset;
  p.scale.bitDepth = sps.bitDepth;
  p.scale.transformSkip = (tu.flags & kLumaTs) != 0;
  p.scale.minQpPrimeTs = sps.sps_min_qp_prime_ts;
  p.scale.depQuant = slice.depQuantUsed;
  p.scale.bdpcmDir = bdpcm ? bits(cu.flagBits, vvcd_flag::bdpcmDir) : 0;
  p.scale.lastX = tu.maxCoeffX;
  p.scale.lastY = tu.maxCoeffY;
  setScalingMatrix(m, v, slice, 0, intra, w, h, lfnstIdx, p.scale);
  p.lfnstIdx = lfnstIdx;
  p.lfnstMode = mip ? 0 : bits(cu.modeBits, vvcd_mode::intraLumaMode);
  p.lfnstW = isp ? cuW : w;
  p.lfnstH = isp ? cuH : h;
  VVCD_IQT_TypeParams t{};
  t.component = 0;
  t.width = w;
  t.height = h;
  t.intra = intra;
  t.mip = mip;
  t.isp = isp != 0;
  t.lfnstIdx = lfnstIdx;
  t.mtsEnabled = sps.sps_mts_enabled_flag;
  t.explicitMtsIntra = sps.sps_explicit_mts_intra_enabled_flag;
  t.sbt = bits(cu.flagBits, vvcd_flag::sbt);
  t.sbtHorizontal = bits(cu.flagBits, vvcd_flag::sbtHorizontal);
  t.sbtPos = bits(cu.flagBits, vvcd_flag::sbtPos);
  t.mtsIdx = bits(cu.flagBits, vvcd_flag::mtsIdx);
  VVCD_IQT_TransformTypes(t, &p.trTypeHor, &p.trTypeVer);
  int16_t* res = m.residual[0];
  VVCD_IQT_BlockResidual(m.iqt, coeff, res, p);
  VVCD_IQT_ReconstructBlock(m.iqt->kernels, res, planeAt(v.pic, 0, ctuX + tu.x, ctuY + tu.y, v.bytes),
                            w, h, v.pic.stride[0], -1, sps.bitDepth);
  return 0;
}

// varScale of the chroma residual of the block at chroma (xC, yC) of the CTU:
// the neighbours of the luma coding unit that covers the corner of the unit of
// min(CTU, 64) samples holding the block. A coding unit larger than that unit
// (128 wide or high) scales all its chroma with its own corner's neighbours.
int chromaScaleOf(const PictureView& v, const VVCD_CtuRecord& ctu, int xC, int yC) {
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const LumaUnitCorner unit = lmcsScalingUnit(ctuX + 2 * xC, ctuY + 2 * yC, v.ps->ctuSize);
  const VVCD_CuEntry* cu = VVCD_CuAt(&ctu, *v.sps, unit.x, unit.y);
  const int xCurr = cu != nullptr ? cu->posX4 * 4 : unit.x;
  const int yCurr = cu != nullptr ? cu->posY4 * 4 : unit.y;
  const int sizeY = unit.size;
  const int availLeft = usable(ctu, *v.ps, xCurr - 1, yCurr);
  const int availAbove = usable(ctu, *v.ps, xCurr, yCurr - 1);
  return VVCD_IQT_ChromaScaleForUnit(v.pic.plane[0], v.pic.stride[0], v.pic.width, v.pic.height,
                                     xCurr, yCurr, sizeY, availLeft, availAbove, *v.lmcs,
                                     v.sps->bitDepth);
}

int reconChromaTu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu,
                  const VVCD_ChromaTuEntry& tu, VVCD_ChromaCuEntry cuC, bool intra,
                  int16_t* coeffCb, int16_t* coeffCr) {
  const VvcSps& sps = *v.sps;
  const vvc::VvcSlice& slice = *ctu.sliceHeader;
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const int w = tu.width, h = tu.height;
  if (w > 32 || h > 32 || w < 1 || h < 1) return logFailure("reconChromaTu", __LINE__, -26);
  const bool cb = (tu.flags & kCbCoded) != 0, cr = (tu.flags & kCrCoded) != 0;
  if (!cb && !cr) return 0;
  const bool joint = (tu.flags & kJoint) != 0;
  const int lfnstIdx = intra ? bits(cuC, vvcd_chroma::lfnstIdxC) : 0;
  const bool bdpcm = intra && bits(cuC, vvcd_chroma::bdpcmC) != 0;
  const int chromaScale = v.lmcsOn && slice.lmcsUsed && v.ph->ph_chroma_residual_scale_flag && w * h > 4
                              ? chromaScaleOf(v, ctu, tu.x, tu.y)
                              : -1;
  auto residualOf = [&](int c, int16_t* coeff, int16_t* res) {
    VVCD_IQT_BlockParams p{};
    p.w = w;
    p.h = h;
    const uint8_t* map = c == 1 ? ctu.qpMapCb : ctu.qpMapCr;
    p.scale.qP = chromaQpAt(map, ctu, *v.ps, tu.x, tu.y);
    p.scale.bitDepth = sps.bitDepth;
    p.scale.transformSkip = (tu.flags & (c == 1 ? kTsCb : kTsCr)) != 0;
    p.scale.minQpPrimeTs = sps.sps_min_qp_prime_ts;
    p.scale.depQuant = slice.depQuantUsed;
    p.scale.bdpcmDir = bdpcm ? bits(cuC, vvcd_chroma::bdpcmDirC) : 0;
    p.scale.lastX = c == 1 ? tu.maxCoeffXCb : tu.maxCoeffXCr;
    p.scale.lastY = c == 1 ? tu.maxCoeffYCb : tu.maxCoeffYCr;
    setScalingMatrix(m, v, slice, c, intra, w, h, lfnstIdx, p.scale);
    p.lfnstIdx = lfnstIdx;
    if (lfnstIdx)
      p.lfnstMode = chromaLfnstMode(ctu, v, bits(cuC, vvcd_chroma::intraChromaMode), tu.x, tu.y,
                                    w, h);
    p.lfnstW = w;
    p.lfnstH = h;
    p.trTypeHor = p.trTypeVer = 0;
    VVCD_IQT_BlockResidual(m.iqt, coeff, res, p);
  };
  uint8_t* dstCb = planeAt(v.pic, 1, ctuX / 2 + tu.x, ctuY / 2 + tu.y, v.bytes);
  uint8_t* dstCr = planeAt(v.pic, 2, ctuX / 2 + tu.x, ctuY / 2 + tu.y, v.bytes);
  int16_t* resCb = m.residual[0];
  int16_t* resCr = m.residual[1];
  if (joint) {
    const int mode = cb && cr ? 2 : (cb ? 1 : 3);
    const int cSign = v.ph->ph_joint_cbcr_sign_flag ? -1 : 1;
    if (mode == 3) {
      residualOf(2, coeffCr, resCr);
    } else {
      residualOf(1, coeffCb, resCb);
    }
    VVCD_IQT_JointCbCr(mode, cSign, resCb, resCr, w * h);
    VVCD_IQT_ReconstructBlock(m.iqt->kernels, resCb, dstCb, w, h, v.pic.stride[1], chromaScale,
                              sps.bitDepth);
    VVCD_IQT_ReconstructBlock(m.iqt->kernels, resCr, dstCr, w, h, v.pic.stride[2], chromaScale,
                              sps.bitDepth);
    return 0;
  }
  if (cb) {
    residualOf(1, coeffCb, resCb);
    VVCD_IQT_ReconstructBlock(m.iqt->kernels, resCb, dstCb, w, h, v.pic.stride[1], chromaScale,
                              sps.bitDepth);
  }
  if (cr) {
    residualOf(2, coeffCr, resCr);
    VVCD_IQT_ReconstructBlock(m.iqt->kernels, resCr, dstCr, w, h, v.pic.stride[2], chromaScale,
                              sps.bitDepth);
  }
  return 0;
}

}  // namespace

// Prediction and residuals of one CTU: its luma transform blocks in parse
// order, then its chroma blocks (CCLM reads the CU's reconstructed luma).
int reconstructCtu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, ReconOutcome& out) {
  const VVCD_ParseState& ps = *v.ps;
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const int lumaCap = ps.ctuSize * ps.ctuSize, chromaCap = lumaCap / 4;
  if (!validCtu(ps, ctu)) return logFailure("reconstructCtu", __LINE__, -26);
  VVCD_INTRA_AvailCheckInitPerCtb(&ctu, m.intra);
  // The IBC history list starts empty at the first CTU of each CTU row of a
  // tile (the ordinary one with the motion derivation).
  if (static_cast<int>(ctu.ctuAddr) % ps.widthInCtus == ctu.tileFirstColumn)
    VVCD_INTER_InitLut(nullptr, &m.ibcLut, m.ibcEnabled);
  // The row's IBC buffer is filled only once the row uses intra block copy:
  // every CU that could copy from this CTU's samples is parsed by now (the
  // region's parse dependency reaches that far), so a row without IBC so far
  // has nobody to read them.
  const int row = static_cast<int>(ctu.ctuAddr) / ps.widthInCtus;
  const bool ibcLuma = m.ibcEnabled && VVCD_IbcRowFlag(ctu.ibcRowUsedA, row);
  int32_t offset = 0;
  int32_t lastCu = -1, lastChromaCu = -1;
  for (int i = 0; i < ctu.lumaTuCount; ++i) {
    const VVCD_LumaTuEntry& tu = ctu.lumaTuEntries[i];
    const int32_t coeffOffset = offset;
    const int32_t index = lumaTuCu(v, ctu, i, &offset);
    if (index < 0) return index;
    const VVCD_CuEntry& cu = ctu.cuEntries[index];
    if (bits(cu.modeBits, vvcd_mode::predMode) == 1) {
      // The luma stage reads no chroma CU but wants one to be there.
      const int32_t cc = VVCD_ChromaCuIndexAt(&ctu, *v.sps, ctuX + tu.x, ctuY + tu.y);
      const VVCD_ChromaCuEntry none = 0;
      const VVCD_ChromaCuEntry* cuC = cc < 0 ? &none : ctu.chromaCuEntries + cc;
      const VVCD_ChromaTuEntry noTu{};
      const int s = VVCD_INTRA_PredictTransformBlock(m.intra, v.pic, &cu, cuC, &tu, &noTu,
                                                     &ctu, 0);
      if (s != 0) return logFailure("reconstructCtu", __LINE__, s);
    } else {
      if (index != lastCu) {
        // Inter CUs were predicted before (predictCtu); CIIP adds its intra
        // part now that its neighbours are reconstructed.
        int s = 0;
        if (bits(cu.modeBits, vvcd_mode::predMode) == 2) {
          ++out.interCus;
          s = predictIbcCu(m, v, ctu, ctu.cuEntries[index]);
        } else if (bits(cu.flagBits, vvcd_flag::ciip)) {
          s = ciipIntraPart(m, v, ctu, cu, nullptr, 0);
        }
        if (s != 0) return s;
        // The whole CU counts as reconstructed from here on: its transform
        // blocks follow one another, and no later block reads its samples
        // before they are done.
        VVCD_INTRA_AvailUpdateCu(m.intra, &cu, nullptr, 0);
      }
    }
    lastCu = index;
    if (tu.flags & kLumaCoded) {
      const int s = reconLumaTu(m, v, ctu, tu, cu, ctu.coeffY + coeffOffset);
      if (s != 0) return s;
    }
    if (ibcLuma) copyToIbc(m, v, 0, ctuX + tu.x, ctuY + tu.y, tu.width, tu.height);
  }
  const bool ibcChroma = m.ibcEnabled && VVCD_IbcRowFlag(ctu.ibcRowUsedB, row);
  offset = 0;
  for (int i = 0; i < ctu.chromaTuCount; ++i) {
    const VVCD_ChromaTuEntry& tu = ctu.chromaTuEntries[i];
    const int area = tu.width * tu.height;
    if (offset + area > chromaCap || 2 * (tu.x + tu.width) > ps.ctuSize ||
        2 * (tu.y + tu.height) > ps.ctuSize || ctuX + 2 * (tu.x + tu.width) > ps.pictureWidth ||
        ctuY + 2 * (tu.y + tu.height) > ps.pictureHeight)
      return logFailure("reconstructCtu", __LINE__, -26);
    const int32_t index = VVCD_ChromaCuIndexAt(&ctu, *v.sps, ctuX + 2 * tu.x, ctuY + 2 * tu.y);
    if (index < 0) return logFailure("reconstructCtu", __LINE__, -26);
    const VVCD_ChromaCuEntry& cuC = ctu.chromaCuEntries[index];
    const bool intra = (tu.flags & 32) != 0;
    if (intra) {
      const int32_t li = VVCD_CuIndexAt(&ctu, *v.sps, ctuX + 2 * tu.x, ctuY + 2 * tu.y);
      // The chroma stage reads no luma entries but wants them to be there.
      const VVCD_CuEntry noCu{};
      const VVCD_LumaTuEntry noTu{};
      const VVCD_CuEntry* cu = li < 0 ? &noCu : ctu.cuEntries + li;
      const int s =
          VVCD_INTRA_PredictTransformBlock(m.intra, v.pic, cu, &cuC, &noTu, &tu, &ctu, 1);
      if (s != 0) return logFailure("reconstructCtu", __LINE__, s);
    } else {
      const int32_t li = VVCD_CuIndexAt(&ctu, *v.sps, ctuX + 2 * tu.x, ctuY + 2 * tu.y);
      if (li < 0) return logFailure("reconstructCtu", __LINE__, -26);
      const VVCD_CuEntry& cu = ctu.cuEntries[li];
      if (bits(cu.modeBits, vvcd_mode::predMode) == 2) {
        const VVCD_MotionEntry& e = m.motion[VVCD_UnitIndexAt(v.ps, cu.posX4 * 4, cu.posY4 * 4)];
        for (int c = 1; c <= 2; ++c)
          VVCD_INTER_IbcPredict(m.ibc, c, e.mv[0], ctuX / 2 + tu.x, ctuY / 2 + tu.y, tu.width,
                                tu.height, m.dst[c]);
      } else if ((tu.flags & 64) && index != lastChromaCu) {
        const int s = ciipIntraPart(m, v, ctu, cu, &cuC, 1);
        if (s != 0) return s;
      }
      if (index != lastChromaCu) VVCD_INTRA_AvailUpdateCu(m.intra, nullptr, &cuC, 1);
    }
    lastChromaCu = index;
    const int s = reconChromaTu(m, v, ctu, tu, cuC, intra, ctu.coeffCb + offset,
                                ctu.coeffCr + offset);
    if (s != 0) return s;
    if (ibcChroma)
      for (int c = 1; c <= 2; ++c)
        copyToIbc(m, v, c, ctuX / 2 + tu.x, ctuY / 2 + tu.y, tu.width, tu.height);
    offset += area;
  }
  return 0;
}

}  // namespace picrecon

}  // namespace vvc
