// Reference picture scaling ratios and their constraints, against worked
// values of the H.266 RefPicScale derivation computed by hand.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "log.h"
#include "picture.h"
#include "pps.h"
#include "ref_scaling.h"
#include "sps.h"

namespace vvc {
namespace {

// Checks the scaling ratios between a current picture and its references, first for a single pair
// through getRprScaling and then for the reference lists of a slice through scaleRefPicList. Small
// helpers build just the parameter sets and pictures that these calls need. Ratios are in units of
// 1/16384, so 16384 means equal size. Failed checks are seen both as a return value of -1 and as
// text in the log, which is gathered in this global string.
std::string g_log;

// Takes messages of every level and appends them, so a test can search the text of several calls
// at once.
void captureLog(int, const char* format, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  g_log += buffer;
}

// Starts with an empty log and removes the callback when it goes out of scope, also when an ASSERT
// leaves the test early.
class LogCapture {
 public:
  LogCapture() {
    g_log.clear();
    vvcd_set_log_callback(captureLog);
  }
  ~LogCapture() { vvcd_set_log_callback(nullptr); }
  bool contains(const char* text) const { return g_log.find(text) != std::string::npos; }
  const std::string& text() const { return g_log; }
};

// The size and scaling window from which both the current picture's PPS and a reference picture
// are built.
struct Geometry {
  uint32_t width, height;
  VvcWindow window;  // scaling window, chroma units
};

std::shared_ptr<VvcPps> makePps(const Geometry& g) {
  auto pps = std::make_shared<VvcPps>();
  pps->pps_pic_width_in_luma_samples = g.width;
  pps->pps_pic_height_in_luma_samples = g.height;
  pps->scalingWindow = g.window;
  return pps;
}

// The size is stored both in the picture and in its PPS, and the two must agree; building them
// from one Geometry ensures that.
std::unique_ptr<VvcPicture> makePicture(const Geometry& g) {
  auto p = std::make_unique<VvcPicture>();
  p->width = g.width;
  p->height = g.height;
  p->cs = std::make_unique<PicDecodeState>();
  p->cs->pps = makePps(g);
  return p;
}

// With the default 4:2:0 format, one window unit stands for two luma samples in each direction.
// The maximum size matters because a reference can fail against it before its ratio is looked at.
VvcSps makeSps(uint32_t maxWidth, uint32_t maxHeight, int chromaFormat = 1) {
  VvcSps sps;
  sps.sps_chroma_format_idc = chromaFormat;
  sps.sps_pic_width_max_in_luma_samples = maxWidth;
  sps.sps_pic_height_max_in_luma_samples = maxHeight;
  sps.minCbSizeY = 4;
  return sps;
}

// Takes the offsets in the order left, right, top, bottom and switches the window on.
VvcWindow window(int32_t left, int32_t right, int32_t top, int32_t bottom) {
  VvcWindow w;
  w.enabled = 1;
  w.left = left;
  w.right = right;
  w.top = top;
  w.bottom = bottom;
  return w;
}

// Each expected ratio is the reference size shifted left by 14, plus half the current size,
// divided by the current size, with windows taken off first. Width and height are handled
// separately, so one can be out of range while the other is 16384.
TEST(GetRprScaling, WorkedValues) {
  struct Case {
    const char* what;
    uint32_t maxW, maxH;
    Geometry current, reference;
    int status;
    int32_t x, y;
  } cases[] = {
      // 4:2:0, 1920 against a 960 reference, no windows: half the size.
      {"half", 1920, 1080, {1920, 1080, {}}, {960, 540, {}}, 0, 8192, 8192},
      {"same size", 1920, 1080, {1920, 1080, {}}, {1920, 1080, {}}, 0, 16384, 16384},
      // (3842 << 14) + 960 over 1920 = 32785: more than twice as wide. With
      // the sequence's maximum at the picture's size the maximum-size check
      // fails first, with a larger maximum the two-times check.
      {"over twice, maximum", 1920, 1080, {1920, 1080, {}}, {3842, 1080, {}}, -1, 32785, 16384},
      {"over twice", 8192, 4320, {1920, 1080, {}}, {3842, 1080, {}}, -1, 32785, 16384},
      {"exactly twice", 8192, 4320, {1920, 1080, {}}, {3840, 2160, {}}, 0, 32768, 32768},
      // (200 << 14) + 960 over 1920 = 1707: more than eight times smaller.
      {"eight times smaller", 1920, 1080, {1920, 1080, {}}, {200, 1080, {}}, -1, 1707, 16384},
      // A window of 8 chroma columns each side (16 luma): 1888 scaled; the
      // reference's window of 4 (8 luma) each side: 944 scaled.
      // ((944 << 14) + 944) / 1888 = 8192.
      {"windows", 1920, 1080, {1920, 1080, window(8, 8, 0, 0)}, {960, 540, window(4, 4, 0, 0)},
       0, 8192, 8192},
      // A window offset must stay inside the picture.
      {"window outside", 1920, 1080, {1920, 1080, window(0, 0, 540, -540)}, {1920, 1080, {}},
       -1, 16384, 16384},
  };
  for (const Case& c : cases) {
    const VvcSps sps = makeSps(c.maxW, c.maxH);
    const auto pps = makePps(c.current);
    const auto ref = makePicture(c.reference);
    // Start values that no case expects, so an output that was not written shows up.
    int32_t x = -7, y = -7;
    EXPECT_EQ(getRprScaling(sps, *pps, *ref, &x, &y), c.status) << c.what;
    // The ratios are written even when a check fails.
    EXPECT_EQ(x, c.x) << c.what;
    // In the case with the window outside, the offsets 540 and -540 cancel out: the scaled height
    // stays 1080 and the ratio 16384, so only the check of the offsets themselves can fail.
    EXPECT_EQ(y, c.y) << c.what;
  }
}

// The log must name the function whose check failed.
TEST(GetRprScaling, FailureIsLoggedWithTheFunction) {
  LogCapture capture;
  const VvcSps sps = makeSps(1920, 1080);
  const auto pps = makePps({1920, 1080, {}});
  const auto ref = makePicture({3842, 1080, {}});
  int32_t x = 0, y = 0;
  ASSERT_EQ(getRprScaling(sps, *pps, *ref, &x, &y), -1);
  EXPECT_TRUE(capture.contains("function is getRprScaling")) << capture.text();
}

TEST(GetRprScaling, WindowOffsetsCountOnlyWhenEnabled) {
  const VvcSps sps = makeSps(1920, 1080);
  // If these offsets were counted, the current width would shrink to 1920 - 32 = 1888 and the
  // horizontal ratio would become 16662 instead of 16384.
  VvcWindow off = window(8, 8, 0, 0);
  off.enabled = 0;
  const auto pps = makePps({1920, 1080, off});
  const auto ref = makePicture({1920, 1080, {}});
  int32_t x = 0, y = 0;
  EXPECT_EQ(getRprScaling(sps, *pps, *ref, &x, &y), 0);
  EXPECT_EQ(x, 16384);
  EXPECT_EQ(y, 16384);
}

// Holds a 1920x1080 current picture and a slice that refers to it with matching parameter sets.
// Tests set the slice type and the active entry counts, then fill the lists with addReference.
class ScaleRefPicListTest : public ::testing::Test {
 protected:
  ScaleRefPicListTest() {
    sps_ = std::make_shared<VvcSps>(makeSps(1920, 1080));
    current_ = makePicture({1920, 1080, {}});
    slice_.picture = current_.get();
    slice_.spsRef = sps_;
    slice_.ppsRef = makePps({1920, 1080, {}});
  }
  // Makes a reference owned by the fixture. By default it is linked to itself as its own unscaled
  // picture; passing false leaves that link out for the failure test.
  VvcPicture* addReference(const Geometry& g, bool linked = true) {
    refs_.push_back(makePicture(g));
    VvcPicture* r = refs_.back().get();
    if (linked) r->unscaledPicture = r;
    return r;
  }
  std::shared_ptr<VvcSps> sps_;
  std::unique_ptr<VvcPicture> current_;
  // Holds pointers, so the addresses handed out by addReference stay valid when the vector grows.
  std::vector<std::unique_ptr<VvcPicture>> refs_;
  VvcPictureSlice slice_;
  ScaledRefTable table_;
};

// An intra slice has no references to scale, but the current picture must still get its link to
// itself, which later slices need when they refer to it.
TEST_F(ScaleRefPicListTest, IntraSliceOnlyLinksThePicture) {
  slice_.header.sliceType = 2;
  EXPECT_EQ(scaleRefPicList(slice_, table_), 0);
  EXPECT_EQ(current_->unscaledPicture, current_.get());
}

TEST_F(ScaleRefPicListTest, BSliceRatiosPerListAndEntry) {
  slice_.header.sliceType = 0;
  slice_.header.numRefIdxActive[0] = 2;
  slice_.header.numRefIdxActive[1] = 1;
  VvcPicture* same = addReference({1920, 1080, {}});
  VvcPicture* half = addReference({960, 540, {}});
  slice_.refPicList[0][0] = same;
  slice_.refPicList[0][1] = half;
  slice_.refPicList[1][0] = half;
  // The call must clear entries that it does not use, which the loop at the end of the test
  // confirms.
  table_[3] = std::make_unique<VvcPicture>();  // left from an earlier slice
  ASSERT_EQ(scaleRefPicList(slice_, table_), 0);
  EXPECT_EQ(current_->unscaledPicture, current_.get());
  EXPECT_EQ(slice_.refScale[0][0][0], 16384);
  EXPECT_EQ(slice_.refScale[0][0][1], 16384);
  // The indices are list, entry and direction, with 0 for horizontal and 1 for vertical. The
  // 960x540 reference is half as large both ways, hence 8192.
  EXPECT_EQ(slice_.refScale[0][1][0], 8192);
  EXPECT_EQ(slice_.refScale[1][0][1], 8192);
  // Every reference is its own scaled picture, linked back to itself.
  EXPECT_EQ(slice_.refPicList[0][1], half);
  EXPECT_EQ(slice_.unscaledRefPicList[0][1], half);
  EXPECT_EQ(slice_.unscaledRefPicList[1][0], half);
  EXPECT_EQ(half->unscaledPicture, half);
  for (const auto& scaled : table_) EXPECT_EQ(scaled, nullptr);
}

TEST_F(ScaleRefPicListTest, PSliceIgnoresListOne) {
  slice_.header.sliceType = 1;
  slice_.header.numRefIdxActive[0] = 1;
  slice_.header.numRefIdxActive[1] = 1;
  slice_.refPicList[0][0] = addReference({1920, 1080, {}});
  // 8000 is more than twice 1920 and also above the sequence's maximum width, so success shows
  // that list 1 was not examined, even though its active count is 1.
  slice_.refPicList[1][0] = addReference({8000, 1080, {}});  // would fail
  EXPECT_EQ(scaleRefPicList(slice_, table_), 0);
  // The ratio keeps its initial zero because nothing was written for this list.
  EXPECT_EQ(slice_.refScale[1][0][0], 0);
}

// Covers two separate reasons for stopping: a reference that is too large, and one that has no
// link to its unscaled picture.
TEST_F(ScaleRefPicListTest, FailingChecksAndMissingLinksStopTheSlice) {
  LogCapture capture;
  slice_.header.sliceType = 1;
  slice_.header.numRefIdxActive[0] = 1;
  slice_.refPicList[0][0] = addReference({3842, 1080, {}});
  EXPECT_EQ(scaleRefPicList(slice_, table_), -1);
  EXPECT_TRUE(capture.contains("function is scaleRefPicList")) << capture.text();
  // This reference has the same size as the current picture, so its ratio is valid and only the
  // missing link can cause the failure.
  slice_.refPicList[0][0] = addReference({1920, 1080, {}}, false);
  EXPECT_EQ(scaleRefPicList(slice_, table_), -1);
}

}  // namespace
}  // namespace vvc
