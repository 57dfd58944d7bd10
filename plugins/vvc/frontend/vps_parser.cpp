// Video parameter set and decoding capability information.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

// The picture header record exists from the start, so picHeader can be used before the first
// header is parsed.
VvcHeaderParser::VvcHeaderParser() : picHeader(std::make_shared<VvcPicHeader>()) {}

// Parses into a record of its own and stores it only on success, so a broken VPS leaves the store
// as it was.
int VvcHeaderParser::xDecodeVPS(VvcNalUnit& nal) {
  auto vps = std::make_unique<VvcVps>();
  // Cleared before any check, so after a failure there is no current VPS rather than an outdated
  // one.
  currentVps = nullptr;
  reader.setBitstream(&nal.payload);
  if (nal.temporalId != 0) return VVC_FAIL(-1);
  const int status = parseVPS(*vps);
  if (status != 0) return VVC_FAIL(status);
  // The id is copied out because the record is moved into the store on the next line; the current
  // VPS is then looked up there.
  const int id = vps->vps_video_parameter_set_id;
  store.vpsMap.storePS(id, std::move(vps), &nal.payload.data);
  currentVps = store.vpsMap.lookup(id);
  return 0;
}

// Reads the fields in bitstream order. Most conditions decide whether a field is coded at all, so
// changing one shifts every later read. A non-zero return leaves the record partly filled.
int VvcHeaderParser::parseVPS(VvcVps& vps) {
  SyntaxReader& r = reader;
  vps.vps_video_parameter_set_id = static_cast<int>(r.code(4));
  if (vps.vps_video_parameter_set_id == 0) return VVC_FAIL(-1);
  vps.maxLayers = static_cast<int>(r.code(6)) + 1;
  const int maxSubLayersMinus1 = static_cast<int>(r.code(3));
  if (maxSubLayersMinus1 == 7) return VVC_FAIL(-1);
  vps.maxSubLayers = maxSubLayersMinus1 + 1;
  // Coded only when there are several layers and several sublayers; otherwise inferred as true,
  // and then no max_tid field is read further down.
  vps.vps_default_ptl_dpb_hrd_max_tid_flag =
      vps.maxLayers > 1 && maxSubLayersMinus1 > 0 ? r.flag() : true;
  vps.vps_all_independent_layers_flag = vps.maxLayers > 1 ? r.flag() : true;
  for (int i = 0; i < vps.maxLayers; ++i) {
    vps.vps_layer_id[i] = static_cast<uint8_t>(r.code(6));
    if (i > 0 && !vps.vps_all_independent_layers_flag) {
      vps.vps_independent_layer_flag[i] = r.flag();
      if (!vps.vps_independent_layer_flag[i]) {
        // Read in the order the standard codes it, which is what encoders
        // write: vps_max_tid_ref_present_flag first, then per lower layer j
        // its direct-reference flag followed, when both are set, by that
        // reference's own 3-bit vps_max_tid_il_ref_pics_plus1. (Reading all
        // reference flags first and one value per layer after them would
        // misparse every multi-layer VPS that limits inter-layer TemporalIds.)
        vps.vps_max_tid_ref_present_flag[i] = r.flag();
        bool anyReference = false;
        for (int j = 0; j < i; ++j) {
          vps.vps_direct_ref_layer_flag[i][j] = r.flag();
          anyReference |= vps.vps_direct_ref_layer_flag[i][j] != 0;
          if (vps.vps_max_tid_ref_present_flag[i] && vps.vps_direct_ref_layer_flag[i][j])
            vps.maxTidIlRefPics[i][j] = static_cast<int8_t>(static_cast<int>(r.code(3)) - 1);
        }
        // A layer coded as dependent must name at least one lower layer.
        if (!anyReference) return VVC_FAIL(-1);
      }
    }
  }

  // A single layer is its own OLS. With several layers the flag is coded only if all are
  // independent, and stays false otherwise.
  vps.vps_each_layer_is_an_ols_flag = vps.maxLayers == 1;
  vps.numPtls = 1;
  if (vps.maxLayers > 1) {
    if (vps.vps_all_independent_layers_flag) vps.vps_each_layer_is_an_ols_flag = r.flag();
    if (!vps.vps_each_layer_is_an_ols_flag) {
      // With independent layers the mode is not coded and keeps its initial value 2, so the output
      // flags are read explicitly.
      if (!vps.vps_all_independent_layers_flag) {
        vps.vps_ols_mode_idc = static_cast<int>(r.code(2));
        if (vps.vps_ols_mode_idc == 3) return VVC_FAIL(-1);
      }
      if (vps.vps_ols_mode_idc == 2) {
        vps.numOutputLayerSets = static_cast<int>(r.code(8)) + 2;
        vps.vps_ols_output_layer_flag.assign(vps.numOutputLayerSets, {});
        // Starts at 1 because OLS 0 has no coded flags.
        for (int i = 1; i < vps.numOutputLayerSets; ++i)
          for (int j = 0; j < vps.maxLayers; ++j)
            vps.vps_ols_output_layer_flag[i][j] = r.flag();
      }
    }
    vps.numPtls = static_cast<int>(r.code(8)) + 1;
  }
  // Has to come before the rest of the parse: totalNumOlss and numMultiLayerOlss bound the counts
  // and loops below.
  vps.deriveOutputLayerSets();
  // There may not be more profile/tier/level entries than OLSs.
  if (static_cast<uint32_t>(vps.numPtls - 1) >= vps.totalNumOlss) return VVC_FAIL(-1);

  // The first entry always carries its profile and tier, so its flag is not coded and stays 1.
  vps.vps_pt_present_flag.assign(vps.numPtls, 1);
  vps.vps_ptl_max_tid.assign(vps.numPtls, static_cast<uint8_t>(maxSubLayersMinus1));
  for (int i = 0; i < vps.numPtls; ++i) {
    if (i > 0) vps.vps_pt_present_flag[i] = r.flag();
    if (!vps.vps_default_ptl_dpb_hrd_max_tid_flag)
      vps.vps_ptl_max_tid[i] = static_cast<uint8_t>(r.code(3));
  }
  // The profile/tier/level structures start on a byte boundary, and the padding bits before it
  // must be zero.
  while (!r.bitstream()->byteAligned()) {
    if (r.flag()) return VVC_FAIL(-1);
  }
  vps.profileTierLevel.assign(vps.numPtls, VvcProfileTierLevel());
  for (int i = 0; i < vps.numPtls; ++i) {
    // Starting from the previous entry lets the fields that are not coded for this one carry over
    // from it.
    if (i > 0) vps.profileTierLevel[i] = vps.profileTierLevel[i - 1];
    const int status = parseProfileTierLevel(vps.profileTierLevel[i], vps.vps_pt_present_flag[i],
                                             vps.vps_ptl_max_tid[i]);
    if (status != 0) return VVC_FAIL(status);
  }
  vps.vps_ols_ptl_idx.assign(vps.totalNumOlss, 0);
  std::vector<bool> ptlUsed(vps.numPtls, false);
  for (uint32_t i = 0; i < vps.totalNumOlss; ++i) {
    uint32_t idx = 0;
    // The index is coded only when it cannot be inferred. With 3 OLSs, one entry serves all of
    // them as index 0, three entries map one to one, and two entries need a coded index per OLS.
    if (vps.numPtls > 1 && static_cast<uint32_t>(vps.numPtls) != vps.totalNumOlss)
      idx = r.code(8);
    else if (static_cast<uint32_t>(vps.numPtls) == vps.totalNumOlss)
      idx = i;
    vps.vps_ols_ptl_idx[i] = idx;
    if (idx < ptlUsed.size()) ptlUsed[idx] = true;
  }
  // An entry that no OLS refers to makes the VPS invalid.
  for (bool used : ptlUsed)
    if (!used) return VVC_FAIL(-1);

  vps.hrdMaxTidInOls.assign(vps.totalNumOlss, static_cast<uint8_t>(maxSubLayersMinus1));
  if (!vps.vps_each_layer_is_an_ols_flag) {
    // The clamp keeps the cast and the + 1 from overflowing on a huge code. A clamped count
    // becomes 65536, far above the number of OLSs possible here, so the next check still refuses
    // it.
    vps.numDpbParams = static_cast<int>(std::min<uint32_t>(r.uvlc(), 0xFFFF)) + 1;
    if (static_cast<uint32_t>(vps.numDpbParams) > vps.numMultiLayerOlss) return VVC_FAIL(-1);
    if (maxSubLayersMinus1 > 0) vps.vps_sublayer_dpb_params_present_flag = r.flag();
    vps.vps_dpb_max_tid.assign(vps.numDpbParams, static_cast<uint8_t>(maxSubLayersMinus1));
    vps.dpbParameters.assign(vps.numDpbParams, VvcDpbParameters());
    for (int i = 0; i < vps.numDpbParams; ++i) {
      if (!vps.vps_default_ptl_dpb_hrd_max_tid_flag)
        vps.vps_dpb_max_tid[i] = static_cast<uint8_t>(r.code(3));
      const int maxTid = vps.vps_dpb_max_tid[i];
      if (maxTid > maxSubLayersMinus1) return VVC_FAIL(-1);
      VvcDpbParameters& dpb = vps.dpbParameters[i];
      // Without per-sublayer values only those of the highest sublayer are coded. For maxTid 2
      // this loop then reads j = 2 alone, and the next one copies it to 0 and 1.
      for (int j = vps.vps_sublayer_dpb_params_present_flag ? 0 : maxTid; j <= maxTid; ++j) {
        dpb.max_dec_pic_buffering[j] = r.uvlc() + 1;
        dpb.max_num_reorder_pics[j] = r.uvlc();
        dpb.max_latency_increase_plus1[j] = r.uvlc();
      }
      for (int j = 0; j < (vps.vps_sublayer_dpb_params_present_flag ? 0 : maxTid); ++j) {
        dpb.max_dec_pic_buffering[j] = dpb.max_dec_pic_buffering[maxTid];
        dpb.max_num_reorder_pics[j] = dpb.max_num_reorder_pics[maxTid];
        dpb.max_latency_increase_plus1[j] = dpb.max_latency_increase_plus1[maxTid];
      }
    }
    const uint32_t multi = vps.numMultiLayerOlss;
    vps.vps_ols_dpb_pic_width.assign(multi, 0);
    vps.vps_ols_dpb_pic_height.assign(multi, 0);
    vps.vps_ols_dpb_params_idx.assign(multi, 0);
    std::vector<bool> dpbUsed(vps.numDpbParams, false);
    for (uint32_t i = 0; i < multi; ++i) {
      vps.vps_ols_dpb_pic_width[i] = r.uvlc();
      vps.vps_ols_dpb_pic_height[i] = r.uvlc();
      // These two values are not kept, but must be read to reach the fields after them.
      r.code(2);  // vps_ols_dpb_chroma_format
      r.uvlc();   // vps_ols_dpb_bitdepth_minus8
      // Same inference as for the profile/tier/level index, but counted over the multi-layer OLSs:
      // 0 for a single structure, i when the counts match, coded otherwise.
      uint32_t idx = vps.numDpbParams == 1 ? 0 : i;
      if (vps.numDpbParams > 1 && static_cast<uint32_t>(vps.numDpbParams) != multi) idx = r.uvlc();
      vps.vps_ols_dpb_params_idx[i] = idx;
      if (idx < dpbUsed.size()) dpbUsed[idx] = true;
    }
    for (bool used : dpbUsed)
      if (!used) return VVC_FAIL(-1);

    vps.vps_timing_hrd_params_present_flag = r.flag();
    if (vps.vps_timing_hrd_params_present_flag) {
      const int status = parseGeneralHrdParameters(vps.generalHrd);
      if (status != 0) return VVC_FAIL(status);
      if (maxSubLayersMinus1 > 0) vps.vps_sublayer_cpb_params_present_flag = r.flag();
      const uint32_t count = r.uvlc();
      // Compared before adding 1, so a huge code is refused before the cast to int.
      if (count >= multi) return VVC_FAIL(-1);
      vps.numOlsTimingHrdParams = static_cast<int>(count) + 1;
      vps.vps_hrd_max_tid.assign(vps.numOlsTimingHrdParams, static_cast<uint8_t>(maxSubLayersMinus1));
      vps.olsHrd.assign(vps.numOlsTimingHrdParams, {});
      for (int i = 0; i < vps.numOlsTimingHrdParams; ++i) {
        if (!vps.vps_default_ptl_dpb_hrd_max_tid_flag)
          vps.vps_hrd_max_tid[i] = static_cast<uint8_t>(r.code(3));
        const int maxTid = vps.vps_hrd_max_tid[i];
        if (maxTid > maxSubLayersMinus1) return VVC_FAIL(-1);
        // Without per-sublayer parameters only the highest sublayer is passed on as the range to
        // parse.
        const int first = vps.vps_sublayer_cpb_params_present_flag ? 0 : maxTid;
        parseOlsTimingHrdParameters(vps.generalHrd, vps.olsHrd[i].data(), first, maxTid);
      }
      vps.vps_ols_timing_hrd_idx.assign(multi, 0);
      std::vector<bool> hrdUsed(vps.numOlsTimingHrdParams, false);
      for (uint32_t i = 0; i < multi; ++i) {
        uint32_t idx = vps.numOlsTimingHrdParams == 1 ? 0 : i;
        if (vps.numOlsTimingHrdParams > 1 &&
            static_cast<uint32_t>(vps.numOlsTimingHrdParams) != multi) {
          idx = r.uvlc();
          if (idx > static_cast<uint32_t>(vps.numOlsTimingHrdParams - 1)) return VVC_FAIL(-1);
        }
        vps.vps_ols_timing_hrd_idx[i] = idx;
        if (idx < hrdUsed.size()) hrdUsed[idx] = true;
      }
      for (bool used : hrdUsed)
        if (!used) return VVC_FAIL(-1);
    }
  }
  // Extension data that may follow the flag is not read.
  vps.vps_extension_flag = r.flag();
  return 0;
}

// Both fields are read and dropped; nothing is stored and the result is always 0.
int VvcHeaderParser::readAccessUnitDelimiter(VvcNalUnit& nal) {
  reader.setBitstream(&nal.payload);
  reader.code(1);  // aud_irap_or_gdr_flag
  reader.code(3);  // aud_pic_type
  return 0;
}

// The first DCI is kept. Later ones are parsed into a temporary and must repeat its
// profile/tier/level entries, otherwise the call fails and the kept record stays unchanged.
int VvcHeaderParser::xDecodeDCI(VvcNalUnit& nal) {
  reader.setBitstream(&nal.payload);
  if (nal.temporalId != 0) return VVC_FAIL(-1);
  if (!dci) {
    dci = std::make_unique<VvcDci>();
    parseDCI(*dci);
    return 0;
  }
  VvcDci other;
  parseDCI(other);
  bool same = other.numPtls == dci->numPtls;
  // The counts are compared first, so the loop indexes both lists only when they are equally long.
  for (int i = 0; same && i < other.numPtls; ++i)
    same = isSamePtl(other.profileTierLevel[i], dci->profileTierLevel[i]);
  if (!same) return VVC_FAIL(-1);
  return 0;
}

int VvcHeaderParser::parseDCI(VvcDci& d) {
  SyntaxReader& r = reader;
  r.code(4);  // dci_reserved_zero_4bits
  // Four bits plus one give 1 to 16 entries.
  d.numPtls = static_cast<int>(r.code(4)) + 1;
  d.profileTierLevel.assign(d.numPtls, VvcProfileTierLevel());
  // Each entry is parsed with its profile and tier present and with 0 as the highest sublayer.
  for (VvcProfileTierLevel& ptl : d.profileTierLevel) parseProfileTierLevel(ptl, true, 0);
  r.flag();  // dci_extension_flag
  return 0;
}

}  // namespace vvc
