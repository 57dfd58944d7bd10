// Motion and inter prediction of a CTU's coding units: the motion of its
// inter CUs with the CTU row's history list, their prediction from the
// reference pictures with the storage of their motion, and the block vector
// and luma prediction of IBC CUs.
//
// Runs in the CTU-region jobs on a worker pool thread (the decoder's thread
// without pool threads), with that thread's lane.

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace picrecon

}  // namespace vvc
