#include "picture_recon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ctu_jobs.h"
#include "decoder_contexts.h"
#include "hw_alf_binding.h"
#include "inter_headers.h"
#include "inter_ibc.h"
#include "inter_predict.h"
#include "large_block.h"
#include "log.h"
#include "output_geometry.h"
#include "pic_geometry.h"
#include "picture.h"
#include "pps.h"
#include "sps.h"
#include "worker_thread_pool.h"

namespace vvc {

namespace {

constexpr uint8_t kLumaCoded = 1, kLumaTs = 2;
constexpr uint8_t kJoint = 1, kCbCoded = 2, kCrCoded = 4, kTsCb = 8, kTsCr = 16;

inline int bits(uint64_t word, VVCD_BitField f) { return static_cast<int>(VVCD_GetBits(word, f)); }

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, AlignedFree>;

// The picture-wide maps written over whole pictures.
template <class T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

Block alignedBlock(size_t bytes) {
  const size_t rounded = (bytes + 127) / 128 * 128;
  return Block(static_cast<uint8_t*>(std::aligned_alloc(128, rounded == 0 ? 128 : rounded)));
}

// Inter records of one slice of the picture being reconstructed: the motion
// and prediction parameters with views of its reference pictures, and where
// each reference index lands in the picture's stored-motion table.
struct InterSliceState {
  const vvc::VvcSlice* header = nullptr;
  VVCD_InterMotionParams motion{};
  VVCD_InterPredSlice pred{};
  VVCD_InterRefPic refs[2][16]{};
  VVCD_InterRefineFlags refine{};
  VVCD_ProfFlags prof{};
  int8_t stored[2][16]{};
  bool forwardMap = false;  // luma mapping of the inter prediction
};

}  // namespace

namespace {
struct ReconLane;
struct PictureRun;
}  // namespace

struct PictureReconstructor::Impl {
  ~Impl();
  // Geometry the buffers were planned for.
  int width = 0, height = 0, ctuSize = 0, wCtu = 0, hCtu = 0, bitDepth = 0;
  bool alfEnabled = false;  // the sequence's ALF switch
  bool planned = false;

  // The frame context's block-decoder context: its module block holds the
  // per-thread intra, inter and transform contexts of the lanes, the loop
  // filter's and the ALF's (set up for the geometry and thread count).
  VVCD_DECODER_Ctx* modules = nullptr;

  // The LMCS tables are built with this context (each lane has its own for
  // the blocks).
  Block iqtBlock;
  VVCD_IQT_Context* iqt = nullptr;

  // Loop filters (the kernels of the module block's loop-filter context).
  const VVCD_LPF_Kernels* lpf = nullptr;
  VVCD_LPF_SeqParams seq{};
  LargeVector<VVCD_LPF_CtuEdgeInfo> edges;  // per CTU, then zero and scratch
  std::vector<VVCD_LPF_DeblockOffsets> offsets;
  std::vector<int8_t> qpY, qpCb, qpCr;
  std::vector<uint8_t> bdpcmY, bdpcmC;
  std::vector<uint8_t> deblockOff;  // per CTU: its slice disables deblocking
  int unitsPerRow = 0, unitRows = 0;

  std::vector<VVCD_LPF_SaoCtu> saoCtus;

  VVCD_ALF_Context* alf = nullptr;  // the module block's; null without ALF
  std::unique_ptr<HwAlfRequest> hwRequest;  // made at the first hardware picture
  std::unique_ptr<HwAlfTable> hwTable;
  std::vector<VVCD_AlfCtuParam> alfParams;
  std::vector<VVCD_ALF_SliceAlf> sliceAlf;
  std::vector<const VVCD_ALF_SliceAlf*> sliceAlfOfCtu;

  std::unique_ptr<VVCD_LmcsTables> lmcs;
  std::unique_ptr<VVCD_LPF_LmcsRecord> lmcsInv;
  LargeVector<VVCD_LPF_CtuRecord> lmcsCtus;
  std::vector<VVCD_LPF_SliceLmcs> sliceLmcs;
  VVCD_LPF_PicLuma picLuma{};

  // The picture's explicit scaling list: 28 matrices (G x G raster in the
  // first bytes, G = 2, 4 or 8) and their DC values.
  alignas(64) uint8_t scalingMatrix[28][64];
  uint8_t scalingDc[28];
  // Inter prediction and intra block copy.
  LargeVector<VVCD_MotionEntry> motion;  // per 4x4 unit, CTU-major
  std::vector<InterSliceState> slices;   // per slice of the picture
  std::vector<int32_t> sliceOfCtu;       // index into slices, per CTU
  VVCD_InterMotionView motionView{};
  VVCD_PlaneView dst[3]{};
  VVCD_StoredMotion* field = nullptr;
  int32_t fieldWidthIn8 = 0;
  bool ibcEnabled = false;
  bool anyInter = false;  // the picture has inter or IBC CUs
  VVCD_IbcBufferView ibc{};  // geometry of the CTU rows' buffers

  // CTU-region jobs: one lane of scratch per worker thread, the history
  // lists and intra-block-copy buffer of every CTU row (rows are
  // reconstructed at once, each left to right), and the picture's job state.
  std::vector<std::unique_ptr<ReconLane>> lanes;
  const void* laneBlock = nullptr;  // the module block the lanes' contexts are in
  std::vector<VVCD_HmvpLut> rowLut, rowIbcLut;
  Block ibcRows;
  size_t ibcRowBytes = 0;
  std::unique_ptr<PictureRun> run;
};

namespace {

// What one worker thread reconstructs CTUs with: its own prediction,
// transform, inter and ALF scratch, the history lists and intra-block-copy
// buffer of the CTU row it is in, and the picture-wide records by reference.
struct ReconLane {
  explicit ReconLane(PictureReconstructor::Impl& m)
      : motion(m.motion), slices(m.slices), sliceOfCtu(m.sliceOfCtu), motionView(m.motionView),
        dst(m.dst), field(m.field), fieldWidthIn8(m.fieldWidthIn8), ibcEnabled(m.ibcEnabled),
        scalingMatrix(m.scalingMatrix), scalingDc(m.scalingDc) {}
  ReconLane(const ReconLane&) = delete;
  ReconLane& operator=(const ReconLane&) = delete;

  // Picture-wide, shared by every lane.
  LargeVector<VVCD_MotionEntry>& motion;
  std::vector<InterSliceState>& slices;
  std::vector<int32_t>& sliceOfCtu;
  VVCD_InterMotionView& motionView;
  VVCD_PlaneView (&dst)[3];
  VVCD_StoredMotion*& field;
  int32_t& fieldWidthIn8;
  bool& ibcEnabled;
  uint8_t (&scalingMatrix)[28][64];
  uint8_t (&scalingDc)[28];

  // The lane's own: its thread's contexts in the module block, and scratch.
  VVCD_INTRA_Context* intra = nullptr;
  VVCD_IQT_Context* iqt = nullptr;
  VVCD_InterMc* mc = nullptr;
  alignas(64) int16_t residual[2][64 * 64];
  VVCD_HmvpLut lut{}, ibcLut{};
  VVCD_IbcBufferView ibc{};
  // CIIP: the inter prediction kept while the intra part is made, and the
  // intra part (CUs of at most 64x64 luma samples).
  alignas(64) uint8_t ciipInter[3][64 * 64 * 2];
  alignas(64) uint8_t ciipIntra[3][64 * 64 * 2];
  VVCD_ALF_WorkArea alfWork;
  ReconOutcome outcome;  // CUs of the current picture reconstructed on this lane
};

}  // namespace

PictureReconstructor::Impl::~Impl() = default;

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

    m.iqtBlock = alignedBlock(VVCD_IQT_CONTEXT_PITCH);
    if (!m.iqtBlock) return logFailure("PictureReconstructor::plan", __LINE__, -3);
    if (VVCD_IQT_Init(m.iqtBlock.get(), &m.iqt, 1, bd) != 0)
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

    m.saoCtus.assign(ctus, VVCD_LPF_SaoCtu{});

    m.alfParams.assign(ctus, VVCD_AlfCtuParam{});
    m.sliceAlfOfCtu.assign(ctus, nullptr);
    m.lmcs = std::make_unique<VVCD_LmcsTables>();
    m.lmcsInv = std::make_unique<VVCD_LPF_LmcsRecord>();
    m.lmcsCtus.assign(ctus, VVCD_LPF_CtuRecord{});
    m.motion.assign(ctus * static_cast<size_t>(ctuSize / 4) * (ctuSize / 4), VVCD_MotionEntry{});

    m.sliceOfCtu.assign(ctus, 0);
    // Intra block copy reads its CTU row's buffer: 32768 / CTU size luma
    // samples wide, a CTU high; chroma half of each. One buffer per CTU row,
    // as rows are reconstructed at once.
    m.ibc.lumaWidth = 32768 / ctuSize;
    m.ibc.ctbSize = ctuSize;
    m.ibc.bitDepth = sps.bitDepth;
    const size_t lumaBuf = static_cast<size_t>(32768) * (sps.bitDepth > 8 ? 2 : 1);
    m.ibcRowBytes = lumaBuf + lumaBuf / 2;
    m.ibcRows = alignedBlock(m.ibcRowBytes * hCtu);
    if (!m.ibcRows) return logFailure("PictureReconstructor::plan", __LINE__, -3);
    std::memset(m.ibcRows.get(), 0, m.ibcRowBytes * hCtu);
    m.rowLut.assign(hCtu, VVCD_HmvpLut{});
    m.rowIbcLut.assign(hCtu, VVCD_HmvpLut{});
    m.planned = true;
  }

  m.alfEnabled = sps.sps_alf_enabled_flag != 0;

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

inline uint8_t* planeAt(const VVCD_INTRA_Picture& pic, int c, int x, int y, int bytes) {
  return static_cast<uint8_t*>(pic.plane[c]) +
         (static_cast<ptrdiff_t>(y) * pic.stride[c] + x) * bytes;
}

// Copies a w x h block of plane c at (x, y) to or from a buffer of stride w.
void copyBlock(const PictureView& v, int c, int x, int y, int w, int h, uint8_t* buffer,
               bool toBuffer) {
  const size_t row = static_cast<size_t>(w) * v.bytes;
  for (int j = 0; j < h; ++j) {
    uint8_t* p = planeAt(v.pic, c, x, y + j, v.bytes);
    if (toBuffer)
      std::memcpy(buffer + j * row, p, row);
    else
      std::memcpy(p, buffer + j * row, row);
  }
}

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

// The reference indices of the CU's entries in the stored motion field
// become indices of the picture's table (slices may order their lists
// differently).
void restoreStoredIndices(ReconLane& m, const InterSliceState& st, const VVCD_CuEntry& cu) {
  const int x = cu.posX4 * 4, y = cu.posY4 * 4;
  const int w = 4 * bits(cu.modeBits, vvcd_mode::width4), h = 4 * bits(cu.modeBits, vvcd_mode::height4);
  for (int yy = (y + 7) & ~7; yy < y + h; yy += 8)
    for (int xx = (x + 7) & ~7; xx < x + w; xx += 8) {
      VVCD_StoredMotion& e = m.field[static_cast<size_t>(yy >> 3) * m.fieldWidthIn8 + (xx >> 3)];
      for (int l = 0; l < 2; ++l) {
        const int r = e.list[l].refIdx;
        if (r >= 0) e.list[l].refIdx = r < 16 ? st.stored[l][r] : -1;
      }
    }
}

// The intra part of a CIIP CU (planar, over the whole CU) blended into its
// inter prediction, luma (component 0) or both chroma planes (1).
int ciipIntraPart(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, const VVCD_CuEntry& cu,
                  const VVCD_ChromaCuEntry* cuC, int component) {
  const int ctuX = static_cast<int>(ctu.ctuX4) * 4, ctuY = static_cast<int>(ctu.ctuY4) * 4;
  const int wIntra = VVCD_INTER_CiipIntraWeight(m.motionView, cu);
  VVCD_CuEntry ic = cu;
  VVCD_SetBits(ic.modeBits, vvcd_mode::intraLumaMode, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::mip, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::isp, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::ispType, 0);
  VVCD_SetBits(ic.modeBits, vvcd_mode::mrlIdx, 0);
  VVCD_SetBits(ic.flagBits, vvcd_flag::bdpcm, 0);
  if (component == 0) {
    const int x = cu.posX4 * 4, y = cu.posY4 * 4;
    const int w = 4 * bits(cu.modeBits, vvcd_mode::width4), h = 4 * bits(cu.modeBits, vvcd_mode::height4);
    if (w > 64 || h > 64) return logFailure("ciipIntraPart", __LINE__, -26);
    VVCD_LumaTuEntry t{};
    t.x = static_cast<uint8_t>(x - ctuX);
    t.y = static_cast<uint8_t>(y - ctuY);
    t.width = static_cast<uint8_t>(w);
    t.height = static_cast<uint8_t>(h);
    t.flags = 4 | 8;
    const VVCD_ChromaCuEntry none = 0;
    const VVCD_ChromaTuEntry noTu{};
    copyBlock(v, 0, x, y, w, h, m.ciipInter[0], true);
    const int s = VVCD_INTRA_PredictTransformBlock(m.intra, v.pic, &ic, &none, &t, &noTu, &ctu, 0);
    if (s != 0) return logFailure("ciipIntraPart", __LINE__, s);
    copyBlock(v, 0, x, y, w, h, m.ciipIntra[0], true);
    copyBlock(v, 0, x, y, w, h, m.ciipInter[0], false);
    VVCD_INTER_CiipBlend(*m.mc, m.ciipIntra[0], w, m.dst[0], x, y, w, h, wIntra);
    return 0;
  }
  const int xc = bits(*cuC, vvcd_chroma::xInCtuC), yc = bits(*cuC, vvcd_chroma::yInCtuC);
  const int w = bits(*cuC, vvcd_chroma::widthC), h = bits(*cuC, vvcd_chroma::heightC);
  if (w < 4) return 0;  // narrow chroma keeps its inter prediction
  if (w > 32 || h > 32) return logFailure("ciipIntraPart", __LINE__, -26);
  const int x = ctuX / 2 + xc, y = ctuY / 2 + yc;
  VVCD_ChromaCuEntry cc = *cuC;
  VVCD_SetBits(cc, vvcd_chroma::intraChromaMode, 0);
  VVCD_SetBits(cc, vvcd_chroma::cclm, 0);
  VVCD_SetBits(cc, vvcd_chroma::bdpcmC, 0);
  VVCD_ChromaTuEntry t{};
  t.x = static_cast<uint8_t>(xc);
  t.y = static_cast<uint8_t>(yc);
  t.width = static_cast<uint8_t>(w);
  t.height = static_cast<uint8_t>(h);
  t.flags = 32 | 64;
  const VVCD_LumaTuEntry noTu{};
  for (int c = 1; c <= 2; ++c) copyBlock(v, c, x, y, w, h, m.ciipInter[c], true);
  const int s = VVCD_INTRA_PredictTransformBlock(m.intra, v.pic, &ic, &cc, &noTu, &t, &ctu, 1);
  if (s != 0) return logFailure("ciipIntraPart", __LINE__, s);
  for (int c = 1; c <= 2; ++c) {
    copyBlock(v, c, x, y, w, h, m.ciipIntra[c], true);
    copyBlock(v, c, x, y, w, h, m.ciipInter[c], false);
    VVCD_INTER_CiipBlend(*m.mc, m.ciipIntra[c], w, m.dst[c], x, y, w, h, wIntra);
  }
  return 0;
}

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

// Inter CUs (not intra, not IBC) of a CTU in decoding order: `fn(cu)` once
// per CU; the first non-zero result (or a broken TU-to-CU map) stops it.
template <typename Fn>
int forEachInterCu(const PictureView& v, const VVCD_CtuRecord& ctu, Fn fn) {
  int32_t offset = 0, lastCu = -1;
  for (int i = 0; i < ctu.lumaTuCount; ++i) {
    const int32_t index = lumaTuCu(v, ctu, i, &offset);
    if (index < 0) return index;
    if (index == lastCu) continue;
    lastCu = index;
    VVCD_CuEntry& cu = ctu.cuEntries[index];
    if (bits(cu.modeBits, vvcd_mode::predMode) != 0) continue;
    const int s = fn(cu);
    if (s != 0) return s;
  }
  return 0;
}

// Motion of the inter CUs of a CTU (not IBC), in decoding order with the
// history list of its CTU row: the CUs' motion depends on the motion of the
// CUs left and above only, so it is derived ahead of the CTU's prediction.
int deriveCtuMotion(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu) {
  const VVCD_ParseState& ps = *v.ps;
  if (!validCtu(ps, ctu)) return logFailure("reconstructCtu", __LINE__, -26);
  if (static_cast<int>(ctu.ctuAddr) % ps.widthInCtus == ctu.tileFirstColumn)
    VVCD_INTER_InitLut(&m.lut, nullptr, false);
  return forEachInterCu(v, ctu, [&](VVCD_CuEntry& cu) {
    InterSliceState& st = m.slices[m.sliceOfCtu[ctu.ctuAddr]];
    if (st.header->isIntra()) return logFailure("predictInterCu", __LINE__, -26);
    const int s = VVCD_INTER_InferMotion(&st.motion, &m.motionView, &m.lut, &cu);
    if (s != 0) return logFailure("predictInterCu", __LINE__, s);
    // Every reference index the motion names must have its picture.
    const VVCD_MotionEntry& e = m.motion[VVCD_UnitIndexAt(v.ps, cu.posX4 * 4, cu.posY4 * 4)];
    for (int l = 0; l < 2; ++l) {
      const int r = l == 0 ? cu.refIdxL0 : cu.refIdxL1;
      if ((r >= 0 && (r >= 16 || st.pred.ref[l][r] == nullptr)) ||
          (e.refIdx[l] >= 0 && (e.refIdx[l] >= 16 || st.pred.ref[l][e.refIdx[l]] == nullptr)))
        return logFailure("predictInterCu", __LINE__, -1);
    }
    return 0;
  });
}

// Inter prediction of a CU whose motion is derived (deriveCtuMotion) into
// the picture, with the storage of its motion; CIIP's intra part follows
// with the CU's reconstruction.
int predictInterCu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu,
                   const VVCD_CuEntry& cu) {
  InterSliceState& st = m.slices[m.sliceOfCtu[ctu.ctuAddr]];
  VVCD_InterCuJob job{};
  job.slice = &st.pred;
  job.refine = st.refine;
  job.prof = st.prof;
  job.view = &m.motionView;
  for (int c = 0; c < 3; ++c) job.dst[c] = m.dst[c];
  job.motionField = m.field;
  job.motionFieldWidthIn8 = m.fieldWidthIn8;
  job.fwdLut = st.forwardMap ? v.lmcs->forward : nullptr;
  const int s = VVCD_INTER_PredictCu(m.mc, job, cu);
  if (s != 0) return logFailure("predictInterCu", __LINE__, s);
  restoreStoredIndices(m, st, cu);
  return 0;
}

// Inter prediction of every inter CU of a CTU (their motion derived): it
// reads only reference pictures, so it needs no neighbour of the CTU.
int predictCtu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, ReconOutcome& out) {
  if (!validCtu(*v.ps, ctu)) return logFailure("reconstructCtu", __LINE__, -26);
  return forEachInterCu(v, ctu, [&](const VVCD_CuEntry& cu) {
    ++out.interCus;
    return predictInterCu(m, v, ctu, cu);
  });
}

// IBC coding units: the block vector (in decoding order, with the IBC
// history list of the CTU row), then the luma prediction from the IBC
// buffer; the chroma follows with the chroma blocks (which read the chroma
// of the CUs before them).
int predictIbcCu(ReconLane& m, const PictureView& v, const VVCD_CtuRecord& ctu, VVCD_CuEntry& cu) {
  InterSliceState& st = m.slices[m.sliceOfCtu[ctu.ctuAddr]];
  const int x = cu.posX4 * 4, y = cu.posY4 * 4;
  const int w = 4 * bits(cu.modeBits, vvcd_mode::width4), h = 4 * bits(cu.modeBits, vvcd_mode::height4);
  if (!m.ibcEnabled) return logFailure("predictInterCu", __LINE__, -26);
  const int s = VVCD_INTER_DeriveIbc(&st.motion, &m.motionView, &m.ibcLut, &cu);
  if (s != 0) return logFailure("predictInterCu", __LINE__, s);
  const VVCD_MotionEntry& e = m.motion[VVCD_UnitIndexAt(v.ps, x, y)];
  VVCD_INTER_IbcPredict(m.ibc, 0, e.mv[0], x, y, w, h, m.dst[0]);
  return 0;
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
      }
      VVCD_INTRA_AvailUpdateTb(m.intra, &tu, nullptr, 0);
    }
    lastCu = index;
    if (tu.flags & kLumaCoded) {
      const int s = reconLumaTu(m, v, ctu, tu, cu, ctu.coeffY + coeffOffset);
      if (s != 0) return s;
    }
    if (m.ibcEnabled) copyToIbc(m, v, 0, ctuX + tu.x, ctuY + tu.y, tu.width, tu.height);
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
      VVCD_INTRA_AvailUpdateTb(m.intra, nullptr, &tu, 1);
    }
    lastChromaCu = index;
    const int s = reconChromaTu(m, v, ctu, tu, cuC, intra, ctu.coeffCb + offset,
                                ctu.coeffCr + offset);
    if (s != 0) return s;
    if (m.ibcEnabled)
      for (int c = 1; c <= 2; ++c)
        copyToIbc(m, v, c, ctuX / 2 + tu.x, ctuY / 2 + tu.y, tu.width, tu.height);
    offset += area;
  }
  return 0;
}

}  // namespace

namespace {

// Motion of the 4x4 unit at (x, y) with the CU that holds it.
struct UnitMotion {
  const VVCD_CuEntry* cu;
  const VVCD_MotionEntry* e;
  const InterSliceState* slice;
};

UnitMotion unitMotion(const Impl& m, const PictureView& v, int x, int y) {
  const VVCD_ParseState& ps = *v.ps;
  const int32_t unit = VVCD_UnitIndexAt(&ps, x, y);
  UnitMotion u{nullptr, nullptr, nullptr};
  if (unit < 0) return u;
  const int32_t ci = ps.ctuRecords[0].cuIndexMap[unit];
  if (ci < 0) return u;
  u.cu = ps.ctuRecords[0].cuEntries + ci;
  int32_t src = unit;
  if (bits(u.cu->modeBits, vvcd_mode::translational) || bits(u.cu->modeBits, vvcd_mode::predMode) == 2)
    src = VVCD_UnitIndexAt(&ps, u.cu->posX4 * 4, u.cu->posY4 * 4);
  u.e = &m.motion[src];
  u.slice = &m.slices[m.sliceOfCtu[unit >> (2 * ps.ctuLog2Size - 4)]];  // units per CTU: a power of 2
  return u;
}

// The CU holding the 4x4 unit at (x, y), or null: what the edge scan needs to
// decide whether a position is an edge at all, before any motion is read.
const VVCD_CuEntry* cuAt(const VVCD_ParseState& ps, int x, int y) {
  const int32_t unit = VVCD_UnitIndexAt(&ps, x, y);
  if (unit < 0) return nullptr;
  const int32_t ci = ps.ctuRecords[0].cuIndexMap[unit];
  return ci < 0 ? nullptr : ps.ctuRecords[0].cuEntries + ci;
}

inline bool farApart(VVCD_Mv a, VVCD_Mv b) { return std::abs(a.x - b.x) >= 8 || std::abs(a.y - b.y) >= 8; }

// Boundary strength 1 or 0 of a luma edge between two units that are not
// intra and carry no coefficients: from their prediction modes, reference
// pictures (the pictures, not the indices) and vectors.
int motionStrength(const Impl& m, const PictureView& v, int xp, int yp, int xq, int yq) {
  const UnitMotion p = unitMotion(m, v, xp, yp), q = unitMotion(m, v, xq, yq);
  if (!p.cu || !q.cu) return 0;
  const int modeP = bits(p.cu->modeBits, vvcd_mode::predMode);
  const int modeQ = bits(q.cu->modeBits, vvcd_mode::predMode);
  if (modeP == 1 || modeQ == 1) return 0;
  if (modeP == 2 || modeQ == 2) {
    if (modeP != modeQ) return 1;
    return farApart(p.e->mv[0], q.e->mv[0]) ? 1 : 0;
  }
  const void* refP[2] = {nullptr, nullptr};
  const void* refQ[2] = {nullptr, nullptr};
  for (int l = 0; l < 2; ++l) {
    if (p.e->refIdx[l] >= 0) refP[l] = p.slice->refs[l][p.e->refIdx[l] & 15].plane[0].origin;
    if (q.e->refIdx[l] >= 0) refQ[l] = q.slice->refs[l][q.e->refIdx[l] & 15].plane[0].origin;
  }
  const int nP = (refP[0] != nullptr) + (refP[1] != nullptr);
  const int nQ = (refQ[0] != nullptr) + (refQ[1] != nullptr);
  if (nP != nQ) return 1;
  if (nP == 1) {
    const int lp = refP[0] ? 0 : 1, lq = refQ[0] ? 0 : 1;
    if (refP[lp] != refQ[lq]) return 1;
    return farApart(p.e->mv[lp], q.e->mv[lq]) ? 1 : 0;
  }
  // Two vectors on each side.
  const bool same = (refP[0] == refQ[0] && refP[1] == refQ[1]);
  const bool crossed = (refP[0] == refQ[1] && refP[1] == refQ[0]);
  if (!same && !crossed) return 1;
  if (refP[0] != refP[1]) {
    if (same) return farApart(p.e->mv[0], q.e->mv[0]) || farApart(p.e->mv[1], q.e->mv[1]) ? 1 : 0;
    return farApart(p.e->mv[0], q.e->mv[1]) || farApart(p.e->mv[1], q.e->mv[0]) ? 1 : 0;
  }
  // Both vectors of each side name the same picture.
  const bool straight = farApart(p.e->mv[0], q.e->mv[0]) || farApart(p.e->mv[1], q.e->mv[1]);
  const bool cross = farApart(p.e->mv[0], q.e->mv[1]) || farApart(p.e->mv[1], q.e->mv[0]);
  return straight && cross ? 1 : 0;
}

// CU coded with 8x8 subblocks of their own motion (affine, subblock-temporal).
inline bool subblockCu(const VVCD_CuEntry* cu) {
  return cu && bits(cu->modeBits, vvcd_mode::predMode) == 0 &&
         (bits(cu->flagBits, vvcd_flag::affine) || bits(cu->flagBits, vvcd_flag::motionKind) == 1);
}

void setStrength(uint32_t words[2], int pos, int value, int ctuSize) {
  const int half = ctuSize / 8;
  const int w = pos >= half ? 1 : 0;
  const int p = pos - w * half;
  words[w] |= static_cast<uint32_t>(value) << (2 * (half - 1 - p));
}

// Subblocks of a subblock-coded CU along one direction: 4-sample ones for
// affine, 8-sample ones for subblock-temporal motion.
inline bool severalSubblocks(const VVCD_CuEntry* cu, int size) {
  return bits(cu->flagBits, vvcd_flag::affine) ? size > 4 : size > 8;
}

// The edges of prediction: strength 1 from motion on the edges between inter
// CUs and on the internal 8x8 subblock edges of affine and subblock-temporal
// CUs, with the subblock edges' filter lengths (a CU edge next to such
// subblocks filters at most 5 samples on that side).
void motionEdges(const Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef, int a) {
  const VVCD_ParseState& ps = *v.ps;
  const int S = ps.ctuSize, units = S / 4;
  const int cols = ps.widthInCtus;
  const int ctuX = (a % cols) * S, ctuY = (a / cols) * S;
  VVCD_LPF_CtuEdgeInfo& rec = ef.records[a];
  auto blockedAcross = [&](int b) {
    return (!ef.loopFilterAcrossSlices && ef.sliceIdx[a] != ef.sliceIdx[b]) ||
           (!ef.loopFilterAcrossTiles && ef.tileIdx[a] != ef.tileIdx[b]);
  };
  // Off the transform edges only the insides of subblock-coded CUs have
  // edges: without one in the CTU those positions need no look-up.
  bool anySubblockCu = false;
  if (forEachInterCu(v, ps.ctuRecords[a], [&](const VVCD_CuEntry& cu) {
        anySubblockCu = anySubblockCu || subblockCu(&cu);
        return 0;
      }) != 0)
    anySubblockCu = true;  // a broken map: look every position up
  for (int dir = 0; dir < 2; ++dir) {  // 0 vertical edges, 1 horizontal
    // Transform edges as derived before the subblock edges get their lengths
    // (a subblock edge's length depends on the transform edges near it).
    bool transformAt[32][32];  // [edge line][position along]
    for (int i = 0; i < units; ++i)
      for (int j = 0; j < units; ++j)
        transformAt[i][j] = (dir == 0 ? rec.lumaVerQ[j][i] : rec.lumaHorQ[i][j]) != 0;
    for (int i = 0; i < units; ++i) {      // edge line (4-sample column or row)
      const int across = 4 * i;
      if ((dir == 0 ? ctuX + across : ctuY + across) == 0) continue;
      if ((dir == 0 ? ctuX + across : ctuY + across) >= (dir == 0 ? ps.pictureWidth : ps.pictureHeight))
        break;
      if (i == 0 && blockedAcross(dir == 0 ? a - 1 : a - cols)) continue;
      for (int j = 0; j < units; ++j) {  // position along the edge
        const int xq = dir == 0 ? ctuX + across : ctuX + 4 * j;
        const int yq = dir == 0 ? ctuY + 4 * j : ctuY + across;
        if (xq >= ps.pictureWidth || yq >= ps.pictureHeight) break;
        const int xp = dir == 0 ? xq - 1 : xq, yp = dir == 0 ? yq : yq - 1;
        uint8_t& lenP = dir == 0 ? rec.lumaVerP[j][i] : rec.lumaHorP[i][j];
        uint8_t& lenQ = dir == 0 ? rec.lumaVerQ[j][i] : rec.lumaHorQ[i][j];
        uint32_t* words = dir == 0 ? rec.lumaVerBs[i] : rec.lumaHorBs[i];
        const bool transformEdge = lenQ != 0;
        if (!transformEdge && !anySubblockCu) continue;
        const VVCD_CuEntry* q = cuAt(ps, xq, yq);
        if (!q) continue;
        const int cuQ = dir == 0 ? q->posX4 * 4 : q->posY4 * 4;
        const int sizeQ = 4 * bits(q->modeBits, dir == 0 ? vvcd_mode::width4 : vvcd_mode::height4);
        const int d = (dir == 0 ? xq : yq) - cuQ;
        if (transformEdge) {
          if (d == 0) {
            // A CU edge: at most 5 samples on the side of a CU with several
            // subblocks across it, and on the side of any subblock-coded CU
            // before it.
            if (subblockCu(q) && severalSubblocks(q, sizeQ) && lenQ > 5) lenQ = 5;
            if (subblockCu(cuAt(ps, xp, yp)) && lenP > 5) lenP = 5;
          } else if (subblockCu(q) && d % 8 == 0) {
            // A transform edge on an internal subblock edge.
            if (lenQ > 5) lenQ = 5;
            if (lenP > 5) lenP = 5;
          }
          // Motion decides only on the CU's own boundary and on the internal
          // subblock edges of a subblock-coded CU. A transform edge elsewhere
          // inside an inter CU (an SBT or maximum-size split, also inside a
          // geometric-partition CU or between two 4x4 affine subblocks) keeps
          // the strength its coefficients gave it.
          const bool motionEdge = d == 0 || (subblockCu(q) && d % 8 == 0);
          if (motionEdge && VVCD_LPF_EdgeStrength(words, j, S) == 0 &&
              motionStrength(m, v, xp, yp, xq, yq))
            setStrength(words, j, 1, S);
          continue;
        }
        // Subblock edges inside the CU: every 8 samples from the CU's own
        // corner (a CU may start on a 4-sample position), not on the
        // picture's 8x8 grid; shorter next to a transform edge or the CU's
        // ends.
        if (!subblockCu(q)) continue;
        if (d <= 0 || d >= sizeQ || d % 8 != 0) continue;
        auto transformNear = [&](int k) { return transformAt[i + k][j]; };
        uint8_t len = 3;
        if (d + 4 >= sizeQ || transformNear(-1) || transformNear(1))
          len = 1;
        else if (d == 8 || d + 8 >= sizeQ || transformNear(-2) || transformNear(2))
          len = 2;
        lenP = lenQ = len;
        if (motionStrength(m, v, xp, yp, xq, yq)) setStrength(words, j, 1, S);
      }
    }
  }
}

// The edge frame of the picture (its records cleared) and the deblocking
// frame the deblocking stages read.
void setUpDeblocking(Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef,
                     VVCD_LPF_DeblockFrame& f) {
  const VVCD_ParseState& ps = *v.ps;
  const VVCD_CtuRecord& first = ps.ctuRecords[0];
  std::memset(m.edges.data(), 0, m.edges.size() * sizeof(VVCD_LPF_CtuEdgeInfo));
  const int n = ps.widthInCtus * ps.heightInCtus;
  ef = VVCD_LPF_EdgeFrame{};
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
  f = VVCD_LPF_DeblockFrame{};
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
}

// Deblocking parameters of CTU a: the raster per-4x4 maps of its units that
// the deblocking stages read (QPs, chroma without the bit-depth offset, and
// BDPCM flags), its transform edges and its slice's offsets. The CTUs left
// of and above it have been derived (their edges reach into its record).
int deblockParamsCtu(Impl& m, const PictureView& v, VVCD_LPF_EdgeFrame& ef, int a) {
  const VVCD_ParseState& ps = *v.ps;
  const VVCD_CtuRecord* ctus = ps.ctuRecords;
  const VVCD_CtuRecord& first = ctus[0];
  // The chroma QP of an edge is the rounded mean of the two blocks' chroma QPs
  // (Qp'C without the bit-depth offset); the picture's chroma offsets stay in
  // (PPS_B, whose PPS has a Cb offset, matches only so).
  const int cbOff = v.sps->qpBdOffset;
  const int crOff = v.sps->qpBdOffset;
  const int units = ps.ctuSize / 4;
  const int ux0 = (a % ps.widthInCtus) * units, uy0 = (a / ps.widthInCtus) * units;
  const int ux1 = std::min(ux0 + units, m.unitsPerRow), uy1 = std::min(uy0 + units, m.unitRows);
  for (int uy = uy0; uy < uy1; ++uy) {
    for (int ux = ux0; ux < ux1; ++ux) {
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
  // A slice without deblocking filters none of the edges of its CTUs (the
  // edges on a CTU's left and top belong to it; no later derivation writes
  // into this record).
  if (m.deblockOff[a]) std::memset(&m.edges[a], 0, sizeof(VVCD_LPF_CtuEdgeInfo));
  return 0;
}

// The picture geometry, planes and slice/tile maps that the SAO and ALF
// frame records both carry.
template <typename Frame>
void setFilterFrame(const PictureView& v, const VVCD_ParseState& ps, Frame* frame) {
  Frame& f = *frame;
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
}

// SAO records of every CTU and the picture's SAO frame; false when no slice
// has SAO on.
bool setUpSao(Impl& m, const PictureView& v, const VvcPicture& picture, VVCD_LPF_SaoFrame& f) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  bool any = false;
  for (int a = 0; a < n; ++a) {
    const VVCD_CtuRecord& ctu = ps.ctuRecords[a];
    const vvc::VvcSlice& slice = picture.slices[m.sliceOfCtu[a]]->header;
    VVCD_LPF_SaoCtu& s = m.saoCtus[a];
    s.params = reinterpret_cast<const VVCD_LPF_SaoParams*>(ctu.saoParam);
    s.lumaOn = slice.saoLumaUsed;
    s.chromaOn = slice.saoChromaUsed;
    any = any || s.lumaOn || s.chromaOn;
  }
  if (!any) return false;
  f = VVCD_LPF_SaoFrame{};
  setFilterFrame(v, ps, &f);
  f.bitDepth = v.sps->bitDepth;
  f.ctus = m.saoCtus.data();
  VVCD_LPF_SaoCarveBuffers(&f, m.modules->lpf->saoBuffers);
  return true;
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
  hp.tables = m.alf->tables;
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

// ALF and CC-ALF records of the picture (per slice, per CTU) and its ALF
// frame; *any is false when no slice has any of the filters on.
int setUpAlf(Impl& m, const PictureView& v, VvcPicture& picture, VVCD_ALF_Frame& f, bool* any) {
  const VVCD_ParseState& ps = *v.ps;
  const int n = ps.widthInCtus * ps.heightInCtus;
  *any = false;
  for (const auto& sl : picture.slices)
    *any = *any || sl->header.alfEnabled || sl->header.alfCbEnabled || sl->header.alfCrEnabled ||
           sl->header.ccAlfCbEnabled || sl->header.ccAlfCrEnabled;
  if (!*any) return 0;
  // A slice filtering in a sequence without ALF: no context was set up.
  if (m.alf == nullptr) return logFailure("setUpAlf", __LINE__, -3);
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
      const int s = VVCD_ALF_ReconAPSs(m.alf, &a, ps0.alfApsById);
      if (s != 0) return s;
    }
  }
  // Each CTU's own parameters are taken by its region job once it is parsed
  // (takeCtuAlfParams).
  for (int addr = 0; addr < n; ++addr) m.sliceAlfOfCtu[addr] = &m.sliceAlf[m.sliceOfCtu[addr]];
  f = VVCD_ALF_Frame{};
  setFilterFrame(v, ps, &f);
  f.ctuParams = m.alfParams.data();
  f.slice = m.sliceAlfOfCtu.data();
  return 0;
}

// The inverse luma mapping table and the per-CTU records of the picture.
void setUpInverseMap(Impl& m, const PictureView& v, VvcPicture& picture) {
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
  const int units = ps.ctuSize / 4;
  for (int addr = 0; addr < n; ++addr) {
    VVCD_LPF_CtuRecord& r = m.lmcsCtus[addr];
    r.x4 = static_cast<uint32_t>(addr % ps.widthInCtus * units);
    r.y4 = static_cast<uint32_t>(addr / ps.widthInCtus * units);
    r.pic = &m.picLuma;
    r.slice = &m.sliceLmcs[m.sliceOfCtu[addr]];
  }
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

// A plane of a finished picture as prediction reads it: the ALF displacement
// of its samples undone.
VVCD_PlaneView referencePlane(const VvcPicture& r, int c) {
  VVCD_PlaneView p{};
  uint8_t* origin = c == 0 ? r.lumaOrigin : c == 1 ? r.cbOrigin : r.crOrigin;
  const int32_t stride = c == 0 ? r.lumaStride : c == 1 ? r.cbStride : r.crStride;
  const int32_t* shift = c == 0 ? r.lumaAlfShift : r.chromaAlfShift;
  p.origin = origin - (static_cast<ptrdiff_t>(shift[1]) * stride + shift[0]) * r.bytesPerSample;
  p.stride = stride;
  p.width = static_cast<int32_t>(c == 0 ? r.width : r.width / 2);
  p.height = static_cast<int32_t>(c == 0 ? r.height : r.height / 2);
  return p;
}

// Index of (poc, longTerm) in the picture's stored-motion table of list l,
// added when new; -1 when the table is full.
int8_t storedIndexOf(VvcPicture& picture, int l, int32_t poc, bool longTerm) {
  int32_t& n = picture.motionRefCount[l];
  for (int i = 0; i < n; ++i)
    if (picture.motionRefPoc[l][i] == poc && (picture.motionRefLongTerm[l][i] != 0) == longTerm)
      return static_cast<int8_t>(i);
  if (n >= 18) return -1;
  picture.motionRefPoc[l][n] = poc;
  picture.motionRefLongTerm[l][n] = longTerm;
  return static_cast<int8_t>(n++);
}

// The inter records of one slice. A reference that is missing, has no
// samples or differs from the current picture in size or sample format is
// refused (-1): prediction never reads a picture at another geometry.
int setUpInterSlice(VvcPicture& picture, VvcPictureSlice& slice, const VvcSps& sps,
                    const VvcPps& pps, const VvcPicHeader& ph, bool lmcsOn,
                    InterSliceState& st) {
  const VvcSlice& h = slice.header;
  st = InterSliceState{};
  st.header = &h;
  VVCD_INTER_MotionParamsFromHeaders(sps, pps, ph, h, &st.motion);
  VVCD_INTER_PredSliceFromHeaders(sps, pps, h, &st.pred);
  st.refine = VVCD_INTER_RefineFlagsFromHeaders(sps, ph);
  st.prof = VVCD_INTER_ProfFlagsFromHeaders(sps, ph);
  st.forwardMap = lmcsOn && h.lmcsUsed;
  std::memset(st.stored, -1, sizeof st.stored);
  if (h.isIntra()) return 0;
  for (int l = 0; l < 2; ++l) {
    const int active = h.numRefIdxActive[l];
    if (active > 16) return logFailure("setUpInterSlice", __LINE__, -1);
    for (int i = 0; i < active; ++i) {
      const VvcPicture* r = slice.refPicList[l][i];
      // A reference still in reconstruction on another frame context is
      // fine: the jobs wait for it (the caller passes its flag).
      if (r == nullptr || r == &picture || r->lumaOrigin == nullptr ||
          !(r->reconstructed || r->inFrameContext))
        return logFailure("setUpInterSlice", __LINE__, -1);
      if (r->width != picture.width || r->height != picture.height ||
          r->bytesPerSample != picture.bytesPerSample)
        return logFailure("setUpInterSlice", __LINE__, -1);
      VVCD_InterRefPic& rp = st.refs[l][i];
      for (int c = 0; c < 3; ++c) rp.plane[c] = referencePlane(*r, c);
      rp.poc = r->poc;
      const bool lt = slice.refIsLongTermEntry[l][i] != 0;
      st.pred.ref[l][i] = &rp;
      st.pred.refLongTerm[l][i] = lt;
      st.motion.ref[l][i].poc = r->poc;
      st.motion.ref[l][i].longTerm = lt;
      st.stored[l][i] = storedIndexOf(picture, l, r->poc, lt);
    }
  }
  if (ph.ph_temporal_mvp_enabled_flag) {
    const int l = h.sliceType == 0 && !h.collocatedFromL0 ? 1 : 0;
    const int i = h.collocatedRefIdx;
    const VvcPicture* col = i < h.numRefIdxActive[l] ? slice.refPicList[l][i] : nullptr;
    if (col != nullptr && col->motionField != nullptr) {
      VVCD_ColPicView& cv = st.motion.col;
      cv.field = reinterpret_cast<const VVCD_StoredMotion*>(col->motionField);
      cv.widthIn8 = static_cast<int32_t>(col->width / 8);
      cv.poc = col->poc;
      for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 18; ++j) {
          cv.refPoc[k][j] = col->motionRefPoc[k][j];
          cv.refLongTerm[k][j] = col->motionRefLongTerm[k][j];
        }
    }
  }
  return 0;
}

}  // namespace

namespace {

struct CtuJobParam {
  PictureRun* run;
  int32_t row, group, groupWidth, groups;
};

// One picture's reconstruction as CTU-region jobs: what every job reads,
// the progress grid, the job parameters and the first failure.
struct PictureRun {
  Impl* m = nullptr;
  VvcPicture* picture = nullptr;
  PictureView v{};
  VVCD_LPF_EdgeFrame ef{};
  VVCD_LPF_DeblockFrame deblock{};
  VVCD_LPF_SaoFrame sao{};
  VVCD_ALF_Frame alf{};
  bool saoOn = false, alfAny = false, alfInJobs = false, anyInter = false;
  // The vendor library is to filter the picture once every job is done.
  bool hwCandidate = false;
  HwAlfBinding* hw = nullptr;
  std::atomic<uint64_t>* hwPictures = nullptr;
  // Flags of the pictures every job waits for (bit 0 set while busy).
  std::vector<std::atomic<uint8_t>*> after;
  // Set by the final step, read once the picture's reconstructing flag is
  // seen clear.
  ReconOutcome outcome;
  CtuRegionLayout layout;
  CtuJobContext jobs;
  std::vector<CtuJobParam> params;                             // row x groups
  std::vector<std::vector<std::atomic<uint8_t>*>> dependencies;  // per region
  std::vector<std::atomic<uint8_t>*> finalDependency;           // of the final task
  std::vector<std::pair<int, int>> order;
  // Set at the first failure, or when a CU cannot be predicted: every job
  // then finishes at once and the picture is not good.
  std::atomic<bool> abort{false};
  std::atomic<int> status{0};

  void fail(int s) {
    int expected = 0;
    if (s != 0) status.compare_exchange_strong(expected, s, std::memory_order_acq_rel);
    abort.store(true, std::memory_order_release);
  }
};

// The ALF parameters CTU a was parsed with (none where its slice has no ALF),
// for the filter in the jobs, the vendor library or the CPU fallback. Taken
// in the CTU's first stage: every neighbour whose filter could read them
// waits for this region to pass that stage.
void takeCtuAlfParams(PictureRun& run, int a) {
  Impl& m = *run.m;
  const VVCD_CtuRecord& ctu = run.v.ps->ctuRecords[a];
  m.alfParams[a] = m.sliceAlfOfCtu[a]->lumaEnabled ? *ctu.alfParam : VVCD_AlfCtuParam{};
}

// The work of one stage on CTU a (raster address) of a region.
int runCtuStage(PictureRun& run, ReconLane& lane, int32_t stage, int a) {
  Impl& m = *run.m;
  const PictureView& v = run.v;
  const VVCD_ParseState& ps = *v.ps;
  switch (stage) {
    case kStageMotion: {
      if (run.alfAny) takeCtuAlfParams(run, a);
      if (!run.anyInter) return 0;
      VvcPicture& picture = *run.picture;
      if (picture.ctuParsePending &&
          (picture.ctuParsePending[a].load(std::memory_order_acquire) & 1))
        return logFailure("ctuJob", __LINE__, -1);
      return deriveCtuMotion(lane, v, ps.ctuRecords[a]);
    }
    case kStageDeblockParams:
      return deblockParamsCtu(m, v, run.ef, a);
    case kStageMotionComp:
      if (!run.anyInter) return 0;
      return predictCtu(lane, v, ps.ctuRecords[a], lane.outcome);
    case kStageRecon: {
      VvcPicture& picture = *run.picture;
      if (picture.ctuParsePending &&
          (picture.ctuParsePending[a].load(std::memory_order_acquire) & 1))
        return logFailure("ctuJob", __LINE__, -1);
      const int s = reconstructCtu(lane, v, ps.ctuRecords[a], lane.outcome);
      if (s != 0) return s;
      // A picture with a CU no stage can predict is not a good picture
      // whatever the rest gives: its remaining work is skipped.
      if (lane.outcome.unpredictedCus != 0) run.fail(0);
      // Motion strengths and subblock edges need the CTU's motion and that
      // of the CTUs left and above (reconstructed before it).
      if (run.anyInter && !m.deblockOff[a]) motionEdges(m, v, run.ef, a);
      return 0;
    }
    case kStageInvMap:
      if (!v.lmcsOn) return 0;
      return m.lpf->lumaInvMap(&m.seq, m.lmcsInv.get(), &m.lmcsCtus[a], a % ps.widthInCtus,
                              a / ps.widthInCtus);
    case kStageDeblockVert:
      return VVCD_LPF_DeblockCtuVert(m.lpf, &run.deblock, a);
    case kStageDeblockHorz:
      return VVCD_LPF_DeblockCtuHorz(m.lpf, &run.deblock, a);
    case kStageSao:
      return run.saoOn ? VVCD_LPF_SaoProcessCtu(m.lpf, &run.sao, a) : 0;
    case kStageAlf:
      return VVCD_ALF_ProcessCtu(m.alf, &run.alf, &lane.alfWork, a);
    default:
      return 0;
  }
}

// Pool task of one region: runs as many stages as its neighbours allow; 1
// when the region is finished (or the picture abandoned), 0 to be re-run.
int ctuJob(int threadIndex, void* param) {
  CtuJobParam& job = *static_cast<CtuJobParam*>(param);
  PictureRun& run = *job.run;
  Impl& m = *run.m;
  std::atomic<int32_t>& progress =
      run.jobs.progress()[static_cast<size_t>(job.row) * job.groups + job.group];
  if (threadIndex < 0 || threadIndex >= static_cast<int>(m.lanes.size())) {
    run.fail(logFailure("ctuJob", __LINE__, -1));
    progress.store(kStageDone, std::memory_order_release);
    return 1;
  }
  ReconLane& lane = *m.lanes[threadIndex];
  // The region's CTUs are parsed, or were released by a parse that failed
  // (which marks the picture failed first): then the picture is abandoned.
  if (!run.picture->decodeOk.load(std::memory_order_acquire)) run.fail(0);
  const int w = run.v.ps->widthInCtus;
  const int c0 = job.group * job.groupWidth, c1 = std::min(c0 + job.groupWidth, w);
  int32_t value = progress.load(std::memory_order_acquire);
  while (value < kStageDone) {
    if (value == kStageAlf && !run.alfInJobs) break;  // no ALF on the CPU for this picture
    if (!ctuStageReady(run.jobs.progress(), run.jobs.rows(), run.jobs.groups(), job.row,
                       job.group, value, run.v.ps->ctuSize))
      return 0;
    // After the readiness check: a neighbour that went to 10 because the
    // picture was abandoned is never mistaken for a finished one.
    if (run.abort.load(std::memory_order_acquire)) break;
    // The CTU row's history lists and intra-block-copy buffer continue from
    // the region on the left.
    if (value == kStageMotion) lane.lut = m.rowLut[job.row];
    if (value == kStageRecon) {
      lane.ibcLut = m.rowIbcLut[job.row];
      lane.ibc = m.ibc;
      const size_t lumaBytes = m.ibcRowBytes * 2 / 3;
      uint8_t* row = m.ibcRows.get() + static_cast<size_t>(job.row) * m.ibcRowBytes;
      lane.ibc.plane[0] = row;
      lane.ibc.plane[1] = row + lumaBytes;
      lane.ibc.plane[2] = row + lumaBytes + lumaBytes / 4;
    }
    for (int c = c0; c < c1; ++c) {
      const int s = runCtuStage(run, lane, value, job.row * w + c);
      if (s != 0) {
        vvcd_log_print(kLogError, "[%s] function is %s, line is %d, status is %d\n", kLogTag,
                       "ctuJob", __LINE__, s);
        run.fail(s);
        break;
      }
      if (run.abort.load(std::memory_order_acquire)) break;
    }
    if (value == kStageMotion) m.rowLut[job.row] = lane.lut;
    if (value == kStageRecon) m.rowIbcLut[job.row] = lane.ibcLut;
    if (run.abort.load(std::memory_order_acquire)) break;
    value = ctuStageAfter(value);
    progress.store(value, std::memory_order_release);
  }
  progress.store(kStageDone, std::memory_order_release);
  return 1;
}

// Pool readiness check: whether the region's job can advance now.
int ctuJobReady(int /*threadIndex*/, void* param) {
  CtuJobParam& job = *static_cast<CtuJobParam*>(param);
  PictureRun& run = *job.run;
  if (run.abort.load(std::memory_order_acquire)) return 1;
  const int32_t value =
      run.jobs.progress()[static_cast<size_t>(job.row) * job.groups + job.group].load(
          std::memory_order_acquire);
  if (value == kStageAlf && !run.alfInJobs) return 1;
  return ctuStageReady(run.jobs.progress(), run.jobs.rows(), run.jobs.groups(), job.row,
                       job.group, value, run.v.ps->ctuSize)
             ? 1
             : 0;
}

// The end of a picture's reconstruction, once every region job has
// finished: the outcome of the lanes, the vendor library's ALF (or the CPU
// filter when it refuses the picture), then the picture is marked done for
// whoever waits on it. Runs as the picture's final pool task, or on the
// caller's thread without pool threads.
void finishRun(PictureRun& run, int threadIndex) {
  Impl& m = *run.m;
  VvcPicture& picture = *run.picture;
  ReconOutcome out;
  for (const auto& lane : m.lanes) {
    out.interCus += lane->outcome.interCus;
    out.unpredictedCus += lane->outcome.unpredictedCus;
  }
  out.status = run.status.load(std::memory_order_acquire);
  const bool aborted = run.abort.load(std::memory_order_acquire);
  if (out.status == 0 && !aborted && run.hwCandidate) {
    int s = 0;
    if (hardwareAlf(m, run.v, picture, run.hw, &s)) {
      run.hwPictures->fetch_add(1, std::memory_order_acq_rel);
      out.status = s;
    } else {
      // The library refused the picture (and is now off): the CPU filter.
      const size_t lane = threadIndex >= 0 && static_cast<size_t>(threadIndex) < m.lanes.size()
                              ? static_cast<size_t>(threadIndex)
                              : 0;
      const int n = m.wCtu * m.hCtu;
      for (int addr = 0; addr < n && out.status == 0; ++addr)
        out.status = VVCD_ALF_ProcessCtu(m.alf, &run.alf, &m.lanes[lane]->alfWork, addr);
    }
  }
  if (aborted && out.status == 0 && out.unpredictedCus == 0) out.status = -1;
  run.outcome = out;
  {
    std::lock_guard<std::mutex> lock(picture.reconstructing.mutex);
    picture.reconstructing.flag.store(0, std::memory_order_release);
  }
  picture.reconstructing.cond.notify_all();
}

// Final pool task of a picture (parameter: its PictureRun); it depends on
// the flag of the picture's job barrier, so it runs after the last job.
int pictureDoneTask(int threadIndex, void* param) {
  finishRun(*static_cast<PictureRun*>(param), threadIndex);
  return 1;
}

// Runs the picture's region jobs: queued on the pool's threads with the
// final task behind them (start returns at once), or with a pool without
// threads (or none) on this thread, pass after pass over the regions until
// all are finished, then the final step. Every job ends once the picture is
// abandoned, so neither road can wait for ever on a failed stage.
void runCtuJobs(PictureRun& run, WorkerThreadPool* pool) {
  Impl& m = *run.m;
  VvcPicture& picture = *run.picture;
  const int w = m.wCtu, rows = run.layout.heightInCtus, groups = run.layout.groups;
  run.jobs.reset(rows, groups, kStageMotion);
  run.params.resize(static_cast<size_t>(rows) * groups);
  run.dependencies.resize(run.params.size());
  ctuRegionOrder(rows, groups, &run.order);
  const bool threaded = pool != nullptr && pool->threadCount() > 0;
  // Parsing reaches ahead of a region by the intra-block-copy reach.
  const int reach = (32768 / m.ctuSize) / m.ctuSize;
  for (const auto& rj : run.order) {
    const int r = rj.first, j = rj.second;
    CtuJobParam& p = run.params[static_cast<size_t>(r) * groups + j];
    p = CtuJobParam{&run, r, j, run.layout.groupWidth, groups};
    if (!threaded) continue;
    const int c0 = j * p.groupWidth, c1 = std::min(c0 + p.groupWidth, w);
    std::vector<std::atomic<uint8_t>*>& deps = run.dependencies[static_cast<size_t>(r) * groups + j];
    deps.assign(run.after.begin(), run.after.end());
    const size_t base = static_cast<size_t>(r) * w;
    if (picture.ctuParsePending && picture.progressSize >= static_cast<uint32_t>(w * rows)) {
      for (int c = c0; c < std::min(w, c1 + reach); ++c)
        deps.push_back(&picture.ctuParsePending[base + c]);
      // The parse of the CTUs below reads the CU entries of these CTUs (the
      // skip flags and prediction modes of its left and above neighbours),
      // in which the jobs' motion derivation then writes other fields: a
      // region starts only once those CTUs are parsed too.
      if (r + 1 < rows)
        for (int c = std::max(0, c0 - 1); c < std::min(w, c1 + 1); ++c)
          deps.push_back(&picture.ctuParsePending[base + w + c]);
    }
    std::atomic<uint8_t>* done = nullptr;
    if (picture.regionJobPending && picture.progressSize >= static_cast<uint32_t>(w * rows)) {
      for (int c = c0 + 1; c < c1; ++c)
        picture.regionJobPending[base + c].store(0, std::memory_order_release);
      done = &picture.regionJobPending[base + c0];
    }
    pool->submit(ctuJob, &p, &picture.ctuJobBarrier, done, deps, ctuJobReady, true);
  }
  if (threaded) {
    // No time limit: a failed stage ends every job of the picture at once,
    // and the readiness rules let some region advance until all are done, so
    // a slow (busy) machine only waits longer; it never abandons a picture
    // that is still being reconstructed correctly.
    run.finalDependency.assign(1, &picture.ctuJobBarrier.flag);
    pool->submit(pictureDoneTask, &run, nullptr, nullptr, run.finalDependency, nullptr, true);
    return;
  }
  for (;;) {
    bool finished = true, progressed = false;
    for (const auto& rj : run.order) {
      CtuJobParam& p = run.params[static_cast<size_t>(rj.first) * groups + rj.second];
      std::atomic<int32_t>& value =
          run.jobs.progress()[static_cast<size_t>(rj.first) * groups + rj.second];
      const int32_t before = value.load(std::memory_order_relaxed);
      if (before >= kStageDone) continue;
      ctuJob(0, &p);
      const int32_t after = value.load(std::memory_order_relaxed);
      progressed = progressed || after != before;
      finished = finished && after >= kStageDone;
    }
    if (finished) break;
    if (!progressed) {
      // Cannot happen with the readiness rules; never loop for ever.
      run.fail(logFailure("ctuJob", __LINE__, -1));
      for (const auto& rj : run.order)
        ctuJob(0, &run.params[static_cast<size_t>(rj.first) * groups + rj.second]);
      break;
    }
  }
  finishRun(run, 0);
}

// Scratch of every worker (one lane per pool thread, at least one), planned
// for the geometry; 0 or -3.
int planLanes(Impl& m, int count) {
  // The module block: made again only when the geometry, the sequence's ALF
  // switch, the bit depth or the thread count changed.
  const int status = setUpModuleBlock(m.modules, m.ctuSize, count, m.width, m.height,
                                      m.alfEnabled, m.bitDepth);
  if (status != 0) {
    m.lanes.clear();
    m.laneBlock = nullptr;
    m.lpf = nullptr;
    m.alf = nullptr;
    return logFailure("planLanes", __LINE__, status);
  }
  m.lpf = &m.modules->lpf->kernels;
  m.alf = m.modules->alf;
  if (static_cast<int>(m.lanes.size()) == count && m.laneBlock == m.modules->moduleBlock) return 0;
  m.lanes.clear();
  for (int i = 0; i < count; ++i) {
    m.lanes.push_back(std::make_unique<ReconLane>(m));
    ReconLane& lane = *m.lanes.back();
    lane.intra = m.modules->intra[i];
    lane.iqt = m.modules->iqt[i];
    lane.mc = m.modules->inter[i];
  }
  m.laneBlock = m.modules->moduleBlock;
  return 0;
}

}  // namespace

namespace {

// A picture whose set-up failed: nothing was queued, it is finished at once.
int finishUnstarted(PictureRun& run, VvcPicture& picture, int status) {
  run.outcome = ReconOutcome{};
  run.outcome.status = status;
  {
    std::lock_guard<std::mutex> lock(picture.reconstructing.mutex);
    picture.reconstructing.flag.store(0, std::memory_order_release);
  }
  picture.reconstructing.cond.notify_all();
  return status;
}

}  // namespace

void PictureReconstructor::setBlockContext(VVCD_DECODER_Ctx* context) {
  Impl& m = *impl_;
  m.modules = context;
  m.lanes.clear();
  m.laneBlock = nullptr;
  m.lpf = nullptr;
  m.alf = nullptr;
}

const VVCD_DECODER_Ctx* PictureReconstructor::blockContext() const { return impl_->modules; }

ReconOutcome PictureReconstructor::outcome() const {
  return impl_->run ? impl_->run->outcome : ReconOutcome{};
}

int PictureReconstructor::start(VvcPicture& picture, WorkerThreadPool* pool,
                                const std::vector<std::atomic<uint8_t>*>& after) {
  ReconOutcome out;
  Impl& m = *impl_;
  if (!m.run) m.run = std::make_unique<PictureRun>();
  PictureRun& run = *m.run;
  run.m = &m;
  run.picture = &picture;
  run.outcome = ReconOutcome{};
  if (!picture.cs || !picture.cs->sps || !picture.cs->pps || picture.slices.empty() ||
      picture.parseState.ctuRecords == nullptr || picture.lumaOrigin == nullptr) {
    return finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
  }
  const VvcSps& sps = *picture.cs->sps;
  const VvcPps& pps = *picture.cs->pps;
  out.status = plan(sps, pps);
  if (out.status != 0) return finishUnstarted(run, picture, out.status);
  // The CTU grid the regions are cut from: the PPS's geometry bound to the
  // picture, which must be the grid the buffers were planned for.
  const PicGeometry* geometry = picture.cs->geometry.get();
  if (geometry == nullptr || geometry->widthInCtus != m.wCtu || geometry->heightInCtus != m.hCtu ||
      geometry->ctuWidth != m.ctuSize) {
    return finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
  }
  const int poolThreads = pool != nullptr ? pool->threadCount() : 0;
  out.status = planLanes(m, std::max(1, poolThreads));
  if (out.status != 0) return finishUnstarted(run, picture, out.status);
  run.abort.store(false, std::memory_order_relaxed);
  run.status.store(0, std::memory_order_relaxed);
  const VvcPictureSlice& firstSlice = *picture.slices.front();
  PictureView& v = run.v;
  v = PictureView{};
  v.sps = &sps;
  v.pps = &pps;
  v.ph = firstSlice.header.picHeader.get();
  v.ps = &picture.parseState;
  if (v.ph == nullptr || v.ps->ctuSize != m.ctuSize || v.ps->widthInCtus != m.wCtu ||
      v.ps->heightInCtus != m.hCtu) {
    return finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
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
      return finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
    }
  }
  v.scalingOn = loadScalingList(m, v, firstSlice);
  picture.lumaAlfShift[0] = picture.lumaAlfShift[1] = 0;
  picture.chromaAlfShift[0] = picture.chromaAlfShift[1] = 0;

  // Inter records of every slice, the current picture's motion views and
  // its stored motion (every 8x8 block starts without motion).
  const int n = m.wCtu * m.hCtu;
  picture.motionRefCount[0] = picture.motionRefCount[1] = 0;
  m.slices.resize(picture.slices.size());
  bool allIntra = true;
  for (size_t i = 0; i < picture.slices.size(); ++i) {
    const int s = setUpInterSlice(picture, *picture.slices[i], sps, pps, *v.ph, v.lmcsOn,
                                  m.slices[i]);
    if (s != 0) return finishUnstarted(run, picture, s);
    allIntra = allIntra && picture.slices[i]->header.isIntra();
  }
  // The slice of every CTU. A picture of one slice may start while that
  // slice is still being parsed: its CTU records are read only by the jobs,
  // once parsed (a failed parse fails the picture and stops every job).
  for (int addr = 0; addr < n; ++addr) {
    if (picture.slices.size() == 1) {
      m.sliceOfCtu[addr] = 0;
      continue;
    }
    const VVCD_CtuRecord& ctu = v.ps->ctuRecords[addr];
    int32_t index = 0;
    for (size_t i = 0; i < picture.slices.size(); ++i)
      if (&picture.slices[i]->header == ctu.sliceHeader) index = static_cast<int32_t>(i);
    m.sliceOfCtu[addr] = index;
    if (ctu.sliceHeader == nullptr) {
      return finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -26));
    }
  }
  const VVCD_CtuRecord& first = v.ps->ctuRecords[0];
  m.motionView.parseState = v.ps;
  m.motionView.cuIndexMap = first.cuIndexMap;
  m.motionView.cuEntries = first.cuEntries;
  m.motionView.motion = m.motion.data();
  m.motionView.cuMotionSlots = first.affineMvdStore;
  for (int c = 0; c < 3; ++c) {
    m.dst[c].origin = v.pic.plane[c];
    m.dst[c].stride = v.pic.stride[c];
    m.dst[c].width = c == 0 ? v.pic.width : v.pic.width / 2;
    m.dst[c].height = c == 0 ? v.pic.height : v.pic.height / 2;
  }
  m.field = reinterpret_cast<VVCD_StoredMotion*>(picture.motionField);
  m.fieldWidthIn8 = static_cast<int32_t>(picture.width / 8);
  m.ibcEnabled = sps.sps_ibc_enabled_flag;
  if (m.field == nullptr) {
    return finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
  }
  for (int r = 0; r < m.hCtu; ++r) VVCD_INTER_InitLut(&m.rowLut[r], &m.rowIbcLut[r], m.ibcEnabled);
  for (auto& lane : m.lanes) lane->outcome = ReconOutcome{};

  // The filters' records, then the region jobs.
  run.anyInter = !allIntra || m.ibcEnabled;
  setUpDeblocking(m, v, run.ef, run.deblock);
  run.saoOn = setUpSao(m, v, picture, run.sao);
  if (v.lmcsOn) setUpInverseMap(m, v, picture);
  bool alfAny = false;
  out.status = setUpAlf(m, v, picture, run.alf, &alfAny);
  if (out.status != 0) return finishUnstarted(run, picture, out.status);
  // A picture the vendor library is to filter takes no CPU ALF in the jobs.
  const bool hwCandidate =
      alfAny && hwAlfOn(hwAlf_) && picture.slices.size() == 1 &&
      hwAlfEligible(v.ps->pictureWidth, v.ps->pictureHeight, sps.ctbLog2SizeY, sps.bitDepth,
                    pps.pps_no_pic_partition_flag, sps.sps_virtual_boundaries_enabled_flag,
                    sps.sps_alf_enabled_flag);
  run.alfAny = alfAny;
  run.alfInJobs = alfAny && !hwCandidate;
  run.hwCandidate = hwCandidate;
  run.hw = hwAlf_;
  run.hwPictures = &hwAlfPictures_;
  // Where the picture's samples end up: the ALF writes its output displaced
  // up and left, whichever road (jobs, vendor library, CPU fallback) runs
  // it. Fixed before any job, so a picture predicting from this one while
  // it is still being reconstructed sets its views up from it.
  const int32_t shift = alfAny ? 4 : 0;
  picture.lumaAlfShift[0] = picture.lumaAlfShift[1] = shift;
  picture.chromaAlfShift[0] = picture.chromaAlfShift[1] = shift;
  run.layout = ctuRegionLayout(geometry->widthInCtus, geometry->heightInCtus, poolThreads,
                               firstSlice.header.isIntra(),
                               sps.sps_alf_enabled_flag);
  run.after.assign(after.begin(), after.end());
  runCtuJobs(run, pool);
  return 0;
}

}  // namespace vvc
