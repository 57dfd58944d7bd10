#include "syntax_builders.h"

namespace vvc {
namespace test {

std::vector<uint8_t> writeSps(const SpsSpec& s) {
  BitWriter w;
  w.u(s.id, 4).u(0, 4).u(0, 3).u(s.chromaFormat, 2).u(s.log2CtuMinus5, 2).flag(true);
  // profile_tier_level(1, 0)
  w.u(s.profile, 7).flag(false).u(51, 8).flag(true).flag(s.multilayer);
  w.flag(s.gciPresent);
  if (s.gciPresent) {
    w.u(0, 3).u(6, 4).u(0, 2).u(0, 16).u(0, 2).u(0, 44).u(0, 8);
  }
  w.alignZero();
  w.u(0, 8);  // ptl_num_sub_profiles
  w.flag(false).flag(s.refPicResampling);
  if (s.refPicResampling) w.flag(s.resChange);
  w.ue(s.width).ue(s.height);
  const bool conf = s.confWin[0] || s.confWin[1] || s.confWin[2] || s.confWin[3];
  w.flag(conf);
  if (conf)
    for (uint32_t v : s.confWin) w.ue(v);
  w.flag(s.subpicInfo);
  if (s.subpicInfo) {
    w.ue(s.numSubpicsMinus1);
    w.ue(s.subpicIdLenMinus1).flag(s.explicitSubpicId);
    if (s.explicitSubpicId) w.flag(true).u(s.subpicId, static_cast<int>(s.subpicIdLenMinus1) + 1);
  }
  w.ue(2);  // 10 bit
  w.flag(false).flag(s.entryPoints).u(4, 4).flag(false).u(0, 2).u(0, 2);
  w.ue(4).ue(0).ue(0);  // dpb_parameters
  w.ue(s.minCbMinus2).flag(false);
  w.ue(1).ue(0);  // intra luma
  w.flag(false);  // dual tree
  w.ue(1).ue(0);  // inter
  if (s.log2CtuMinus5 > 0) w.flag(false);
  w.flag(false).flag(false).flag(false);  // ts, mts, lfnst
  w.flag(false).flag(true).se(0).ue(0).ue(0).ue(0);  // joint cbcr, same table, table 0
  w.flag(false).flag(false).flag(false);  // sao, alf, lmcs
  w.flag(s.weightedPred).flag(false).flag(s.longTerm);
  w.flag(false).flag(true);  // idr rpl, rpl1 same as rpl0
  w.ue(static_cast<uint32_t>(s.rplCandidates.size()));
  for (const auto& entries : s.rplCandidates) {
    w.ue(static_cast<uint32_t>(entries.size()));
    if (s.longTerm && !entries.empty()) w.flag(false);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (s.longTerm) w.flag(true);
      w.ue(entries[i].first);
      const uint32_t absDelta = (s.weightedPred && i != 0) ? entries[i].first : entries[i].first + 1;
      if (absDelta > 0) w.flag(entries[i].second);
    }
  }
  w.flag(s.wraparound);
  if (s.wraparound) return w.trailingBits().data();  // refused right here
  w.flag(false).flag(false).flag(false).flag(false).flag(false).flag(false);  // tmvp .. mmvd
  w.ue(0).flag(false).flag(false).flag(false).flag(false);  // merge, sbt, affine, bcw, ciip
  w.flag(false).ue(0);  // gpm, parallel merge level
  w.flag(false).flag(false).flag(false).flag(false).flag(true).flag(true);  // isp mrl mip cclm coll
  w.flag(s.palette);
  if (s.palette) return w.trailingBits().data();
  w.flag(false).flag(false).flag(false);  // ibc, ladf, explicit scaling list
  w.flag(false).flag(false).flag(s.virtualBoundaries);  // dq, sdh, virtual boundaries
  if (s.virtualBoundaries) return w.trailingBits().data();
  w.flag(false);  // timing hrd
  w.flag(false).flag(false);  // field seq, vui
  w.flag(s.extension);
  if (s.extension) {
    w.flag(s.rangeExtension).u(s.extensionFlags7, 7);
    if (s.rangeExtension) w.u(0, 7);
  }
  return w.trailingBits().data();
}

std::vector<uint8_t> writePps(const PpsSpec& p) {
  BitWriter w;
  w.u(p.id, 6).u(p.spsId, 4).flag(false).ue(p.width).ue(p.height);
  w.flag(p.confWindowFlag);
  if (p.confWindowFlag) w.ue(0).ue(0).ue(0).ue(1);
  w.flag(false).flag(false).flag(p.noPicPartition).flag(false);
  if (!p.noPicPartition) {
    w.u(p.log2CtuMinus5, 2).ue(static_cast<uint32_t>(p.tileColumnWidthsMinus1.size() - 1))
        .ue(static_cast<uint32_t>(p.tileRowHeightsMinus1.size() - 1));
    for (uint32_t v : p.tileColumnWidthsMinus1) w.ue(v);
    for (uint32_t v : p.tileRowHeightsMinus1) w.ue(v);
    // The caller's layout writes the tile/slice flags when it needs them.
    if (p.sliceLayout) p.sliceLayout(w);
  }
  w.flag(false).ue(0).ue(0).flag(false).flag(p.weightedPred).flag(false).flag(p.wraparound);
  if (p.wraparound) w.ue(0);
  w.se(0).flag(false).flag(p.chromaToolOffsets);
  if (p.chromaToolOffsets) {
    w.se(p.cbQpOffset).se(p.crQpOffset).flag(false).flag(p.sliceChromaQpOffsets).flag(false);
  }
  w.flag(p.deblockingControl);
  if (p.deblockingControl) {
    w.flag(false).flag(false);  // override disabled, so no dbf_info_in_ph
    w.se(p.lumaBetaOffset).se(p.lumaTcOffset);
    if (p.chromaToolOffsets) w.se(0).se(0).se(0).se(0);
  }
  if (!p.noPicPartition) {
    w.flag(false).flag(false).flag(false).flag(false);  // rpl, sao, alf, qp delta in PH
  }
  w.flag(false).flag(false).flag(false);
  return w.trailingBits().data();
}

void writePictureHeader(BitWriter& w, const PhSpec& p) {
  w.flag(true).flag(false).flag(false);  // IRAP, reference, not GDR
  w.flag(p.interAllowed);
  if (p.interAllowed) w.flag(true);
  w.ue(static_cast<uint32_t>(p.ppsId)).u(p.pocLsb, p.log2PocLsb);
  if (p.interAllowed) w.flag(false);  // ph_mvd_l1_zero_flag
}

}  // namespace test
}  // namespace vvc
