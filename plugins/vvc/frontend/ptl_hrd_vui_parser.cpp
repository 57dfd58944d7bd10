// profile_tier_level, general_constraints_info, vui_payload, HRD timing and
// dpb_parameters.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

using GciFlag = bool VvcConstraintInfo::*;

// Array order is bitstream order, as readFlags takes one bit per entry. The flags are split into
// three tables because multi-bit fields lie between the groups: bit depth and chroma format follow
// this one.
constexpr GciFlag kGeneralFlags[] = {
    &VvcConstraintInfo::gci_intra_only_constraint_flag,
    &VvcConstraintInfo::gci_all_layers_independent_constraint_flag,
    &VvcConstraintInfo::gci_one_au_only_constraint_flag,
};
// The two-bit CTU size limit follows the last of these, so an entry moved to the next table would
// be read from the wrong bit.
constexpr GciFlag kNalAndPartitionFlags[] = {
    &VvcConstraintInfo::gci_no_mixed_nalu_types_in_pic_constraint_flag,
    &VvcConstraintInfo::gci_no_trail_constraint_flag,
    &VvcConstraintInfo::gci_no_stsa_constraint_flag,
    &VvcConstraintInfo::gci_no_rasl_constraint_flag,
    &VvcConstraintInfo::gci_no_radl_constraint_flag,
    &VvcConstraintInfo::gci_no_idr_constraint_flag,
    &VvcConstraintInfo::gci_no_cra_constraint_flag,
    &VvcConstraintInfo::gci_no_gdr_constraint_flag,
    &VvcConstraintInfo::gci_no_aps_constraint_flag,
    &VvcConstraintInfo::gci_no_idr_rpl_constraint_flag,
    &VvcConstraintInfo::gci_one_tile_per_pic_constraint_flag,
    &VvcConstraintInfo::gci_pic_header_in_slice_header_constraint_flag,
    &VvcConstraintInfo::gci_one_slice_per_pic_constraint_flag,
    &VvcConstraintInfo::gci_no_rectangular_slice_constraint_flag,
    &VvcConstraintInfo::gci_one_slice_per_subpic_constraint_flag,
    &VvcConstraintInfo::gci_no_subpic_info_constraint_flag,
};
// Last group before the reserved bit count. A missing or extra entry here would shift that count
// and the data after it.
constexpr GciFlag kToolFlags[] = {
    &VvcConstraintInfo::gci_no_partition_constraints_override_constraint_flag,
    &VvcConstraintInfo::gci_no_mtt_constraint_flag,
    &VvcConstraintInfo::gci_no_qtbtt_dual_tree_intra_constraint_flag,
    &VvcConstraintInfo::gci_no_palette_constraint_flag,
    &VvcConstraintInfo::gci_no_ibc_constraint_flag,
    &VvcConstraintInfo::gci_no_isp_constraint_flag,
    &VvcConstraintInfo::gci_no_mrl_constraint_flag,
    &VvcConstraintInfo::gci_no_mip_constraint_flag,
    &VvcConstraintInfo::gci_no_cclm_constraint_flag,
    &VvcConstraintInfo::gci_no_ref_pic_resampling_constraint_flag,
    &VvcConstraintInfo::gci_no_res_change_in_clvs_constraint_flag,
    &VvcConstraintInfo::gci_no_weighted_prediction_constraint_flag,
    &VvcConstraintInfo::gci_no_ref_wraparound_constraint_flag,
    &VvcConstraintInfo::gci_no_temporal_mvp_constraint_flag,
    &VvcConstraintInfo::gci_no_sbtmvp_constraint_flag,
    &VvcConstraintInfo::gci_no_amvr_constraint_flag,
    &VvcConstraintInfo::gci_no_bdof_constraint_flag,
    &VvcConstraintInfo::gci_no_smvd_constraint_flag,
    &VvcConstraintInfo::gci_no_dmvr_constraint_flag,
    &VvcConstraintInfo::gci_no_mmvd_constraint_flag,
    &VvcConstraintInfo::gci_no_affine_motion_constraint_flag,
    &VvcConstraintInfo::gci_no_prof_constraint_flag,
    &VvcConstraintInfo::gci_no_bcw_constraint_flag,
    &VvcConstraintInfo::gci_no_ciip_constraint_flag,
    &VvcConstraintInfo::gci_no_gpm_constraint_flag,
    &VvcConstraintInfo::gci_no_luma_transform_size_64_constraint_flag,
    &VvcConstraintInfo::gci_no_transform_skip_constraint_flag,
    &VvcConstraintInfo::gci_no_bdpcm_constraint_flag,
    &VvcConstraintInfo::gci_no_mts_constraint_flag,
    &VvcConstraintInfo::gci_no_lfnst_constraint_flag,
    &VvcConstraintInfo::gci_no_joint_cbcr_constraint_flag,
    &VvcConstraintInfo::gci_no_sbt_constraint_flag,
    &VvcConstraintInfo::gci_no_act_constraint_flag,
    &VvcConstraintInfo::gci_no_explicit_scaling_list_constraint_flag,
    &VvcConstraintInfo::gci_no_dep_quant_constraint_flag,
    &VvcConstraintInfo::gci_no_sign_data_hiding_constraint_flag,
    &VvcConstraintInfo::gci_no_cu_qp_delta_constraint_flag,
    &VvcConstraintInfo::gci_no_chroma_qp_offset_constraint_flag,
    &VvcConstraintInfo::gci_no_sao_constraint_flag,
    &VvcConstraintInfo::gci_no_alf_constraint_flag,
    &VvcConstraintInfo::gci_no_ccalf_constraint_flag,
    &VvcConstraintInfo::gci_no_lmcs_constraint_flag,
    &VvcConstraintInfo::gci_no_ladf_constraint_flag,
    &VvcConstraintInfo::gci_no_virtual_boundaries_constraint_flag,
};

// N is deduced from the table, so adding an entry changes both the number of bits read and the
// number of flags compared.
template <size_t N>
void readFlags(SyntaxReader& r, VvcConstraintInfo& gci, const GciFlag (&flags)[N]) {
  for (GciFlag f : flags) gci.*f = r.flag();
}

// Walks the same tables as readFlags, which keeps equality in step with what is parsed.
template <size_t N>
bool flagsEqual(const VvcConstraintInfo& a, const VvcConstraintInfo& b,
                const GciFlag (&flags)[N]) {
  for (GciFlag f : flags)
    if (a.*f != b.*f) return false;
  return true;
}

}  // namespace

// The scalar fields are compared by hand because the tables hold only bool members; a new numeric
// field needs its own term here.
bool VvcConstraintInfo::operator==(const VvcConstraintInfo& o) const {
  return gci_present_flag == o.gci_present_flag && maxBitDepth == o.maxBitDepth &&
         maxChromaFormat == o.maxChromaFormat && maxLog2CtuSize == o.maxLog2CtuSize &&
         gci_num_reserved_bits == o.gci_num_reserved_bits &&
         flagsEqual(*this, o, kGeneralFlags) && flagsEqual(*this, o, kNalAndPartitionFlags) &&
         flagsEqual(*this, o, kToolFlags);
}

// ptl_num_sub_profiles needs no test of its own, since comparing the vectors also compares their
// lengths.
bool isSamePtl(const VvcProfileTierLevel& a, const VvcProfileTierLevel& b) {
  if (a.general_profile_idc != b.general_profile_idc ||
      a.general_tier_flag != b.general_tier_flag ||
      a.general_level_idc != b.general_level_idc ||
      a.ptl_frame_only_constraint_flag != b.ptl_frame_only_constraint_flag ||
      a.ptl_multilayer_enabled_flag != b.ptl_multilayer_enabled_flag || !(a.gci == b.gci) ||
      a.general_sub_profile_idc != b.general_sub_profile_idc)
    return false;
  // Compares the full arrays, including slots above the highest sublayer, so both records should
  // start from the same defaults for unused slots to match.
  for (int i = 0; i < 8; ++i) {
    if (a.ptl_sublayer_level_present_flag[i] != b.ptl_sublayer_level_present_flag[i] ||
        a.sublayer_level_idc[i] != b.sublayer_level_idc[i])
      return false;
  }
  return true;
}

// Reads the fields in bitstream order, then fills in the sublayer levels that were not sent.
// Returns 0 on success; on failure ptl holds whatever had been read up to that point.
int VvcHeaderParser::parseProfileTierLevel(VvcProfileTierLevel& ptl, bool profileTierPresent,
                                           int maxSubLayersMinus1) {
  SyntaxReader& r = reader;
  if (profileTierPresent) {
    ptl.general_profile_idc = static_cast<int>(r.code(7));
    ptl.general_tier_flag = r.flag();
  }
  ptl.general_level_idc = static_cast<int>(r.code(8));
  ptl.ptl_frame_only_constraint_flag = r.flag();
  ptl.ptl_multilayer_enabled_flag = r.flag();
  const int p = ptl.general_profile_idc;
  // These four profile numbers do not allow the multilayer flag. If profile and tier were not
  // coded, the test uses the profile already in ptl.
  if ((p == 1 || p == 33 || p == 65 || p == 97) && ptl.ptl_multilayer_enabled_flag)
    return VVC_FAIL(-1);
  if (profileTierPresent) {
    const int status = parseConstraintInfo(ptl.gci);
    if (status != 0) return VVC_FAIL(status);
  }
  // The cap keeps indexes inside the eight-entry arrays. A negative maxSubLayersMinus1 makes top
  // negative, which skips the loops and the level fill below.
  const int top = std::min(maxSubLayersMinus1, 7);
  // Flags come from the highest sublayer down: with top 2, first for sublayer 1, then for 0.
  for (int i = top - 1; i >= 0; --i) ptl.ptl_sublayer_level_present_flag[i] = r.flag();
  // Padding up to the byte boundary has to be zero; a set bit fails the parse.
  while (!r.bitstream()->byteAligned()) {
    if (r.flag()) return VVC_FAIL(-1);
  }
  // The levels form a second pass after the alignment, in the same descending order, with a byte
  // only for sublayers whose flag was set.
  for (int i = top - 1; i >= 0; --i)
    if (ptl.ptl_sublayer_level_present_flag[i]) ptl.sublayer_level_idc[i] = static_cast<int>(r.code(8));
  // Must run downwards, because each missing level copies its upper neighbour, which has to be
  // final by then. With top 2, a general level of 83 and 67 coded for sublayer 0 only, levels 2
  // and 1 become 83 and level 0 stays 67.
  if (top >= 0) {
    ptl.sublayer_level_idc[top] = ptl.general_level_idc;
    for (int i = top - 1; i >= 0; --i)
      if (!ptl.ptl_sublayer_level_present_flag[i])
        ptl.sublayer_level_idc[i] = ptl.sublayer_level_idc[i + 1];
  }
  // The eight-bit count limits the list to 255 ids of 32 bits. A count of 0 empties a list left
  // from an earlier parse.
  if (profileTierPresent) {
    ptl.ptl_num_sub_profiles = static_cast<int>(r.code(8));
    ptl.general_sub_profile_idc.resize(ptl.ptl_num_sub_profiles);
    for (uint32_t& id : ptl.general_sub_profile_idc) id = r.code(32);
  }
  return 0;
}

// Reads the constraint block and its padding, so a successful call leaves the reader byte aligned
// even when the present bit is 0.
int VvcHeaderParser::parseConstraintInfo(VvcConstraintInfo& gci) {
  SyntaxReader& r = reader;
  gci.gci_present_flag = r.flag();
  if (gci.gci_present_flag) {
    readFlags(r, gci, kGeneralFlags);
    const uint32_t bitDepthIdc = r.code(4);
    // An idc of 9 would mean a limit of 7 bits, below the lowest depth of 8.
    if (bitDepthIdc > 8) return VVC_FAIL(-1);
    gci.maxBitDepth = 16 - static_cast<int>(bitDepthIdc);
    gci.maxChromaFormat = 3 - static_cast<int>(r.code(2));
    readFlags(r, gci, kNalAndPartitionFlags);
    gci.maxLog2CtuSize = 8 - static_cast<int>(r.code(2));
    readFlags(r, gci, kToolFlags);
    gci.gci_num_reserved_bits = r.code(8);
    // A set reserved bit fails the parse rather than being skipped, so streams that use these bits
    // are refused.
    for (uint32_t i = 0; i < gci.gci_num_reserved_bits; ++i)
      if (r.flag()) return VVC_FAIL(-1);
  }
  while (!r.bitstream()->byteAligned()) {
    if (r.flag()) return VVC_FAIL(-1);
  }
  return 0;
}

// Parses the payload from a substream of its own, so that the end of the payload can be found and
// its trailing bits checked. While this runs, the shared reader points at the substream.
int VvcHeaderParser::parseVUI(VvcVui& vui, const VvcSps& sps) {
  VvcBitReader* const outer = reader.bitstream();
  // Widened to 64 bits before multiplying; a size_minus1 of 1023 gives 8192 bits.
  const uint64_t payloadBits = 8ull * (static_cast<uint64_t>(sps.sps_vui_payload_size_minus1) + 1);
  // A payload claiming more than the SPS holds is cut to what is there.
  const uint32_t bits = static_cast<uint32_t>(std::min<uint64_t>(payloadBits, outer->bitsLeft()));
  // Owned by this function and destroyed on return, so the reader must not still point at it then.
  std::unique_ptr<VvcBitReader> payload = outer->extractSubStream(bits);
  reader.setBitstream(payload.get());
  SyntaxReader& r = reader;
  int status = 0;

  vui.vui_progressive_source_flag = r.flag();
  vui.vui_interlaced_source_flag = r.flag();
  vui.vui_non_packed_constraint_flag = r.flag();
  vui.vui_non_projected_constraint_flag = r.flag();
  vui.vui_aspect_ratio_info_present_flag = r.flag();
  if (vui.vui_aspect_ratio_info_present_flag) {
    vui.vui_aspect_ratio_constant_flag = r.flag();
    vui.vui_aspect_ratio_idc = static_cast<int>(r.code(8));
    // 255 announces an explicit sample aspect ratio; other values are codes with no width and
    // height after them.
    if (vui.vui_aspect_ratio_idc == 255) {
      vui.vui_sar_width = static_cast<int>(r.code(16));
      vui.vui_sar_height = static_cast<int>(r.code(16));
    }
  }
  vui.vui_overscan_info_present_flag = r.flag();
  if (vui.vui_overscan_info_present_flag) vui.vui_overscan_appropriate_flag = r.flag();
  vui.vui_colour_description_present_flag = r.flag();
  if (vui.vui_colour_description_present_flag) {
    vui.vui_colour_primaries = static_cast<int>(r.code(8));
    vui.vui_transfer_characteristics = static_cast<int>(r.code(8));
    vui.vui_matrix_coeffs = static_cast<int>(r.code(8));
    vui.vui_full_range_flag = r.flag();
  }
  vui.vui_chroma_loc_info_present_flag = r.flag();
  if (vui.vui_chroma_loc_info_present_flag) {
    // Field positions are read whenever the source is not purely progressive, including when both
    // source flags are 0.
    if (vui.vui_progressive_source_flag && !vui.vui_interlaced_source_flag) {
      vui.vui_chroma_sample_loc_type_frame = r.uvlc();
    } else {
      vui.vui_chroma_sample_loc_type_top_field = r.uvlc();
      vui.vui_chroma_sample_loc_type_bottom_field = r.uvlc();
    }
  }

  // Payload extension: reserved bits, then one stop bit equal to 1 lying in
  // the last nine bits, then zero bits to the end.
  uint32_t remaining = payload->bitsLeft();
  // A payload used up exactly by the fields above is accepted without a stop bit.
  if (remaining > 0) {
    uint32_t bit = 0;
    // Skips reserved bits unread by meaning until nine are left: with 20 remaining, 11 are
    // dropped.
    while (remaining > 9) {
      payload->readBits(1, &bit);
      --remaining;
    }
    // Clears the last skipped bit; if it were a 1, the search below would stop before reading
    // anything.
    bit = 0;
    while (remaining > 0 && bit == 0) {
      payload->readBits(1, &bit);
      --remaining;
    }
    // No 1 was found in the final bits, so the payload has no stop bit.
    if (bit != 1) status = VVC_FAIL(-1);
    while (status == 0 && remaining > 0) {
      payload->readBits(1, &bit);
      --remaining;
      if (bit != 0) status = VVC_FAIL(-1);
    }
  }
  // Reached on success and on failure alike, since errors above only set status. An early return
  // added before this would leave the reader on a destroyed substream.
  reader.setBitstream(outer);
  return status;
}

// Reads the settings that parseOlsTimingHrdParameters later depends on for which values are coded
// per sublayer and how many.
int VvcHeaderParser::parseGeneralHrdParameters(VvcGeneralHrd& hrd) {
  SyntaxReader& r = reader;
  hrd.num_units_in_tick = r.code(32);
  hrd.time_scale = r.code(32);
  hrd.general_nal_hrd_params_present_flag = r.code(1) == 1;
  hrd.general_vcl_hrd_params_present_flag = r.code(1) == 1;
  // With neither NAL nor VCL parameters, nothing more is coded, and the remaining fields keep
  // their earlier values.
  if (!hrd.general_nal_hrd_params_present_flag && !hrd.general_vcl_hrd_params_present_flag)
    return 0;
  hrd.general_same_pic_timing_in_all_ols_flag = r.code(1) == 1;
  hrd.general_du_hrd_params_present_flag = r.code(1) == 1;
  if (hrd.general_du_hrd_params_present_flag) hrd.tick_divisor_minus2 = r.code(8);
  hrd.bit_rate_scale = r.code(4);
  hrd.cpb_size_scale = r.code(4);
  if (hrd.general_du_hrd_params_present_flag) hrd.cpb_size_du_scale = r.code(4);
  hrd.hrd_cpb_cnt_minus1 = r.uvlc();
  // Larger counts would run past the kMaxCpbCount slots of VvcCpbValues.
  if (hrd.hrd_cpb_cnt_minus1 > kMaxCpbCount - 1) return VVC_FAIL(-1);
  return 0;
}

// Fills ols[firstSubLayer] to ols[maxSubLayersVal] from the stream, then the entries below by
// copying. The caller supplies an array with at least maxSubLayersVal + 1 records, after the clamp
// to 6.
void VvcHeaderParser::parseOlsTimingHrdParameters(const VvcGeneralHrd& hrd, VvcOlsHrd* ols,
                                                  int firstSubLayer, int maxSubLayersVal) {
  SyntaxReader& r = reader;
  maxSubLayersVal = std::min(maxSubLayersVal, kMaxSubLayers - 1);
  // Keeps the first index between 0 and the top one, so at least one record is read.
  firstSubLayer = std::max(0, std::min(firstSubLayer, maxSubLayersVal));
  // Limits the count again, in case hrd was not filled by the checked parser. A minus1 value of 0
  // gives one CPB.
  const uint32_t cpbCount = std::min<uint32_t>(hrd.hrd_cpb_cnt_minus1, kMaxCpbCount - 1) + 1;
  for (int i = firstSubLayer; i <= maxSubLayersVal; ++i) {
    VvcOlsHrd& o = ols[i];
    o.fixed_pic_rate_general_flag = r.flag();
    // A rate fixed in general is also fixed within the sequence, so the second bit is absent and
    // must not be read.
    o.fixed_pic_rate_within_cvs_flag = o.fixed_pic_rate_general_flag ? true : r.flag();
    // Reset first because the flag is coded in one branch only; a reused record would otherwise
    // keep an old value.
    o.low_delay_hrd_flag = false;
    if (o.fixed_pic_rate_within_cvs_flag) {
      o.elemental_duration_in_tc_minus1 = r.uvlc();
    } else if ((hrd.general_nal_hrd_params_present_flag ||
                hrd.general_vcl_hrd_params_present_flag) &&
               hrd.hrd_cpb_cnt_minus1 == 0) {
      o.low_delay_hrd_flag = r.flag();
    }
    const bool kinds[2] = {hrd.general_nal_hrd_params_present_flag,
                           hrd.general_vcl_hrd_params_present_flag};
    // NAL values precede VCL values in the stream, and a kind that is not present takes no bits.
    for (int k = 0; k < 2; ++k) {
      if (!kinds[k]) continue;
      VvcCpbValues& v = o.kind[k];
      for (uint32_t j = 0; j < cpbCount; ++j) {
        v.bit_rate_value_minus1[j] = r.uvlc();
        v.cpb_size_value_minus1[j] = r.uvlc();
        if (hrd.general_du_hrd_params_present_flag) {
          v.cpb_size_du_value_minus1[j] = r.uvlc();
          v.bit_rate_du_value_minus1[j] = r.uvlc();
        }
        v.cbr_flag[j] = r.flag();
      }
    }
  }
  // Sublayers below the first coded one take over the record of the highest. With first and top
  // both 2, records 0 and 1 become copies of record 2.
  for (int i = 0; i < firstSubLayer; ++i) ols[i] = ols[maxSubLayersVal];
}

// Reads one triple per sublayer when subLayerInfoFlag is set, otherwise a single triple stored at
// maxSubLayersMinus1.
int VvcHeaderParser::dpb_parameters(int maxSubLayersMinus1, bool subLayerInfoFlag,
                                    VvcDpbParameters& dpb) {
  SyntaxReader& r = reader;
  for (int i = subLayerInfoFlag ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    // Checked inside the loop: with a maximum of 7 and per-sublayer data, entries 0 to 6 are
    // already written when this fails.
    if (i > kMaxSubLayers - 1) {
      logFailure("setMaxDecPicBuffering", __LINE__, -1);
      return VVC_FAIL(-1);
    }
    // Stored as a picture count: a coded 4 becomes 5. The latency value below keeps its coded
    // plus1 form.
    dpb.max_dec_pic_buffering[i] = r.uvlc() + 1;
    dpb.max_num_reorder_pics[i] = r.uvlc();
    dpb.max_latency_increase_plus1[i] = r.uvlc();
  }
  return 0;
}

}  // namespace vvc
