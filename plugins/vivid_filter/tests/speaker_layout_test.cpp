/*
 * Checks the table of speaker setups and the text ids that lead to its rows. A numeric layout
 * index is turned into a pack id by getAudioPackID, and lookup then scans the table for the row
 * with that id. The tests pin the id format, the set of indices that have a row, and positions
 * that differ between rows for the same label.
 */
#include "speaker_layout.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeakerLayoutTest, HexAndPackIds) {
  EXPECT_EQ(AVS3::convertHex(0, 4), "0000");
  EXPECT_EQ(AVS3::convertHex(10, 4), "000a");
  EXPECT_EQ(AVS3::convertHex(4097, 4), "1001");
  EXPECT_EQ(AVS3::convertHex(74565, 4), "12345");  // never cut
  EXPECT_EQ(AVS3::convertHex(1, 1), "1");
  EXPECT_EQ(AVS3::getAudioPackID(1, 2, true), "AP_00010002");
  // With false the second number is raised by hex 1000, so 2 becomes 1002; with true it stays as
  // it is. Both numbers are written in hex, which is why 23 ends in 0017.
  EXPECT_EQ(AVS3::getAudioPackID(1, 2, false), "AP_00011002");
  EXPECT_EQ(AVS3::getAudioPackID(1, 23, true), "AP_00010017");
  EXPECT_EQ(AVS3::getAudioPackID(1, 63, true), "AP_0001003f");
}

// Linear search by pack id, since the map is keyed by layout. The pointer refers to the table's
// own row, and null means no row has that id.
const AVS3::SpeakerSetup* lookup(const std::string& packId) {
  for (const auto& [key, setup] : AVS3::speakerSetups) {
    if (setup.packId == packId) return &setup;
  }
  return nullptr;
}

// The metadata's layout index reaches a row through its pack id.
TEST(SpeakerLayoutTest, EveryMetadataIndexFindsItsRow) {
  struct Case {
    int index;
    AVS3::SpeakerLayout key;
    size_t speakers;
  };
  const Case cases[] = {{1, AVS3::kLayoutMono, 1},     {2, AVS3::kLayoutStereo, 2},
                        {3, AVS3::kLayout5_1, 6},      {4, AVS3::kLayout5_1_2, 8},
                        {5, AVS3::kLayout5_1_4, 10},   {10, AVS3::kLayout3_0, 3},
                        {11, AVS3::kLayout4_0, 4},     {12, AVS3::kLayout5_0, 5},
                        {13, AVS3::kLayout6_1, 7},     {14, AVS3::kLayout7_1, 8},
                        {22, AVS3::kLayout7_1_2, 10},  {23, AVS3::kLayout7_1_4, 12}};
  // The twelve cases have twelve different keys, so with this size no row of the table goes
  // unchecked.
  EXPECT_EQ(AVS3::speakerSetups.size(), 12u);
  for (const Case& c : cases) {
    const AVS3::SpeakerSetup* setup = lookup(AVS3::getAudioPackID(1, c.index, true));
    // Must be an ASSERT: the lines below dereference the pointer.
    ASSERT_NE(setup, nullptr) << c.index;
    EXPECT_EQ(setup->layout, c.key) << c.index;
    EXPECT_EQ(setup->speakers.size(), c.speakers) << c.index;
    EXPECT_EQ(setup->name, setup->alias);
    for (const AVS3::Speaker& s : setup->speakers) {
      EXPECT_EQ(s.distance, 1.0f);
      EXPECT_EQ(s.channelId.substr(0, 7), "AC_0001");
      EXPECT_TRUE(s.spareText.empty());
    }
  }
  // These indices lie just outside or at the edges of the gaps between the runs 1-5, 10-14 and
  // 22-23, plus 63 far beyond them.
  for (int index : {0, 6, 9, 15, 21, 24, 63}) {
    EXPECT_EQ(lookup(AVS3::getAudioPackID(1, index, true)), nullptr) << index;
  }
}

TEST(SpeakerLayoutTest, RowsKeepTheirOwnPositions) {
  const AVS3::SpeakerSetup* s51 = lookup("AP_00010003");
  ASSERT_NE(s51, nullptr);
  EXPECT_EQ(s51->layout, AVS3::kLayout5_1);
  EXPECT_EQ(s51->speakers[3].label, "LFE");
  EXPECT_EQ(s51->speakers[3].azimuth, 45.0f);
  EXPECT_EQ(s51->speakers[3].elevation, -30.0f);
  const AVS3::SpeakerSetup& s514 = AVS3::speakerSetups.at(AVS3::kLayout5_1_4);
  EXPECT_EQ(s514.speakers[3].azimuth, 0.0f);  // this row's LFE stands at (0, 0)
  EXPECT_EQ(s514.speakers[3].elevation, 0.0f);
  EXPECT_EQ(s514.speakers[6].elevation, 30.0f);
  EXPECT_EQ(AVS3::speakerSetups.at(AVS3::kLayout5_1_2).speakers[6].elevation, 45.0f);
  const AVS3::SpeakerSetup& s714 = AVS3::speakerSetups.at(AVS3::kLayout7_1_4);
  EXPECT_EQ(s714.speakers[6].label, "Lrs");
  EXPECT_EQ(s714.speakers[6].elevation, 45.0f);
  EXPECT_EQ(s714.speakers[11].label, "Rtb");
  EXPECT_EQ(s714.speakers[11].azimuth, -135.0f);
  EXPECT_EQ(AVS3::speakerSetups.at(AVS3::kLayout7_1_2).speakers[7].channelId, "AC_0001000d");
  EXPECT_EQ(AVS3::speakerSetups.at(AVS3::kLayout7_1_2).speakers[7].label, "RB");
}

}  // namespace
