// SAO syntax of one CTU.
#pragma once

#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

// Parses sao() of the CTU into its VVCD_SaoCtuParam. With both slice SAO
// flags clear nothing is read or written. 0; -3 for a null argument; -26 for
// a value outside its range.
int VVCD_LPF_DeriveSaoParamCtu(VVCD_CABAC_Ctx* cabac, const vvc::VvcSps* sps,
                               const vvc::VvcPps* pps, const vvc::VvcSlice* slice,
                               VVCD_CtuRecord* ctu);
