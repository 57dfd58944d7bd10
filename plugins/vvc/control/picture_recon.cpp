#include "picture_recon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hw_alf_binding.h"
#include "log.h"
#include "output_geometry.h"
#include "picture.h"
#include "pps.h"
#include "sps.h"

namespace vvc {

namespace {

constexpr uint8_t kLumaCoded = 1, kLumaTs = 2;
constexpr uint8_t kJoint = 1, kCbCoded = 2, kCrCoded = 4, kTsCb = 8, kTsCr = 16;

inline int bits(uint64_t word, VVCD_BitField f) { return static_cast<int>(VVCD_GetBits(word, f)); }

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, AlignedFree>;

Block alignedBlock(size_t bytes) {
  const size_t rounded = (bytes + 127) / 128 * 128;
  return Block(static_cast<uint8_t*>(std::aligned_alloc(128, rounded == 0 ? 128 : rounded)));
}

}  // namespace

struct PictureReconstructor::Impl {
  // Geometry the buffers were planned for.
  int width = 0, height = 0, ctuSize = 0, wCtu = 0, hCtu = 0, bitDepth = 0;
  bool planned = false;

  Block intraBlock, iqtBlock;
  VVCD_INTRA_Context* intra = nullptr;
  VVCD_IQT_Context* iqt = nullptr;
  alignas(64) int16_t residual[2][64 * 64];

  // Loop filters.
  VVCD_LPF_Kernels lpf{};
  VVCD_LPF_SeqParams seq{};
  std::vector<VVCD_LPF_CtuEdgeInfo> edges;  // per CTU, then zero and scratch
  std::vector<VVCD_LPF_DeblockOffsets> offsets;
  std::vector<int8_t> qpY, qpCb, qpCr;
  std::vector<uint8_t> bdpcmY, bdpcmC;
  std::vector<uint8_t> deblockOff;  // per CTU: its slice disables deblocking
  int unitsPerRow = 0, unitRows = 0;

  Block saoBuffers;
  std::vector<VVCD_LPF_SaoCtu> saoCtus;

  VVCD_ALF_Context alf{};
  std::unique_ptr<VVCD_ALF_Tables> alfTables;
  std::unique_ptr<VVCD_ALF_WorkArea> alfWork;
  std::unique_ptr<HwAlfRequest> hwRequest;  // made at the first hardware picture
  std::unique_ptr<HwAlfTable> hwTable;
  std::vector<VVCD_AlfCtuParam> alfParams;
  std::vector<VVCD_ALF_SliceAlf> sliceAlf;
  std::vector<const VVCD_ALF_SliceAlf*> sliceAlfOfCtu;

  std::unique_ptr<VVCD_LmcsTables> lmcs;
  std::unique_ptr<VVCD_LPF_LmcsRecord> lmcsInv;
  std::vector<VVCD_LPF_CtuRecord> lmcsCtus;
  std::vector<VVCD_LPF_SliceLmcs> sliceLmcs;
  VVCD_LPF_PicLuma picLuma{};

  // The picture's explicit scaling list: 28 matrices (G x G raster in the
  // first bytes, G = 2, 4 or 8) and their DC values.
  alignas(64) uint8_t scalingMatrix[28][64];
  uint8_t scalingDc[28];
};

PictureReconstructor::PictureReconstructor() : impl_(std::make_unique<Impl>()) {}
PictureReconstructor::~PictureReconstructor() = default;

int PictureReconstructor::plan(const VvcSps& sps, const VvcPps& pps) {
  Impl& m = *impl_;
  const int width = static_cast<int>(pps.pps_pic_width_in_luma_samples);
  const int height = static_cast<int>(pps.pps_pic_height_in_luma_samples);
  const int ctuSize = sps.ctbSizeY;
  if (sps.sps_chroma_format_idc != 1 || (sps.bitDepth != 8 && sps.bitDepth != 10) ||
      ctuSize < 32 || ctuSize > 128 || width <= 0 || height <= 0)
    return logFailure("PictureReconstructor::plan", __LINE__, -26);
  const int wCtu = (width + ctuSize - 1) / ctuSize, hCtu = (height + ctuSize - 1) / ctuSize;
  if (m.planned && m.width == width && m.height == height && m.ctuSize == ctuSize &&
      m.bitDepth == sps.bitDepth) {
    // Only the sequence's filter parameters may differ.
  } else {
    ++allocations_;
    m.width = width;
    m.height = height;
    m.ctuSize = ctuSize;
    m.wCtu = wCtu;
    m.hCtu = hCtu;
    m.bitDepth = sps.bitDepth;
    const uint8_t bd = static_cast<uint8_t>(sps.bitDepth);

    m.intraBlock = alignedBlock(VVCD_INTRA_CONTEXT_PITCH);
    m.iqtBlock = alignedBlock(VVCD_IQT_CONTEXT_PITCH);
    if (!m.intraBlock || !m.iqtBlock) return logFailure("PictureReconstructor::plan", __LINE__, -3);
    if (VVCD_INTRA_Init(m.intraBlock.get(), &m.intra, 1, bd) != 0 ||
        VVCD_IQT_Init(m.iqtBlock.get(), &m.iqt, 1, bd) != 0)
      return logFailure("PictureReconstructor::plan", __LINE__, -3);

    const size_t ctus = static_cast<size_t>(wCtu) * hCtu;
    m.edges.assign(ctus + 2, VVCD_LPF_CtuEdgeInfo{});
    m.offsets.assign(ctus, VVCD_LPF_DeblockOffsets{});
    m.deblockOff.assign(ctus, 0);
    m.unitsPerRow = (width + 3) / 4;
    m.unitRows = (height + 3) / 4;
    const size_t units = static_cast<size_t>(m.unitsPerRow) * m.unitRows;
    m.qpY.assign(units, 0);
    m.qpCb.assign(units, 0);
    m.qpCr.assign(units, 0);
    m.bdpcmY.assign(units, 0);
    m.bdpcmC.assign(units, 0);

    m.saoBuffers = alignedBlock(VVCD_LPF_SaoBufferBytes(width, height, ctuSize, sps.bitDepth));
    if (!m.saoBuffers) return logFailure("PictureReconstructor::plan", __LINE__, -3);
    m.saoCtus.assign(ctus, VVCD_LPF_SaoCtu{});

    m.alfTables = std::make_unique<VVCD_ALF_Tables>();
    m.alfWork = std::make_unique<VVCD_ALF_WorkArea>();
    if (VVCD_ALF_InitContext(&m.alf, m.alfTables.get(), sps.bitDepth) != 0)
      return logFailure("PictureReconstructor::plan", __LINE__, -3);
    m.alfParams.assign(ctus, VVCD_AlfCtuParam{});
    m.sliceAlfOfCtu.assign(ctus, nullptr);
    m.lmcs = std::make_unique<VVCD_LmcsTables>();
    m.lmcsInv = std::make_unique<VVCD_LPF_LmcsRecord>();
    m.lmcsCtus.assign(ctus, VVCD_LPF_CtuRecord{});
    VVCD_LPF_Init(&m.lpf, sps.bitDepth);
    m.planned = true;
  }

  VVCD_LPF_SeqParams& q = m.seq;
  q = VVCD_LPF_SeqParams{};
  q.bitDepth = static_cast<uint8_t>(sps.bitDepth);
  q.ladfEnabled = sps.sps_ladf_enabled_flag;
  q.ladfNumIntervals = static_cast<uint8_t>(sps.numLadfIntervals);
  q.ladfLowestQpOffset = static_cast<int8_t>(sps.sps_ladf_lowest_interval_qp_offset);
  for (int i = 0; i < 4; ++i) {
    q.ladfQpOffset[i] = static_cast<int8_t>(sps.sps_ladf_qp_offset[i]);
    q.ladfLowerBound[i] = static_cast<uint16_t>(sps.ladfIntervalLowerBound[i + 1]);
  }
  // The chroma QPs of the raster maps are stored without the bit-depth offset.
  q.chromaQpOffset = 0;
  q.picWidth = width;
  q.picHeight = height;
  q.ctuSize = static_cast<uint8_t>(ctuSize);
  q.picWidthInCtus = wCtu;
  return 0;
}


namespace {

using Impl = PictureReconstructor::Impl;

// Everything the per-CTU drivers read, resolved once per picture.
struct PictureView {
  const VvcSps* sps;
  const VvcPps* pps;
  const VvcPicHeader* ph;
  VVCD_ParseState* ps;
  VVCD_INTRA_Picture pic;
  int bytes;
  bool lmcsOn;  // luma mapping in the picture
  const VVCD_LmcsTables* lmcs;
  bool scalingOn;  // the picture has an explicit scaling list
};

// The seam of inter prediction: predicts an inter or IBC coding unit into
// the picture. Returns false while no inter stage exists; the caller then
// counts the CU as not predicted and the picture is not a good picture.
bool predictInterCu(const PictureView&, const VVCD_CtuRecord&, const VVCD_CuEntry&) {
  return false;
}

inline uint8_t* planeAt(const VVCD_INTRA_Picture& pic, int c, int x, int y, int bytes) {
  return static_cast<uint8_t*>(pic.plane[c]) +
         (static_cast<ptrdiff_t>(y) * pic.stride[c] + x) * bytes;
}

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
void setScalingMatrix(const Impl& m, const PictureView& v, const vvc::VvcSlice& slice, int cIdx,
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

int reconLumaTu(Impl& m, const PictureView& v, const VVCD_CtuRecord& ctu,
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
// the luma unit of min(CTU, 64) samples that holds the block, with its own
// corner's neighbours.
int chromaScaleOf(const PictureView& v, const VVCD_CtuRecord& ctu, int xC, int yC) {
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const LumaUnitCorner unit = lmcsScalingUnit(ctuX + 2 * xC, ctuY + 2 * yC, v.ps->ctuSize);
  const int xCurr = unit.x, yCurr = unit.y, sizeY = unit.size;
  const int availLeft = usable(ctu, *v.ps, xCurr - 1, yCurr);
  const int availAbove = usable(ctu, *v.ps, xCurr, yCurr - 1);
  return VVCD_IQT_ChromaScaleForUnit(v.pic.plane[0], v.pic.stride[0], v.pic.width, v.pic.height,
                                     xCurr, yCurr, sizeY, availLeft, availAbove, *v.lmcs,
                                     v.sps->bitDepth);
}

int reconChromaTu(Impl& m, const PictureView& v, const VVCD_CtuRecord& ctu,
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

// Prediction and residuals of one CTU: its luma transform blocks in parse
// order, then its chroma blocks (CCLM reads the CU's reconstructed luma).
int reconstructCtu(Impl& m, const PictureView& v, const VVCD_CtuRecord& ctu, ReconOutcome& out) {
  const VVCD_ParseState& ps = *v.ps;
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const int lumaCap = ps.ctuSize * ps.ctuSize, chromaCap = lumaCap / 4;
  if (ctu.sliceHeader == nullptr || ctu.lumaTuCount < 0 || ctu.chromaTuCount < 0 ||
      ctu.lumaTuCount > ps.unitsPerCtu || ctu.chromaTuCount > ps.unitsPerCtu)
    return logFailure("reconstructCtu", __LINE__, -26);
  VVCD_INTRA_AvailCheckInitPerCtb(&ctu, m.intra);
  int32_t offset = 0;
  int32_t lastCu = -1;
  for (int i = 0; i < ctu.lumaTuCount; ++i) {
    const VVCD_LumaTuEntry& tu = ctu.lumaTuEntries[i];
    const int area = tu.width * tu.height;
    if (offset + area > lumaCap || tu.x + tu.width > ps.ctuSize || tu.y + tu.height > ps.ctuSize ||
        ctuX + tu.x + tu.width > ps.pictureWidth || ctuY + tu.y + tu.height > ps.pictureHeight)
      return logFailure("reconstructCtu", __LINE__, -26);
    const int32_t index = VVCD_CuIndexAt(&ctu, *v.sps, ctuX + tu.x, ctuY + tu.y);
    if (index < 0) return logFailure("reconstructCtu", __LINE__, -26);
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
        ++out.interCus;
        if (!predictInterCu(v, ctu, cu)) ++out.unpredictedCus;
      }
      VVCD_INTRA_AvailUpdateTb(m.intra, &tu, nullptr, 0);
    }
    lastCu = index;
    if (tu.flags & kLumaCoded) {
      const int s = reconLumaTu(m, v, ctu, tu, cu, ctu.coeffY + offset);
      if (s != 0) return s;
    }
    offset += area;
  }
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
      VVCD_INTRA_AvailUpdateTb(m.intra, nullptr, &tu, 1);
    }
    const int s = reconChromaTu(m, v, ctu, tu, cuC, intra, ctu.coeffCb + offset,
                                ctu.coeffCr + offset);
    if (s != 0) return s;
    offset += area;
  }
  return 0;
}

}  // namespace

namespace {

// Raster per-4x4 maps the deblocking stages read: QPs (chroma without the
// bit-depth offset) and BDPCM flags; edges of every CTU.
int prepareDeblocking(Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef) {
  const VVCD_ParseState& ps = *v.ps;
  const VVCD_CtuRecord* ctus = ps.ctuRecords;
  const VVCD_CtuRecord& first = ctus[0];
  // The chroma QP of an edge is the rounded mean of the two blocks' chroma QPs
  // (Qp'C without the bit-depth offset); the picture's chroma offsets stay in
  // (PPS_B, whose PPS has a Cb offset, matches only so).
  const int cbOff = v.sps->qpBdOffset;
  const int crOff = v.sps->qpBdOffset;
  for (int uy = 0; uy < m.unitRows; ++uy) {
    for (int ux = 0; ux < m.unitsPerRow; ++ux) {
      const size_t r = static_cast<size_t>(uy) * m.unitsPerRow + ux;
      const int32_t unit = VVCD_UnitIndexAt(&ps, 4 * ux, 4 * uy);
      const int32_t ci = unit < 0 ? -1 : first.cuIndexMap[unit];
      const int32_t cc = unit < 0 ? -1 : first.chromaCuIndexMap[unit];
      if (ci >= 0) {
        const VVCD_CuEntry& cu = first.cuEntries[ci];
        m.qpY[r] = cu.qpY;
        m.bdpcmY[r] = bits(cu.flagBits, vvcd_flag::bdpcm) != 0;
      } else {
        m.qpY[r] = 0;
        m.bdpcmY[r] = 0;
      }
      m.bdpcmC[r] = cc >= 0 && bits(first.chromaCuEntries[cc], vvcd_chroma::bdpcmC) != 0;
      m.qpCb[r] = static_cast<int8_t>(unit < 0 ? 0 : first.qpMapCb[unit] - cbOff);
      m.qpCr[r] = static_cast<int8_t>(unit < 0 ? 0 : first.qpMapCr[unit] - crOff);
    }
  }
  std::memset(m.edges.data(), 0, m.edges.size() * sizeof(VVCD_LPF_CtuEdgeInfo));
  const int n = ps.widthInCtus * ps.heightInCtus;
  ef.width = ps.pictureWidth;
  ef.height = ps.pictureHeight;
  ef.ctuSize = ps.ctuSize;
  ef.widthInCtus = ps.widthInCtus;
  ef.heightInCtus = ps.heightInCtus;
  ef.loopFilterAcrossSlices = v.pps->pps_loop_filter_across_slices_enabled_flag;
  ef.loopFilterAcrossTiles = v.pps->pps_loop_filter_across_tiles_enabled_flag;
  ef.sliceIdx = first.sliceIdxMap;
  ef.tileIdx = first.tileIdxMap;
  ef.records = m.edges.data();
  ef.zero = m.edges.data() + n;
  ef.scratch = m.edges.data() + n + 1;
  for (int a = 0; a < n; ++a) {
    const VVCD_CtuRecord& ctu = ctus[a];
    const int s = VVCD_LPF_DeriveTransformEdgesCtu(&ef, a, ctu.lumaTuEntries, ctu.lumaTuCount,
                                                   ctu.chromaTuEntries, ctu.chromaTuCount);
    if (s != 0) return s;
    const vvc::VvcSlice& sl = *ctu.sliceHeader;
    VVCD_LPF_DeblockOffsets& o = m.offsets[a];
    o.betaY = static_cast<int8_t>(sl.deblockingOffsets[0]);
    o.tcY = static_cast<int8_t>(sl.deblockingOffsets[1]);
    o.betaCb = static_cast<int8_t>(sl.deblockingOffsets[2]);
    o.tcCb = static_cast<int8_t>(sl.deblockingOffsets[3]);
    o.betaCr = static_cast<int8_t>(sl.deblockingOffsets[4]);
    o.tcCr = static_cast<int8_t>(sl.deblockingOffsets[5]);
    m.deblockOff[a] = sl.deblockingDisabled;
  }
  // A slice without deblocking filters none of the edges of its CTUs (the
  // edges on a CTU's left and top belong to it).
  for (int a = 0; a < n; ++a)
    if (m.deblockOff[a]) std::memset(&m.edges[a], 0, sizeof(VVCD_LPF_CtuEdgeInfo));
  return 0;
}

int deblockPicture(Impl& m, const PictureView& v) {
  VVCD_LPF_EdgeFrame ef{};
  int s = prepareDeblocking(m, v, ef);
  if (s != 0) return s;
  VVCD_LPF_DeblockFrame f{};
  f.width = ef.width;
  f.height = ef.height;
  f.ctuSize = ef.ctuSize;
  f.widthInCtus = ef.widthInCtus;
  f.heightInCtus = ef.heightInCtus;
  f.seq = &m.seq;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = v.pic.plane[c];
    f.stride[c] = v.pic.stride[c];
  }
  f.records = ef.records;
  f.zero = ef.zero;
  f.offsets = m.offsets.data();
  f.qpY = m.qpY.data();
  f.qpCb = m.qpCb.data();
  f.qpCr = m.qpCr.data();
  f.bdpcmLuma = m.bdpcmY.data();
  f.bdpcmChroma = m.bdpcmC.data();
  const int n = ef.widthInCtus * ef.heightInCtus;
  for (int a = 0; a < n && s == 0; ++a) s = VVCD_LPF_DeblockCtuVert(&m.lpf, &f, a);
  for (int a = 0; a < n && s == 0; ++a) s = VVCD_LPF_DeblockCtuHorz(&m.lpf, &f, a);
  return s;
}

int saoPicture(Impl& m, const PictureView& v) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  bool any = false;
  for (int a = 0; a < n; ++a) {
    const VVCD_CtuRecord& ctu = ps.ctuRecords[a];
    VVCD_LPF_SaoCtu& s = m.saoCtus[a];
    s.params = reinterpret_cast<const VVCD_LPF_SaoParams*>(ctu.saoParam);
    s.lumaOn = ctu.sliceHeader->saoLumaUsed;
    s.chromaOn = ctu.sliceHeader->saoChromaUsed;
    any = any || s.lumaOn || s.chromaOn;
  }
  if (!any) return 0;
  VVCD_LPF_SaoFrame f{};
  f.width = ps.pictureWidth;
  f.height = ps.pictureHeight;
  f.ctuSize = ps.ctuSize;
  f.widthInCtus = ps.widthInCtus;
  f.heightInCtus = ps.heightInCtus;
  f.bitDepth = v.sps->bitDepth;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = v.pic.plane[c];
    f.stride[c] = v.pic.stride[c];
  }
  f.loopFilterAcrossSlices = v.pps->pps_loop_filter_across_slices_enabled_flag;
  f.loopFilterAcrossTiles = v.pps->pps_loop_filter_across_tiles_enabled_flag;
  f.sliceIdx = ps.ctuRecords[0].sliceIdxMap;
  f.tileIdx = ps.ctuRecords[0].tileIdxMap;
  f.ctus = m.saoCtus.data();
  VVCD_LPF_SaoCarveBuffers(&f, m.saoBuffers.get());
  for (int a = 0; a < n; ++a) {
    const int s = VVCD_LPF_SaoProcessCtu(&m.lpf, &f, a);
    if (s != 0) return s;
  }
  return 0;
}

// The picture's ALF through the vendor library, when the binding is on and
// the hardware takes the picture; false leaves it to the CPU filter (also
// after a failed submission, which turned the binding off). The library
// filters in place with the CPU filter's displacement.
bool hardwareAlf(Impl& m, const PictureView& v, const VvcPicture& picture, HwAlfBinding* hw,
                 int* status) {
  *status = 0;
  if (!hwAlfOn(hw) ||
      picture.slices.size() != 1 ||
      !hwAlfEligible(v.ps->pictureWidth, v.ps->pictureHeight, v.sps->ctbLog2SizeY,
                     v.sps->bitDepth, v.pps->pps_no_pic_partition_flag,
                     v.sps->sps_virtual_boundaries_enabled_flag, v.sps->sps_alf_enabled_flag))
    return false;
  if (!m.hwRequest) m.hwRequest = std::make_unique<HwAlfRequest>();
  if (!m.hwTable) m.hwTable = std::make_unique<HwAlfTable>();
  HwAlfPicture hp{};
  for (int c = 0; c < 3; ++c) {
    hp.plane[c] = v.pic.plane[c];
    hp.stride[c] = v.pic.stride[c];
  }
  hp.width = v.ps->pictureWidth;
  hp.height = v.ps->pictureHeight;
  hp.ctuSize = v.ps->ctuSize;
  hp.bitDepth = v.sps->bitDepth;
  hp.poc = picture.poc;
  hp.ctuParams = m.alfParams.data();
  hp.slice = &m.sliceAlf[0];
  hp.tables = m.alfTables.get();
  clearHwAlfRequest(m.hwRequest.get());
  fillHwAlfRequest(hp, 0, 0, v.ps->widthInCtus * v.ps->heightInCtus, m.hwRequest.get(),
                   m.hwTable.get());
  if (hwAlfSubmit(hw, m.hwRequest.get(), m.hwTable.get()) != 0) return false;
  // The picture is output or referenced as soon as it is reconstructed: its
  // result is waited for here. An unconfirmed result is not a good picture.
  if (hwAlfSync(hw, picture.poc, kHwAlfSyncFinish) != 0)
    *status = logFailure("hardwareAlf", __LINE__, -1);
  return true;
}

// ALF and CC-ALF of the picture; true when it ran (the planes are then
// displaced by 4 samples up and left).
int alfPicture(Impl& m, const PictureView& v, VvcPicture& picture, HwAlfBinding* hw,
               uint64_t* hwPictures, bool* ran) {
  *ran = false;
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  bool any = false;
  for (const auto& sl : picture.slices)
    any = any || sl->header.alfEnabled || sl->header.alfCbEnabled || sl->header.alfCrEnabled ||
          sl->header.ccAlfCbEnabled || sl->header.ccAlfCrEnabled;
  if (!any) return 0;
  m.sliceAlf.assign(picture.slices.size(), VVCD_ALF_SliceAlf{});
  for (size_t i = 0; i < picture.slices.size(); ++i) {
    const VvcPictureSlice& ps0 = *picture.slices[i];
    const vvc::VvcSlice& h = ps0.header;
    VVCD_ALF_SliceAlf& a = m.sliceAlf[i];
    a.lumaEnabled = h.alfEnabled;
    a.cbEnabled = h.alfEnabled && h.alfCbEnabled;
    a.crEnabled = h.alfEnabled && h.alfCrEnabled;
    a.ccCbEnabled = h.alfEnabled && h.ccAlfCbEnabled;
    a.ccCrEnabled = h.alfEnabled && h.ccAlfCrEnabled;
    a.numLumaAps = h.alfEnabled ? h.numAlfApsIdsLuma : 0;
    for (int k = 0; k < 8; ++k) a.lumaApsId[k] = h.alfApsIdLumaBytes[k];
    a.chromaApsId = h.alfApsIdChroma;
    a.ccCbApsId = h.ccAlfCbApsId;
    a.ccCrApsId = h.ccAlfCrApsId;
    if (h.alfEnabled) {
      const int s = VVCD_ALF_ReconAPSs(&m.alf, &a, ps0.alfApsById);
      if (s != 0) return s;
    }
  }
  for (int addr = 0; addr < n; ++addr) {
    const VVCD_CtuRecord& ctu = ps.ctuRecords[addr];
    size_t index = 0;
    for (size_t i = 0; i < picture.slices.size(); ++i)
      if (&picture.slices[i]->header == ctu.sliceHeader) index = i;
    m.sliceAlfOfCtu[addr] = &m.sliceAlf[index];
    m.alfParams[addr] = *ctu.alfParam;
    if (!ctu.sliceHeader->alfEnabled) m.alfParams[addr] = VVCD_AlfCtuParam{};
  }
  VVCD_ALF_Frame f{};
  f.width = ps.pictureWidth;
  f.height = ps.pictureHeight;
  f.ctuSize = ps.ctuSize;
  f.widthInCtus = ps.widthInCtus;
  f.heightInCtus = ps.heightInCtus;
  for (int c = 0; c < 3; ++c) {
    f.plane[c] = v.pic.plane[c];
    f.stride[c] = v.pic.stride[c];
  }
  f.loopFilterAcrossSlices = v.pps->pps_loop_filter_across_slices_enabled_flag;
  f.loopFilterAcrossTiles = v.pps->pps_loop_filter_across_tiles_enabled_flag;
  f.sliceIdx = ps.ctuRecords[0].sliceIdxMap;
  f.tileIdx = ps.ctuRecords[0].tileIdxMap;
  f.ctuParams = m.alfParams.data();
  f.slice = m.sliceAlfOfCtu.data();
  int hwStatus = 0;
  if (hardwareAlf(m, v, picture, hw, &hwStatus)) {
    ++*hwPictures;
    *ran = hwStatus == 0;
    return hwStatus;
  }
  for (int addr = 0; addr < n; ++addr) {
    const int s = VVCD_ALF_ProcessCtu(&m.alf, &f, m.alfWork.get(), addr);
    if (s != 0) return s;
  }
  *ran = true;
  return 0;
}

int inverseMapPicture(Impl& m, const PictureView& v, VvcPicture& picture) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  const int bd = v.sps->bitDepth;
  const int entries = 1 << bd;
  for (int i = 0; i < entries; ++i) {
    if (bd == 8)
      m.lmcsInv->invLut8[i] = v.lmcs->inverse[i];
    else
      m.lmcsInv->invLut16[i] = reinterpret_cast<const uint16_t*>(v.lmcs->inverse)[i];
  }
  m.picLuma.luma = v.pic.plane[0];
  m.picLuma.stride = v.pic.stride[0];
  m.sliceLmcs.assign(picture.slices.size(), VVCD_LPF_SliceLmcs{});
  for (size_t i = 0; i < picture.slices.size(); ++i)
    m.sliceLmcs[i].lmcsEnabled = picture.slices[i]->header.lmcsUsed;
  for (int addr = 0; addr < n; ++addr) {
    const VVCD_CtuRecord& ctu = ps.ctuRecords[addr];
    size_t index = 0;
    for (size_t i = 0; i < picture.slices.size(); ++i)
      if (&picture.slices[i]->header == ctu.sliceHeader) index = i;
    VVCD_LPF_CtuRecord& r = m.lmcsCtus[addr];
    r.x4 = ctu.ctuX4;
    r.y4 = ctu.ctuY4;
    r.pic = &m.picLuma;
    r.slice = &m.sliceLmcs[index];
  }
  for (int addr = 0; addr < n; ++addr) {
    const int s = m.lpf.lumaInvMap(&m.seq, m.lmcsInv.get(), &m.lmcsCtus[addr],
                                   addr % ps.widthInCtus, addr / ps.widthInCtus);
    if (s != 0) return s;
  }
  return 0;
}

// The picture's explicit scaling list (that of its picture header, bound at
// its first slice) as 8-bit matrices; false when the picture has none.
bool loadScalingList(Impl& m, const PictureView& v, const VvcPictureSlice& firstSlice) {
  if (!v.ph->ph_explicit_scaling_list_enabled_flag || firstSlice.scalingAps == nullptr)
    return false;
  const VvcScalingList& list = firstSlice.scalingAps->scalingList;
  for (int id = 0; id < VvcScalingList::kNumMatrixIds; ++id) {
    const int side = VvcScalingList::matrixSide(id);
    const std::vector<int32_t>& c = list.coeff[id];
    for (int i = 0; i < side * side; ++i)
      m.scalingMatrix[id][i] = static_cast<uint8_t>(i < static_cast<int>(c.size()) ? c[i] : 16);
    m.scalingDc[id] = static_cast<uint8_t>(list.dc[id]);
  }
  return true;
}

}  // namespace

ReconOutcome PictureReconstructor::reconstruct(VvcPicture& picture, WorkerThreadPool* /*pool*/) {
  ReconOutcome out;
  Impl& m = *impl_;
  if (!picture.cs || !picture.cs->sps || !picture.cs->pps || picture.slices.empty() ||
      picture.parseState.ctuRecords == nullptr || picture.lumaOrigin == nullptr) {
    out.status = logFailure("reconstruct", __LINE__, -3);
    return out;
  }
  const VvcSps& sps = *picture.cs->sps;
  const VvcPps& pps = *picture.cs->pps;
  out.status = plan(sps, pps);
  if (out.status != 0) return out;
  const VvcPictureSlice& firstSlice = *picture.slices.front();
  PictureView v{};
  v.sps = &sps;
  v.pps = &pps;
  v.ph = firstSlice.header.picHeader.get();
  v.ps = &picture.parseState;
  if (v.ph == nullptr || v.ps->ctuSize != m.ctuSize || v.ps->widthInCtus != m.wCtu ||
      v.ps->heightInCtus != m.hCtu) {
    out.status = logFailure("reconstruct", __LINE__, -3);
    return out;
  }
  v.bytes = picture.bytesPerSample;
  v.pic.plane[0] = picture.lumaOrigin;
  v.pic.plane[1] = picture.cbOrigin;
  v.pic.plane[2] = picture.crOrigin;
  v.pic.stride[0] = picture.lumaStride;
  v.pic.stride[1] = picture.cbStride;
  v.pic.stride[2] = picture.crStride;
  v.pic.width = static_cast<int>(picture.width);
  v.pic.height = static_cast<int>(picture.height);
  v.pic.ctuSize = m.ctuSize;
  v.pic.bitDepth = sps.bitDepth;
  v.pic.chromaVerticalCollocated = sps.sps_chroma_vertical_collocated_flag;
  v.lmcsOn = v.ph->ph_lmcs_enabled_flag && firstSlice.lmcsApsRecord != nullptr;
  v.lmcs = m.lmcs.get();
  if (v.ph->ph_lmcs_enabled_flag) {
    if (!v.lmcsOn ||
        VVCD_IQT_LmcsLutCreat(m.iqt, firstSlice.lmcsApsRecord.get(), m.lmcs.get(),
                              static_cast<uint8_t>(sps.bitDepth)) != 0) {
      out.status = logFailure("reconstruct", __LINE__, -3);
      return out;
    }
  }
  v.scalingOn = loadScalingList(m, v, firstSlice);
  picture.lumaAlfShift[0] = picture.lumaAlfShift[1] = 0;
  picture.chromaAlfShift[0] = picture.chromaAlfShift[1] = 0;

  const int n = m.wCtu * m.hCtu;
  for (int addr = 0; addr < n; ++addr) {
    const VVCD_CtuRecord& ctu = v.ps->ctuRecords[addr];
    if (picture.ctuParsePending && (picture.ctuParsePending[addr].load(std::memory_order_acquire) & 1)) {
      out.status = logFailure("reconstruct", __LINE__, -1);
      return out;
    }
    const int s = reconstructCtu(m, v, ctu, out);
    if (s != 0) {
      out.status = s;
      return out;
    }
    // A picture with a CU no stage can predict is not a good picture
    // whatever the rest gives: its remaining work is skipped.
    if (out.unpredictedCus != 0) return out;
  }
  int s = 0;
  if (v.lmcsOn) s = inverseMapPicture(m, v, picture);
  if (s == 0) s = deblockPicture(m, v);
  if (s == 0) s = saoPicture(m, v);
  bool alfRan = false;
  if (s == 0) s = alfPicture(m, v, picture, hwAlf_, &hwAlfPictures_, &alfRan);
  if (alfRan) {
    picture.lumaAlfShift[0] = picture.lumaAlfShift[1] = 4;
    picture.chromaAlfShift[0] = picture.chromaAlfShift[1] = 4;
  }
  out.status = s;
  return out;
}

}  // namespace vvc
