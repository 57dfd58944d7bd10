// Motion of one inter CU: the dispatch over the regular derivations
// (inter_motion.cpp) and the affine and subblock ones (inter_affine.cpp),
// which share their motion helpers through inter_motion_internal.h; neither
// of the two includes the other.
#include "inter_affine.h"
#include "inter_motion.h"
#include "inter_motion_internal.h"

using namespace vvcd_inter_detail;

// Routes one inter CU to the derivation its merge and mode bits select, and that derivation fills
// in the CU's motion. Missing inputs return -3 and a CU whose predMode is not 0 returns -5, before
// anything is written. Subblock merge, affine prediction and GPM return straight after their
// derivation. Regular merge, MMVD, CIIP and plain vector prediction go on to the history update,
// so the lut changes for those alone.
int VVCD_INTER_InferMotion(const VVCD_InterMotionParams* p, const VVCD_InterMotionView* v,
                           VVCD_HmvpLut* lut, VVCD_CuEntry* cu) {
  if (!p || !v || !lut || !cu || !v->parseState || !v->cuIndexMap || !v->cuEntries || !v->motion)
    return -3;
  if (VVCD_GetBits(cu->modeBits, vvcd_mode::predMode) != 0) return -5;
  const bool merge = flag(*cu, vvcd_flag::merge);
  if (merge && flag(*cu, vvcd_flag::subblockMerge)) {
    const int idx = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::subblockMergeIdx));
    VVCD_SubblockMergeList list;
    VVCD_INTER_BuildSubblockMergeList(*p, *v, *cu, idx, &list);
    if (idx < list.count) VVCD_INTER_ApplySubblockMerge(*p, *v, list, idx, cu);
    return 0;
  }
  if (!merge && flag(*cu, vvcd_flag::affine)) {
    VVCD_INTER_DeriveAffineAmvp(*p, *v, cu);
    return 0;
  }
  if (merge && flag(*cu, vvcd_flag::regularMerge)) {
    if (VVCD_GetBits(cu->modeBits, vvcd_mode::mmvd)) {
      VVCD_INTER_DeriveMmvd(*p, *v, *lut, cu);
    } else {
      const int idx = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mergeIdx));
      VVCD_MergeCandList list;
      VVCD_INTER_BuildMergeList(*p, *v, *lut, *cu, idx, &list);
      VVCD_INTER_ApplyMergeCandidate(list, idx, *v, cu);
    }
  } else if (merge && !flag(*cu, vvcd_flag::ciip)) {
    // What is left among merge CUs, neither regularMerge nor ciip, is GPM.
    VVCD_INTER_DeriveGpm(*p, *v, *lut, cu);
    return 0;
  } else if (merge) {
    const int idx = static_cast<int>(VVCD_GetBits(cu->flagBits, vvcd_flag::mergeIdx));
    VVCD_MergeCandList list;
    VVCD_INTER_BuildMergeList(*p, *v, *lut, *cu, idx, &list);
    VVCD_INTER_ApplyMergeCandidate(list, idx, *v, cu);
  } else {
    VVCD_INTER_DeriveAmvp(*p, *v, *lut, cu);
  }
  // Read back after the derivation, since the history takes the motion just stored at the CU's
  // top-left 4x4 unit.
  const VVCD_MotionEntry* e = entry_at(*v, cu->posX4 * 4, cu->posY4 * 4);
  VVCD_INTER_UpdateHistory(*p, *cu, *e, false, lut);
  return 0;
}
