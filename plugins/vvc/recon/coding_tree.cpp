/*
 * Parses one CTU: the SAO and ALF parameters come first, then the recursive split tree, whose
 * leaves become CU records with prediction and transform data. Each tree node works out which
 * splits are allowed, reads only the CABAC bins needed to choose among them and recurses in coding
 * order; a leaf goes to the coding-unit parser. Intra slices with a dual tree code luma and then
 * chroma for each region of at most 64x64, while a local dual tree does this for small nodes only.
 * The CTU record and its parse state carry the quantization group marks, QP predictor and split
 * records from node to node, so the order of calls is part of the bitstream syntax. The first
 * non-zero status stops the parse and is returned.
 */
#include "coding_tree.h"

#include <algorithm>

#include "alf_ctu_syntax.h"
#include "cabac_elements.h"
#include "ctu_parse_state.h"
#include "decoder_ctx.h"
#include "inter_syntax.h"
#include "intra_syntax.h"
#include "log.h"
#include "pic_header.h"
#include "pps.h"
#include "sao_syntax.h"
#include "slice.h"
#include "sps.h"
#include "transform_syntax.h"

namespace {

// These values are stored in the predMode bits of the CU entry and read back from neighbours, so
// writer and readers must share the numbering.
constexpr int kPredInter = 0;
constexpr int kPredIntra = 1;
constexpr int kPredIbc = 2;

// Left or above neighbour of a coding-tree node: available when inside the
// picture and, across a CTU edge, in the same slice and tile.
bool nodeNeighbourAvailable(const VVCD_CtuRecord* ctu, int xN, int yN) {
  // Negative positions must leave here, before the shifts below turn them into a map index. With
  // 128x128 CTUs in a picture 3 CTUs wide, position (127, 130) gives address 1 * 3 + 0 = 3.
  if (xN < 0 || yN < 0) return false;
  const VVCD_ParseState* ps = ctu->parseState;
  const int addr = (yN >> ps->ctuLog2Size) * ps->widthInCtus + (xN >> ps->ctuLog2Size);
  // Inside the current CTU no slice or tile test is needed: the callers ask only for the sample
  // left of or above a node's top-left corner, which precedes the node in coding order.
  if (static_cast<uint32_t>(addr) == ctu->ctuAddr) return true;
  return ctu->sliceIdxMap[addr] == ctu->sliceIdxMap[ctu->ctuAddr] &&
         ctu->tileIdxMap[addr] == ctu->tileIdxMap[ctu->ctuAddr];
}

// What the split contexts need of a neighbouring CU, in luma samples.
struct NeighbourShape {
  // When false, the sizes and depth are zero and carry no meaning, so callers test this first.
  bool available;
  int width, height, qtDepth;
};

// Builds the shape from the CU entry covering (xN, yN), taken from the chroma entries for the
// chroma tree, because the two trees of a dual tree split independently. Chroma sizes are doubled
// to luma samples as 4:2:0 needs, so a 16-wide chroma CU compares as 32. A position without an
// entry counts as unavailable.
NeighbourShape neighbourShape(const VVCD_TreeCtx& t, int xN, int yN, bool chromaTree) {
  NeighbourShape n{false, 0, 0, 0};
  if (!nodeNeighbourAvailable(t.ctu, xN, yN)) return n;
  if (chromaTree) {
    const VVCD_ChromaCuEntry* c = VVCD_ChromaCuAt(t.ctu, *t.sps, xN, yN);
    if (c == nullptr) return n;
    n.width = static_cast<int>(VVCD_GetBits(*c, vvcd_chroma::widthC)) * 2;
    n.height = static_cast<int>(VVCD_GetBits(*c, vvcd_chroma::heightC)) * 2;
    n.qtDepth = static_cast<int>(VVCD_GetBits(*c, vvcd_chroma::qtDepth));
  } else {
    const VVCD_CuEntry* cu = VVCD_CuAt(t.ctu, *t.sps, xN, yN);
    if (cu == nullptr) return n;
    n.width = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4)) * 4;
    n.height = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::height4)) * 4;
    n.qtDepth = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::qtDepth));
  }
  n.available = true;
  return n;
}

// The CU covering (xN, yN) when that neighbour is available, else null.
const VVCD_CuEntry* neighbourCu(const VVCD_TreeCtx& t, int xN, int yN) {
  if (!nodeNeighbourAvailable(t.ctu, xN, yN)) return nullptr;
  return VVCD_CuAt(t.ctu, *t.sps, xN, yN);
}

int predModeOf(const VVCD_CuEntry* cu) {
  return static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::predMode));
}

// Opens a new chroma QP offset group: the offset counts as not yet coded, and the three offsets in
// the parse state return to zero so that those of the previous group do not carry over.
void startChromaQuantGroup(VVCD_TreeCtx& t) {
  t.ctu->chromaQpOffsetCoded = 0;
  VVCD_ParseState* ps = t.ctu->parseState;
  ps->cuQpOffsetCb = ps->cuQpOffsetCr = ps->cuQpOffsetCbCr = 0;
}

}  // namespace

// Picks one of three limit sets from the picture header: 0 for intra slices (luma or single tree),
// 1 for inter slices, 2 for the chroma tree of an intra slice. The depthOffset raises the depth
// limit, so that binary splits made at the picture edge do not use up the depth left for ordinary
// splits.
VVCD_PartitionLimits VVCD_PartitionLimitsFor(const vvc::VvcSps& sps, const vvc::VvcPicHeader& ph,
                                             bool intraSlice, int treeType, int depthOffset) {
  const int k = intraSlice ? (treeType == VVCD_TREE_CHROMA ? 2 : 0) : 1;
  VVCD_PartitionLimits l;
  l.minQtSize = ph.minQtSize[k];
  l.maxBtSize = ph.maxBtSize[k];
  l.maxTtSize = ph.maxTtSize[k];
  l.maxMttDepth = ph.maxMttDepth[k] + depthOffset;
  l.minCbSize = sps.minCbSizeY;
  return l;
}

// Answers for each of the five splits whether the node may use it. The result decides which split
// bins are present in the stream, so a wrong answer here desynchronises CABAC and does not merely
// pick a poor partition. A quad split is refused once mttDepth is non-zero: below a binary or
// ternary split the tree never returns to quad splits.
VVCD_AllowedSplits VVCD_DeriveAllowedSplits(const VVCD_PartitionLimits& limits, int x, int y,
                                            int width, int height, int picWidth, int picHeight,
                                            int mttDepth, int partIdx, int parentSplit,
                                            int treeType, int modeType) {
  const bool chroma = treeType == VVCD_TREE_CHROMA;
  const bool beyondRight = x + width > picWidth;
  const bool beyondBottom = y + height > picHeight;
  VVCD_AllowedSplits a;

  // Quad split (4:2:0: the chroma-tree threshold equals MinQtSizeC).
  a.qt = !(width <= limits.minQtSize || mttDepth != 0 || (chroma && width / 2 <= 4) ||
           (chroma && modeType == VVCD_MODE_TYPE_INTRA));

  // Takes the side being halved as size, but both sides must fit the maximum binary size. With a
  // minimum CB size of 4, a side of 8 may be halved to 4 and a side of 4 may not.
  auto binary = [&](bool vertical) {
    const int size = vertical ? width : height;
    if (size <= limits.minCbSize || width > limits.maxBtSize || height > limits.maxBtSize ||
        mttDepth >= limits.maxMttDepth)
      return false;
    // Keeps chroma blocks from getting too small. An 8x8 luma node has 4x4 = 16 chroma samples and
    // is refused; a chroma width of 4 cannot be halved vertically, since that would give blocks 2
    // samples wide.
    if (chroma && ((width / 2) * (height / 2) <= 16 || (width / 2 == 4 && vertical) ||
                   modeType == VVCD_MODE_TYPE_INTRA))
      return false;
    // Halving 32 luma samples would give 4x4 blocks, which inter prediction does not support.
    if (width * height == 32 && modeType == VVCD_MODE_TYPE_INTER) return false;
    // The next tests steer nodes that cross the picture edge. A vertical split does not shorten a
    // node that hangs over the bottom, and a horizontal one does not narrow a node that hangs over
    // the right. At the corner, binary splits wait until the width is down to the minimum quad
    // size, which leaves the quad split.
    if (vertical && beyondBottom) return false;
    if (vertical && height > 64 && beyondRight) return false;
    if (!vertical && width > 64 && beyondBottom) return false;
    if (beyondRight && beyondBottom && width > limits.minQtSize) return false;
    if (!vertical && beyondRight && !beyondBottom) return false;
    // The middle part of a ternary split may not be halved in the same direction. A width of 32
    // splits into 8, 16, 8; halving the 16 would give four 8s, which two levels of binary splits
    // already produce.
    if (mttDepth > 0 && partIdx == 1 &&
        parentSplit == (vertical ? VVCD_SPLIT_TT_VER : VVCD_SPLIT_TT_HOR))
      return false;
    // Together with the next test this keeps blocks fitted to the 64x64 processing units: a 64x128
    // node may only be halved horizontally, into two 64x64 blocks, and not into 32x128 ones.
    if (vertical && width <= 64 && height > 64) return false;
    if (!vertical && width > 64 && height <= 64) return false;
    return true;
  };
  // The outer parts are a quarter of the side, so the side must exceed twice the minimum CB size:
  // with a minimum of 4, a side of 8 is refused and 16 gives 4, 8, 4. Nodes above 64 or crossing
  // the picture edge are refused, so implicit edge splits are only quad or binary.
  auto ternary = [&](bool vertical) {
    const int size = vertical ? width : height;
    const int maxTt = std::min(limits.maxTtSize, 64);
    if (size <= 2 * limits.minCbSize || width > maxTt || height > maxTt ||
        mttDepth >= limits.maxMttDepth || beyondRight || beyondBottom)
      return false;
    // The same chroma protection with quarters in mind: 32 chroma samples would leave outer parts
    // of 8, and a chroma width of 8 would leave outer parts 2 samples wide.
    if (chroma && ((width / 2) * (height / 2) <= 32 || (width / 2 == 8 && vertical) ||
                   modeType == VVCD_MODE_TYPE_INTRA))
      return false;
    // A quarter of 64 samples is 16, for instance 4x4 from a 4x16 node, too small for inter
    // prediction.
    if (width * height == 64 && modeType == VVCD_MODE_TYPE_INTER) return false;
    return true;
  };
  a.btVer = binary(true);
  a.btHor = binary(false);
  a.ttVer = ternary(true);
  a.ttHor = ternary(false);
  return a;
}

// Decides whether a split makes blocks so small that the children must share one prediction type.
// Returns 0 to keep the current mode type, 1 to force intra, and 2 when a flag in the stream
// chooses. It applies only to a node still open to both types, in a single tree with subsampled
// chroma; once a mode type is fixed, deeper nodes inherit it.
int VVCD_ModeTypeCondition(bool dualTreeIntra, int modeTypeCurr, int chromaFormatIdc,
                           bool intraSlice, int width, int height, int splitCode) {
  if (dualTreeIntra || modeTypeCurr != VVCD_MODE_TYPE_ALL || chromaFormatIdc == 0 ||
      chromaFormatIdc == 3)
    return 0;
  const int area = width * height;
  const bool qt = splitCode == VVCD_SPLIT_QT;
  const bool bt = splitCode == VVCD_SPLIT_BT_HOR || splitCode == VVCD_SPLIT_BT_VER;
  const bool tt = splitCode == VVCD_SPLIT_TT_HOR || splitCode == VVCD_SPLIT_TT_VER;
  // These splits produce luma blocks of 16 samples, for instance 8x8 by quad split into four 4x4.
  // Inter prediction is not possible there, so no flag is needed.
  if ((area == 64 && (qt || tt)) || (area == 32 && bt)) return 1;
  // Here the luma blocks may still be inter, but chroma gets too small. An 8x8 node halved in
  // 4:2:0 has 2x4 or 4x2 chroma blocks, and an 8-wide node split vertically has chroma 2 samples
  // wide. In an intra slice there is nothing to choose, so the answer is 1.
  if ((area == 64 && bt && chromaFormatIdc == 1) || (area == 128 && tt && chromaFormatIdc == 1) ||
      (width == 8 && splitCode == VVCD_SPLIT_BT_VER) ||
      (width == 16 && splitCode == VVCD_SPLIT_TT_VER))
    return intraSlice ? 1 : 2;
  return 0;
}

// Entry point for one CTU. It gathers what the recursion needs in one context, then reads the
// CTU's syntax from the decoder's CABAC engine, which must already stand at the start of this CTU.
int VVCD_coding_tree_unit(VVCD_DECODER_Ctx* dec, const vvc::VvcSps* sps, const vvc::VvcPps* pps,
                          const vvc::VvcPicHeader* ph, const VVCD_ApsRecord* const* alfApsById,
                          const vvc::VvcSlice* slice, VVCD_CtuRecord* ctu,
                          VVCD_CuEntry* /*firstCuEntry*/,
                          VVCD_ChromaCuEntry* /*firstChromaCuEntry*/) {
  if (dec == nullptr || sps == nullptr || pps == nullptr || ph == nullptr || slice == nullptr ||
      ctu == nullptr || ctu->parseState == nullptr)
    return VVC_FAIL(VVCD_ERR_NULL);

  VVCD_TreeCtx t;
  t.dec = dec;
  t.cabac = &dec->cabac;
  t.sps = sps;
  t.pps = pps;
  t.ph = ph;
  t.slice = slice;
  t.ctu = ctu;
  t.picWidth = static_cast<int>(pps->pps_pic_width_in_luma_samples);
  t.picHeight = static_cast<int>(pps->pps_pic_height_in_luma_samples);
  t.intraSlice = slice->sliceType == 2;
  t.dualTreeIntra = t.intraSlice && sps->sps_qtbtt_dual_tree_intra_flag;
  t.entropyCodingSync = sps->sps_entropy_coding_sync_enabled_flag;
  // A value of -1 marks QP delta coding as off, so tests against this limit also check that it is
  // not negative. The chroma offset limit below works the same way.
  t.cuQpDeltaSubdiv = !pps->pps_cu_qp_delta_enabled_flag
                          ? -1
                          : static_cast<int>(t.intraSlice ? ph->ph_cu_qp_delta_subdiv_intra_slice
                                                          : ph->ph_cu_qp_delta_subdiv_inter_slice);
  t.cuChromaQpOffsetSubdiv =
      !slice->cuChromaQpOffsetEnabled
          ? -1
          : static_cast<int>(t.intraSlice ? ph->ph_cu_chroma_qp_offset_subdiv_intra_slice
                                          : ph->ph_cu_chroma_qp_offset_subdiv_inter_slice);

  // SAO, ALF and the coding tree are read in this order from one arithmetic decoder. Swapping them
  // would decode the wrong bins from there on.
  int status = VVCD_LPF_DeriveSaoParamCtu(t.cabac, sps, pps, slice, ctu);
  if (status != 0) return VVC_FAIL(status);
  status = VVCD_ALF_DeriveParamCtu(t.cabac, slice, alfApsById, sps, ctu);
  if (status != 0) return VVC_FAIL(status);

  const int ctuSize = ctu->parseState->ctuSize;
  const int x = static_cast<int>(ctu->ctuX4) * 4;
  const int y = static_cast<int>(ctu->ctuY4) * 4;
  if (t.dualTreeIntra)
    status = VVCD_dual_tree_implicit_qt_split(x, y, ctuSize, 0, t);
  else
    status = VVCD_coding_tree(x, y, ctuSize, ctuSize, true, true, 0, 0, 0, VVCD_SPLIT_NONE, 0, 0,
                              VVCD_TREE_SINGLE, VVCD_MODE_TYPE_ALL, t);
  if (status != 0) return VVC_FAIL(status);
  return VVCD_OK;
}

// Reads no split flags: blocks above 64 are quartered by rule. A 128x128 CTU enters with depth 0
// and reaches its four 64x64 regions with depth 1 and cbSubdiv 2; a CTU of 64 or less goes
// straight to its two trees. Quantization groups that begin at the larger size are opened here,
// because the coding tree never sees that node.
int VVCD_dual_tree_implicit_qt_split(int x, int y, int size, int depth, VVCD_TreeCtx& t) {
  const int cbSubdiv = 2 * depth;
  if (size > 64) {
    if (t.cuQpDeltaSubdiv >= 0 && cbSubdiv <= t.cuQpDeltaSubdiv) {
      t.ctu->cuQpDeltaCoded = 0;
      t.ctu->qgStartPending = 1;
    }
    if (t.cuChromaQpOffsetSubdiv >= 0 && cbSubdiv <= t.cuChromaQpOffsetSubdiv)
      startChromaQuantGroup(t);
    const int half = size / 2;
    for (int k = 0; k < 4; ++k) {
      const int xk = x + (k & 1) * half, yk = y + (k >> 1) * half;
      // A quadrant that starts outside the picture has no syntax, so it is skipped without reading
      // a bin.
      if (xk >= t.picWidth || yk >= t.picHeight) continue;
      const int status = VVCD_dual_tree_implicit_qt_split(xk, yk, half, depth + 1, t);
      if (status != 0) return status;
    }
    return VVCD_OK;
  }
  // The split records describe one region only. They must be cleared before its luma tree, since
  // the chroma tree's CCLM test reads the luma split and an unsplit node writes no record.
  t.ctu->split64 = t.ctu->split64x32 = t.ctu->split64Luma = VVCD_SPLIT_NONE;
  // The luma tree owns the luma quantization groups and the chroma tree the chroma ones, hence the
  // opposite flags in the two calls. Luma must come first because it precedes chroma in the stream
  // and the chroma tree depends on it.
  int status = VVCD_coding_tree(x, y, size, size, true, false, cbSubdiv, depth, 0, VVCD_SPLIT_NONE,
                                0, 0, VVCD_TREE_LUMA, VVCD_MODE_TYPE_ALL, t);
  if (status != 0) return status;
  return VVCD_coding_tree(x, y, size, size, false, true, cbSubdiv, depth, 0, VVCD_SPLIT_NONE, 0, 0,
                          VVCD_TREE_CHROMA, VVCD_MODE_TYPE_ALL, t);
}

// Parses one node and everything below it. cbSubdiv counts the subdivision for quantization
// groups: a quad split adds 2, a binary split 1, and a ternary split 2 for the outer parts and 1
// for the middle. partIdx and parentSplit matter only to the rule for the middle part of a ternary
// split.
int VVCD_coding_tree(int x, int y, int width, int height, bool qgLuma, bool qgChroma, int cbSubdiv,
                     int cqtDepth, int mttDepth, int parentSplit, int depthOffset, int partIdx,
                     int treeType, int modeType, VVCD_TreeCtx& t) {
  VVCD_CABAC_Ctx* cabac = t.cabac;
  // Splits stop at 4x4 luma in a well-formed picture; a picture size that is
  // not a multiple of the minimum CB size could push implicit splits below.
  if (width < 4 || height < 4) return VVC_FAIL(VVCD_ERR_RANGE);
  const bool chromaTree = treeType == VVCD_TREE_CHROMA;
  const VVCD_PartitionLimits limits =
      VVCD_PartitionLimitsFor(*t.sps, *t.ph, t.intraSlice, treeType, depthOffset);
  const VVCD_AllowedSplits allow =
      VVCD_DeriveAllowedSplits(limits, x, y, width, height, t.picWidth, t.picHeight, mttDepth,
                               partIdx, parentSplit, treeType, modeType);
  const bool inside = x + width <= t.picWidth && y + height <= t.picHeight;
  const NeighbourShape left = neighbourShape(t, x - 1, y, chromaTree);
  const NeighbourShape above = neighbourShape(t, x, y - 1, chromaTree);

  bool split = !inside;  // a node crossing the picture edge splits implicitly
  // A node inside the picture with no allowed split is a leaf, and no bin is read for it.
  if (inside && allow.any())
    split = VVCD_CABAC_split_cu_flag(cabac, left.available && left.height < height,
                                     above.available && above.width < width, allow.qt, allow.btVer,
                                     allow.btHor, allow.ttVer, allow.ttHor) != 0;

  // Quantization groups.
  if (qgLuma && t.cuQpDeltaSubdiv >= 0 && cbSubdiv <= t.cuQpDeltaSubdiv) {
    // The predictor is not computed yet, as it needs the first CU of the group; the pending mark
    // leaves that to the coding unit. The chroma tree does not set the mark, because the predictor
    // is built from luma CU entries.
    t.ctu->cuQpDeltaCoded = 0;
    if (!chromaTree) t.ctu->qgStartPending = 1;
  }
  if (qgChroma && t.cuChromaQpOffsetSubdiv >= 0 && cbSubdiv <= t.cuChromaQpOffsetSubdiv)
    startChromaQuantGroup(t);

  if (!split)
    return VVCD_coding_unit(x, y, width, height, cqtDepth, mttDepth, treeType, modeType, t);

  // Split mode.
  bool quad;
  // The flag is present only when there is a real choice. Otherwise any allowed binary or ternary
  // split rules out the quad split, and with none allowed the quad split is all that remains, also
  // for a node at the picture edge.
  if (allow.qt && allow.anyMtt())
    quad = VVCD_CABAC_split_qt_flag(cabac, left.available && left.qtDepth > cqtDepth,
                                    above.available && above.qtDepth > cqtDepth, cqtDepth) != 0;
  else
    quad = !allow.anyMtt();
  int splitCode = VVCD_SPLIT_QT;
  if (!quad) {
    const bool horAllowed = allow.btHor || allow.ttHor;
    const bool verAllowed = allow.btVer || allow.ttVer;
    bool vertical;
    // With only one direction allowed it is inferred. Since some binary or ternary split is
    // allowed here, a missing horizontal option means vertical.
    if (horAllowed && verAllowed)
      vertical = VVCD_CABAC_mtt_split_cu_vertical_flag(
                     cabac, width, height, left.available, left.height, above.available,
                     above.width, allow.btVer, allow.ttVer, allow.btHor, allow.ttHor) != 0;
    else
      vertical = !horAllowed;
    bool binary;
    // The binary flag is read only when both kinds are allowed in the chosen direction; otherwise
    // the kind that is allowed is taken.
    if ((allow.btVer && allow.ttVer && vertical) || (allow.btHor && allow.ttHor && !vertical))
      binary = VVCD_CABAC_mtt_split_cu_binary_flag(cabac, vertical, mttDepth) != 0;
    else
      binary = vertical ? !allow.ttVer : !allow.ttHor;
    // This relies on the numbering of the split codes: horizontal ternary 0, horizontal binary 1,
    // vertical ternary 2, vertical binary 3. Changing the codes would break both this sum and the
    // comparisons by order in the CCLM test.
    splitCode = (binary ? 1 : 0) + (vertical ? 2 : 0);
  }

  // Split records of 64x64 and 64x32 nodes for the CCLM allowance.
  if (width == 64 && height == 64) {
    // A single tree fills both records, while a dual tree fills the one of its own component, so
    // the chroma tree does not overwrite the luma split that the CCLM test compares with.
    if (treeType != VVCD_TREE_LUMA) t.ctu->split64 = static_cast<uint8_t>(splitCode);
    if (treeType != VVCD_TREE_CHROMA) t.ctu->split64Luma = static_cast<uint8_t>(splitCode);
  } else if (width == 64 && height == 32 && treeType != VVCD_TREE_LUMA) {
    t.ctu->split64x32 = static_cast<uint8_t>(splitCode);
  }

  // Mode type of the children (local dual tree).
  int childMode = modeType;
  const int condition =
      VVCD_ModeTypeCondition(t.dualTreeIntra, modeType, t.sps->sps_chroma_format_idc, t.intraSlice,
                             width, height, splitCode);
  if (condition == 1) {
    childMode = VVCD_MODE_TYPE_INTRA;
  } else if (condition == 2) {
    // Only the context of the flag depends on the neighbours. The flag sits after the split bins
    // and before the first child, so it must be read here.
    const VVCD_CuEntry* l = neighbourCu(t, x - 1, y);
    const VVCD_CuEntry* a = neighbourCu(t, x, y - 1);
    const bool neighbourIntra = (l != nullptr && predModeOf(l) == kPredIntra) ||
                                (a != nullptr && predModeOf(a) == kPredIntra);
    childMode = VVCD_CABAC_non_inter_flag(cabac, neighbourIntra) ? VVCD_MODE_TYPE_INTRA
                                                                 : VVCD_MODE_TYPE_INTER;
  }
  // Intra-only children carry luma alone; their chroma is parsed after them, at the end of this
  // function. Inter-only children keep the current tree and so their own chroma.
  const int childTree = childMode == VVCD_MODE_TYPE_INTRA ? VVCD_TREE_LUMA : treeType;

  int status = VVCD_OK;
  auto child = [&](int cx, int cy, int cw, int ch, bool qy, bool qc, int subdiv, int qtDepth,
                   int mtt, int offset, int part) {
    // After a failure the remaining children are skipped, so no more bins are read from a broken
    // stream and the first error is kept.
    if (status != VVCD_OK) return;
    status = VVCD_coding_tree(cx, cy, cw, ch, qy, qc, subdiv, qtDepth, mtt, splitCode, offset, part,
                              childTree, childMode, t);
  };
  switch (splitCode) {
    case VVCD_SPLIT_QT: {
      const int x1 = x + width / 2, y1 = y + height / 2;
      // A quad split restarts mttDepth and the depth offset at 0. The first child always starts
      // inside the picture, as its parent does; the others are tested.
      child(x, y, width / 2, height / 2, qgLuma, qgChroma, cbSubdiv + 2, cqtDepth + 1, 0, 0, 0);
      if (x1 < t.picWidth)
        child(x1, y, width / 2, height / 2, qgLuma, qgChroma, cbSubdiv + 2, cqtDepth + 1, 0, 0, 1);
      if (y1 < t.picHeight)
        child(x, y1, width / 2, height / 2, qgLuma, qgChroma, cbSubdiv + 2, cqtDepth + 1, 0, 0, 2);
      if (x1 < t.picWidth && y1 < t.picHeight)
        child(x1, y1, width / 2, height / 2, qgLuma, qgChroma, cbSubdiv + 2, cqtDepth + 1, 0, 0, 3);
      break;
    }
    case VVCD_SPLIT_BT_VER: {
      // A split at the picture edge adds one to mttDepth like any other, and the offset raises the
      // limit by the same amount. With a limit of 2, a child at mttDepth 1 then has a limit of 3
      // and still has two levels left.
      const int offset = depthOffset + (x + width > t.picWidth ? 1 : 0);
      const int x1 = x + width / 2;
      child(x, y, width / 2, height, qgLuma, qgChroma, cbSubdiv + 1, cqtDepth, mttDepth + 1, offset,
            0);
      if (x1 < t.picWidth)
        child(x1, y, width / 2, height, qgLuma, qgChroma, cbSubdiv + 1, cqtDepth, mttDepth + 1,
              offset, 1);
      break;
    }
    case VVCD_SPLIT_BT_HOR: {
      const int offset = depthOffset + (y + height > t.picHeight ? 1 : 0);
      const int y1 = y + height / 2;
      child(x, y, width, height / 2, qgLuma, qgChroma, cbSubdiv + 1, cqtDepth, mttDepth + 1, offset,
            0);
      if (y1 < t.picHeight)
        child(x, y1, width, height / 2, qgLuma, qgChroma, cbSubdiv + 1, cqtDepth, mttDepth + 1,
              offset, 1);
      break;
    }
    default: {  // ternary
      // The parts may open groups of their own only if the outer quarters reach the limit too.
      // With cbSubdiv 1 and a limit of 2, the middle part (2) would qualify but the quarters (3)
      // would not, so the three parts stay in the group of the parent.
      const bool qy = qgLuma && t.cuQpDeltaSubdiv >= 0 && cbSubdiv + 2 <= t.cuQpDeltaSubdiv;
      const bool qc =
          qgChroma && t.cuChromaQpOffsetSubdiv >= 0 && cbSubdiv + 2 <= t.cuChromaQpOffsetSubdiv;
      if (splitCode == VVCD_SPLIT_TT_VER) {
        const int q = width / 4;
        child(x, y, q, height, qy, qc, cbSubdiv + 2, cqtDepth, mttDepth + 1, depthOffset, 0);
        child(x + q, y, 2 * q, height, qy, qc, cbSubdiv + 1, cqtDepth, mttDepth + 1, depthOffset,
              1);
        child(x + 3 * q, y, q, height, qy, qc, cbSubdiv + 2, cqtDepth, mttDepth + 1, depthOffset,
              2);
      } else {
        const int q = height / 4;
        child(x, y, width, q, qy, qc, cbSubdiv + 2, cqtDepth, mttDepth + 1, depthOffset, 0);
        child(x, y + q, width, 2 * q, qy, qc, cbSubdiv + 1, cqtDepth, mttDepth + 1, depthOffset, 1);
        child(x, y + 3 * q, width, q, qy, qc, cbSubdiv + 2, cqtDepth, mttDepth + 1, depthOffset, 2);
      }
      break;
    }
  }
  if (status != VVCD_OK) return status;

  // Local dual tree: the chroma of the whole node follows its luma as one CU.
  if (modeType == VVCD_MODE_TYPE_ALL && childMode == VVCD_MODE_TYPE_INTRA)
    return VVCD_coding_unit(x, y, width, height, cqtDepth, mttDepth, VVCD_TREE_CHROMA,
                            VVCD_MODE_TYPE_INTRA, t);
  return VVCD_OK;
}

// Parses one leaf. The luma entry is null in the chroma tree and the chroma entry is null in the
// luma tree; a single tree has both. Later steps read fields that earlier ones store in the
// entries, so the numbered steps must keep their order.
int VVCD_coding_unit(int x, int y, int width, int height, int cqtDepth, int mttDepth, int treeType,
                     int modeType, VVCD_TreeCtx& t) {
  VVCD_CtuRecord* ctu = t.ctu;
  VVCD_ParseState* ps = ctu->parseState;
  VVCD_CABAC_Ctx* cabac = t.cabac;
  const vvc::VvcSps& sps = *t.sps;
  const bool chromaTree = treeType == VVCD_TREE_CHROMA;
  const bool lumaTree = treeType == VVCD_TREE_LUMA;

  // 1. Entries. Every CU covers at least one 4x4 unit, so a CTU never needs
  // more entries than it has units; the check keeps a broken tree inside.
  const size_t base = static_cast<size_t>(ctu->ctuAddr) * ps->unitsPerCtu;
  if ((!chromaTree && ctu->cuCount >= ps->unitsPerCtu) ||
      (!lumaTree && ctu->chromaCuCount >= ps->unitsPerCtu))
    return VVC_FAIL(VVCD_ERR_RANGE);
  VVCD_CuEntry* cu = chromaTree ? nullptr : ctu->cuEntries + base + ctu->cuCount;
  VVCD_ChromaCuEntry* chromaCu =
      lumaTree ? nullptr : ctu->chromaCuEntries + base + ctu->chromaCuCount;
  VVCD_InitCuEntry(width, height, x, y, ps->ctuSize, treeType, cqtDepth, mttDepth, cu, chromaCu,
                   ctu, t.pps, t.sps);

  // 2. QP predictor at the start of a quantization group.
  if (!chromaTree && ctu->qgStartPending) {
    // Only the first luma CU of a group gets here, and the result replaces qpPrev, which up to now
    // held the running QP used where a neighbour is missing.
    const int mask = ps->ctuSize - 1;
    const bool availLeft = VVCD_GetBits(cu->flagBits, vvcd_flag::availLeft) != 0;
    const bool availAbove = VVCD_GetBits(cu->flagBits, vvcd_flag::availAbove) != 0;
    const int ctuColumn = static_cast<int>(ctu->ctuAddr % static_cast<uint32_t>(ps->widthInCtus));
    const VVCD_CuEntry* aboveCu = availAbove ? VVCD_CuAt(ctu, sps, x, y - 1) : nullptr;
    // The first group of a CTU in the tile's first column takes the QP from above directly,
    // because the previous CU in coding order lies at the far end of the row before.
    if ((x & mask) == 0 && (y & mask) == 0 && ctuColumn == ctu->tileFirstColumn && aboveCu) {
      ps->qpPrev = aboveCu->qpY;
    } else {
      const VVCD_CuEntry* leftCu =
          availLeft && (x & mask) != 0 ? VVCD_CuAt(ctu, sps, x - 1, y) : nullptr;
      // Neighbours count only inside the current CTU; outside it qpPrev stands in. The average
      // rounds up: QPs 30 and 33 give (30 + 33 + 1) >> 1 = 32.
      const int qpA = leftCu ? leftCu->qpY : ps->qpPrev;
      const int qpB = aboveCu && (y & mask) != 0 ? aboveCu->qpY : ps->qpPrev;
      ps->qpPrev = (qpA + qpB + 1) >> 1;
    }
    ctu->qgStartPending = 0;
  }

  // 3, 4. Prediction mode.
  int predMode = kPredIntra;
  // A chroma tree CU reads no mode syntax and keeps these defaults, so it counts as intra and
  // never reaches the inter parser with its null luma entry.
  bool skip = false;
  if (!chromaTree) {
    const VVCD_CuEntry* left =
        VVCD_GetBits(cu->flagBits, vvcd_flag::availLeft) ? VVCD_CuAt(ctu, sps, x - 1, y) : nullptr;
    const VVCD_CuEntry* above =
        VVCD_GetBits(cu->flagBits, vvcd_flag::availAbove) ? VVCD_CuAt(ctu, sps, x, y - 1) : nullptr;
    auto flagOf = [](const VVCD_CuEntry* n, VVCD_BitField f) {
      return n != nullptr && VVCD_GetBits(n->flagBits, f) != 0;
    };
    auto isIntra = [](const VVCD_CuEntry* n) {
      return n != nullptr && predModeOf(n) == kPredIntra;
    };
    auto isIbc = [](const VVCD_CuEntry* n) { return n != nullptr && predModeOf(n) == kPredIbc; };

    const bool ibcEnabled = sps.sps_ibc_enabled_flag;
    const bool is4x4 = width == 4 && height == 4;
    const bool atMost64 = width <= 64 && height <= 64;
    bool predModeFlag = true;  // 1: intra
    bool ibc = false;
    if (!t.intraSlice || ibcEnabled) {
      // In I slices every CU is intra unless IBC takes it, so cu_skip_flag
      // only comes with IBC there (CUs larger than 64 are intra-only).
      const bool intraOnly = modeType == VVCD_MODE_TYPE_INTRA || t.intraSlice;
      if ((!is4x4 && !intraOnly) || (ibcEnabled && atMost64))
        skip = VVCD_CABAC_cu_skip_flag(cabac, flagOf(left, vvcd_flag::skip),
                                       flagOf(above, vvcd_flag::skip)) != 0;
      if (!skip && !t.intraSlice && !is4x4 && modeType == VVCD_MODE_TYPE_ALL)
        predModeFlag = VVCD_CABAC_pred_mode_flag(cabac, isIntra(left) || isIntra(above)) != 0;
      else
        predModeFlag = is4x4 || modeType == VVCD_MODE_TYPE_INTRA ||
                       (modeType != VVCD_MODE_TYPE_INTER && t.intraSlice);
      // The flag is read when IBC is still possible and not yet implied. In an inter slice a
      // skipped 8x8 CU reads it to tell IBC merge from inter merge, while a skipped 4x4 one does
      // not, since inter is not possible at that size.
      const bool readIbc =
          ((t.intraSlice && !skip) ||
           (!t.intraSlice &&
            (!predModeFlag || ((is4x4 || modeType == VVCD_MODE_TYPE_INTRA) && !skip)))) &&
          atMost64 && modeType != VVCD_MODE_TYPE_INTER && ibcEnabled;
      if (readIbc) {
        ibc = VVCD_CABAC_pred_mode_ibc_flag(cabac, isIbc(left), isIbc(above)) != 0;
      } else if (skip && is4x4) {
        ibc = ibcEnabled;
      } else if (width == 128 || height == 128 || modeType == VVCD_MODE_TYPE_INTER) {
        ibc = false;
      } else if (skip && modeType == VVCD_MODE_TYPE_INTRA) {
        ibc = ibcEnabled;  // a skipped intra-only CU can only be IBC
      } else {
        ibc = t.intraSlice && ibcEnabled;
      }
    }
    // IBC wins over predModeFlag: a skipped 4x4 CU has that flag inferred as intra and is still
    // IBC.
    predMode = ibc ? kPredIbc : (predModeFlag ? kPredIntra : kPredInter);

    VVCD_SetBits(cu->modeBits, vvcd_mode::predMode, static_cast<uint64_t>(predMode));
    VVCD_SetBits(cu->flagBits, vvcd_flag::skip, skip);
    // Skip implies merge and no residual, so both flags can be set before the inter parser runs.
    VVCD_SetBits(cu->flagBits, vvcd_flag::merge, skip);
    VVCD_SetBits(cu->flagBits, vvcd_flag::coded, !skip);
    if (ibc) {
      VVCD_SetBits(cu->flagBits, vvcd_flag::ibc, 1);
      // In a single tree the chroma entry carries its own IBC mark, so that chroma does not depend
      // on a luma lookup for it.
      if (chromaCu != nullptr) VVCD_SetBits(*chromaCu, vvcd_chroma::ibc, 1);
      const uint32_t row = ctu->ctuAddr / static_cast<uint32_t>(ps->widthInCtus);
      VVCD_MarkIbcRow(ctu, row);
    }
  }

  // 5. Prediction data.
  VVCD_LumaTuEntry* lumaTuSlot = ctu->lumaTuEntries + ctu->lumaTuCount;
  VVCD_ChromaTuEntry* chromaTuSlot = ctu->chromaTuEntries + ctu->chromaTuCount;
  int status;
  if (predMode == kPredIntra) {
    status =
        VVCD_INTRA_Parse(cu, chromaCu, t.sps, cabac, treeType, t.ph, ctu, lumaTuSlot, chromaTuSlot);
    if (status != 0) return VVC_FAIL(status);
  } else {
    // IBC CUs take this path as well, since they are coded with block vectors and share the merge
    // syntax.
    status = VVCD_INTER_Parse(cabac, t.sps, t.pps, t.ph, t.slice, ctu, cu);
    if (status != 0) return VVC_FAIL(status);
    const bool notTranslational = VVCD_GetBits(cu->flagBits, vvcd_flag::subblockMerge) ||
                                  VVCD_GetBits(cu->flagBits, vvcd_flag::affine) ||
                                  VVCD_GetBits(cu->modeBits, vvcd_mode::gpm);
    // Must follow the inter parse, which settles the affine, subblock and geometric flags. The bit
    // is set only when none of the three applies, so the CU moves as one block with plain motion.
    VVCD_SetBits(cu->modeBits, vvcd_mode::translational, !notTranslational);
  }

  // 6. Transform data.
  status = VVCD_IQT_Parse(t.sps, t.pps, t.ph, ctu, cu, chromaCu, lumaTuSlot, chromaTuSlot, treeType,
                          cabac);
  if (status != 0) return VVC_FAIL(status);
  return VVCD_OK;
}
