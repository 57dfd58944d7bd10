// Prediction data of an intra coding unit: the luma mode (BDPCM, MIP,
// multiple reference lines, intra sub-partitions, most-probable-mode list)
// and the chroma mode (BDPCM, CCLM, the derived mode of the collocated luma).
#pragma once

#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcPicHeader;
class VvcSps;
}  // namespace vvc

// Parses the intra prediction data of the CU whose entries were set up by the
// coding unit: the luma part for tree types 0 (single) and 1 (luma), the
// chroma part for tree types 0 and 2 (chroma) unless the format is 4:0:0.
// lumaTuSlot / chromaTuSlot are the CTU's next free TU entries: the luma TUs
// of the CU (one per intra sub-partition) and its chroma TU are marked intra
// there. cu and lumaTuSlot may be null for the chroma tree, chromaCu and
// chromaTuSlot for the luma tree. Returns 0; -3 for a missing argument; -26
// for a tree type above 2 or a value out of range (nothing is written then).
int VVCD_INTRA_Parse(VVCD_CuEntry* cu, VVCD_ChromaCuEntry* chromaCu, const vvc::VvcSps* sps,
                     VVCD_CABAC_Ctx* cabac, int treeType, const vvc::VvcPicHeader* ph,
                     VVCD_CtuRecord* ctu, VVCD_LumaTuEntry* lumaTuSlot,
                     VVCD_ChromaTuEntry* chromaTuSlot);

// The five most probable modes of H.266 from the left (A) and above (B)
// candidate modes, in list order.
void VVCD_INTRA_MpmList(int candA, int candB, int list[5]);

// The luma mode coded by intra_luma_mpm_remainder (0..60) given the MPM list:
// the remainder counts the modes that are neither planar nor in the list.
int VVCD_INTRA_ModeFromRemainder(int remainder, const int mpmList[5]);
