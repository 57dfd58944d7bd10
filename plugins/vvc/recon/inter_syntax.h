// Prediction data of inter and intra-block-copy coding units: the merge
// variants (subblock, regular, MMVD, CIIP, GPM, IBC merge) and the coded
// motion (inter_pred_idc, affine, SMVD, reference indices, motion vector
// differences, predictor flags, AMVR, BCW). Motion vectors themselves are
// derived later from what is stored here.
#pragma once

#include <cstdint>

#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcPicHeader;
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

// Parses the prediction data of an inter or IBC CU (predMode already set) of
// the slice `slice` into cu; the MVDs of an affine CU go to its motion slot in
// the CTU record's affineMvdStore. Explicit weights are those of `slice`, the
// CU's own slice. Returns 0; -3 for a missing argument; -26 for a value out
// of range (nothing is written then).
int VVCD_INTER_Parse(VVCD_CABAC_Ctx* cabac, const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                     const vvc::VvcPicHeader* ph, const vvc::VvcSlice* slice, VVCD_CtuRecord* ctu,
                     VVCD_CuEntry* cu);

// mvd_coding: writes the horizontal and vertical difference, unscaled, to
// mvd. 0, or -26 when a magnitude exceeds 2^17 (H.266's range of a
// difference).
int VVCD_INTER_ParseMvd(int32_t mvd[2], VVCD_CABAC_Ctx* cabac);

// Position of the BCW weight of bcw_idx (0..4) in the ascending list of
// weights w1 = -2, 3, 4, 5, 10 (eighths).
inline int VVCD_INTER_BcwPosition(int bcwIdx) {
  static const int kPosition[5] = {2, 3, 1, 4, 0};
  return kPosition[bcwIdx];
}
