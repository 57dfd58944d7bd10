// Deblocking set-up: the picture's edge and deblocking frames, per CTU the
// raster QP and BDPCM maps and the slice offsets, and once the CTU is
// reconstructed its whole edge derivation (transform edges, the boundary
// strengths that motion gives, the subblock edges of affine and
// subblock-temporal CUs).
//
// setUpDeblocking runs on the decoder's thread when a picture starts; the
// per-CTU steps run in the CTU-region jobs on a worker pool thread.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "picture_recon_internal.h"

namespace vvc {
namespace picrecon {

static_assert(sizeof(VVCD_LPF_MotionUnit) == sizeof(VVCD_MotionEntry) &&
                  offsetof(VVCD_MotionEntry, mv) == offsetof(VVCD_LPF_MotionUnit, mv) &&
                  offsetof(VVCD_MotionEntry, refIdx) == offsetof(VVCD_LPF_MotionUnit, refIdx),
              "the deblocking motion tests read the motion entries in place");

int deblockEdgesCtu(Impl& m, const PictureRun& run, int a) {
  const VVCD_ParseState& ps = *run.v.ps;
  const VVCD_CtuRecord& ctu = ps.ctuRecords[a];
  const int s = VVCD_LPF_DeriveDeblockFilterParamCtu(&run.ef, &ps, m.lpf,
                                                     run.anyInter ? &run.motionTable : nullptr,
                                                     &ctu, ctu.cuEntries);
  if (s != 0) return s;
  // A slice without deblocking filters none of the edges of its CTUs (the
  // edges on a CTU's left and top belong to it; the CTUs that write into
  // this record are derived by now).
  if (m.deblockOff[a]) std::memset(&m.edges[a], 0, sizeof(VVCD_LPF_CtuEdgeInfo));
  return 0;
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
  setFrameGrid(ps, &ef);
  ef.loopFilterAcrossSlices = v.pps->pps_loop_filter_across_slices_enabled_flag;
  ef.loopFilterAcrossTiles = v.pps->pps_loop_filter_across_tiles_enabled_flag;
  ef.sliceIdx = first.sliceIdxMap;
  ef.tileIdx = first.tileIdxMap;
  ef.records = m.edges.data();
  ef.zero = m.edges.data() + n;
  ef.scratch = m.edges.data() + n + 1;
  f = VVCD_LPF_DeblockFrame{};
  setFrameGrid(ps, &f);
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
int deblockParamsCtu(Impl& m, const PictureView& v, int a) {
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
  const vvc::VvcSlice& sl = *ctu.sliceHeader;
  VVCD_LPF_DeblockOffsets& o = m.offsets[a];
  o.betaY = static_cast<int8_t>(sl.deblockingOffsets[0]);
  o.tcY = static_cast<int8_t>(sl.deblockingOffsets[1]);
  o.betaCb = static_cast<int8_t>(sl.deblockingOffsets[2]);
  o.tcCb = static_cast<int8_t>(sl.deblockingOffsets[3]);
  o.betaCr = static_cast<int8_t>(sl.deblockingOffsets[4]);
  o.tcCr = static_cast<int8_t>(sl.deblockingOffsets[5]);
  m.deblockOff[a] = sl.deblockingDisabled;
  return 0;
}

}  // namespace picrecon

}  // namespace vvc
