// Picture parameter set record with the picture partitioning derived from it
// (tiles, rectangular slices, subpictures).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sps.h"

namespace vvc {

// parsePPS rejects a PPS that codes more explicit column widths than this; explicit rows are
// bounded by the picture height in CTBs instead.
constexpr int kMaxTileColumns = 20;
// Checked against the coded count before resizeRectSliceInfo runs, so an oversized count never
// becomes numSlicesInPic.
constexpr int kMaxSlicesInPic = 600;

// One rectangular slice as coded, held in slice order. tileIdx is the raster index of its top-left
// tile, so column and row come from it by modulo and division with numTileColumns.
class VvcRectSliceInfo {
 public:
  virtual ~VvcRectSliceInfo() = default;
  uint32_t tileIdx = 0;
  uint32_t sliceWidthInTiles = 0;
  uint32_t sliceHeightInTiles = 0;
  // When one tile is split into several slices, the first of them holds the number of slices and
  // the following ones hold 1.
  uint32_t numSlicesInTile = 0;
  // parsePPS writes this just for slices that lie in a single tile whose row is taller than one
  // CTU.
  uint32_t sliceHeightInCtu = 0;
};

class VvcSliceMap {
 public:
  virtual ~VvcSliceMap() = default;
  uint32_t sliceId = 0;
  uint32_t numTilesInSlice = 0;
  uint32_t numCtuInSlice = 0;
  std::vector<uint32_t> ctuAddrInSlice;
};

class VvcSubPic {
 public:
  virtual ~VvcSubPic() = default;
  uint32_t subPicId = 0, subPicIdx = 0;
  uint32_t ctuTopLeftX = 0, ctuTopLeftY = 0, widthInCtus = 0, heightInCtus = 0;
  uint32_t widthInLuma = 0, heightInLuma = 0;
  uint32_t firstCtuAddr = 0, lastCtuAddr = 0;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  std::vector<int32_t> ctuAddrs;
  uint8_t treatedAsPic = 0, loopFilterAcross = 0;
  uint32_t numSlicesInSubPic = 0;
};

struct PicGeometry;

// Holds coded values next to values derived from them. parsePPS leaves a field at its default when
// the bitstream does not carry it, so the initialisers below double as the inferred values and
// must be changed with care.
class VvcPps {
 public:
  virtual ~VvcPps() = default;

  // The picture geometry derived with the SPS when a picture's first slice
  // activated this PPS (replaced at every such activation).
  mutable std::shared_ptr<const PicGeometry> geometry;

  int pps_pic_parameter_set_id = 0;
  int pps_seq_parameter_set_id = 0;
  bool pps_mixed_nalu_types_in_pic_flag = false;
  uint32_t pps_pic_width_in_luma_samples = 352;
  uint32_t pps_pic_height_in_luma_samples = 288;
  bool pps_conformance_window_flag = false;
  VvcWindow conformanceWindow;
  // True when at least one edge offset is nonzero; an enabled window with four zero offsets is not
  // active.
  bool conformanceWindowActive = false;
  bool pps_scaling_window_explicit_signalling_flag = false;
  // Offsets are signed when coded explicitly; otherwise they are taken from a conformance window.
  VvcWindow scalingWindow;
  bool scalingWindowActive = false;
  bool pps_output_flag_present_flag = false;
  bool pps_no_pic_partition_flag = true;
  bool pps_subpic_id_mapping_present_flag = false;
  uint32_t numSubPics = 1;  // pps_num_subpics_minus1 + 1
  // Between 1 and 16, and wide enough to number the subpictures: five of them need at least 3
  // bits.
  int subPicIdLen = 16;     // pps_subpic_id_len_minus1 + 1
  std::vector<uint16_t> subPicId;

  int pps_log2_ctu_size_minus5 = 0;
  // With partitioning coded, 5 to 7, giving CTBs of 32, 64 or 128 samples.
  int ctbLog2SizeY = 0;
  int ctbSizeY = 0;
  // Rounded up, so a partial CTB at the edge counts: 1080 lines with 128-sample CTBs give 9 rows.
  uint32_t picWidthInCtbsY = 0;
  uint32_t picHeightInCtbsY = 0;
  // Counts the coded widths; grid arithmetic uses numTileColumns, which is read after initTiles.
  uint32_t numExpTileColumns = 1;
  uint32_t numExpTileRows = 1;
  std::vector<uint32_t> tileColumnWidth;  // in CTUs
  std::vector<uint32_t> tileRowHeight;
  uint32_t numTileColumns = 1;
  uint32_t numTileRows = 1;
  std::vector<uint32_t> tileColBd;
  std::vector<uint32_t> tileRowBd;
  std::vector<uint32_t> ctuToTileCol;  // PicWidthInCtbsY + 1 entries
  std::vector<uint32_t> ctuToTileRow;
  std::vector<uint32_t> ctuToSubPicIdx;
  bool pps_loop_filter_across_tiles_enabled_flag = false;
  bool pps_rect_slice_flag = true;
  bool pps_single_slice_per_subpic_flag = true;
  uint32_t numSlicesInPic = 1;  // pps_num_slices_in_pic_minus1 + 1
  bool pps_tile_idx_delta_present_flag = false;
  std::vector<VvcRectSliceInfo> rectSlices;
  std::vector<VvcSliceMap> sliceMap;
  std::vector<VvcSubPic> subPics;
  bool pps_loop_filter_across_slices_enabled_flag = false;

  bool pps_cabac_init_present_flag = false;
  int numRefIdxDefaultActive[2] = {1, 1};
  bool pps_rpl1_idx_present_flag = false;
  bool pps_weighted_pred_flag = false;
  bool pps_weighted_bipred_flag = false;
  bool pps_ref_wraparound_enabled_flag = false;
  uint32_t pps_pic_width_minus_wraparound_offset = 0;
  // In luma samples, unlike the coded field above, which counts minimum coding blocks.
  uint32_t wraparoundOffset = 0;
  int initQp = 26;  // pps_init_qp_minus26 + 26
  bool pps_cu_qp_delta_enabled_flag = false;
  bool pps_chroma_tool_offsets_present_flag = false;
  int pps_cb_qp_offset = 0;
  int pps_cr_qp_offset = 0;
  bool pps_joint_cbcr_qp_offset_present_flag = false;
  int pps_joint_cbcr_qp_offset_value = 0;
  bool pps_slice_chroma_qp_offsets_present_flag = false;
  bool pps_cu_chroma_qp_offset_list_enabled_flag = false;
  // Zero without a list, otherwise 1 to 6, which together with entry 0 fills the seven places of
  // each array.
  int chromaQpOffsetListLen = 0;  // pps_chroma_qp_offset_list_len_minus1 + 1
  // Entry 0 stands for "no offset"; entries 1..len hold the lists.
  int pps_cb_qp_offset_list[7] = {};
  int pps_cr_qp_offset_list[7] = {};
  int pps_joint_cbcr_qp_offset_list[7] = {};
  bool pps_deblocking_filter_control_present_flag = false;
  bool pps_deblocking_filter_override_enabled_flag = false;
  bool pps_deblocking_filter_disabled_flag = false;
  bool pps_dbf_info_in_ph_flag = false;
  // The three pairs are each limited to -12..12; the chroma pairs copy the luma pair when chroma
  // tool offsets are absent.
  int pps_luma_beta_offset_div2 = 0, pps_luma_tc_offset_div2 = 0;
  int pps_cb_beta_offset_div2 = 0, pps_cb_tc_offset_div2 = 0;
  int pps_cr_beta_offset_div2 = 0, pps_cr_tc_offset_div2 = 0;
  bool pps_rpl_info_in_ph_flag = false;
  bool pps_sao_info_in_ph_flag = false;
  bool pps_alf_info_in_ph_flag = false;
  bool pps_wp_info_in_ph_flag = false;
  bool pps_qp_delta_info_in_ph_flag = false;
  bool pps_picture_header_extension_present_flag = false;
  bool pps_slice_header_extension_present_flag = false;
  bool pps_extension_flag = false;

  // Both ids come from the NAL unit header, so the decode methods set them after parsePPS
  // succeeds.
  int nuhLayerId = 0;
  int temporalId = 0;

  uint32_t numTilesInPic() const { return numTileColumns * numTileRows; }
  uint32_t numCtusInPic() const { return picWidthInCtbsY * picHeightInCtbsY; }

  // Partitioning operations.
  void resetPartitioning();
  // Needs numSlicesInPic set first, and must run before parsePPS writes entries by index.
  void resizeRectSliceInfo();
  // Expects the explicit widths and heights to be in place; a nonzero result makes parsePPS fail.
  int initTiles();
  int initRectSliceMap(const VvcSps* sps);
  int initSubPic(const VvcSps& sps);
  int finalizePPSPartitioning(const VvcSps& sps);
  uint32_t getSubPicIdxFromId(uint32_t id) const;

 private:
  int addCtusToSlice(VvcSliceMap& slice, uint32_t startX, uint32_t stopX, uint32_t startY,
                     uint32_t stopY);
  int addTileToSlice(VvcSliceMap& slice, uint32_t tileX, uint32_t tileY);
};

}  // namespace vvc
