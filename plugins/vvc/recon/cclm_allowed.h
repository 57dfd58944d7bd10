// Whether a chroma block may signal the cross-component linear model: always
// outside the chroma tree of an intra dual tree and with CTUs of 32; inside
// it, only when the chroma split of the block's 64x64 region and the luma
// coding of the same region keep luma and chroma aligned closely enough
// (H.266's CclmEnabled).
#pragma once

#include "ctu_records.h"

// ctuSize: CtbSizeY. treeType: VVCD_TREE_CHROMA only for the chroma tree of
// an intra dual tree (a local dual tree's chroma is always allowed and is
// passed as VVCD_TREE_SINGLE). parseStage: 0 answers "allowed" without
// looking further. colLumaCu: the luma CU collocated with the chroma block's
// top-left sample (read only in the dual-tree case; null gives "not
// allowed"). chromaCu: the chroma CU entry. ctu: the CTU record with the
// split codes of the coding tree.
bool VVCD_INTRA_CclmAllowed(int ctuSize, int treeType, int parseStage,
                            const VVCD_CuEntry* colLumaCu, VVCD_ChromaCuEntry chromaCu,
                            const VVCD_CtuRecord* ctu);
