// Sequence parameter set: syntax, checks, refused features and derived values.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Largest picture dimension and area the decoder accepts: the limits of the
// highest level (6.3) of the standard; anything larger cannot be a
// conforming stream and would only make the per-SPS tables huge.
constexpr uint32_t kMaxPicDimension = 25344;
// The area limit is much tighter than two full sides would allow (25344 x 25344 is 642318336), so
// a picture of full width may have at most 3165 rows.
constexpr uint64_t kMaxLumaPictureSize = 80216064;

}  // namespace

// Gives every per-subpicture list the same new length and default contents, discarding what was
// there, so entries may only be written after this call. A count over the limit returns before
// anything is changed.
int VvcSps::setNumSubPics(uint32_t count) {
  if (count > 65535) return logFailure("setNumSubPics", __LINE__, -1);
  numSubPics = count;
  subPicTreatedAsPic.assign(count, 1);
  loopFilterAcrossSubPic.assign(count, 0);
  subPicCtuTopLeftX.assign(count, 0);
  subPicCtuTopLeftY.assign(count, 0);
  subPicWidth.assign(count, 0);
  subPicHeight.assign(count, 0);
  subPicId.assign(count, 0);
  return 0;
}

// Replaces the whole candidate list with default entries, so it must run before candidates are
// read into it. The list argument must be 0 or 1.
void VvcSps::setNumRplCandidates(int list, int count) {
  rplCandidates[list].assign(count, RefPicListStruct());
  numRplCandidates[list] = count;
  // Compares both lists as they stand now, so the result is provisional until both are sized:
  // after list 0 gets 3 entries it is 1, and it returns to 0 once list 1 also has 3.
  rplCandidateCountsDiffer = rplCandidates[0].size() != rplCandidates[1].size();
}

// Needs the final CTU size and picture size in CTUs. With 32-sample CTUs (n = 8) and a 352x288
// picture of 11x9 CTUs, the table has 89x73 entries, and unit x = 9, y = 2 gets (0 * 11 + 1) * 64
// + 2 * 8 + 1 = 81. It is const because it writes only through the shared pointer.
void VvcSps::buildUnitAddressTable() const {
  const uint32_t n = static_cast<uint32_t>(ctbSizeY / 4);
  const uint32_t unitsX = picWidthInCtbsY * n + 1;
  const uint32_t unitsY = picHeightInCtbsY * n + 1;
  std::vector<uint32_t>& table = unitAddresses_->table;
  unitAddresses_->stride = unitsX;
  table.resize(static_cast<size_t>(unitsX) * unitsY);
  // The extra column takes the address of the first unit in the next CTU row: in the 11-CTU
  // example x = 88, y = 0 gives 11 * 64 = 704, the same as x = 0, y = 8. It is therefore not a
  // unique address.
  for (uint32_t y = 0; y < unitsY; ++y)
    for (uint32_t x = 0; x < unitsX; ++x)
      table[static_cast<size_t>(y) * unitsX + x] =
          ((y / n) * picWidthInCtbsY + x / n) * n * n + (y % n) * n + (x % n);
}

// Threads arriving during the first call wait until the table is complete. Copies of an SPS share
// the once flag and the table through the shared pointer, so a size changed after the first use,
// even in a copy, is not picked up. The reference lives as long as one record still holds that
// pointer.
const std::vector<uint32_t>& VvcSps::unitAddressTable() const {
  std::call_once(unitAddresses_->once, [this] { buildUnitAddressTable(); });
  return unitAddresses_->table;
}

// The stride stays 0 until the table is built, so the build is triggered here first and callers
// may ask for stride and table in either order.
uint32_t VvcSps::unitAddressStride() const {
  unitAddressTable();
  return unitAddresses_->stride;
}

// Parses into a fresh record and stores it only after the whole SPS has been accepted, so a
// failure leaves the stored sets and lastSpsId as they were.
int VvcHeaderParser::xDecodeSPS(VvcNalUnit& nal) {
  auto sps = std::make_unique<VvcSps>();
  reader.setBitstream(&nal.payload);
  if (nal.temporalId != 0) return VVC_FAIL(-1);
  const int status = parseSPS(*sps);
  if (status != 0) return VVC_FAIL(status);
  sps->nuhLayerId = nal.nuh_layer_id;
  // The id is copied out first because the record must not be read through this pointer once it
  // has been moved into the store.
  const int id = sps->sps_seq_parameter_set_id;
  store.spsMap.storePS(id, std::move(sps), &nal.payload.data);
  lastSpsId = id;
  return 0;
}

// Takes the same path as xDecodeSPS but can also report the parsed values through info, which may
// be null.
int VvcHeaderParser::xDecodeExtraSPS(VvcNalUnit& nal, vvc_sps_info* info) {
  auto sps = std::make_unique<VvcSps>();
  reader.setBitstream(&nal.payload);
  if (nal.temporalId != 0) return VVC_FAIL(-1);
  const int status = parseSPS(*sps);
  if (status != 0) return VVC_FAIL(status);
  sps->nuhLayerId = nal.nuh_layer_id;
  // Must happen before the record is moved away. A failure here does not stop the SPS from being
  // stored; it is only handed back as the return value at the end.
  const int result = info ? setParsedSPS(*sps, info) : 0;
  const int id = sps->sps_seq_parameter_set_id;
  store.spsMap.storePS(id, std::move(sps), &nal.payload.data);
  lastSpsId = id;
  return result;
}

// Reads the elements strictly in bitstream order: one read too many or too few shifts everything
// after it, so each condition around a read is part of the syntax. Elements that are absent keep
// their member defaults and some counters only add up, so the record must be newly constructed.
// Any nonzero return leaves it partly filled, and both callers then drop it.
int VvcHeaderParser::parseSPS(VvcSps& sps) {
  SyntaxReader& r = reader;
  sps.sps_seq_parameter_set_id = static_cast<int>(r.code(4));
  sps.sps_video_parameter_set_id = static_cast<int>(r.code(4));
  const int maxSubLayersMinus1 = static_cast<int>(r.code(3));
  // Three bits can carry 7, which is rejected, so maxSubLayers ends up between 1 and 7.
  if (maxSubLayersMinus1 > 6) return VVC_FAIL(-1);
  sps.maxSubLayers = maxSubLayersMinus1 + 1;
  sps.sps_chroma_format_idc = static_cast<int>(r.code(2));
  if (sps.sps_chroma_format_idc != 1) return VVC_REFUSE("chroma format other than 4:2:0");
  sps.sps_log2_ctu_size_minus5 = static_cast<int>(r.code(2));
  // The accepted values 0 to 2 give CTUs of 32, 64 and 128 samples.
  if (sps.sps_log2_ctu_size_minus5 > 2) return VVC_FAIL(-1);
  sps.ctbLog2SizeY = sps.sps_log2_ctu_size_minus5 + 5;
  sps.ctbSizeY = 1 << sps.ctbLog2SizeY;
  sps.sps_ptl_dpb_hrd_params_present_flag = r.flag();
  // VPS id 0 means that no VPS is referred to, so the SPS has to bring its own profile, level and
  // DPB parameters.
  if (sps.sps_video_parameter_set_id == 0 && !sps.sps_ptl_dpb_hrd_params_present_flag)
    return VVC_FAIL(-1);
  if (sps.sps_ptl_dpb_hrd_params_present_flag) {
    const int status = parseProfileTierLevel(sps.profileTierLevel, true, maxSubLayersMinus1);
    if (status != 0) return VVC_FAIL(status);
  }
  // Without a profile/tier/level structure in the stream, these constraint flags still have their
  // default values when they are tested below.
  const VvcConstraintInfo& gci = sps.profileTierLevel.gci;
  sps.sps_gdr_enabled_flag = r.flag();
  sps.sps_ref_pic_resampling_enabled_flag = r.flag();
  if (sps.sps_ref_pic_resampling_enabled_flag && gci.gci_no_ref_pic_resampling_constraint_flag)
    return VVC_FAIL(-1);
  if (sps.sps_ref_pic_resampling_enabled_flag) sps.sps_res_change_in_clvs_allowed_flag = r.flag();
  // Only a size change inside a coded layer video sequence is refused; the resampling flag alone
  // is accepted.
  if (sps.sps_res_change_in_clvs_allowed_flag) return VVC_REFUSE("reference picture resampling");
  sps.sps_pic_width_max_in_luma_samples = r.uvlc();
  sps.sps_pic_height_max_in_luma_samples = r.uvlc();
  // Checked before the CTU counts are derived, as those size the unit address table; the limits
  // also keep the rounding sum below from wrapping.
  if (sps.sps_pic_width_max_in_luma_samples == 0 || sps.sps_pic_height_max_in_luma_samples == 0 ||
      sps.sps_pic_width_max_in_luma_samples > kMaxPicDimension ||
      sps.sps_pic_height_max_in_luma_samples > kMaxPicDimension ||
      static_cast<uint64_t>(sps.sps_pic_width_max_in_luma_samples) *
              sps.sps_pic_height_max_in_luma_samples > kMaxLumaPictureSize)
    return VVC_FAIL(-1);
  // Rounds up so that a partial CTU at the right or bottom edge counts: with 128-sample CTUs a
  // height of 1088 gives (1088 + 127) / 128 = 9 rows.
  sps.picWidthInCtbsY = (sps.sps_pic_width_max_in_luma_samples + sps.ctbSizeY - 1) / sps.ctbSizeY;
  sps.picHeightInCtbsY =
      (sps.sps_pic_height_max_in_luma_samples + sps.ctbSizeY - 1) / sps.ctbSizeY;
  sps.conformanceWindow.enabled = r.flag();
  if (sps.conformanceWindow.enabled) {
    // The offsets are capped at INT32_MAX so that a huge unsigned value cannot turn negative in
    // the signed fields.
    sps.conformanceWindow.left = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    sps.conformanceWindow.right = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    sps.conformanceWindow.top = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    sps.conformanceWindow.bottom = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
  }
  const VvcWindow& cw = sps.conformanceWindow;
  sps.conformanceWindowActive = cw.left || cw.right || cw.top || cw.bottom;

  sps.sps_subpic_info_present_flag = r.flag();
  // Sizes the lists to one entry before index 0 is written below, whether or not subpicture
  // information is present.
  sps.setNumSubPics(1);
  if (sps.sps_subpic_info_present_flag) {
    if (gci.gci_no_subpic_info_constraint_flag) return VVC_FAIL(-1);
    // The element is the count minus 1, so any nonzero value means more than one subpicture.
    if (r.uvlc() != 0) return VVC_REFUSE("several subpictures");
    const uint32_t idLenMinus1 = r.uvlc();
    // Keeps the id length within 1 to 16 bits, which is what a uint16_t entry of subPicId can
    // hold.
    if (idLenMinus1 > 15) return VVC_FAIL(-1);
    sps.subPicIdLen = static_cast<int>(idLenMinus1) + 1;
    sps.sps_subpic_id_mapping_explicitly_signalled_flag = r.flag();
    if (sps.sps_subpic_id_mapping_explicitly_signalled_flag) {
      sps.sps_subpic_id_mapping_present_flag = r.flag();
      if (sps.sps_subpic_id_mapping_present_flag)
        sps.subPicId[0] = static_cast<uint16_t>(r.code(static_cast<uint32_t>(sps.subPicIdLen)));
    }
  }
  // The single subpicture covers the picture; without explicit ids its id is 0.
  sps.sps_independent_subpics_flag = true;
  sps.sps_subpic_same_size_flag = false;
  // The subpicture size is kept in CTUs, not in luma samples.
  sps.subPicWidth[0] = sps.picWidthInCtbsY;
  sps.subPicHeight[0] = sps.picHeightInCtbsY;

  const uint32_t bitDepthMinus8 = r.uvlc();
  if (bitDepthMinus8 > 8) return VVC_FAIL(-1);  // the standard allows 8 to 16 bits
  sps.sps_bitdepth_minus8 = static_cast<int>(bitDepthMinus8);
  sps.bitDepth = sps.sps_bitdepth_minus8 + 8;
  // Six QP steps per extra bit: 10-bit video gives 12. The 16-bit maximum gives 48, exactly
  // kMaxQpBdOffsetC, so the flat chroma tables cover every accepted depth.
  sps.qpBdOffset = 6 * sps.sps_bitdepth_minus8;
  sps.sps_entropy_coding_sync_enabled_flag = r.code(1) == 1;
  sps.sps_entry_point_offsets_present_flag = r.code(1) == 1;
  const int log2PocLsbMinus4 = static_cast<int>(r.code(4));
  // Limits the POC LSB part to 16 bits, although the 4-bit field could ask for 19.
  if (log2PocLsbMinus4 > 12) return VVC_FAIL(-1);
  sps.log2MaxPicOrderCntLsb = log2PocLsbMinus4 + 4;
  sps.sps_poc_msb_cycle_flag = r.flag();
  if (sps.sps_poc_msb_cycle_flag) {
    const uint32_t lenMinus1 = r.uvlc();
    // Keeps the LSB and MSB cycle parts within 32 bits together: with 8 LSB bits (value 4) the
    // limit is 23, hence at most 24 cycle bits.
    if (lenMinus1 > static_cast<uint32_t>(27 - log2PocLsbMinus4)) return VVC_FAIL(-1);
    sps.pocMsbCycleLen = static_cast<int>(lenMinus1) + 1;
  }
  // Only the first 16 extra-bit flags of each kind are kept; further ones
  // are read and counted but have no room in the record.
  sps.sps_num_extra_ph_bytes = static_cast<int>(r.code(2));
  // The 2-bit byte count allows up to 24 flags; the total counts all set flags, including those
  // beyond the 16 that are stored.
  for (int i = 0; i < sps.sps_num_extra_ph_bytes * 8; ++i) {
    const bool present = r.flag();
    if (i < 16) sps.sps_extra_ph_bit_present_flag[i] = present;
    sps.numExtraPhBits += present;
  }
  sps.sps_num_extra_sh_bytes = static_cast<int>(r.code(2));
  for (int i = 0; i < sps.sps_num_extra_sh_bytes * 8; ++i) {
    const bool present = r.flag();
    if (i < 16) sps.sps_extra_sh_bit_present_flag[i] = present;
    sps.numExtraShBits += present;
  }
  if (sps.sps_ptl_dpb_hrd_params_present_flag) {
    // The flag is in the stream only when there is more than one sublayer; otherwise it stays
    // false.
    if (maxSubLayersMinus1 > 0) sps.sps_sublayer_dpb_params_flag = r.flag();
    const int status = dpb_parameters(maxSubLayersMinus1, sps.sps_sublayer_dpb_params_flag, sps.dpb);
    if (status != 0) return VVC_FAIL(status);
  }

  // Block partitioning.
  const uint32_t minCbMinus2 = r.uvlc();
  if (minCbMinus2 > 4) return VVC_FAIL(-1);  // MinCbLog2SizeY above 6
  sps.minCbLog2SizeY = static_cast<int>(minCbMinus2) + 2;
  sps.minCbSizeY = 1 << sps.minCbLog2SizeY;
  if (sps.minCbLog2SizeY > sps.ctbLog2SizeY) return VVC_FAIL(-1);
  if (sps.minCbLog2SizeY > std::min(sps.ctbLog2SizeY, 6)) return VVC_FAIL(-1);
  // The picture size must be a multiple of the smallest coding block, and of 8 even when that
  // block is 4. With 16-sample blocks a height of 1080 fails (remainder 8) while 1088 passes.
  const uint32_t sizeUnit = static_cast<uint32_t>(std::max(8, sps.minCbSizeY));
  if (sps.sps_pic_width_max_in_luma_samples % sizeUnit != 0) return VVC_FAIL(-1);
  if (sps.sps_pic_height_max_in_luma_samples % sizeUnit != 0) return VVC_FAIL(-1);
  sps.sps_partition_constraints_override_enabled_flag = r.flag();
  const int ctb = sps.ctbLog2SizeY;
  // Each halving of the block size can take two binary splits, one per direction: a 128 CTU with
  // 8-sample minimum blocks allows a depth of 2 * (7 - 3) = 8.
  const int depthLimit = 2 * (ctb - sps.minCbLog2SizeY);
  // Capping at 255 keeps the sums below small and the int non-negative. Valid values are far
  // lower, so a capped one still fails the range check that follows it.
  auto readSmall = [&r]() { return static_cast<int>(std::min<uint32_t>(r.uvlc(), 255)); };

  sps.sps_log2_diff_min_qt_min_cb_intra_slice_luma = readSmall();
  const int minQtIntraY = sps.minCbLog2SizeY + sps.sps_log2_diff_min_qt_min_cb_intra_slice_luma;
  // This test has to come before the shift on the next line, because a capped input could
  // otherwise shift an int by more than its width.
  if (minQtIntraY > 6) return VVC_FAIL(-1);
  if ((1 << minQtIntraY) > sps.ctbSizeY) return VVC_FAIL(-1);
  sps.sps_max_mtt_hierarchy_depth_intra_slice_luma = readSmall();
  if (sps.sps_max_mtt_hierarchy_depth_intra_slice_luma > depthLimit) return VVC_FAIL(-1);
  // With depth 0 the binary and ternary size elements are not in the stream, and their differences
  // stay 0.
  if (sps.sps_max_mtt_hierarchy_depth_intra_slice_luma != 0) {
    sps.sps_log2_diff_max_bt_min_qt_intra_slice_luma = readSmall();
    sps.sps_log2_diff_max_tt_min_qt_intra_slice_luma = readSmall();
    if (sps.sps_log2_diff_max_bt_min_qt_intra_slice_luma > ctb - minQtIntraY) return VVC_FAIL(-1);
    if (sps.sps_log2_diff_max_tt_min_qt_intra_slice_luma > ctb - minQtIntraY) return VVC_FAIL(-1);
    // Ternary splits stop at 64 samples while luma binary splits may reach the CTU size: with a
    // minimum quadtree size of 8 in a 128 CTU, a difference of 4 (128 samples) is accepted for
    // binary but not for ternary.
    if ((1 << (minQtIntraY + sps.sps_log2_diff_max_tt_min_qt_intra_slice_luma)) > 64)
      return VVC_FAIL(-1);
  }
  sps.sps_qtbtt_dual_tree_intra_flag = r.flag();
  int minQtIntraC = 0;
  if (sps.sps_qtbtt_dual_tree_intra_flag) {
    sps.sps_log2_diff_min_qt_min_cb_intra_slice_chroma = readSmall();
    minQtIntraC = sps.minCbLog2SizeY + sps.sps_log2_diff_min_qt_min_cb_intra_slice_chroma;
    if (minQtIntraC > 6) return VVC_FAIL(-1);
    sps.sps_max_mtt_hierarchy_depth_intra_slice_chroma = readSmall();
    if (sps.sps_max_mtt_hierarchy_depth_intra_slice_chroma > depthLimit) return VVC_FAIL(-1);
    if (sps.sps_max_mtt_hierarchy_depth_intra_slice_chroma != 0) {
      sps.sps_log2_diff_max_bt_min_qt_intra_slice_chroma = readSmall();
      sps.sps_log2_diff_max_tt_min_qt_intra_slice_chroma = readSmall();
      if (sps.sps_log2_diff_max_bt_min_qt_intra_slice_chroma > ctb - minQtIntraC) return VVC_FAIL(-1);
      if (sps.sps_log2_diff_max_tt_min_qt_intra_slice_chroma > ctb - minQtIntraC) return VVC_FAIL(-1);
      if ((1 << (minQtIntraC + sps.sps_log2_diff_max_tt_min_qt_intra_slice_chroma)) > 64)
        return VVC_FAIL(-1);
      // Unlike for luma, the chroma tree limits binary splits to 64 samples as well.
      if ((1 << (minQtIntraC + sps.sps_log2_diff_max_bt_min_qt_intra_slice_chroma)) > 64)
        return VVC_FAIL(-1);
    }
  }
  sps.sps_log2_diff_min_qt_min_cb_inter_slice = readSmall();
  const int minQtInter = sps.minCbLog2SizeY + sps.sps_log2_diff_min_qt_min_cb_inter_slice;
  // The inter minimum may be as large as the CTU, so 128 is possible here, whereas the intra
  // minimums stop at 64.
  if (minQtInter > ctb) return VVC_FAIL(-1);
  sps.sps_max_mtt_hierarchy_depth_inter_slice = readSmall();
  if (sps.sps_max_mtt_hierarchy_depth_inter_slice > depthLimit) return VVC_FAIL(-1);
  if (sps.sps_max_mtt_hierarchy_depth_inter_slice != 0) {
    sps.sps_log2_diff_max_bt_min_qt_inter_slice = readSmall();
    sps.sps_log2_diff_max_tt_min_qt_inter_slice = readSmall();
    if (sps.sps_log2_diff_max_bt_min_qt_inter_slice > ctb - minQtInter) return VVC_FAIL(-1);
    if (sps.sps_log2_diff_max_tt_min_qt_inter_slice > ctb - minQtInter) return VVC_FAIL(-1);
    if ((1 << (minQtInter + sps.sps_log2_diff_max_tt_min_qt_inter_slice)) > 64) return VVC_FAIL(-1);
  }
  // Derived limits: [0] intra luma, [1] inter, [2] intra chroma (dual tree only).
  const int minQt[3] = {minQtIntraY, minQtInter, minQtIntraC};
  const int depth[3] = {sps.sps_max_mtt_hierarchy_depth_intra_slice_luma,
                        sps.sps_max_mtt_hierarchy_depth_inter_slice,
                        sps.sps_max_mtt_hierarchy_depth_intra_slice_chroma};
  const int btDiff[3] = {sps.sps_log2_diff_max_bt_min_qt_intra_slice_luma,
                         sps.sps_log2_diff_max_bt_min_qt_inter_slice,
                         sps.sps_log2_diff_max_bt_min_qt_intra_slice_chroma};
  const int ttDiff[3] = {sps.sps_log2_diff_max_tt_min_qt_intra_slice_luma,
                         sps.sps_log2_diff_max_tt_min_qt_inter_slice,
                         sps.sps_log2_diff_max_tt_min_qt_intra_slice_chroma};
  for (int k = 0; k < 3; ++k) {
    // With a single tree the chroma entries are all zeroed; otherwise the unused log2 value 0
    // would give a block size of 1.
    if (k == 2 && !sps.sps_qtbtt_dual_tree_intra_flag) {
      sps.minQtSize[k] = sps.maxBtSize[k] = sps.maxTtSize[k] = sps.maxMttDepth[k] = 0;
      continue;
    }
    sps.minQtSize[k] = 1 << minQt[k];
    sps.maxMttDepth[k] = depth[k];
    // A minimum of 8 with a difference of 3 gives a maximum of 64. With depth 0 no multi-type
    // split is allowed and the maximum equals the minimum quadtree size.
    sps.maxBtSize[k] = depth[k] ? sps.minQtSize[k] << btDiff[k] : sps.minQtSize[k];
    sps.maxTtSize[k] = depth[k] ? sps.minQtSize[k] << ttDiff[k] : sps.minQtSize[k];
  }

  // Transforms.
  if (sps.ctbSizeY > 32) sps.sps_max_luma_transform_size_64_flag = r.flag();
  sps.maxTbSizeY = sps.sps_max_luma_transform_size_64_flag ? 64 : 32;
  sps.sps_transform_skip_enabled_flag = r.flag();
  if (sps.sps_transform_skip_enabled_flag) {
    // Values above 3 are taken as 3 instead of failing, which keeps the log2 size between 2 and 5,
    // or 4 to 32 samples.
    sps.log2MaxTransformSkipSize = static_cast<int>(std::min<uint32_t>(r.uvlc(), 3)) + 2;
    sps.sps_bdpcm_enabled_flag = r.flag();
  }
  sps.sps_mts_enabled_flag = r.flag();
  if (sps.sps_mts_enabled_flag) {
    sps.sps_explicit_mts_intra_enabled_flag = r.flag();
    sps.sps_explicit_mts_inter_enabled_flag = r.flag();
  }
  sps.sps_lfnst_enabled_flag = r.flag();

  // Chroma QP mapping.
  sps.sps_joint_cbcr_enabled_flag = r.flag();
  VvcChromaQpTables qp;
  qp.sameTableForChroma = r.flag();
  // One shared table, or one each for Cb and Cr, plus a third for joint Cb-Cr only when that tool
  // is on.
  qp.numTables = qp.sameTableForChroma ? 1 : (sps.sps_joint_cbcr_enabled_flag ? 3 : 2);
  for (int i = 0; i < qp.numTables; ++i) {
    qp.qp_table_start_minus26[i] = r.svlc();
    // Keeps the first pivot, start + 26, between -qpBdOffset and 62, and so makes the subtraction
    // in the next check non-negative.
    if (qp.qp_table_start_minus26[i] > 36 || qp.qp_table_start_minus26[i] < -26 - sps.qpBdOffset)
      return VVC_FAIL(-1);
    const uint32_t points = r.uvlc();
    // Every segment advances the input QP by at least 1, so only 37 - start segments fit between
    // the first pivot and 63. A start of 0 allows 37 segments, sent as 36.
    if (points > static_cast<uint32_t>(36 - qp.qp_table_start_minus26[i])) return VVC_FAIL(-1);
    qp.num_points_in_qp_table_minus1[i] = static_cast<int>(points);
    qp.delta_qp_in_val_minus1[i].resize(points + 1);
    qp.deltaQpOutVal[i].resize(points + 1);
    for (uint32_t j = 0; j <= points; ++j) {
      // The 16-bit caps keep the pivot sums in deriveChromaQpTables well inside an int.
      const uint32_t in = std::min<uint32_t>(r.uvlc(), 0xFFFF);
      const uint32_t diff = std::min<uint32_t>(r.uvlc(), 0xFFFF);
      qp.delta_qp_in_val_minus1[i][j] = static_cast<int>(in);
      // The output step is coded as an XOR with the input value: in = 2 and diff = 1 give an
      // output step of 3, matching the input step of in + 1 = 3, while diff = 0 gives an output
      // step of 2.
      qp.deltaQpOutVal[i][j] = static_cast<int>(in ^ diff);
    }
  }
  sps.chromaQp.copyChromaQpParams(qp, sps.qpBdOffset);
  // Needs the copied parameters and the bit-depth offset from the line above, and has to run again
  // whenever either changes.
  sps.chromaQp.deriveChromaQpTables();

  sps.sps_sao_enabled_flag = r.flag();
  sps.sps_alf_enabled_flag = r.flag();
  if (sps.sps_alf_enabled_flag) sps.sps_ccalf_enabled_flag = r.flag();
  sps.sps_lmcs_enabled_flag = r.flag();
  sps.sps_weighted_pred_flag = r.flag();
  sps.sps_weighted_bipred_flag = r.flag();
  sps.sps_long_term_ref_pics_flag = r.flag();
  if (sps.sps_video_parameter_set_id > 0) sps.sps_inter_layer_prediction_enabled_flag = r.flag();
  sps.sps_idr_rpl_present_flag = r.flag();
  if (sps.sps_idr_rpl_present_flag && gci.gci_no_idr_rpl_constraint_flag) return VVC_FAIL(-1);
  sps.sps_rpl1_same_as_rpl0_flag = r.flag();
  for (int i = 0; i < (sps.sps_rpl1_same_as_rpl0_flag ? 1 : 2); ++i) {
    const uint32_t count = r.uvlc();
    if (count > 64) return VVC_FAIL(-1);  // the standard allows at most 64 candidates
    // The list is sized first because candidates are read in place. Reference list syntax depends
    // on the POC LSB length and on the long-term, weighted prediction and inter-layer flags, so
    // those must already be in the record.
    sps.setNumRplCandidates(i, static_cast<int>(count));
    for (uint32_t j = 0; j < count; ++j) {
      const int status = readRplStruct(sps, sps.rplCandidates[i][j], i, static_cast<int>(j));
      if (status != 0) return VVC_FAIL(status);
    }
  }
  // List 1 gets its own full set of entries, so later code can index it without looking at the
  // flag; sizing it also brings rplCandidateCountsDiffer back to 0.
  if (sps.sps_rpl1_same_as_rpl0_flag) {
    sps.setNumRplCandidates(1, sps.numRplCandidates[0]);
    for (int j = 0; j < sps.numRplCandidates[0]; ++j)
      duplicateRplStruct(sps, sps.rplCandidates[0][j], sps.rplCandidates[1][j]);
  }

  sps.sps_ref_wraparound_enabled_flag = r.flag();
  if (sps.sps_ref_wraparound_enabled_flag) return VVC_REFUSE("reference picture wraparound");
  sps.sps_temporal_mvp_enabled_flag = r.flag();
  if (sps.sps_temporal_mvp_enabled_flag) sps.sps_sbtmvp_enabled_flag = r.flag();
  sps.sps_amvr_enabled_flag = r.flag();
  sps.sps_bdof_enabled_flag = r.flag();
  if (sps.sps_bdof_enabled_flag) sps.sps_bdof_control_present_in_ph_flag = r.flag();
  sps.sps_smvd_enabled_flag = r.flag();
  sps.sps_dmvr_enabled_flag = r.flag();
  if (sps.sps_dmvr_enabled_flag) sps.sps_dmvr_control_present_in_ph_flag = r.flag();
  sps.sps_mmvd_enabled_flag = r.flag();
  if (sps.sps_mmvd_enabled_flag) sps.sps_mmvd_fullpel_only_enabled_flag = r.flag();
  const uint32_t sixMinusMerge = r.uvlc();
  if (sixMinusMerge > 5) return VVC_FAIL(-1);
  // The stream carries the distance from 6, so 0 to 5 give 6 down to 1 candidates.
  sps.maxNumMergeCand = 6 - static_cast<int>(sixMinusMerge);
  sps.sps_sbt_enabled_flag = r.flag();
  sps.sps_affine_enabled_flag = r.flag();
  if (sps.sps_affine_enabled_flag) {
    const uint32_t fiveMinus = r.uvlc();
    // With subblock temporal prediction on, the limit drops from 5 to 4, so at least one subblock
    // candidate remains.
    if (fiveMinus > static_cast<uint32_t>(5 - sps.sps_sbtmvp_enabled_flag)) return VVC_FAIL(-1);
    sps.maxNumSubblockMergeCand = 5 - static_cast<int>(fiveMinus);
    sps.sps_6param_affine_enabled_flag = r.flag();
    if (sps.sps_amvr_enabled_flag) sps.sps_affine_amvr_enabled_flag = r.flag();
    sps.sps_affine_prof_enabled_flag = r.flag();
    if (sps.sps_affine_prof_enabled_flag) sps.sps_prof_control_present_in_ph_flag = r.flag();
  }
  sps.sps_bcw_enabled_flag = r.flag();
  sps.sps_ciip_enabled_flag = r.flag();
  sps.maxNumGpmMergeCand = 0;
  // Geometric partitioning combines two merge candidates. With exactly two available the count is
  // fixed at 2 and nothing more is read.
  if (sps.maxNumMergeCand >= 2) {
    sps.sps_gpm_enabled_flag = r.flag();
    if (sps.sps_gpm_enabled_flag) {
      sps.maxNumGpmMergeCand = 2;
      if (sps.maxNumMergeCand >= 3) {
        const uint32_t diff = r.uvlc();
        // Keeps the result at 2 or more: with 6 merge candidates a difference of 4 still gives 2.
        if (diff > static_cast<uint32_t>(sps.maxNumMergeCand - 2)) return VVC_FAIL(-1);
        sps.maxNumGpmMergeCand = sps.maxNumMergeCand - static_cast<int>(diff);
      }
    }
  }
  const uint32_t parMrgMinus2 = r.uvlc();
  // The sum is made in 64 bits because adding 2 to a value near the 32-bit maximum would wrap to a
  // small number and pass the check.
  if (static_cast<uint64_t>(parMrgMinus2) + 2 > static_cast<uint64_t>(ctb)) return VVC_FAIL(-1);
  sps.log2ParMrgLevel = static_cast<int>(parMrgMinus2) + 2;
  sps.sps_isp_enabled_flag = r.flag();
  sps.sps_mrl_enabled_flag = r.flag();
  sps.sps_mip_enabled_flag = r.flag();
  sps.sps_cclm_enabled_flag = r.flag();
  sps.sps_chroma_horizontal_collocated_flag = r.flag();
  sps.sps_chroma_vertical_collocated_flag = r.flag();
  sps.sps_palette_enabled_flag = r.flag();
  if (sps.sps_palette_enabled_flag) return VVC_REFUSE("palette mode");
  if (sps.sps_transform_skip_enabled_flag) {
    const uint32_t minQp = r.uvlc();
    if (minQp > 8) return VVC_FAIL(-1);
    sps.sps_min_qp_prime_ts = static_cast<int>(minQp);
  }
  sps.sps_ibc_enabled_flag = r.flag();
  if (sps.sps_ibc_enabled_flag) {
    const uint32_t sixMinusIbc = r.uvlc();
    if (sixMinusIbc > 5) return VVC_FAIL(-1);
    sps.maxNumIbcMergeCand = 6 - static_cast<int>(sixMinusIbc);
  }
  sps.sps_ladf_enabled_flag = r.flag();
  if (sps.sps_ladf_enabled_flag) {
    // Two to five intervals: the loop writes at most four offsets and bounds 1 to 4, which fits
    // the arrays exactly.
    sps.numLadfIntervals = static_cast<int>(r.code(2)) + 2;
    sps.sps_ladf_lowest_interval_qp_offset = r.svlc();
    for (int i = 0; i < sps.numLadfIntervals - 1; ++i) {
      sps.sps_ladf_qp_offset[i] = r.svlc();
      const uint32_t delta = std::min<uint32_t>(r.uvlc(), 0xFFFF);
      // Bound 0 stays 0 and the added 1 makes the bounds strictly increasing: deltas 9 and 4 give
      // the bounds 10 and 15.
      sps.ladfIntervalLowerBound[i + 1] =
          sps.ladfIntervalLowerBound[i] + static_cast<int>(delta) + 1;
    }
  }
  sps.sps_explicit_scaling_list_enabled_flag = r.flag();
  if (sps.sps_explicit_scaling_list_enabled_flag && gci.gci_no_explicit_scaling_list_constraint_flag)
    return VVC_FAIL(-1);
  if (sps.sps_lfnst_enabled_flag && sps.sps_explicit_scaling_list_enabled_flag)
    sps.sps_scaling_matrix_for_lfnst_disabled_flag = r.flag();
  sps.sps_dep_quant_enabled_flag = r.flag();
  sps.sps_sign_data_hiding_enabled_flag = r.flag();
  sps.sps_virtual_boundaries_enabled_flag = r.flag();
  if (sps.sps_virtual_boundaries_enabled_flag) return VVC_REFUSE("virtual boundaries");

  if (sps.sps_ptl_dpb_hrd_params_present_flag) {
    sps.sps_timing_hrd_params_present_flag = r.flag();
    if (sps.sps_timing_hrd_params_present_flag) {
      const int status = parseGeneralHrdParameters(sps.generalHrd);
      if (status != 0) return VVC_FAIL(status);
      if (maxSubLayersMinus1 > 0) sps.sps_sublayer_cpb_params_present_flag = r.flag();
      // Without per-sublayer parameters only the highest sublayer is parsed: for three sublayers
      // the range is 2 to 2 instead of 0 to 2.
      const int first = sps.sps_sublayer_cpb_params_present_flag ? 0 : maxSubLayersMinus1;
      parseOlsTimingHrdParameters(sps.generalHrd, sps.olsHrd, first, maxSubLayersMinus1);
    }
  }
  sps.sps_field_seq_flag = r.flag();
  if (sps.sps_field_seq_flag && sps.profileTierLevel.ptl_frame_only_constraint_flag)
    return VVC_FAIL(-1);
  sps.sps_vui_parameters_present_flag = r.flag();
  if (sps.sps_vui_parameters_present_flag) {
    sps.sps_vui_payload_size_minus1 = r.uvlc();
    // The padding up to the VUI payload must be zero bits; a set bit fails the SPS.
    while (!r.bitstream()->byteAligned()) {
      if (r.flag()) return VVC_FAIL(-1);
    }
    const int status = parseVUI(sps.vui, sps);
    if (status != 0) return VVC_FAIL(status);
  }
  sps.sps_extension_flag = r.flag();
  if (sps.sps_extension_flag) {
    sps.sps_range_extension_flag = r.flag();
    // The value is dropped, but the seven bits must be consumed to reach the range-extension
    // flags.
    r.code(7);  // sps_extension_7bits: ignored
    if (sps.sps_range_extension_flag)
      for (uint8_t& f : sps.rangeExtensionFlags) f = r.flag();
  }
  return 0;
}

// Copies only the signalled parameters, not the derived maps, so lookups follow the new values
// only after deriveChromaQpTables. Passing the object itself is allowed and just changes the
// offset.
void VvcChromaQpTables::copyChromaQpParams(const VvcChromaQpTables& source, int qpBdOffset) {
  if (&source != this) {
    sameTableForChroma = source.sameTableForChroma;
    numTables = source.numTables;
    for (int i = 0; i < 3; ++i) {
      qp_table_start_minus26[i] = source.qp_table_start_minus26[i];
      num_points_in_qp_table_minus1[i] = source.num_points_in_qp_table_minus1[i];
      delta_qp_in_val_minus1[i] = source.delta_qp_in_val_minus1[i];
      deltaQpOutVal[i] = source.deltaQpOutVal[i];
    }
  }
  qpBdOffsetC = qpBdOffset;
  // The arrays follow the tables again at the next deriveChromaQpTables.
  flatReady = false;
}

// Builds a piecewise linear map through the pivots, with slope 1 outside them and results clipped
// to [-qpBdOffsetC, 63]. For start 0 and one segment with input step 3 and output step 2, the
// pivots are (26, 26) and (29, 28): QPs 27, 28 and 29 map to 27, 27 and 28, then 30 maps to 29 and
// so on up to 63.
void VvcChromaQpTables::deriveChromaQpTables() {
  for (int t = 0; t < 3; ++t) table[t].clear();
  for (int t = 0; t < numTables; ++t) {
    // Here points counts segments, so there is one more pivot than that.
    const int points = num_points_in_qp_table_minus1[t] + 1;
    std::vector<int> qpIn(points + 1), qpOut(points + 1);
    qpIn[0] = qp_table_start_minus26[t] + 26;
    qpOut[0] = qpIn[0];
    for (int j = 0; j < points; ++j) {
      qpIn[j + 1] = qpIn[j] + delta_qp_in_val_minus1[t][j] + 1;
      qpOut[j + 1] = qpOut[j] + deltaQpOutVal[t][j];
    }
    std::map<int, int>& m = table[t];
    auto clip = [this](int v) { return std::min(63, std::max(-qpBdOffsetC, v)); };
    m[qpIn[0]] = clip(qpOut[0]);
    // Walks downwards because each value is taken from its upper neighbour; once the result
    // reaches the lower limit it stays there.
    for (int k = qpIn[0] - 1; k >= -qpBdOffsetC; --k) m[k] = clip(m[k + 1] - 1);
    for (int j = 0; j < points; ++j) {
      // Half the input step, added to round the division: for a step of 3 it is 1, so the second
      // QP of the example gets (2 * 2 + 1) / 3 = 1 above the pivot.
      const int sh = (delta_qp_in_val_minus1[t][j] + 1) >> 1;
      for (int k = qpIn[j] + 1, m2 = 1; k <= qpIn[j + 1]; ++k, ++m2) {
        // A segment may end far above 63, as input steps can reach 65536, so the walk stops at the
        // end of the table.
        if (k > 63) break;
        const int64_t step = (static_cast<int64_t>(qpOut[j + 1] - qpOut[j]) * m2 + sh) /
                             (delta_qp_in_val_minus1[t][j] + 1);
        m[k] = clip(static_cast<int>(std::min<int64_t>(std::max<int64_t>(m[qpIn[j]] + step, -1024), 1024)));
      }
    }
    const int last = std::min(qpIn[points], 63);
    for (int k = last + 1; k <= 63; ++k) m[k] = clip(m[k - 1] + 1);
    // Fill any point below the first pivot that was skipped above the range.
    for (int k = -qpBdOffsetC; k <= 63; ++k)
      if (m.find(k) == m.end()) m[k] = clip(k);
    for (auto it = m.begin(); it != m.end();) {
      if (it->first < -qpBdOffsetC || it->first > 63)
        it = m.erase(it);
      else
        ++it;
    }
  }
  // Has to precede the flat copy below, which reads all three components.
  if (sameTableForChroma) table[1] = table[2] = table[0];
  // Must be false while the arrays are filled, because lookupChromaQpMapping would otherwise read
  // the very entries being written instead of the maps.
  flatReady = false;
  // An offset outside the array range leaves the flag false, and lookups continue to use the maps.
  if (qpBdOffsetC < 0 || qpBdOffsetC > kMaxQpBdOffsetC) return;
  for (int t = 0; t < 3; ++t)
    for (int qp = -qpBdOffsetC; qp <= 63; ++qp)
      flatTable[t][qp + kMaxQpBdOffsetC] = static_cast<int8_t>(lookupChromaQpMapping(t, qp));
  flatReady = true;
}

int VvcChromaQpTables::lookupChromaQpMapping(int component, int qp) const {
  const int t = sameTableForChroma ? 0 : std::min(std::max(component, 0), 2);
  // The clipped key also bounds the array index: with an offset of 12, QP -20 becomes -12 and
  // reads index 36, while 63 reads index 111, the last one.
  const int key = std::min(std::max(qp, -qpBdOffsetC), 63);
  if (flatReady) return flatTable[t][key + kMaxQpBdOffsetC];
  const auto it = table[t].find(key);
  return it == table[t].end() ? key : it->second;
}

}  // namespace vvc
