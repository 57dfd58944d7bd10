/*
 * Turns the scaling windows of the current picture and a reference into two fixed-point ratios and
 * checks their limits. For each inter slice, scaleRefPicList clears the table, runs getRprScaling
 * on the active entries, and only then relinks the lists, so a refused entry leaves refPicList
 * unchanged, though refScale may already be partly rewritten.
 */
#include "ref_scaling.h"

#include <algorithm>

#include "log.h"
#include "picture.h"
#include "pps.h"
#include "sps.h"

namespace vvc {

namespace {

// Indexed by chroma format: 1 (4:2:0) halves both directions, 2 (4:2:2) only the width. Window
// offsets count in these units, hence the multiplication to luma samples.
constexpr int kSubWidthC[4] = {1, 2, 2, 1};
constexpr int kSubHeightC[4] = {1, 2, 1, 1};

// The window's offsets, zero while it is not enabled.
VvcWindow effective(const VvcWindow& w) { return w.enabled ? w : VvcWindow(); }

// Callers pass their own __LINE__, so the log tells apart checks that all return -1.
int failCheck(int line) { return logFailure("getRprScaling", line, -1); }

}  // namespace

int getRprScaling(const VvcSps& sps, const VvcPps& pps, const VvcPicture& ref, int32_t* xScale,
                  int32_t* yScale) {
  const int format = std::clamp(sps.sps_chroma_format_idc, 0, 3);
  const int64_t subW = kSubWidthC[format], subH = kSubHeightC[format];
  const VvcWindow cur = effective(pps.scalingWindow);
  const int64_t picW = pps.pps_pic_width_in_luma_samples;
  const int64_t picH = pps.pps_pic_height_in_luma_samples;
  const int64_t curW = picW - subW * (static_cast<int64_t>(cur.left) + cur.right);
  const int64_t curH = picH - subH * (static_cast<int64_t>(cur.top) + cur.bottom);
  // A reference without a PPS counts as having no window, so its full size is used.
  const VvcPps* refPps = ref.cs ? ref.cs->pps.get() : nullptr;
  const VvcWindow rw = refPps != nullptr ? effective(refPps->scalingWindow) : VvcWindow();
  // The ratios round to nearest: refW 1920 against curW 960 gives (1920 * 16384 + 480) / 960 =
  // 32768, twice 1:1.
  const int64_t refW = static_cast<int64_t>(ref.width) - subW * (static_cast<int64_t>(rw.left) + rw.right);
  const int64_t refH = static_cast<int64_t>(ref.height) - subH * (static_cast<int64_t>(rw.top) + rw.bottom);

  *xScale = curW == 0 ? 0 : static_cast<int32_t>(((refW << 14) + (curW >> 1)) / curW);
  *yScale = curH == 0 ? 0 : static_cast<int32_t>(((refH << 14) + (curH >> 1)) / curH);

  const int64_t minCb = std::max<int64_t>(8, sps.minCbSizeY);
  // Cross-multiplied to avoid division: with picW 960, curW 960, minCb 8 and refW 1920, a maximum
  // of 1920 passes (1843200 against 1827840), 1900 fails.
  if (static_cast<int64_t>(sps.sps_pic_width_max_in_luma_samples) * curW < (picW - minCb) * refW)
    return failCheck(__LINE__);
  if (static_cast<int64_t>(sps.sps_pic_height_max_in_luma_samples) * curH < (picH - minCb) * refH)
    return failCheck(__LINE__);
  if (2 * curW < refW) return failCheck(__LINE__);
  if (2 * curH < refH) return failCheck(__LINE__);
  if (curW > 8 * refW) return failCheck(__LINE__);
  if (curH > 8 * refH) return failCheck(__LINE__);
  // The current picture's scaling window offsets.
  const int64_t offsets[6][2] = {
      {subW * cur.left, picW},  {subW * cur.right, picW},
      {subH * cur.top, picH},   {subH * cur.bottom, picH},
      {subW * (static_cast<int64_t>(cur.left) + cur.right), picW},
      {subH * (static_cast<int64_t>(cur.top) + cur.bottom), picH},
  };
  // Sums are tested too, since offsets of 1000 and 1000 in 1920 pass singly yet leave no window.
  for (const auto& o : offsets)
    if (o[0] < -15 * o[1] || o[0] >= o[1]) return failCheck(__LINE__);
  return 0;
}

void releaseScaledRefs(VvcPictureSlice& /*slice*/, ScaledRefTable& table) {
  for (auto& scaled : table) scaled.reset();
}

int scaleRefPicList(VvcPictureSlice& slice, ScaledRefTable& table) {
  VvcPicture& picture = *slice.picture;
  // Set before the intra return, because a later slice refuses a reference whose link is null.
  picture.unscaledPicture = &picture;
  const VvcSlice& h = slice.header;
  if (h.isIntra()) return 0;
  releaseScaledRefs(slice, table);
  const VvcSps* sps = slice.spsRef ? slice.spsRef.get() : h.sps;
  const VvcPps* pps = slice.ppsRef ? slice.ppsRef.get() : h.pps;
  if (sps == nullptr || pps == nullptr) return logFailure("scaleRefPicList", __LINE__, -1);
  const int lists = h.sliceType == 0 ? 2 : 1;
  VvcPicture* scaled[2][16] = {};
  for (int l = 0; l < lists; ++l)
    for (int i = 0; i < std::min<int>(h.numRefIdxActive[l], 16); ++i) {
      VvcPicture* ref = slice.refPicList[l][i];
      if (ref == nullptr) continue;
      const int status = getRprScaling(*sps, *pps, *ref, &slice.refScale[l][i][0], &slice.refScale[l][i][1]);
      if (status != 0) return logFailure("scaleRefPicList", __LINE__, status);
      if (ref->unscaledPicture == nullptr) return logFailure("scaleRefPicList", __LINE__, -1);
      // Prediction reads every reference at its own size.
      scaled[l][i] = ref;
    }
  // Runs only once every entry has passed.
  for (int l = 0; l < lists; ++l)
    for (int i = 0; i < std::min<int>(h.numRefIdxActive[l], 16); ++i) {
      VvcPicture* ref = slice.refPicList[l][i];
      if (ref == nullptr) continue;
      slice.unscaledRefPicList[l][i] = ref;
      slice.refPicList[l][i] = scaled[l][i];
      scaled[l][i]->unscaledPicture = ref;
    }
  return 0;
}

}  // namespace vvc
