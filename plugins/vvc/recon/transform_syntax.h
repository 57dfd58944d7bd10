// Residual side of a coding unit: cu_coded_flag, the subblock transform, the
// colour-transform flag, the transform tree with its implicit, ISP and SBT
// splits, each transform unit's coded flags, QP delta, chroma QP offset,
// joint Cb-Cr flag, transform skip and coefficients, then the LFNST and MTS
// indices, the CU's QP and the chroma QP maps.
#pragma once

#include <cstdint>

#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcChromaQpTables;
class VvcPicHeader;
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

// Everything after the prediction data of one coding unit. treeType is 0
// single, 1 luma, 2 chroma tree; the slice is ctu->sliceHeader. lumaTuSlot
// and chromaTuSlot are the CU's first free TU entries (the CTU's counts);
// TUs are appended from there. -3 for a null argument, -26 for a tree type
// above 2, a decoded value out of range or more TUs or coefficients than the
// CTU holds.
int VVCD_IQT_Parse(const vvc::VvcSps* sps, const vvc::VvcPps* pps, const vvc::VvcPicHeader* ph,
                   VVCD_CtuRecord* ctu, VVCD_CuEntry* cu, VVCD_ChromaCuEntry* chromaCu,
                   VVCD_LumaTuEntry* lumaTuSlot, VVCD_ChromaTuEntry* chromaTuSlot, int treeType,
                   VVCD_CABAC_Ctx* cabac);

// The transform tree over a block of the CU; x, y, width, height are inside
// the CTU, in luma samples (chroma samples for the chroma tree).
int VVCD_IQT_transform_tree(const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                            const vvc::VvcPicHeader* ph, VVCD_CtuRecord* ctu, VVCD_CuEntry* cu,
                            VVCD_ChromaCuEntry* chromaCu, VVCD_LumaTuEntry* lumaTuSlot,
                            VVCD_ChromaTuEntry* chromaTuSlot, int treeType, VVCD_CABAC_Ctx* cabac,
                            int x, int y, int width, int height);

// One transform unit; subTuIndex numbers the SBT halves and ISP
// sub-partitions.
int VVCD_IQT_transform_unit(const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                            const vvc::VvcPicHeader* ph, VVCD_CtuRecord* ctu, VVCD_CuEntry* cu,
                            VVCD_ChromaCuEntry* chromaCu, VVCD_LumaTuEntry* lumaTuSlot,
                            VVCD_ChromaTuEntry* chromaTuSlot, int x, int y, int width, int height,
                            int treeType, int subTuIndex, VVCD_CABAC_Ctx* cabac);

// Restarts the luma QP predictor at the slice QP (at the start of a slice,
// a tile and, with entropy coding sync, a CTU row).
void VVCD_IQT_InitSliceParam(VVCD_ParseState* ps, const vvc::VvcSlice& slice);

