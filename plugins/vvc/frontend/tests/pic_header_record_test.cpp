// The picture header record: its weight-table accessor, the table the
// picture header's pred_weight_table() fills through it, and the reuse of a
// record no slice holds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bit_writer.h"
#include "header_parser.h"
#include "pic_header.h"
#include "pps.h"
#include "sps.h"
#include "syntax_builders.h"

namespace vvc {
namespace {

using test::BitWriter;

TEST(PicHeaderRecord, WeightEntryAccessor) {
  VvcPicHeader ph;
  EXPECT_EQ(ph.getWpEntries(0, -1), nullptr);
  EXPECT_EQ(ph.getWpEntries(1, 15), &ph.weights[1][15]);
  EXPECT_EQ(ph.getWpEntries(0, 0), &ph.weights[0][0]);
  EXPECT_EQ(ph.getWpEntries(0, 16), nullptr);
  EXPECT_EQ(ph.getWpEntries(2, 0), nullptr);
  // A new record's entries: no flag, denominator 0, weight 1, offset 0.
  const WeightComponent& c = ph.getWpEntries(1, 15)->comp[2];
  EXPECT_EQ(c.presentFlag, 0);
  EXPECT_EQ(c.log2Denom, 0);
  EXPECT_EQ(c.weight, 1);
  EXPECT_EQ(c.offset, 0);
}

// pred_weight_table() of a picture header with one list-0 and two list-1
// entries (bi-prediction weighted): the values the standard's derivation
// gives, in the header's table.
TEST(PicHeaderRecord, PredWeightTableFillsTheHeadersEntries) {
  BitWriter w;
  w.ue(2).se(1);               // luma denominator 2, chroma 3
  w.ue(1);                     // num_l0_weights
  w.flag(true).flag(false);    // list 0: luma flag, chroma flag
  w.se(-1).se(5);              // luma weight 4 - 1, offset 5
  w.ue(2);                     // num_l1_weights
  w.flag(false).flag(true);    // list 1 luma flags
  w.flag(true).flag(false);    // list 1 chroma flags
  w.se(0).se(0).se(2).se(-4);  // entry 0 chroma: Cb (8, offset), Cr (10, offset)
  w.se(3).se(-7);              // entry 1 luma: weight 4 + 3, offset -7
  VvcNalUnit nal;
  nal.payload.data = w.data();
  VvcHeaderParser parser;
  parser.reader.setBitstream(&nal.payload);
  VvcSps sps;
  sps.bitDepth = 8;
  VvcPps pps;
  pps.pps_weighted_bipred_flag = true;
  VvcPicHeader ph;
  ph.rpl[1].numStrpEntries = 2;
  ASSERT_EQ(parser.parsePredWeightTable(ph, sps, pps), 0);
  EXPECT_EQ(ph.num_l0_weights, 1u);
  EXPECT_EQ(ph.num_l1_weights, 2u);
  EXPECT_EQ(ph.getWpEntries(0, 0)->comp[0].weight, 3);
  EXPECT_EQ(ph.getWpEntries(0, 0)->comp[0].offset, 5);
  EXPECT_EQ(ph.getWpEntries(0, 0)->comp[1].weight, 8);  // no chroma flag: 1 << 3
  EXPECT_EQ(ph.getWpEntries(1, 0)->comp[0].weight, 4);
  EXPECT_EQ(ph.getWpEntries(1, 0)->comp[1].weight, 8);
  // Cb offset: Clip3(-128, 127, (128 + 0 - ((128 * 8) >> 3))) = 0.
  EXPECT_EQ(ph.getWpEntries(1, 0)->comp[1].offset, 0);
  // Cr: weight 8 + 2 = 10; offset Clip3(-128, 127, 128 - 4 - ((128 * 10) >> 3)) = -36.
  EXPECT_EQ(ph.getWpEntries(1, 0)->comp[2].weight, 10);
  EXPECT_EQ(ph.getWpEntries(1, 0)->comp[2].offset, -36);
  EXPECT_EQ(ph.getWpEntries(1, 1)->comp[0].weight, 7);
  EXPECT_EQ(ph.getWpEntries(1, 1)->comp[0].offset, -7);
  EXPECT_EQ(ph.getWpEntries(1, 2)->comp[0].presentFlag, 0);
}

// A picture header NAL unit naming PPS 5, which was never received: the
// header fails after its first flags are read.
std::vector<uint8_t> headerOfAMissingPps() {
  BitWriter w;
  w.flag(false).flag(false).flag(false);  // gdr/irap, non-reference, inter slices allowed
  w.ue(5);                                // ph_pic_parameter_set_id
  return w.trailingBits().data();
}

VvcNalUnit picHeaderNal(const std::vector<uint8_t>& rbsp) {
  VvcNalUnit nal;
  nal.payload.data = test::makeNalUnit(NAL_PH, rbsp, 0);
  EXPECT_EQ(read(nal), 0);
  return nal;
}

// A record that never became valid is held by nobody: the next header is
// parsed into it, reset to a new record's values first.
TEST(PicHeaderRecord, AnInvalidRecordIsResetAndUsedAgain) {
  VvcHeaderParser parser;
  VvcPicHeader* record = parser.picHeader.get();
  ASSERT_NE(record, nullptr);
  record->ph_non_ref_pic_flag = true;
  record->ph_qp_delta = 9;
  record->getWpEntries(0, 3)->comp[0].weight = 9;
  record->alfApsIdsLuma = {1, 2};
  VvcNalUnit nal = picHeaderNal(headerOfAMissingPps());
  EXPECT_NE(parser.xDecodePicHeader(nal), 0);
  EXPECT_EQ(parser.picHeader.get(), record);
  EXPECT_FALSE(record->valid);
  EXPECT_FALSE(record->ph_non_ref_pic_flag);  // as read
  EXPECT_EQ(record->ph_pic_parameter_set_id, 5);
  EXPECT_EQ(record->ph_qp_delta, 0);
  EXPECT_EQ(record->getWpEntries(0, 3)->comp[0].weight, 1);
  EXPECT_TRUE(record->alfApsIdsLuma.empty());
}

// A valid record may be held by slices: the next header gets a new record
// and the held one keeps what it had.
TEST(PicHeaderRecord, AValidRecordIsNeverReused) {
  VvcHeaderParser parser;
  parser.picHeader->valid = true;
  parser.picHeader->ph_non_ref_pic_flag = true;
  parser.picHeader->ph_pic_parameter_set_id = 2;
  const std::shared_ptr<VvcPicHeader> held = parser.picHeader;
  VvcNalUnit nal = picHeaderNal(headerOfAMissingPps());
  EXPECT_NE(parser.xDecodePicHeader(nal), 0);
  EXPECT_NE(parser.picHeader.get(), held.get());
  EXPECT_TRUE(held->valid);
  EXPECT_TRUE(held->ph_non_ref_pic_flag);
  EXPECT_EQ(held->ph_pic_parameter_set_id, 2);
}

}  // namespace
}  // namespace vvc
