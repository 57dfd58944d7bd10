// The picture reconstructor: plans its memory per sequence geometry and per
// number of worker threads, sets each picture up (its view, the inter records
// of its slices, the filters' records) and starts the picture's CTU-region
// jobs (picture_recon_jobs.cpp).
//
// Runs on the decoder's thread, while no job of this reconstructor's previous
// picture runs.
#include <algorithm>
#include <cstring>

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {
namespace {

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

// A picture whose set-up failed: nothing was queued, it is finished at once.
int finishUnstarted(PictureRun& run, VvcPicture& picture, int status) {
  run.outcome = ReconOutcome{};
  run.outcome.status = status;
  uncountPictureInReconstruction();
  {
    std::lock_guard<std::mutex> lock(picture.reconstructing.mutex);
    picture.reconstructing.flag.store(0, std::memory_order_release);
  }
  picture.reconstructing.cond.notify_all();
  return status;
}

}  // namespace
}  // namespace picrecon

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

    m.iqtBlock = picrecon::alignedBlock(VVCD_IQT_CONTEXT_PITCH);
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
    m.ibcRows = picrecon::alignedBlock(m.ibcRowBytes * hCtu);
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
  if (!m.run) m.run = std::make_unique<picrecon::PictureRun>();
  picrecon::PictureRun& run = *m.run;
  run.m = &m;
  run.picture = &picture;
  run.outcome = ReconOutcome{};
  if (!picture.cs || !picture.cs->sps || !picture.cs->pps || picture.slices.empty() ||
      picture.parseState.ctuRecords == nullptr || picture.lumaOrigin == nullptr) {
    return picrecon::finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
  }
  const VvcSps& sps = *picture.cs->sps;
  const VvcPps& pps = *picture.cs->pps;
  out.status = plan(sps, pps);
  if (out.status != 0) return picrecon::finishUnstarted(run, picture, out.status);
  // The CTU grid the regions are cut from: the PPS's geometry bound to the
  // picture, which must be the grid the buffers were planned for.
  const PicGeometry* geometry = picture.cs->geometry.get();
  if (geometry == nullptr || geometry->widthInCtus != m.wCtu || geometry->heightInCtus != m.hCtu ||
      geometry->ctuWidth != m.ctuSize) {
    return picrecon::finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
  }
  const int poolThreads = pool != nullptr ? pool->threadCount() : 0;
  out.status = picrecon::planLanes(m, std::max(1, poolThreads));
  if (out.status != 0) return picrecon::finishUnstarted(run, picture, out.status);
  run.abort.store(false, std::memory_order_relaxed);
  run.status.store(0, std::memory_order_relaxed);
  const VvcPictureSlice& firstSlice = *picture.slices.front();
  picrecon::PictureView& v = run.v;
  v = picrecon::PictureView{};
  v.sps = &sps;
  v.pps = &pps;
  v.ph = firstSlice.header.picHeader.get();
  v.ps = &picture.parseState;
  if (v.ph == nullptr || v.ps->ctuSize != m.ctuSize || v.ps->widthInCtus != m.wCtu ||
      v.ps->heightInCtus != m.hCtu) {
    return picrecon::finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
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
      return picrecon::finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
    }
  }
  v.scalingOn = picrecon::loadScalingList(m, v, firstSlice);
  picture.lumaAlfShift[0] = picture.lumaAlfShift[1] = 0;
  picture.chromaAlfShift[0] = picture.chromaAlfShift[1] = 0;

  // Inter records of every slice, the current picture's motion views and
  // its stored motion (every 8x8 block starts without motion).
  const int n = m.wCtu * m.hCtu;
  picture.motionRefCount[0] = picture.motionRefCount[1] = 0;
  m.slices.resize(picture.slices.size());
  bool allIntra = true;
  for (size_t i = 0; i < picture.slices.size(); ++i) {
    const int s = picrecon::setUpInterSlice(picture, *picture.slices[i], sps, pps, *v.ph, v.lmcsOn,
                                  m.slices[i]);
    if (s != 0) return picrecon::finishUnstarted(run, picture, s);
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
      return picrecon::finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -26));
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
    return picrecon::finishUnstarted(run, picture, logFailure("reconstruct", __LINE__, -3));
  }
  for (int r = 0; r < m.hCtu; ++r) VVCD_INTER_InitLut(&m.rowLut[r], &m.rowIbcLut[r], m.ibcEnabled);
  for (auto& lane : m.lanes) lane->outcome = ReconOutcome{};

  // The filters' records, then the region jobs.
  run.anyInter = !allIntra || m.ibcEnabled;
  picrecon::setUpDeblocking(m, v, run.ef, run.deblock);
  // The deblocking motion tests: the motion entries in place, each slice's
  // reference pictures by the address of their luma samples.
  m.lpfRefs.assign(m.slices.size(), VVCD_LPF_RefPics{});
  for (size_t i = 0; i < m.slices.size(); ++i)
    for (int l = 0; l < 2; ++l)
      for (int k = 0; k < 16; ++k) m.lpfRefs[i].pic[l][k] = m.slices[i].refs[l][k].plane[0].origin;
  run.motionTable.units = reinterpret_cast<const VVCD_LPF_MotionUnit*>(m.motion.data());
  run.motionTable.refs = m.lpfRefs.data();
  run.motionTable.sliceOfCtu = m.sliceOfCtu.data();
  run.motionTable.ctuUnitsLog2 = 2 * v.ps->ctuLog2Size - 4;
  run.saoOn = picrecon::setUpSao(m, v, picture, run.sao);
  if (v.lmcsOn) picrecon::setUpInverseMap(m, v, picture);
  bool alfAny = false;
  out.status = picrecon::setUpAlf(m, v, picture, run.alf, &alfAny);
  if (out.status != 0) return picrecon::finishUnstarted(run, picture, out.status);
  // A picture the vendor library is to filter takes no CPU ALF in the jobs.
  const bool hwCandidate =
      alfAny && hwAlfOn(hwAlf_) && picture.slices.size() == 1 &&
      hwAlfEligible(v.ps->pictureWidth, v.ps->pictureHeight, sps.ctbLog2SizeY, sps.bitDepth,
                    pps.pps_no_pic_partition_flag, sps.sps_virtual_boundaries_enabled_flag,
                    sps.sps_alf_enabled_flag);
  run.hwEligible = hwAlfEligible(v.ps->pictureWidth, v.ps->pictureHeight, sps.ctbLog2SizeY,
                                 sps.bitDepth, pps.pps_no_pic_partition_flag,
                                 sps.sps_virtual_boundaries_enabled_flag, true);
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
  picrecon::scheduleCtuJobs(run, pool);
  return 0;
}

}  // namespace vvc
