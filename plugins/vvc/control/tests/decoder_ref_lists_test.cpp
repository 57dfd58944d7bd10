// Reference picture lists and marking on small hand-made picture buffers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "picture.h"
#include "ref_pic_lists.h"

namespace vvc {
namespace {

// Pictures belong to owned_, while list_ holds plain pointers to them, so a test can erase or
// reorder list entries without freeing a picture. Each test starts with current_ at the front of
// list_, in layer 0, marked as referenced but not reconstructed.
class RefListsTest : public ::testing::Test {
 protected:
  RefListsTest() {
    sps_ = std::make_shared<VvcSps>();
    sps_->log2MaxPicOrderCntLsb = 4;  // MaxPicOrderCntLsb 16
    current_ = addPicture(100, 0);
    current_->reconstructed = false;
  }

  VvcPicture* addPicture(int32_t poc, int32_t layer, bool referenced = true,
                         int32_t type = NAL_TRAIL) {
    owned_.push_back(std::make_unique<VvcPicture>());
    VvcPicture* p = owned_.back().get();
    p->poc = poc;
    p->layerId = layer;
    p->referenced = referenced;
    p->reconstructed = true;
    p->nalUnitType = type;
    p->cs = std::make_unique<PicDecodeState>();
    p->cs->sps = sps_;
    list_.push_back(p);
    return p;
  }

  // A slice of the current picture with the given short-term deltas in list
  // 0 (all active) and POC.
  std::unique_ptr<VvcPictureSlice> makeSlice(int32_t poc, const std::vector<int32_t>& deltas,
                                             uint8_t sliceType = 1) {
    auto s = std::make_unique<VvcPictureSlice>();
    s->picture = current_;
    s->header.sps = sps_.get();
    s->header.poc = poc;
    s->header.sliceType = sliceType;
    s->header.nalUnitType = NAL_TRAIL;
    RefPicListStruct& rpl = s->header.refPicListStruct[0];
    // numStrpEntries serves as write position and count: deltas {-4, -8} fill entries 0 and 1 and
    // leave it at 2.
    for (int32_t d : deltas) rpl.refPicIdentifier[rpl.numStrpEntries++] = d;
    s->header.numRefIdxActive[0] = static_cast<uint8_t>(deltas.size());
    // The picture takes the POC of the slice made last, so slices meant for the same picture must
    // be given the same POC.
    current_->poc = poc;
    return s;
  }

  void addLongTerm(VvcPictureSlice& s, int list, int32_t lsb, bool msb = false,
                   int32_t msbCycle = 0) {
    RefPicListStruct& rpl = s.header.refPicListStruct[list];
    // The position is taken before numLtrpEntries goes up, so the new entry lands behind those
    // already present. Afterwards every entry of the list is active.
    const int i = rpl.numRefEntries();
    rpl.isLongTerm[i] = 1;
    rpl.refPicIdentifier[i] = lsb;
    rpl.deltaPocMsbPresentFlag[i] = msb;
    rpl.deltaPocMsbCycleLt[i] = msbCycle;
    ++rpl.numLtrpEntries;
    s.header.numRefIdxActive[list] = static_cast<uint8_t>(rpl.numRefEntries());
  }

  std::shared_ptr<VvcSps> sps_;
  std::vector<std::unique_ptr<VvcPicture>> owned_;
  PictureList list_;
  VvcPicture* current_ = nullptr;
};

// The header carries one active entry and its picture, 8 - 4 = 4, is in the list, so the zero
// counts and the null entry come from the slice type 2 alone.
TEST_F(RefListsTest, IntraSliceHasEmptyListsAndNoActiveEntries) {
  addPicture(4, 0);
  auto s = makeSlice(8, {-4}, 2);
  EXPECT_EQ(constructRefPicList(*s, list_), 0);
  EXPECT_EQ(s->header.numRefIdxActive[0], 0);
  EXPECT_EQ(s->header.numRefIdxActive[1], 0);
  EXPECT_EQ(s->refPicList[0][0], nullptr);
}

// The deltas name POC 8 - 4 = 4 and 8 - 8 = 0. The picture of layer 1 with POC 4 stands first in
// the list, so a match on POC alone would pick the wrong one.
TEST_F(RefListsTest, ShortTermEntriesTakeThePictureOfTheCurrentLayer) {
  VvcPicture* p0 = addPicture(0, 0);
  addPicture(4, 1);
  VvcPicture* p4 = addPicture(4, 0);
  auto s = makeSlice(8, {-4, -8});
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 2), -1);
  ASSERT_EQ(constructRefPicList(*s, list_), 0);
  EXPECT_EQ(s->refPicList[0][0], p4);
  EXPECT_EQ(s->refPicList[0][1], p0);
  fillRefPocs(*s);
  EXPECT_EQ(s->header.refPoc[0][0], 4);
  EXPECT_EQ(s->header.refPoc[0][1], 0);
}

// The check returns the POC that is missing, 8 - 6 = 2, and writes the entry's position, 1, to
// index.
TEST_F(RefListsTest, MissingShortTermReferenceIsReportedAndFailsTheList) {
  addPicture(4, 0);
  auto s = makeSlice(8, {-4, -6});
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 2), 2);
  EXPECT_EQ(index, 1);
  // Here -1 means failure, whereas from checkRefPicsAvailable it means that nothing is missing.
  EXPECT_EQ(constructRefPicList(*s, list_), -1);
  // Only the active entries are checked.
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), -1);
}

// POC 4 is in the list, but without the referenced mark it counts as absent, so the check returns
// 8 - 4 = 4.
TEST_F(RefListsTest, ReferenceNoLongerMarkedIsMissing) {
  addPicture(4, 0, /*referenced=*/false);
  auto s = makeSlice(8, {-4});
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), 4);
}

// No picture with POC 4 exists here, so the -1 can only come from the IDR type of the slice.
TEST_F(RefListsTest, IdrSliceNeverReportsMissingReferences) {
  auto s = makeSlice(8, {-4});
  s->header.nalUnitType = NAL_IDR_W_RADL;
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), -1);
}

// With 4 LSB bits, 33 & 15 = 1 matches the entry. The availability check itself sets longTerm on
// the picture, before the lists are built. Construction then records the long-term flag both in
// the slice and in the current picture.
TEST_F(RefListsTest, LongTermEntryPromotesTheShortTermPictureItNames) {
  VvcPicture* p = addPicture(33, 0);  // LSBs 1
  auto s = makeSlice(40, {});
  addLongTerm(*s, 0, 1);
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), -1);
  EXPECT_TRUE(p->longTerm);
  ASSERT_EQ(constructRefPicList(*s, list_), 0);
  EXPECT_EQ(s->refPicList[0][0], p);
  EXPECT_EQ(s->refIsLongTermEntry[0][0], 1);
  EXPECT_EQ(current_->refIsLongTerm[0][0], 1);
}

// 17 & 15 and 33 & 15 are both 1, so the LSBs cannot tell the two pictures apart. With the MSB
// flag set the whole POC has to match.
TEST_F(RefListsTest, LongTermWithMsbCycleNeedsTheFullPoc) {
  addPicture(17, 0);               // LSBs 1, wrong MSB
  VvcPicture* p = addPicture(33, 0);  // LSBs 1
  p->longTerm = true;
  auto s = makeSlice(40, {});
  // 40 - (40 & 15) + 1 - (0 << 4) = 33.
  addLongTerm(*s, 0, 1, true, 0);
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), -1);
  ASSERT_EQ(constructRefPicList(*s, list_), 0);
  EXPECT_EQ(s->refPicList[0][0], p);
}

TEST_F(RefListsTest, LongTermMatchOnlyInAnotherLayerFailsConstruction) {
  VvcPicture* other = addPicture(33, 1);
  other->longTerm = true;
  auto s = makeSlice(40, {});
  addLongTerm(*s, 0, 1);
  int index = -1;
  // The availability check does not compare layers ...
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), -1);
  // ... the construction does.
  EXPECT_EQ(constructRefPicList(*s, list_), -1);
}

// Without an MSB cycle the entry gives no full POC, so the value returned is its LSBs, 5. The
// current picture does not match either, as 40 & 15 = 8.
TEST_F(RefListsTest, MissingLongTermReportsItsLsbs) {
  auto s = makeSlice(40, {});
  addLongTerm(*s, 0, 5);
  int index = -1;
  EXPECT_EQ(checkRefPicsAvailable(*s, list_, s->header.refPicListStruct[0], false, &index, 1), 5);
  EXPECT_EQ(index, 0);
}

// Both pictures have POC 8 - 4 = 4 and the stale one comes first in the list, so the referenced
// mark has to decide, not the order.
TEST_F(RefListsTest, MarkedReferenceWinsOverAStalePictureWithTheSamePoc) {
  addPicture(4, 0, /*referenced=*/false);  // left over from an earlier sequence
  VvcPicture* live = addPicture(4, 0);
  auto s = makeSlice(8, {-4});
  ASSERT_EQ(constructRefPicList(*s, list_), 0);
  EXPECT_EQ(s->refPicList[0][0], live);
}

// Both slices belong to current_, and the second is built before the first is looked at. Lists
// stored once per picture would then show 8 - 2 = 6 in the first slice's entry 0 instead of 4.
TEST_F(RefListsTest, EverySliceOfAPictureKeepsItsOwnLists) {
  VvcPicture* p4 = addPicture(4, 0);
  VvcPicture* p6 = addPicture(6, 0);
  auto first = makeSlice(8, {-4});
  auto second = makeSlice(8, {-2, -4});
  ASSERT_EQ(constructRefPicList(*first, list_), 0);
  ASSERT_EQ(constructRefPicList(*second, list_), 0);
  fillRefPocs(*first);
  fillRefPocs(*second);
  EXPECT_EQ(first->refPicList[0][0], p4);
  EXPECT_EQ(first->refPicList[0][1], nullptr);
  EXPECT_EQ(second->refPicList[0][0], p6);
  EXPECT_EQ(second->refPicList[0][1], p4);
  EXPECT_EQ(first->header.refPoc[0][0], 4);
  EXPECT_EQ(second->header.refPoc[0][0], 6);
}

TEST_F(RefListsTest, IdrClearsRetainedEverywhereOtherPicturesKeepWhatTheyName) {
  VvcPicture* p4 = addPicture(4, 0);
  VvcPicture* p6 = addPicture(6, 0);
  VvcPicture* p7 = addPicture(7, 1);
  // All pictures start out retained, so what each call clears can be seen.
  for (VvcPicture* p : list_) p->retained = true;
  auto s = makeSlice(8, {-4});
  markRetainedPictures(*s, list_, 0, false);
  EXPECT_TRUE(p4->retained);
  EXPECT_FALSE(p6->retained);
  EXPECT_TRUE(p7->retained);       // another layer
  EXPECT_TRUE(current_->retained);  // its own POC
  // p4, p7 and current_ are still retained at this point, so the second call shows that an IDR
  // also clears the other layer and the picture with the slice's own POC.
  s->header.nalUnitType = NAL_IDR_N_LP;
  markRetainedPictures(*s, list_, 0, false);
  for (VvcPicture* p : list_) EXPECT_FALSE(p->retained);
}

TEST_F(RefListsTest, StaleReferencesAreUnmarkedUnlessAPictureInFlightNamesThem) {
  VvcPicture* a = addPicture(1, 0);
  VvcPicture* b = addPicture(2, 0);
  VvcPicture* c = addPicture(3, 0);
  c->reconstructed = false;  // the walk stops here
  VvcPicture* d = addPicture(4, 0);
  // The fixture puts current_ first and it is not reconstructed, so left there it would stop the
  // walk before a is reached.
  list_.erase(list_.begin());  // the current picture goes last
  list_.push_back(current_);
  auto s = makeSlice(8, {-6});  // names b
  ASSERT_EQ(constructRefPicList(*s, list_), 0);
  // unmarkStaleReferences gets only the list, so it can learn that b (8 - 6 = 2) is still needed
  // only through the slices of current_. The lists must be built before the move, which leaves s
  // null.
  current_->slices.push_back(std::move(s));
  unmarkStaleReferences(list_);
  EXPECT_FALSE(a->referenced);
  EXPECT_TRUE(b->referenced);
  EXPECT_TRUE(c->referenced);
  EXPECT_TRUE(d->referenced);  // after the first unfinished picture
}

// In list order the pictures are current_, two IDRs, later and a third IDR. Starting from later,
// the nearest IDR before it is the second one, and the result runs from there to the end of the
// list: three pictures, including the IDR after later. A null picture gives the whole list.
TEST_F(RefListsTest, PicturesFromTheLastIdrAtOrBeforeThePicture) {
  addPicture(0, 0, true, NAL_IDR_W_RADL);
  VvcPicture* idr = addPicture(0, 0, true, NAL_IDR_N_LP);
  VvcPicture* later = addPicture(4, 0);
  VvcPicture* idrAfter = addPicture(0, 0, true, NAL_IDR_W_RADL);
  const PictureList fromLater = picturesFromLastIdr(list_, later);
  ASSERT_EQ(fromLater.size(), 3u);
  EXPECT_EQ(fromLater.front(), idr);
  EXPECT_EQ(fromLater.back(), idrAfter);
  EXPECT_EQ(picturesFromLastIdr(list_, nullptr).size(), list_.size());
}

}  // namespace
}  // namespace vvc
