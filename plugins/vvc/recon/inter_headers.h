// The parts of the inter stages' parameter records that come from the
// parameter sets, the picture header and the slice header. What needs the
// reference pictures themselves (their planes, long-term marks in the
// current picture, the collocated picture's motion) is filled by the
// picture code.
#pragma once

#include "inter_mc.h"
#include "inter_motion.h"
#include "inter_refine.h"
#include "inter_subblock_pred.h"

namespace vvc {
class VvcPicHeader;
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

// Geometry, candidate-list sizes, tool switches, slice type, active
// reference counts, POCs of the current picture and of RefPicList entries
// (slice.refPoc). Leaves ref[][].longTerm and col untouched.
void VVCD_INTER_MotionParamsFromHeaders(const vvc::VvcSps& sps, const vvc::VvcPps& pps,
                                        const vvc::VvcPicHeader& ph, const vvc::VvcSlice& slice,
                                        VVCD_InterMotionParams* p);

// Weights (derived values of the slice's weight table), the weighted
// prediction switches, slice type, geometry and current POC. Leaves ref[][]
// and refLongTerm untouched.
void VVCD_INTER_PredSliceFromHeaders(const vvc::VvcSps& sps, const vvc::VvcPps& pps,
                                     const vvc::VvcSlice& slice, VVCD_InterPredSlice* s);

VVCD_InterRefineFlags VVCD_INTER_RefineFlagsFromHeaders(const vvc::VvcSps& sps,
                                                        const vvc::VvcPicHeader& ph);
VVCD_ProfFlags VVCD_INTER_ProfFlagsFromHeaders(const vvc::VvcSps& sps, const vvc::VvcPicHeader& ph);
