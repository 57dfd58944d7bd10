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

// out[i] = in[i] - off over n values: 16 at a time (a fixed count the
// compiler turns into vector lanes at this file's optimisation level, where a
// loop of unknown count stays scalar), then one by one.
inline void offsetRow(int8_t* __restrict out, const uint8_t* __restrict in, int n, int off) {
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    int8_t t[16];
    for (int k = 0; k < 16; ++k) t[k] = static_cast<int8_t>(in[i + k] - off);
    std::memcpy(out + i, t, sizeof t);
  }
  for (; i < n; ++i) out[i] = static_cast<int8_t>(in[i] - off);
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
  // Units outside the picture have no CU; inside it, the CTU's units are
  // stored row by row from its own first unit, so each row of the maps is
  // read straight through. Neighbouring units mostly share a CU: its fields
  // are taken once per run of units.
  const int uxIn = std::min(ux1, std::max(ux0, (ps.pictureWidth + 3) >> 2));
  const int uyIn = std::min(uy1, std::max(uy0, (ps.pictureHeight + 3) >> 2));
  const size_t ctuBase = static_cast<size_t>(a) * ps.unitsPerCtu;
  for (int uy = uy0; uy < uy1; ++uy) {
    const size_t r0 = static_cast<size_t>(uy) * m.unitsPerRow;
    int8_t* qpY = m.qpY.data() + r0;
    int8_t* qpCb = m.qpCb.data() + r0;
    int8_t* qpCr = m.qpCr.data() + r0;
    uint8_t* bdpcmY = m.bdpcmY.data() + r0;
    uint8_t* bdpcmC = m.bdpcmC.data() + r0;
    int ux = ux0;
    if (uy < uyIn) {
      const size_t u0 = ctuBase + static_cast<size_t>(uy - uy0) * units - ux0;
      const int32_t* cuIndex = first.cuIndexMap + u0;
      const int32_t* chromaIndex = first.chromaCuIndexMap + u0;
      const uint8_t* mapCb = first.qpMapCb + u0;
      const uint8_t* mapCr = first.qpMapCr + u0;
      int32_t lastCi = -1, lastCc = -1;
      int8_t cuQp = 0;
      uint8_t cuBdpcm = 0, cuBdpcmC = 0;
      for (; ux < uxIn; ++ux) {
        const int32_t ci = cuIndex[ux];
        const int32_t cc = chromaIndex[ux];
        if (ci != lastCi) {
          lastCi = ci;
          if (ci >= 0) {
            const VVCD_CuEntry& cu = first.cuEntries[ci];
            cuQp = cu.qpY;
            cuBdpcm = bits(cu.flagBits, vvcd_flag::bdpcm) != 0;
          } else {
            cuQp = 0;
            cuBdpcm = 0;
          }
        }
        if (cc != lastCc) {
          lastCc = cc;
          cuBdpcmC = cc >= 0 && bits(first.chromaCuEntries[cc], vvcd_chroma::bdpcmC) != 0;
        }
        qpY[ux] = cuQp;
        bdpcmY[ux] = cuBdpcm;
        bdpcmC[ux] = cuBdpcmC;
      }
      // The chroma QPs in loops of their own, which the compiler vectorises.
      offsetRow(qpCb + ux0, mapCb + ux0, uxIn - ux0, cbOff);
      offsetRow(qpCr + ux0, mapCr + ux0, uxIn - ux0, crOff);
    }
    for (; ux < ux1; ++ux) {
      qpY[ux] = 0;
      bdpcmY[ux] = 0;
      bdpcmC[ux] = 0;
      qpCb[ux] = 0;
      qpCr[ux] = 0;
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
