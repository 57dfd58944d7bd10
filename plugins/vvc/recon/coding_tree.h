// CTU syntax: SAO and ALF parameters, the implicit quad split of intra
// dual-tree CTUs, the recursive coding tree with its split decisions, and
// the coding unit up to its prediction mode (the prediction data and the
// transform tree are parsed by the intra, inter and transform syntax).
#pragma once

#include <cstdint>

#include "aps_payload.h"
#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcPicHeader;
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

struct VVCD_DECODER_Ctx;

// What the coding tree of one CTU reads and writes, besides the node
// arguments. Built by VVCD_coding_tree_unit.
struct VVCD_TreeCtx {
  VVCD_DECODER_Ctx* dec;
  VVCD_CABAC_Ctx* cabac;
  const vvc::VvcSps* sps;
  const vvc::VvcPps* pps;
  const vvc::VvcPicHeader* ph;
  const vvc::VvcSlice* slice;
  VVCD_CtuRecord* ctu;
  int picWidth, picHeight;
  bool intraSlice;
  bool dualTreeIntra;  // I slice with qtbtt_dual_tree_intra_flag
  bool entropyCodingSync;
  int cuQpDeltaSubdiv;         // -1 when cu_qp_delta is off
  int cuChromaQpOffsetSubdiv;  // -1 when CU chroma QP offsets are off
};

// Split allowances of a coding-tree node (H.266's allowSplitQt, allowSplitBtVer,
// allowSplitBtHor, allowSplitTtVer, allowSplitTtHor).
struct VVCD_AllowedSplits {
  bool qt, btVer, btHor, ttVer, ttHor;
  bool any() const { return qt || btVer || btHor || ttVer || ttHor; }
  bool anyMtt() const { return btVer || btHor || ttVer || ttHor; }
};

// Partition limits in force for a node, luma samples.
struct VVCD_PartitionLimits {
  int minQtSize, maxBtSize, maxTtSize, maxMttDepth, minCbSize;
};

// The limits of the tree type in a slice of the given type: the picture
// header's values (its override or the SPS's), chroma ones for the chroma
// tree of an intra slice, inter ones for P and B slices. depthOffset is added
// to the MTT depth limit.
VVCD_PartitionLimits VVCD_PartitionLimitsFor(const vvc::VvcSps& sps, const vvc::VvcPicHeader& ph,
                                             bool intraSlice, int treeType, int depthOffset);

// Allowed splits of the node at (x, y) of width x height, as H.266 derives
// them: picture edges, 64x64 pipeline units, chroma-tree minimum sizes, mode
// types, and no binary split of a ternary middle part (partIdx 1) in the
// ternary split's direction (parentSplit: split code of the parent node).
VVCD_AllowedSplits VVCD_DeriveAllowedSplits(const VVCD_PartitionLimits& limits, int x, int y,
                                            int width, int height, int picWidth, int picHeight,
                                            int mttDepth, int partIdx, int parentSplit,
                                            int treeType, int modeType);

// modeTypeCondition of a node split with splitCode (0 TT hor, 1 BT hor, 2 TT
// ver, 3 BT ver, 4 quad): 0 keep, 1 intra-only children, 2 read non_inter_flag.
int VVCD_ModeTypeCondition(bool dualTreeIntra, int modeTypeCurr, int chromaFormatIdc,
                           bool intraSlice, int width, int height, int splitCode);

// Parses the whole CTU. alfApsById: the slice's ALF APS records by id (8).
int VVCD_coding_tree_unit(VVCD_DECODER_Ctx* dec, const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                          const vvc::VvcPicHeader* ph, const VVCD_ApsRecord* const* alfApsById,
                          const vvc::VvcSlice* slice, VVCD_CtuRecord* ctu,
                          VVCD_CuEntry* firstCuEntry, VVCD_ChromaCuEntry* firstChromaCuEntry);

int VVCD_dual_tree_implicit_qt_split(int x, int y, int size, int depth, VVCD_TreeCtx& t);

int VVCD_coding_tree(int x, int y, int width, int height, bool qgLuma, bool qgChroma, int cbSubdiv,
                     int cqtDepth, int mttDepth, int parentSplit, int depthOffset, int partIdx,
                     int treeType, int modeType, VVCD_TreeCtx& t);

int VVCD_coding_unit(int x, int y, int width, int height, int cqtDepth, int mttDepth, int treeType,
                     int modeType, VVCD_TreeCtx& t);
