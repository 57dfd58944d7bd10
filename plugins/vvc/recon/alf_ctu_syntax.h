// CTU-level ALF syntax: which filters a CTU uses.
#pragma once

#include "alf_ctu.h"
#include "aps_payload.h"
#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcSlice;
class VvcSps;
}  // namespace vvc

// Parses the CTU's alf_ctb_flag, alf_use_aps_flag, alf_luma_prev_filter_idx /
// alf_luma_fixed_filter_idx, alf_ctb_filter_alt_idx and alf_ctb_cc_cb_idc /
// alf_ctb_cc_cr_idc into its VVCD_AlfCtuParam (cleared first). alfApsById
// holds the slice's ALF APS records by APS id (8 entries); the counts of
// chroma alternatives and CC-ALF filters come from there. 0; -3 (logged) when
// cabac, sps or ctu is null; -26 when a list position or an APS the slice
// refers to is out of range or missing.
int VVCD_ALF_DeriveParamCtu(VVCD_CABAC_Ctx* cabac, const vvc::VvcSlice* slice,
                            const VVCD_ApsRecord* const* alfApsById, const vvc::VvcSps* sps,
                            VVCD_CtuRecord* ctu);
