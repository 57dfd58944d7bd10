// Picture parameter set: syntax, checks and the tile and slice layout.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Both bounds are inclusive.
bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Writes into the per-slice layout test the slice index first.
bool sliceIndexOk(const VvcPps& pps, uint32_t i, const char* setter, int line) {
  // The slice loop in parsePPS can step ahead by a coded number of slices per tile, so an index
  // derived there may pass the end of rectSlices. The caller's name and line go into the log,
  // since this helper serves several writes.
  if (i < pps.rectSlices.size()) return true;
  logFailure(setter, line, -1);
  return false;
}

}  // namespace

// Parses into a fresh object and stores it only on success, so a broken PPS neither reaches the
// store nor changes lastPpsId.
int VvcHeaderParser::xDecodePPS(VvcNalUnit& nal) {
  auto pps = std::make_unique<VvcPps>();
  // The reader is a member shared by the parse methods; parsePPS continues from wherever it
  // stands, so it has to be pointed at this payload first.
  reader.setBitstream(&nal.payload);
  const int status = parsePPS(*pps);
  if (status != 0) return VVC_FAIL(status);
  pps->nuhLayerId = nal.nuh_layer_id;
  pps->temporalId = nal.temporalId;
  // Copied out because the object is handed over by the move in the next call, while the id is
  // still needed for lastPpsId.
  const int id = pps->pps_pic_parameter_set_id;
  store.ppsMap.storePS(id, std::move(pps), &nal.payload.data);
  lastPpsId = id;
  return 0;
}

// Same sequence as xDecodePPS, with an optional report of the parsed values to the caller; a null
// info skips the report.
int VvcHeaderParser::xDecodeExtraPPS(VvcNalUnit& nal, vvc_pps_info* info) {
  auto pps = std::make_unique<VvcPps>();
  reader.setBitstream(&nal.payload);
  const int status = parsePPS(*pps);
  if (status != 0) return VVC_FAIL(status);
  pps->nuhLayerId = nal.nuh_layer_id;
  pps->temporalId = nal.temporalId;
  // Has to come before the store call, which moves the object out of pps.
  if (info) setParsedPPS(*pps, info);
  const int id = pps->pps_pic_parameter_set_id;
  store.ppsMap.storePS(id, std::move(pps), &nal.payload.data);
  lastPpsId = id;
  return 0;
}

// Reads the syntax elements in bitstream order, so no read may be moved, added or skipped without
// shifting all that follow. It returns a nonzero status at the first broken rule and may then
// leave pps half filled; both callers discard it in that case.
int VvcHeaderParser::parsePPS(VvcPps& pps) {
  SyntaxReader& r = reader;
  pps.pps_pic_parameter_set_id = static_cast<int>(r.code(6));
  pps.pps_seq_parameter_set_id = static_cast<int>(r.code(4));
  // The SPS must already be stored, because the size limits, subpicture count and window defaults
  // used below come from it.
  const VvcSps* sps = store.spsMap.lookup(pps.pps_seq_parameter_set_id);
  if (sps == nullptr) return VVC_FAIL(-1);  // the layout needs its SPS
  pps.pps_mixed_nalu_types_in_pic_flag = r.flag();
  pps.pps_pic_width_in_luma_samples = r.uvlc();
  pps.pps_pic_height_in_luma_samples = r.uvlc();
  // The picture must fit the sequence's maximum size.
  if (pps.pps_pic_width_in_luma_samples == 0 || pps.pps_pic_height_in_luma_samples == 0 ||
      pps.pps_pic_width_in_luma_samples > sps->sps_pic_width_max_in_luma_samples ||
      pps.pps_pic_height_in_luma_samples > sps->sps_pic_height_max_in_luma_samples)
    return VVC_FAIL(-1);
  pps.pps_conformance_window_flag = r.flag();
  VvcWindow& cw = pps.conformanceWindow;
  cw.enabled = pps.pps_conformance_window_flag;
  if (cw.enabled) {
    // The offsets are unsigned in the bitstream but stored signed; capping at INT32_MAX keeps a
    // huge value from turning negative in the cast.
    cw.left = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    cw.right = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    cw.top = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
    cw.bottom = static_cast<int32_t>(std::min<uint32_t>(r.uvlc(), INT32_MAX));
  }
  pps.pps_scaling_window_explicit_signalling_flag = r.flag();
  VvcWindow& sw = pps.scalingWindow;
  if (pps.pps_scaling_window_explicit_signalling_flag) {
    // Read with svlc, unlike the conformance window, so a scaling window edge can also have a
    // negative offset.
    sw.enabled = 1;
    sw.left = r.svlc();
    sw.right = r.svlc();
    sw.top = r.svlc();
    sw.bottom = r.svlc();
  } else {
    // Without explicit offsets the scaling window follows the conformance window. For a picture of
    // the maximum size this is only provisional, as the SPS window replaces it near the end.
    sw = cw.enabled ? cw : VvcWindow();
  }
  pps.pps_output_flag_present_flag = r.flag();
  pps.pps_no_pic_partition_flag = r.flag();
  pps.pps_subpic_id_mapping_present_flag = r.flag();
  // An unpartitioned picture has one subpicture; otherwise the SPS count holds unless the id
  // mapping below codes its own.
  pps.numSubPics = pps.pps_no_pic_partition_flag ? 1 : sps->numSubPics;
  if (pps.pps_subpic_id_mapping_present_flag) {
    if (!pps.pps_no_pic_partition_flag) {
      // Widened to 64 bits before adding one, so the largest 32-bit code cannot wrap to a count of
      // zero and pass the limit.
      const uint64_t count = static_cast<uint64_t>(r.uvlc()) + 1;
      if (count > 65535) {
        logFailure("setNumSubPics", __LINE__, -1);
        return VVC_FAIL(-1);
      }
      pps.numSubPics = static_cast<uint32_t>(count);
    }
    const uint32_t lenMinus1 = r.uvlc();
    if (lenMinus1 > 15) return VVC_FAIL(-1);
    pps.subPicIdLen = static_cast<int>(lenMinus1) + 1;
    // Every subpicture needs a distinct id to be possible: 3 bits allow 8 values, so 9 subpictures
    // would fail here.
    if ((1u << pps.subPicIdLen) < pps.numSubPics) return VVC_FAIL(-1);
    pps.subPicId.assign(pps.numSubPics, 0);
    for (uint16_t& id : pps.subPicId) id = static_cast<uint16_t>(r.code(static_cast<uint32_t>(pps.subPicIdLen)));
  }

  if (!pps.pps_no_pic_partition_flag) {
    // Comes before any layout field is set, as the loops below append to the tile vectors rather
    // than overwrite them.
    pps.resetPartitioning();
    pps.pps_log2_ctu_size_minus5 = static_cast<int>(r.code(2));
    // Two bits can carry 3, which would mean a 256-sample CTB; values 0 to 2 give 32, 64 and 128.
    if (pps.pps_log2_ctu_size_minus5 > 2) return VVC_FAIL(-1);
    pps.ctbLog2SizeY = pps.pps_log2_ctu_size_minus5 + 5;
    pps.ctbSizeY = 1 << pps.ctbLog2SizeY;
    // Adding ctbSizeY - 1 rounds up: width 1920 with 128-sample CTBs gives 2047 / 128 = 15
    // columns.
    pps.picWidthInCtbsY = (pps.pps_pic_width_in_luma_samples + pps.ctbSizeY - 1) / pps.ctbSizeY;
    pps.picHeightInCtbsY = (pps.pps_pic_height_in_luma_samples + pps.ctbSizeY - 1) / pps.ctbSizeY;
    const uint64_t expCols = static_cast<uint64_t>(r.uvlc()) + 1;
    if (expCols > kMaxTileColumns) return VVC_FAIL(-1);
    const uint64_t expRows = static_cast<uint64_t>(r.uvlc()) + 1;
    if (expRows > pps.picHeightInCtbsY) return VVC_FAIL(-1);  // every row holds a CTU
    pps.numExpTileColumns = static_cast<uint32_t>(expCols);
    pps.numExpTileRows = static_cast<uint32_t>(expRows);
    for (uint32_t i = 0; i < pps.numExpTileColumns; ++i) {
      const uint32_t w = r.uvlc();
      // Tested before the one is added, so a stored width is between 1 and the picture width in
      // CTBs.
      if (w > pps.picWidthInCtbsY - 1) return VVC_FAIL(-1);
      pps.tileColumnWidth.push_back(w + 1);
    }
    for (uint32_t i = 0; i < pps.numExpTileRows; ++i) {
      const uint32_t h = r.uvlc();
      if (h > pps.picHeightInCtbsY - 1) return VVC_FAIL(-1);
      pps.tileRowHeight.push_back(h + 1);
    }
    // Must run before the tile count is read: the flags below and the whole slice loop depend on
    // the final grid, not on the number of explicit entries.
    const int tileStatus = pps.initTiles();
    if (tileStatus != 0) return VVC_FAIL(tileStatus);
    const uint32_t numTiles = pps.numTilesInPic();
    if (numTiles > 1) {
      pps.pps_loop_filter_across_tiles_enabled_flag = r.flag();
      pps.pps_rect_slice_flag = r.flag();
    } else {
      // With a single tile neither flag is in the bitstream, so both are inferred and nothing may
      // be read.
      pps.pps_loop_filter_across_tiles_enabled_flag = false;
      pps.pps_rect_slice_flag = true;
    }
    // Raster-scan slices carry no such flag, so it becomes false for them.
    pps.pps_single_slice_per_subpic_flag = pps.pps_rect_slice_flag ? r.flag() : false;
    uint32_t numSlicesMinus1 = 0;
    if (pps.pps_rect_slice_flag && !pps.pps_single_slice_per_subpic_flag) {
      const uint64_t count = static_cast<uint64_t>(r.uvlc()) + 1;
      if (count > kMaxSlicesInPic) {
        logFailure("setNumSlicesInPic", __LINE__, -1);
        return VVC_FAIL(-1);
      }
      pps.numSlicesInPic = static_cast<uint32_t>(count);
      numSlicesMinus1 = pps.numSlicesInPic - 1;
      pps.resizeRectSliceInfo();
      // The flag is coded for three or more slices. With two, the second slice's position always
      // follows from the size of the first.
      if (numSlicesMinus1 > 1) pps.pps_tile_idx_delta_present_flag = r.flag();
      const uint32_t cols = pps.numTileColumns;
      const uint32_t rows = pps.numTileRows;
      // Signed and 64 bits wide, so a negative or large coded delta shows up in the range checks
      // instead of wrapping to a plausible index.
      int64_t tileIdx = 0;
      uint32_t i = 0;
      // Covers all slices but the last, whose size is not coded. One pass may fill several entries
      // when a tile is split, so i can advance by more than one.
      for (; i < numSlicesMinus1; ++i) {
        if (!sliceIndexOk(pps, i, "setSliceTileIdx", __LINE__)) return VVC_FAIL(-1);
        if (tileIdx < 0 || tileIdx >= numTiles) return VVC_FAIL(-1);
        VvcRectSliceInfo& s = pps.rectSlices[i];
        s.tileIdx = static_cast<uint32_t>(tileIdx);
        const uint32_t tx = s.tileIdx % cols;
        const uint32_t ty = s.tileIdx / cols;
        uint32_t wMinus1 = 0;
        uint32_t hMinus1 = 0;
        // A slice starting in the last tile column can only be one tile wide, so no width is coded
        // there.
        if (tx != cols - 1) wMinus1 = r.uvlc();
        // The height is coded at the start of a tile row, or anywhere if index deltas are in use.
        // Elsewhere the slice takes the height of the previous slice, and in the last tile row it
        // is one tile.
        if (ty != rows - 1 && (pps.pps_tile_idx_delta_present_flag || tx == 0))
          hMinus1 = r.uvlc();
        else if (ty != rows - 1 && i > 0)
          hMinus1 = pps.rectSlices[i - 1].sliceHeightInTiles - 1;
        // The slice must stay inside the tile grid.
        if (wMinus1 >= cols - tx || hMinus1 >= rows - ty) return VVC_FAIL(-1);
        s.sliceWidthInTiles = wMinus1 + 1;
        s.sliceHeightInTiles = hMinus1 + 1;
        s.numSlicesInTile = 1;
        const uint32_t rowHeight = pps.tileRowHeight[ty];
        // Only a slice of exactly one tile, in a row more than one CTU high, can be split further
        // into slices stacked inside that tile.
        if (wMinus1 == 0 && hMinus1 == 0 && rowHeight > 1) {
          const uint32_t numExp = r.uvlc();
          if (numExp > rowHeight) return VVC_FAIL(-1);
          uint32_t j = 0;
          // No explicit heights means that the tile stays whole as one slice.
          if (numExp == 0) {
            s.sliceHeightInCtu = rowHeight;
            j = 1;
          } else {
            int64_t remaining = rowHeight;
            // The last explicit height is reused to fill the rest of the tile. With a row height
            // of 10 and explicit heights 3 and 2, 5 CTUs remain, so the result is 3, 2, 2, 2, 1
            // and j ends at 5.
            uint32_t lastHeight = 1;
            for (; j < numExp; ++j) {
              const uint64_t h = static_cast<uint64_t>(r.uvlc()) + 1;
              if (!sliceIndexOk(pps, i + j, "setSliceHeightInCtu", __LINE__)) return VVC_FAIL(-1);
              if (h > rowHeight) return VVC_FAIL(-1);
              lastHeight = static_cast<uint32_t>(h);
              pps.rectSlices[i + j].sliceHeightInCtu = lastHeight;
              remaining -= lastHeight;
            }
            while (remaining >= lastHeight) {
              if (!sliceIndexOk(pps, i + j, "setSliceHeightInCtu", __LINE__)) return VVC_FAIL(-1);
              pps.rectSlices[i + j].sliceHeightInCtu = lastHeight;
              remaining -= lastHeight;
              ++j;
            }
            // What is left is smaller than the repeated height and becomes a shorter final slice.
            if (remaining > 0) {
              if (!sliceIndexOk(pps, i + j, "setSliceHeightInCtu", __LINE__)) return VVC_FAIL(-1);
              pps.rectSlices[i + j].sliceHeightInCtu = static_cast<uint32_t>(remaining);
              ++j;
            }
          }
          if (!sliceIndexOk(pps, i, "setNumSlicesInTile", __LINE__)) return VVC_FAIL(-1);
          pps.rectSlices[i].numSlicesInTile = j;
          // The further slices of the split tile share its index and count as one tile each, so
          // the position step below works from whichever entry is current.
          for (uint32_t k = 1; k < j; ++k) {
            VvcRectSliceInfo& inner = pps.rectSlices[i + k];
            inner.tileIdx = s.tileIdx;
            inner.sliceWidthInTiles = 1;
            inner.sliceHeightInTiles = 1;
            inner.numSlicesInTile = 1;
          }
          // Moves to the last slice of this tile; the loop increment then reaches the next tile's
          // slice. With i = 0 and j = 5, i becomes 4 here and 5 afterwards.
          i += j - 1;
        }
        // Skipped once the split has used up the last slice, as there is no further position to
        // code or derive.
        if (i < numSlicesMinus1) {
          if (pps.pps_tile_idx_delta_present_flag) {
            // Relative to the current slice's tile, and may point backwards.
            tileIdx += r.svlc();
            if (tileIdx < 0 || tileIdx >= numTiles) return VVC_FAIL(-1);
          } else {
            const VvcRectSliceInfo& cur = pps.rectSlices[i];
            tileIdx += cur.sliceWidthInTiles;
            // After the right edge, the rows already covered by a taller slice are skipped. With 4
            // columns, a slice at tile 2 that is 2 wide and 3 high steps to 4, then adds 2 * 4 and
            // lands on tile 12, the start of row 3.
            if (tileIdx % cols == 0) tileIdx += static_cast<int64_t>(cur.sliceHeightInTiles - 1) * cols;
          }
        }
      }
      // The last slice gets its position here. If a split tile already supplied it, i stands one
      // past numSlicesMinus1 and the entry must not be overwritten.
      if (i == numSlicesMinus1) {
        if (!sliceIndexOk(pps, i, "setSliceTileIdx", __LINE__)) return VVC_FAIL(-1);
        if (tileIdx < 0 || tileIdx >= numTiles) return VVC_FAIL(-1);
        pps.rectSlices[i].tileIdx = static_cast<uint32_t>(tileIdx);
        pps.rectSlices[i].numSlicesInTile = 1;
      }
    }
    // Omitted only when the PPS itself states a single rectangular slice, which has no slice
    // boundaries to filter across.
    if (!pps.pps_rect_slice_flag || pps.pps_single_slice_per_subpic_flag || numSlicesMinus1 > 0)
      pps.pps_loop_filter_across_slices_enabled_flag = r.flag();
  } else {
    pps.pps_rect_slice_flag = true;
    pps.pps_single_slice_per_subpic_flag = true;
    pps.numSlicesInPic = 1;
  }

  pps.pps_cabac_init_present_flag = r.flag();
  for (int& active : pps.numRefIdxDefaultActive) {
    const uint32_t v = r.uvlc();
    // Limits the default count of active references to 1..15 per list.
    if (v > 14) return VVC_FAIL(-1);
    active = static_cast<int>(v) + 1;
  }
  pps.pps_rpl1_idx_present_flag = r.flag();
  pps.pps_weighted_pred_flag = r.flag();
  pps.pps_weighted_bipred_flag = r.flag();
  pps.pps_ref_wraparound_enabled_flag = r.flag();
  // Its range check waits until the end of the function, after the remaining syntax has been read.
  if (pps.pps_ref_wraparound_enabled_flag) pps.pps_pic_width_minus_wraparound_offset = r.uvlc();
  pps.initQp = 26 + r.svlc();
  pps.pps_cu_qp_delta_enabled_flag = r.flag();
  pps.pps_chroma_tool_offsets_present_flag = r.flag();
  if (pps.pps_chroma_tool_offsets_present_flag) {
    pps.pps_cb_qp_offset = r.svlc();
    pps.pps_cr_qp_offset = r.svlc();
    if (!inRange(pps.pps_cb_qp_offset, -12, 12) || !inRange(pps.pps_cr_qp_offset, -12, 12))
      return VVC_FAIL(-1);
    pps.pps_joint_cbcr_qp_offset_present_flag = r.flag();
    if (pps.pps_joint_cbcr_qp_offset_present_flag) {
      pps.pps_joint_cbcr_qp_offset_value = r.svlc();
      if (!inRange(pps.pps_joint_cbcr_qp_offset_value, -12, 12)) return VVC_FAIL(-1);
    }
    pps.pps_slice_chroma_qp_offsets_present_flag = r.flag();
    pps.pps_cu_chroma_qp_offset_list_enabled_flag = r.flag();
    if (pps.pps_cu_chroma_qp_offset_list_enabled_flag) {
      const uint32_t lenMinus1 = r.uvlc();
      // The arrays hold seven entries with entry 0 reserved, so six lists are the most that fit.
      if (lenMinus1 > 5) return VVC_FAIL(-1);
      pps.chromaQpOffsetListLen = static_cast<int>(lenMinus1) + 1;
      for (int i = 1; i <= pps.chromaQpOffsetListLen; ++i) {
        pps.pps_cb_qp_offset_list[i] = r.svlc();
        pps.pps_cr_qp_offset_list[i] = r.svlc();
        // If the joint offset is absent the entry keeps its zero, which passes the shared range
        // check below.
        if (pps.pps_joint_cbcr_qp_offset_present_flag) pps.pps_joint_cbcr_qp_offset_list[i] = r.svlc();
        if (!inRange(pps.pps_cb_qp_offset_list[i], -12, 12) ||
            !inRange(pps.pps_cr_qp_offset_list[i], -12, 12) ||
            !inRange(pps.pps_joint_cbcr_qp_offset_list[i], -12, 12))
          return VVC_FAIL(-1);
      }
    }
  }
  pps.pps_deblocking_filter_control_present_flag = r.flag();
  if (pps.pps_deblocking_filter_control_present_flag) {
    pps.pps_deblocking_filter_override_enabled_flag = r.flag();
    pps.pps_deblocking_filter_disabled_flag = r.flag();
    // Without partitioning this flag is not coded and stays false, as do the other picture header
    // flags further down.
    if (!pps.pps_no_pic_partition_flag && pps.pps_deblocking_filter_override_enabled_flag)
      pps.pps_dbf_info_in_ph_flag = r.flag();
    if (!pps.pps_deblocking_filter_disabled_flag) {
      pps.pps_luma_beta_offset_div2 = r.svlc();
      pps.pps_luma_tc_offset_div2 = r.svlc();
      if (pps.pps_chroma_tool_offsets_present_flag) {
        pps.pps_cb_beta_offset_div2 = r.svlc();
        pps.pps_cb_tc_offset_div2 = r.svlc();
        pps.pps_cr_beta_offset_div2 = r.svlc();
        pps.pps_cr_tc_offset_div2 = r.svlc();
      } else {
        // Chroma follows luma when no chroma offsets are coded; the range check after this covers
        // coded and copied values alike.
        pps.pps_cb_beta_offset_div2 = pps.pps_cr_beta_offset_div2 = pps.pps_luma_beta_offset_div2;
        pps.pps_cb_tc_offset_div2 = pps.pps_cr_tc_offset_div2 = pps.pps_luma_tc_offset_div2;
      }
      for (int v : {pps.pps_luma_beta_offset_div2, pps.pps_luma_tc_offset_div2,
                    pps.pps_cb_beta_offset_div2, pps.pps_cb_tc_offset_div2,
                    pps.pps_cr_beta_offset_div2, pps.pps_cr_tc_offset_div2})
        if (!inRange(v, -12, 12)) return VVC_FAIL(-1);
    }
  }
  if (!pps.pps_no_pic_partition_flag) {
    pps.pps_rpl_info_in_ph_flag = r.flag();
    pps.pps_sao_info_in_ph_flag = r.flag();
    pps.pps_alf_info_in_ph_flag = r.flag();
    // Weights can move to the picture header only if weighted prediction is in use and the
    // reference lists are there too.
    if ((pps.pps_weighted_pred_flag || pps.pps_weighted_bipred_flag) && pps.pps_rpl_info_in_ph_flag)
      pps.pps_wp_info_in_ph_flag = r.flag();
    pps.pps_qp_delta_info_in_ph_flag = r.flag();
  }
  pps.pps_picture_header_extension_present_flag = r.flag();
  pps.pps_slice_header_extension_present_flag = r.flag();
  pps.pps_extension_flag = r.flag();

  // Windows of a picture at the sequence's maximum size come from the SPS.
  if (pps.pps_pic_width_in_luma_samples == sps->sps_pic_width_max_in_luma_samples &&
      pps.pps_pic_height_in_luma_samples == sps->sps_pic_height_max_in_luma_samples) {
    // At the maximum size the window belongs to the SPS, so a PPS that codes its own is rejected.
    if (pps.pps_conformance_window_flag) return VVC_FAIL(-1);
    pps.conformanceWindow = sps->conformanceWindow;
    // Replaces the empty window copied earlier, when the SPS window had not yet been applied; an
    // explicit scaling window is kept.
    if (!pps.pps_scaling_window_explicit_signalling_flag) pps.scalingWindow = sps->conformanceWindow;
  }
  const VvcWindow& c = pps.conformanceWindow;
  // Evaluated after the SPS windows are in place, since a result computed while parsing would miss
  // them.
  pps.conformanceWindowActive = c.left || c.right || c.top || c.bottom;
  const VvcWindow& s = pps.scalingWindow;
  pps.scalingWindowActive = s.left || s.right || s.top || s.bottom;

  pps.finalizePPSPartitioning(*sps);

  // The SPS refuses wraparound, so a PPS that switches it on cannot be used.
  if (pps.pps_ref_wraparound_enabled_flag && !sps->sps_ref_wraparound_enabled_flag)
    return VVC_REFUSE("reference picture wraparound");
  if (pps.pps_ref_wraparound_enabled_flag) {
    // The wraparound checks work in units of minimum coding blocks: a width of 1920 with 8-sample
    // blocks is 240 units, and a 128-sample CTB is 16.
    const uint32_t widthInMinCb = pps.pps_pic_width_in_luma_samples / sps->minCbSizeY;
    const uint32_t ctbInMinCb = static_cast<uint32_t>(sps->ctbSizeY / sps->minCbSizeY);
    if (ctbInMinCb + 1 > widthInMinCb - 1) return VVC_FAIL(-1);
    if (pps.pps_pic_width_minus_wraparound_offset > widthInMinCb - ctbInMinCb - 2) return VVC_FAIL(-1);
    // The coded value is subtracted from the width and scaled back to samples. With 240 units and
    // a CTB of 16, the largest accepted value is 222, giving (240 - 222) * 8 = 144 samples, two
    // minimum blocks more than the CTB.
    pps.wraparoundOffset = (widthInMinCb - pps.pps_pic_width_minus_wraparound_offset) *
                           static_cast<uint32_t>(sps->minCbSizeY);
  }
  return 0;
}

}  // namespace vvc
