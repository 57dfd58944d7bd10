// Syntax-element readers: each case encodes the bin string the standard's
// binarisation gives for a value, on the contexts the context layout assigns
// (written here as plain context numbers), and checks that the reader returns
// the value, consumes exactly those bins and adapts exactly those contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cabac_elements.h"
#include "cabac_test_encoder.h"

namespace {

// Checks each syntax-element reader by a round trip through a test encoder. A case lists the bins
// of one value; the test encodes them with TestCabacEncoder, closes with a terminating bin, starts
// the decoder on the bytes and calls the case's reader. Encoder and decoder must start from the
// same QP and init type, because the test compares their context states at the end. The value, the
// bit position and the states together show that a reader took the right bins on the right
// contexts. kBypass is negative, so it cannot clash with a context number.
constexpr int kBypass = -1;

// One coded binary decision, in the order in which the reader is expected to ask for it.
struct Bin {
  int ctx;  // context number, or kBypass
  // Must be 0 or 1, and is cast to unsigned when handed to the encoder.
  int value;
};

// One row of the table: a reader call with fixed arguments, the bins it must consume and the value
// it must return.
struct ElementCase {
  std::string name;
  // Wraps the reader so that all of them share one signature; extra arguments such as block size
  // or neighbour flags are fixed inside the lambda.
  std::function<uint32_t(VVCD_CABAC_Ctx*)> read;
  // May be empty, for a reader that derives its value without reading anything.
  std::vector<Bin> bins;
  // For cases that call two readers, this is a weighted sum of both results.
  uint32_t expected;
};

// The test framework uses this to print a failing case by name; without it the parameter would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const ElementCase& c) { return os << c.name; }

// Bins of the k-th order Exp-Golomb code of value (encoder side of the
// standard's k-th order Exp-Golomb binarisation).
std::vector<Bin> expGolomb(uint32_t value, int k) {
  // For value 5 and k = 1: 5 is at least 2, so a 1 is written, leaving 3 with k = 2; 3 is below 4,
  // so a 0 follows and then 3 in two bits. The result is 1 0 1 1.
  std::vector<Bin> bins;
  for (;;) {
    // Each 1 in the prefix says that the value lies beyond the current group of 2^k values. The
    // group is subtracted and the next one is twice as large, so the loop ends.
    if (value >= (1u << k)) {
      bins.push_back({kBypass, 1});
      value -= 1u << k;
      ++k;
    } else {
      // The 0 closes the prefix. What is left is below 2^k, so k bits hold it, highest first; with
      // k = 0 there are none.
      bins.push_back({kBypass, 0});
      while (k--) bins.push_back({kBypass, static_cast<int>((value >> k) & 1)});
      return bins;
    }
  }
}

// Fixed-length code with the highest bit first, so 21 in five bits gives 1 0 1 0 1. Bits of value
// above n are dropped.
std::vector<Bin> bypassBits(uint32_t value, int n) {
  std::vector<Bin> bins;
  for (int i = n - 1; i >= 0; --i) bins.push_back({kBypass, static_cast<int>((value >> i) & 1)});
  return bins;
}

// Takes the first list by value, so it can be extended and returned without changing the caller's.
// Used for codes that begin on contexts and go on in bypass.
std::vector<Bin> concat(std::vector<Bin> a, const std::vector<Bin>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CabacElements : public ::testing::TestWithParam<ElementCase> {};

// Encodes first and decodes afterwards, keeping the encoder alive because its final states are the
// reference for the decoder's.
TEST_P(CabacElements, DecodesValueFromItsBinsAndContexts) {
  const ElementCase& c = GetParam();
  BitWriter writer;
  TestCabacEncoder enc(&writer);
  // QP 30 and init type 2 have to match the decoder's start below, or the two sides would begin
  // with different context states.
  enc.start(30, 2);
  for (const Bin& b : c.bins) {
    // Bypass bins leave every context untouched, whereas a decision adapts the one it is coded on.
    // That difference is what the state comparison at the end can see.
    if (b.ctx == kBypass) {
      enc.encodeBypass(static_cast<uint32_t>(b.value));
    } else {
      enc.encodeDecision(b.ctx, static_cast<uint32_t>(b.value));
    }
  }
  // The terminating bin marks where the element ends. A reader that took too few or too many bins
  // would leave the decoder out of step when this one is decoded.
  enc.encodeTerminate(1);
  // Measured before the alignment, since the padding zeros are not part of what the decoder should
  // have consumed.
  const size_t endBit = writer.bitCount();
  writer.alignZero();

  auto ctx = std::make_unique<VVCD_CABAC_Ctx>();
  // Cleared first, so that state which the two init calls do not set is zero and not left over
  // from the heap.
  std::memset(ctx.get(), 0, sizeof(VVCD_CABAC_Ctx));
  // Has to stay alive until the last decoder call, because the decoder is given a raw pointer into
  // it.
  const std::vector<uint8_t>& bytes = writer.bytes();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(bytes.size()), bytes.data()), 0);
  // Follows the bitstream setup because starting the arithmetic decoder needs the first bits of
  // the data.
  ASSERT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), 30, 0, 0), 0);  // B slice: initType 2
  // A wrong value does not end the test, so the position and state checks still run and help to
  // locate the error.
  EXPECT_EQ(c.read(ctx.get()), c.expected);
  // All bins consumed and no more: the terminating bin follows.
  ASSERT_EQ(VVCD_CABAC_DecodeTerminate(ctx.get()), 1u);
  // The decoder reads ahead of the bins it has returned, so this also checks that the reported
  // position is corrected back to the encoder's last bit.
  EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(endBit));
  // Compares all contexts, not just those in the case. A reader that used a wrong context may
  // still return the right value, but then it has adapted one context too many and left another
  // unchanged.
  for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
    ASSERT_EQ(ctx->pStateIdx0[i], enc.state0()[i]) << "context " << i;
    // Each context keeps two probability states that adapt separately, so both have to match.
    ASSERT_EQ(ctx->pStateIdx1[i], enc.state1()[i]) << "context " << i;
  }
}

using R = VVCD_CABAC_Ctx*;

// Builds the table, grouped by where the elements occur: SAO, coding tree, coding unit, intra,
// inter and transform unit. Many cases pick an end of a range. At the maximum of a truncated unary
// code the closing 0 is absent: sao_offset_abs at 8 bits stops after seven ones, at 10 bits after
// 31. Truncated binary codes appear in both lengths: for a 16x16 MIP mode the bits 01 give 1,
// while 111 gives 7 - 2 = 5. In the same way an MPM remainder of 63 in six bits gives 63 - 3 = 60.
std::vector<ElementCase> cases() {
  // Some rows need arithmetic to follow. qp_delta_7 has five context-coded ones and then a
  // zero-order Exp-Golomb 2, so 5 + 2 = 7. cclm packs two readers into one number, 1 * 4 + 2 = 6.
  // Position prefix 6 with suffix 3 gives 2 * 4 + 3 = 11, and prefix 9 with suffix 5 gives 3 * 8 +
  // 5 = 29, while prefix 3 has no suffix and reads no bins. In abs_mvd_minus2_endless the prefix
  // never closes: after 31 ones the reader must give up and return UINT32_MAX.
  return {
      // SAO
      {"sao_merge", [](R x) { return VVCD_CABAC_sao_merge_flag(x); }, {{18, 1}}, 1},
      {"sao_type_off", [](R x) { return VVCD_CABAC_sao_type_idx(x); }, {{19, 0}}, 0},
      {"sao_type_band", [](R x) { return VVCD_CABAC_sao_type_idx(x); }, {{19, 1}, {kBypass, 0}}, 1},
      {"sao_type_edge", [](R x) { return VVCD_CABAC_sao_type_idx(x); }, {{19, 1}, {kBypass, 1}}, 2},
      {"sao_offset_8bit", [](R x) { return VVCD_CABAC_sao_offset_abs(x, 8); },
       {{kBypass, 1}, {kBypass, 1}, {kBypass, 0}}, 2},
      {"sao_offset_8bit_max", [](R x) { return VVCD_CABAC_sao_offset_abs(x, 8); },
       std::vector<Bin>(7, {kBypass, 1}), 7},
      {"sao_offset_10bit_max", [](R x) { return VVCD_CABAC_sao_offset_abs(x, 10); },
       std::vector<Bin>(31, {kBypass, 1}), 31},
      {"sao_band_position", [](R x) { return VVCD_CABAC_sao_band_position(x); }, bypassBits(21, 5), 21},
      {"sao_eo_class", [](R x) { return VVCD_CABAC_sao_eo_class(x); }, bypassBits(2, 2), 2},
      // coding tree
      {"split_cu_one_split", [](R x) { return VVCD_CABAC_split_cu_flag(x, false, false, false, true, false, false, false); },
       {{20, 1}}, 1},
      {"split_cu_qt_only_left", [](R x) { return VVCD_CABAC_split_cu_flag(x, true, false, true, false, false, false, false); },
       {{21, 0}}, 0},
      {"split_cu_qt_btv_above", [](R x) { return VVCD_CABAC_split_cu_flag(x, false, true, true, true, false, false, false); },
       {{24, 1}}, 1},
      {"split_cu_all_both", [](R x) { return VVCD_CABAC_split_cu_flag(x, true, true, true, true, true, true, true); },
       {{28, 1}}, 1},
      {"split_qt_depth2_left", [](R x) { return VVCD_CABAC_split_qt_flag(x, true, false, 2); }, {{33, 1}}, 1},
      {"split_qt_depth0", [](R x) { return VVCD_CABAC_split_qt_flag(x, false, false, 0); }, {{29, 0}}, 0},
      {"mtt_vertical_more_ver", [](R x) { return VVCD_CABAC_mtt_split_cu_vertical_flag(x, 16, 16, true, 16, true, 16, true, true, true, false); },
       {{39, 1}}, 1},
      {"mtt_vertical_more_hor", [](R x) { return VVCD_CABAC_mtt_split_cu_vertical_flag(x, 16, 16, true, 16, true, 16, false, false, true, false); },
       {{38, 0}}, 0},
      {"mtt_vertical_equal_dA_lt_dL", [](R x) { return VVCD_CABAC_mtt_split_cu_vertical_flag(x, 16, 16, true, 4, true, 16, true, false, true, false); },
       {{36, 1}}, 1},
      {"mtt_vertical_equal_dA_gt_dL", [](R x) { return VVCD_CABAC_mtt_split_cu_vertical_flag(x, 16, 16, true, 16, true, 4, true, false, true, false); },
       {{37, 1}}, 1},
      {"mtt_vertical_equal_unavailable", [](R x) { return VVCD_CABAC_mtt_split_cu_vertical_flag(x, 16, 16, false, 4, true, 16, true, false, true, false); },
       {{35, 1}}, 1},
      {"mtt_binary_ver_depth0", [](R x) { return VVCD_CABAC_mtt_split_cu_binary_flag(x, true, 0); }, {{43, 1}}, 1},
      {"mtt_binary_hor_depth2", [](R x) { return VVCD_CABAC_mtt_split_cu_binary_flag(x, false, 2); }, {{40, 0}}, 0},
      {"non_inter", [](R x) { return VVCD_CABAC_non_inter_flag(x, true); }, {{45, 1}}, 1},
      // coding unit
      {"cu_skip_both", [](R x) { return VVCD_CABAC_cu_skip_flag(x, true, true); }, {{48, 1}}, 1},
      {"pred_mode_ibc_above", [](R x) { return VVCD_CABAC_pred_mode_ibc_flag(x, false, true); }, {{50, 0}}, 0},
      {"pred_mode_intra_nb", [](R x) { return VVCD_CABAC_pred_mode_flag(x, true); }, {{53, 1}}, 1},
      {"cu_act", [](R x) { return VVCD_CABAC_cu_act_enabled_flag(x); }, {{55, 1}}, 1},
      // intra
      {"bdpcm_luma", [](R x) { return VVCD_CABAC_intra_bdpcm_luma_flag(x) * 2 + VVCD_CABAC_intra_bdpcm_luma_dir_flag(x); },
       {{56, 1}, {57, 1}}, 3},
      {"mip_flag_elongated", [](R x) { return VVCD_CABAC_intra_mip_flag(x, 16, 4, true, true); }, {{61, 1}}, 1},
      {"mip_flag_neighbours", [](R x) { return VVCD_CABAC_intra_mip_flag(x, 8, 16, true, true); }, {{60, 1}}, 1},
      {"mip_mode_4x4", [](R x) { return VVCD_CABAC_intra_mip_mode(x, 4, 4); }, bypassBits(13, 4), 13},
      {"mip_mode_8x8", [](R x) { return VVCD_CABAC_intra_mip_mode(x, 8, 8); }, bypassBits(5, 3), 5},
      {"mip_mode_4x16", [](R x) { return VVCD_CABAC_intra_mip_mode(x, 4, 16); }, bypassBits(7, 3), 7},
      {"mip_mode_16x16_short", [](R x) { return VVCD_CABAC_intra_mip_mode(x, 16, 16); }, bypassBits(1, 2), 1},
      {"mip_mode_16x16_long", [](R x) { return VVCD_CABAC_intra_mip_mode(x, 16, 16); }, bypassBits(7, 3), 5},
      {"mrl_2", [](R x) { return VVCD_CABAC_intra_luma_ref_idx(x); }, {{62, 1}, {63, 1}}, 2},
      {"mrl_1", [](R x) { return VVCD_CABAC_intra_luma_ref_idx(x); }, {{62, 1}, {63, 0}}, 1},
      {"isp", [](R x) { return VVCD_CABAC_intra_subpartitions_mode_flag(x) * 2 + VVCD_CABAC_intra_subpartitions_split_flag(x); },
       {{64, 1}, {65, 0}}, 2},
      {"mpm_flag", [](R x) { return VVCD_CABAC_intra_luma_mpm_flag(x); }, {{66, 1}}, 1},
      {"not_planar_isp", [](R x) { return VVCD_CABAC_intra_luma_not_planar_flag(x, true); }, {{67, 1}}, 1},
      {"not_planar", [](R x) { return VVCD_CABAC_intra_luma_not_planar_flag(x, false); }, {{68, 0}}, 0},
      {"mpm_idx_max", [](R x) { return VVCD_CABAC_intra_luma_mpm_idx(x); }, std::vector<Bin>(4, {kBypass, 1}), 4},
      {"mpm_idx_2", [](R x) { return VVCD_CABAC_intra_luma_mpm_idx(x); }, {{kBypass, 1}, {kBypass, 1}, {kBypass, 0}}, 2},
      {"mpm_remainder_short", [](R x) { return VVCD_CABAC_intra_luma_mpm_remainder(x); }, bypassBits(2, 5), 2},
      {"mpm_remainder_long", [](R x) { return VVCD_CABAC_intra_luma_mpm_remainder(x); }, bypassBits(63, 6), 60},
      {"bdpcm_chroma", [](R x) { return VVCD_CABAC_intra_bdpcm_chroma_flag(x) * 2 + VVCD_CABAC_intra_bdpcm_chroma_dir_flag(x); },
       {{69, 1}, {70, 0}}, 2},
      {"cclm", [](R x) { return VVCD_CABAC_cclm_mode_flag(x) * 4 + VVCD_CABAC_cclm_mode_idx(x); },
       {{71, 1}, {72, 1}, {kBypass, 1}}, 6},
      {"chroma_mode_dm", [](R x) { return VVCD_CABAC_intra_chroma_pred_mode(x); }, {{73, 0}}, 4},
      {"chroma_mode_2", [](R x) { return VVCD_CABAC_intra_chroma_pred_mode(x); }, {{73, 1}, {kBypass, 1}, {kBypass, 0}}, 2},
      // inter
      {"general_merge", [](R x) { return VVCD_CABAC_general_merge_flag(x); }, {{74, 1}}, 1},
      {"inter_pred_8x8_bi", [](R x) { return VVCD_CABAC_inter_pred_idc(x, 8, 8); }, {{79, 1}}, 2},
      {"inter_pred_8x8_l1", [](R x) { return VVCD_CABAC_inter_pred_idc(x, 8, 8); }, {{79, 0}, {80, 1}}, 1},
      {"inter_pred_128_l0", [](R x) { return VVCD_CABAC_inter_pred_idc(x, 128, 128); }, {{75, 0}, {80, 0}}, 0},
      {"inter_pred_8x4", [](R x) { return VVCD_CABAC_inter_pred_idc(x, 8, 4); }, {{80, 1}}, 1},
      {"affine_flag", [](R x) { return VVCD_CABAC_inter_affine_flag(x, true, true) * 2 + VVCD_CABAC_cu_affine_type_flag(x); },
       {{83, 1}, {84, 1}}, 3},
      {"sym_mvd", [](R x) { return VVCD_CABAC_sym_mvd_flag(x); }, {{85, 1}}, 1},
      {"ref_idx_4_max", [](R x) { return VVCD_CABAC_ref_idx(x, 4); }, {{86, 1}, {87, 1}, {kBypass, 1}}, 3},
      {"ref_idx_5_two", [](R x) { return VVCD_CABAC_ref_idx(x, 5); }, {{86, 1}, {87, 1}, {kBypass, 0}}, 2},
      {"ref_idx_2", [](R x) { return VVCD_CABAC_ref_idx(x, 2); }, {{86, 1}}, 1},
      {"mvp", [](R x) { return VVCD_CABAC_mvp_flag(x); }, {{88, 1}}, 1},
      {"amvr_affine", [](R x) { return VVCD_CABAC_amvr_flag(x, true); }, {{90, 1}}, 1},
      {"amvr_prec_ibc", [](R x) { return VVCD_CABAC_amvr_precision_idx(x, true, false); }, {{92, 1}}, 1},
      {"amvr_prec_affine", [](R x) { return VVCD_CABAC_amvr_precision_idx(x, false, true); }, {{93, 1}}, 1},
      {"amvr_prec_2", [](R x) { return VVCD_CABAC_amvr_precision_idx(x, false, false); }, {{91, 1}, {92, 1}}, 2},
      {"bcw_nobwd_max", [](R x) { return VVCD_CABAC_bcw_idx(x, true); }, {{94, 1}, {kBypass, 1}, {kBypass, 1}, {kBypass, 1}}, 4},
      {"bcw_1", [](R x) { return VVCD_CABAC_bcw_idx(x, false); }, {{94, 1}, {kBypass, 0}}, 1},
      {"cu_coded", [](R x) { return VVCD_CABAC_cu_coded_flag(x); }, {{95, 0}}, 0},
      {"sbt_small", [](R x) { return VVCD_CABAC_cu_sbt_flag(x, 16, 16); }, {{97, 1}}, 1},
      {"sbt_large", [](R x) { return VVCD_CABAC_cu_sbt_flag(x, 32, 16); }, {{96, 1}}, 1},
      {"sbt_quad_pos", [](R x) { return VVCD_CABAC_cu_sbt_quad_flag(x) * 2 + VVCD_CABAC_cu_sbt_pos_flag(x); },
       {{98, 1}, {102, 1}}, 3},
      {"sbt_hor_tall", [](R x) { return VVCD_CABAC_cu_sbt_horizontal_flag(x, 8, 16); }, {{100, 1}}, 1},
      {"sbt_hor_wide", [](R x) { return VVCD_CABAC_cu_sbt_horizontal_flag(x, 16, 8); }, {{101, 0}}, 0},
      {"lfnst_dual_2", [](R x) { return VVCD_CABAC_lfnst_idx(x, true); }, {{104, 1}, {105, 1}}, 2},
      {"lfnst_single_0", [](R x) { return VVCD_CABAC_lfnst_idx(x, false); }, {{103, 0}}, 0},
      {"mts_max", [](R x) { return VVCD_CABAC_mts_idx(x); }, {{106, 1}, {107, 1}, {108, 1}, {109, 1}}, 4},
      {"mts_1", [](R x) { return VVCD_CABAC_mts_idx(x); }, {{106, 1}, {107, 0}}, 1},
      {"regular_merge_skipped", [](R x) { return VVCD_CABAC_regular_merge_flag(x, true); }, {{120, 1}}, 1},
      {"regular_merge", [](R x) { return VVCD_CABAC_regular_merge_flag(x, false); }, {{121, 0}}, 0},
      {"mmvd", [](R x) { return VVCD_CABAC_mmvd_merge_flag(x) * 2 + VVCD_CABAC_mmvd_cand_flag(x); },
       {{122, 1}, {123, 1}}, 3},
      {"mmvd_distance_max", [](R x) { return VVCD_CABAC_mmvd_distance_idx(x); },
       concat({{124, 1}}, std::vector<Bin>(6, {kBypass, 1})), 7},
      {"mmvd_direction", [](R x) { return VVCD_CABAC_mmvd_direction_idx(x); }, bypassBits(1, 2), 1},
      {"ciip", [](R x) { return VVCD_CABAC_ciip_flag(x); }, {{125, 1}}, 1},
      {"merge_subblock_flag", [](R x) { return VVCD_CABAC_merge_subblock_flag(x, true, false); }, {{127, 1}}, 1},
      {"merge_subblock_idx", [](R x) { return VVCD_CABAC_merge_subblock_idx(x, 5); }, {{129, 1}, {kBypass, 0}}, 1},
      {"merge_idx", [](R x) { return VVCD_CABAC_merge_idx(x, 5); }, {{130, 1}, {kBypass, 1}, {kBypass, 0}}, 2},
      {"merge_idx_max", [](R x) { return VVCD_CABAC_merge_idx(x, 2); }, {{130, 1}, {kBypass, 1}}, 2},
      {"gpm_partition", [](R x) { return VVCD_CABAC_merge_gpm_partition_idx(x); }, bypassBits(45, 6), 45},
      {"mvd_flags", [](R x) { return VVCD_CABAC_abs_mvd_greater0_flag(x) * 2 + VVCD_CABAC_abs_mvd_greater1_flag(x); },
       {{131, 1}, {132, 0}}, 2},
      {"abs_mvd_minus2_0", [](R x) { return VVCD_CABAC_abs_mvd_minus2(x); }, expGolomb(0, 1), 0},
      {"abs_mvd_minus2_5", [](R x) { return VVCD_CABAC_abs_mvd_minus2(x); }, expGolomb(5, 1), 5},
      {"abs_mvd_minus2_big", [](R x) { return VVCD_CABAC_abs_mvd_minus2(x); }, expGolomb(131070, 1), 131070},
      {"abs_mvd_minus2_endless", [](R x) { return VVCD_CABAC_abs_mvd_minus2(x); },
       std::vector<Bin>(31, {kBypass, 1}), UINT32_MAX},
      // transform unit
      {"tu_y_bdpcm", [](R x) { return VVCD_CABAC_tu_y_coded_flag(x, true, true, true); }, {{134, 1}}, 1},
      {"tu_y_isp_prev", [](R x) { return VVCD_CABAC_tu_y_coded_flag(x, false, true, true); }, {{136, 1}}, 1},
      {"tu_y_isp_first", [](R x) { return VVCD_CABAC_tu_y_coded_flag(x, false, true, false); }, {{135, 0}}, 0},
      {"tu_y_plain", [](R x) { return VVCD_CABAC_tu_y_coded_flag(x, false, false, true); }, {{133, 1}}, 1},
      {"tu_cb_bdpcm", [](R x) { return VVCD_CABAC_tu_cb_coded_flag(x, true); }, {{138, 1}}, 1},
      {"tu_cr_bdpcm", [](R x) { return VVCD_CABAC_tu_cr_coded_flag(x, true, false); }, {{141, 1}}, 1},
      {"tu_cr_cb_coded", [](R x) { return VVCD_CABAC_tu_cr_coded_flag(x, false, true); }, {{140, 0}}, 0},
      {"qp_delta_3", [](R x) { return VVCD_CABAC_cu_qp_delta_abs(x); }, {{142, 1}, {143, 1}, {143, 1}, {143, 0}}, 3},
      {"qp_delta_5", [](R x) { return VVCD_CABAC_cu_qp_delta_abs(x); },
       concat({{142, 1}, {143, 1}, {143, 1}, {143, 1}, {143, 1}}, expGolomb(0, 0)), 5},
      {"qp_delta_7", [](R x) { return VVCD_CABAC_cu_qp_delta_abs(x); },
       concat({{142, 1}, {143, 1}, {143, 1}, {143, 1}, {143, 1}}, expGolomb(2, 0)), 7},
      {"chroma_qp_offset", [](R x) { return VVCD_CABAC_cu_chroma_qp_offset_flag(x) * 8 + VVCD_CABAC_cu_chroma_qp_offset_idx(x, 3); },
       {{144, 1}, {145, 1}, {145, 1}}, 10},
      {"chroma_qp_offset_idx_1", [](R x) { return VVCD_CABAC_cu_chroma_qp_offset_idx(x, 6); }, {{145, 1}, {145, 0}}, 1},
      {"ts_luma", [](R x) { return VVCD_CABAC_transform_skip_flag(x, 0); }, {{146, 1}}, 1},
      {"ts_chroma", [](R x) { return VVCD_CABAC_transform_skip_flag(x, 2); }, {{147, 1}}, 1},
      {"joint_cbcr_cb", [](R x) { return VVCD_CABAC_tu_joint_cbcr_residual_flag(x, true, false); }, {{149, 1}}, 1},
      {"joint_cbcr_cr", [](R x) { return VVCD_CABAC_tu_joint_cbcr_residual_flag(x, false, true); }, {{148, 1}}, 1},
      {"joint_cbcr_both", [](R x) { return VVCD_CABAC_tu_joint_cbcr_residual_flag(x, true, true); }, {{150, 0}}, 0},
      {"last_x_luma32", [](R x) { return VVCD_CABAC_last_sig_coeff_prefix(x, false, 0, 5, 5); },
       {{161, 1}, {161, 1}, {162, 1}, {162, 0}}, 3},
      {"last_x_luma64_max", [](R x) { return VVCD_CABAC_last_sig_coeff_prefix(x, false, 0, 6, 5); },
       {{166, 1}, {166, 1}, {167, 1}, {167, 1}, {168, 1}, {168, 1}, {169, 1}, {169, 1}, {170, 1}}, 9},
      {"last_x_luma4", [](R x) { return VVCD_CABAC_last_sig_coeff_prefix(x, false, 0, 2, 2); },
       {{151, 1}, {152, 1}, {153, 1}}, 3},
      {"last_y_luma8", [](R x) { return VVCD_CABAC_last_sig_coeff_prefix(x, true, 0, 3, 3); },
       {{177, 1}, {177, 1}, {178, 0}}, 2},
      {"last_y_chroma16", [](R x) { return VVCD_CABAC_last_sig_coeff_prefix(x, true, 1, 4, 4); },
       {{194, 1}, {194, 0}}, 1},
      {"last_x_chroma8", [](R x) { return VVCD_CABAC_last_sig_coeff_prefix(x, false, 2, 3, 3); },
       {{171, 1}, {171, 1}, {172, 1}, {172, 1}, {173, 1}}, 5},
      {"last_position_prefix3", [](R x) { return VVCD_CABAC_last_sig_coeff_position(x, 3); }, {}, 3},
      {"last_position_prefix6", [](R x) { return VVCD_CABAC_last_sig_coeff_position(x, 6); }, bypassBits(3, 2), 11},
      {"last_position_prefix9", [](R x) { return VVCD_CABAC_last_sig_coeff_position(x, 9); }, bypassBits(5, 3), 29},
  };
}

// One test per row, so a failure names a single element. A new reader needs only another row in
// cases().
INSTANTIATE_TEST_SUITE_P(Readers, CabacElements, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ElementCase>& info) {
                           // Names become part of the test name, so each must be unique and use
                           // only letters, digits and underscores.
                           return info.param.name;
                         });

}  // namespace
