// Split rules, mode types and whole CTUs of the coding-tree syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coding_tree.h"
#include "ctu_bin_stream.h"
#include "ctu_syntax_fixture.h"
#include "decoder_ctx.h"
#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "transform_syntax.h"

namespace {

// --- allowed splits ------------------------------------------------------------

struct SplitCase {
  // Becomes the suffix of the gtest instance name, so it must be unique among the rows and hold
  // only letters, digits and underscores.
  const char* name;
  // Node position, node size and picture size are all in luma samples, also for chroma tree rows:
  // with 4:2:0, Chroma8x8 stands for a 4x4 chroma block. A node crosses an edge when position plus
  // size exceeds the picture, as 1024 + 64 = 1088 does against a height of 1080.
  int x, y, w, h, picW, picH;
  // partIdx counts the node among the parts of its parent's split, so 1 under VVCD_SPLIT_TT_VER is
  // the middle part. mttDepth is the number of multi-type splits already taken to reach the node.
  int mttDepth, partIdx, parentSplit, treeType, modeType;
  VVCD_AllowedSplits expected;  // qt, btVer, btHor, ttVer, ttHor
};

// Needs no fixture state, since the function under test gets everything it depends on as
// arguments.
class AllowedSplits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(AllowedSplits, FollowTheStandardsRules) {
  const SplitCase& c = GetParam();
  // MinQtSize 8, MaxBtSize 128, MaxTtSize 64, MaxMttDepth 3, MinCbSize 4.
  const VVCD_PartitionLimits limits{8, 128, 64, 3, 4};
  // One set of limits serves every row, so the expectations hold for these numbers alone.
  // MaxTtSize 64 rules out ternary splits of the 128-wide nodes, and MaxMttDepth 3 is what the row
  // with mttDepth 3 has used up.
  const VVCD_AllowedSplits a =
      VVCD_DeriveAllowedSplits(limits, c.x, c.y, c.w, c.h, c.picW, c.picH, c.mttDepth, c.partIdx,
                               c.parentSplit, c.treeType, c.modeType);
  // A quad split cannot follow a multi-type split, so every row with a nonzero mttDepth expects
  // false here. At depth 0 it also ends at MinQtSize: an 8x8 node may not become four 4x4 ones.
  EXPECT_EQ(a.qt, c.expected.qt);
  // A vertical binary split is refused when its halves would be too small for the tree: an
  // inter-only 8x4 node would give two 4x4 blocks, and a chroma tree node 8 luma samples wide
  // would give chroma blocks 2 wide. Height alone is no obstacle, so 128x64 may still be cut into
  // two 64x64 nodes.
  EXPECT_EQ(a.btVer, c.expected.btVer);
  // Cutting 128x64 horizontally would give two 128x32 nodes that each span two 64x64 units, hence
  // false there. For a node that crosses the right edge only, this split would leave both halves
  // still crossing it, so it is refused too.
  EXPECT_EQ(a.btHor, c.expected.btHor);
  // A ternary split gives its outer parts a quarter of the side each. A 16x16 node in the chroma
  // tree is 8x8 in chroma, so the vertical form would make parts 2, 4 and 2 wide and is refused.
  EXPECT_EQ(a.ttVer, c.expected.ttVer);
  // The same 8x8 chroma block may be split horizontally, since parts 2 high and 8 wide are
  // permitted. An 8x8 luma node may not, because a quarter of 8 is 2, below the smallest coding
  // block.
  EXPECT_EQ(a.ttHor, c.expected.ttHor);
}

// Short aliases keep the positional rows below readable; the tree type and the mode type are plain
// ints there, so swapping two of them would still compile.
constexpr int S = VVCD_TREE_SINGLE, C = VVCD_TREE_CHROMA;
constexpr int ALL = VVCD_MODE_TYPE_ALL, INTRA = VVCD_MODE_TYPE_INTRA, INTER = VVCD_MODE_TYPE_INTER;
// Parent split of a node that was not produced by a multi-type split.
constexpr int NONE = VVCD_SPLIT_NONE;

// Rows are filled by position in the order of the fields of SplitCase, ending with the five
// expected flags. Several come in pairs that differ in little, so that one rule decides the
// result: TernaryMiddle and TernarySide share the parent split, but only the middle part loses the
// vertical binary split, since halving it would cut the parent at the place where a plain binary
// split would. Chroma16x8 and Chroma8x16 have the same area, yet only the narrow one loses the
// vertical split. A new row should isolate its rule in the same way.
INSTANTIATE_TEST_SUITE_P(Rules, AllowedSplits,
                         ::testing::Values(
                             // 128x128 inside: no vertical binary split of a 128-high node inside
                             // the 64x64 pipeline, no ternary split above 64.
                             SplitCase{"Ctu128Inside",
                                       0,
                                       0,
                                       128,
                                       128,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       S,
                                       ALL,
                                       {true, true, true, false, false}},
                             // The last CTU row of 1080p: only the quad split (and no binary split
                             // of a node wider than 64 across the bottom edge).
                             SplitCase{"Ctu128AcrossBottom",
                                       0,
                                       1024,
                                       128,
                                       128,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       S,
                                       ALL,
                                       {true, false, false, false, false}},
                             // 64x64 across the bottom edge: horizontal binary split allowed.
                             SplitCase{"Node64AcrossBottom",
                                       0,
                                       1024,
                                       64,
                                       64,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       S,
                                       ALL,
                                       {true, false, true, false, false}},
                             // Across the right edge only: vertical binary split, no horizontal.
                             SplitCase{"Node64AcrossRight",
                                       1888,
                                       0,
                                       64,
                                       64,
                                       1900,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       S,
                                       ALL,
                                       {true, true, false, false, false}},
                             // Across both edges, wider than MinQtSize: quad split only.
                             SplitCase{"Node32AcrossCorner",
                                       1888,
                                       1056,
                                       32,
                                       32,
                                       1900,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       S,
                                       ALL,
                                       {true, false, false, false, false}},
                             // 128x64 (after a binary split): no split that breaks the 64x64 units
                             // except the vertical binary split into two 64x64.
                             SplitCase{"Node128x64",
                                       0,
                                       0,
                                       128,
                                       64,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_BT_HOR,
                                       S,
                                       ALL,
                                       {false, true, false, false, false}},
                             // Middle part of a vertical ternary split: no vertical binary split.
                             SplitCase{"TernaryMiddle",
                                       16,
                                       0,
                                       32,
                                       64,
                                       1920,
                                       1080,
                                       1,
                                       1,
                                       VVCD_SPLIT_TT_VER,
                                       S,
                                       ALL,
                                       {false, false, true, true, true}},
                             SplitCase{"TernarySide",
                                       0,
                                       0,
                                       16,
                                       64,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_TT_VER,
                                       S,
                                       ALL,
                                       {false, true, true, true, true}},
                             // Depth limit reached.
                             SplitCase{"MaxMttDepth",
                                       0,
                                       0,
                                       16,
                                       16,
                                       1920,
                                       1080,
                                       3,
                                       0,
                                       VVCD_SPLIT_BT_VER,
                                       S,
                                       ALL,
                                       {false, false, false, false, false}},
                             // Quad split stops at MinQtSize.
                             SplitCase{"MinQtSize",
                                       0,
                                       0,
                                       8,
                                       8,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       S,
                                       ALL,
                                       {false, true, true, false, false}},
                             // Inter-only 8x4: no binary split to 4x4 luma of 16 samples.
                             SplitCase{"InterOnly8x4",
                                       0,
                                       0,
                                       8,
                                       4,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_BT_HOR,
                                       S,
                                       INTER,
                                       {false, false, false, false, false}},
                             SplitCase{"InterOnly16x4Ternary",
                                       0,
                                       0,
                                       16,
                                       4,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_BT_HOR,
                                       S,
                                       INTER,
                                       {false, true, false, false, false}},
                             // Chroma tree: no 2xN chroma blocks, and nothing under intra-only.
                             SplitCase{"Chroma8x8",
                                       0,
                                       0,
                                       8,
                                       8,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       C,
                                       ALL,
                                       {false, false, false, false, false}},
                             SplitCase{"Chroma16x8",
                                       0,
                                       0,
                                       16,
                                       8,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_BT_HOR,
                                       C,
                                       ALL,
                                       {false, true, true, false, false}},
                             SplitCase{"Chroma8x16",
                                       0,
                                       0,
                                       8,
                                       16,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_BT_VER,
                                       C,
                                       ALL,
                                       {false, false, true, false, false}},
                             SplitCase{"Chroma32x16",
                                       0,
                                       0,
                                       32,
                                       16,
                                       1920,
                                       1080,
                                       1,
                                       0,
                                       VVCD_SPLIT_BT_HOR,
                                       C,
                                       ALL,
                                       {false, true, true, true, true}},
                             // Chroma 8x8: no vertical ternary split into 2-wide chroma parts.
                             SplitCase{"Chroma16x16Ternary",
                                       0,
                                       0,
                                       16,
                                       16,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       C,
                                       ALL,
                                       {true, true, true, false, true}},
                             SplitCase{"ChromaIntraOnly",
                                       0,
                                       0,
                                       32,
                                       32,
                                       1920,
                                       1080,
                                       0,
                                       0,
                                       NONE,
                                       C,
                                       INTRA,
                                       {false, false, false, false, false}}),
                         [](const ::testing::TestParamInfo<SplitCase>& i) {
                           // Names each instance after its row, so a failure shows the case
                           // instead of an index.
                           return std::string(i.param.name);
                         });

// --- mode type condition -----------------------------------------------------------

struct ModeCase {
  const char* name;
  // True when luma and chroma already have separate trees; the result is then 0 whatever the size,
  // because no small chroma blocks hang on the luma split.
  bool dualTreeIntra;
  // Any current mode type other than ALL was fixed by a node further up and is not decided again.
  // The chroma format uses the SPS numbering: 1 is 4:2:0, 2 is 4:2:2 and 3 is 4:4:4.
  int modeTypeCurr, chromaFormat;
  bool intraSlice;
  // The expected value is 0 when the children keep the current mode type, 1 when they become
  // intra-only without a bin, and 2 when non_inter_flag is read to choose between intra-only and
  // inter-only.
  int w, h, split, expected;
};

// One instance per row; no parser or bit stream is involved, just the decision taken before a node
// is split.
class ModeTypeCondition : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTypeCondition, Values) {
  const ModeCase& c = GetParam();
  // The slice type enters as a bool, since the result depends only on whether the slice is intra:
  // 8x8 with a binary split gives 1 in an intra slice and 2 otherwise.
  EXPECT_EQ(VVCD_ModeTypeCondition(c.dualTreeIntra, c.modeTypeCurr, c.chromaFormat, c.intraSlice,
                                   c.w, c.h, c.split),
            c.expected);
}

// The deciding number is mostly the luma area. Splitting 64 samples by quads, or 32 by a binary
// split, yields 4x4 luma blocks, which cannot be inter, so the result is 1 even outside intra
// slices. A binary split of 64 or a ternary split of 128 leaves blocks that may be inter, hence 2.
// Binary8x16Vertical also has area 128 but gives 2 for its width: the halves are 4 luma and
// therefore 2 chroma samples wide. With 4:2:2 the halves of an 8x8 node keep 4x4 chroma, so the
// result is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModeTypeCondition,
    ::testing::Values(
        ModeCase{"Quad8x8", false, ALL, 1, false, 8, 8, VVCD_SPLIT_QT, 1},
        ModeCase{"Binary8x8IntraSlice", false, ALL, 1, true, 8, 8, VVCD_SPLIT_BT_HOR, 1},
        ModeCase{"Binary8x8InterSlice", false, ALL, 1, false, 8, 8, VVCD_SPLIT_BT_VER, 2},
        ModeCase{"Binary8x4", false, ALL, 1, false, 8, 4, VVCD_SPLIT_BT_VER, 1},
        ModeCase{"Ternary16x8", false, ALL, 1, false, 16, 8, VVCD_SPLIT_TT_VER, 2},
        ModeCase{"Ternary8x8", false, ALL, 1, false, 8, 8, VVCD_SPLIT_TT_HOR, 1},
        ModeCase{"Binary8x16Vertical", false, ALL, 1, false, 8, 16, VVCD_SPLIT_BT_VER, 2},
        ModeCase{"Binary16x16", false, ALL, 1, false, 16, 16, VVCD_SPLIT_BT_VER, 0},
        ModeCase{"DualTreeIntra", true, ALL, 1, true, 8, 8, VVCD_SPLIT_QT, 0},
        ModeCase{"AlreadyIntraOnly", false, INTRA, 1, false, 8, 8, VVCD_SPLIT_QT, 0},
        ModeCase{"Chroma444", false, ALL, 3, false, 8, 8, VVCD_SPLIT_QT, 0},
        ModeCase{"Chroma422Binary8x8", false, ALL, 2, false, 8, 8, VVCD_SPLIT_BT_HOR, 0}),
    [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// --- whole CTUs -----------------------------------------------------------------------

using CtuSyntax = CtuSyntaxTest;

// CTU (1, 1) starts at luma (32, 32). Its 32x32 node crosses both edges and the 16x16 node at the
// same place crosses the bottom one, so both are split without a bin, giving 8x8 nodes at (32, 32)
// and (40, 32); the rest of the CTU starts at or beyond an edge.
TEST_F(CtuSyntax, CtuAcrossThePictureCornerSplitsImplicitlyAndSkipsOutsideQuarters) {
  // 48x40 picture, 32x32 CTUs: CTU (1, 1) holds 16x8 samples. Without
  // multi-type splits the CTU splits by quads without a single split bin;
  // only the two 8x8 quarters inside the picture are coded.
  setUp(48, 40, 2, 0);
  std::vector<Bin> bins;
  // In a single tree the coded flags of chroma come before the luma one, so uncodedChroma has to
  // precede uncodedLuma. No split bin comes before a CU, as an 8x8 node has no split left to
  // signal here.
  for (int cu = 0; cu < 2; ++cu) {
    intraLuma(bins);
    intraChroma(bins);
    uncodedChroma(bins);
    uncodedLuma(bins);
  }
  BinStream s(bins);
  ASSERT_EQ(parseCtu(1, 1, s), 0);
  // The parse ran on the decoder's own CABAC state, so that one is checked and not the one inside
  // s. The check decodes the terminating bin and compares the bit position with the end of the
  // encoded bins, which exposes a parse that read too few or too many. It moves the state on, so
  // it can be done once per parse.
  EXPECT_TRUE(s.consumedAll(&dec->cabac));
  const VVCD_CtuRecord* ctu = pic->ctu(1, 1);
  ASSERT_EQ(ctu->cuCount, 2);
  EXPECT_EQ(ctu->chromaCuCount, 2);
  // Lookups take picture positions in luma samples, not offsets within the CTU. The second one
  // uses (47, 39), the last sample inside the picture, which lies in the CU covering columns 40 to
  // 47.
  const VVCD_CuEntry* first = VVCD_CuAt(ctu, pic->sps, 32, 32);
  const VVCD_CuEntry* second = VVCD_CuAt(ctu, pic->sps, 47, 39);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both pointers lead into the record's CU array, so a difference of 1 means the CUs were stored
  // one after the other in coding order.
  EXPECT_EQ(second - first, 1);
  // Positions are kept in units of 4 luma samples from the picture origin: 32 / 4 = 8 here and 40
  // / 4 = 10 for the neighbour.
  EXPECT_EQ(first->posX4, 8);
  EXPECT_EQ(second->posX4, 10);
  EXPECT_EQ(VVCD_GetBits(first->modeBits, vvcd_mode::width4), 2u);
  // Implicit quad splits count towards the depth as signalled ones do: 32 to 16 to 8 makes 2.
  EXPECT_EQ(VVCD_GetBits(first->modeBits, vvcd_mode::qtDepth), 2u);
  EXPECT_EQ(VVCD_GetBits(first->modeBits, vvcd_mode::predMode), 1u);
  EXPECT_EQ(VVCD_CuAt(ctu, pic->sps, 32, 40), nullptr);  // outside the picture
}

TEST_F(CtuSyntax, IntraSliceLocalDualTreeCodesLumaCusThenOneChromaCu) {
  // 8x8 picture: the CTU splits implicitly down to the 8x8 node, which
  // reads split_cu_flag 1 and a vertical binary split; 8x8 split in two
  // makes the children intra-only luma CUs, followed by one 8x8 chroma CU.
  setUp(8, 8, 2, 1);
  std::vector<Bin> bins{{VVCD_CTX_SPLIT_CU_FLAG, 1}, {VVCD_CTX_MTT_SPLIT_CU_VERTICAL_FLAG, 1}};
  // Each 4x8 half carries luma syntax only. Its chroma would be 2x4, so chroma is held back and
  // coded once for the whole 8x8 node after both halves.
  for (int cu = 0; cu < 2; ++cu) {
    intraLuma(bins);
    uncodedLuma(bins);
  }
  intraChroma(bins);
  uncodedChroma(bins);
  BinStream s(bins);
  ASSERT_EQ(parseCtu(0, 0, s), 0);
  EXPECT_TRUE(s.consumedAll(&dec->cabac));
  const VVCD_CtuRecord* ctu = pic->ctu(0, 0);
  EXPECT_EQ(ctu->cuCount, 2);
  // Stops the test on a wrong count, since the first chroma entry is read further down.
  ASSERT_EQ(ctu->chromaCuCount, 1);
  // The halves meet at x = 4, so columns 0 to 3 belong to CU 0 and columns 4 to 7 to CU 1.
  EXPECT_EQ(VVCD_CuIndexAt(ctu, pic->sps, 0, 4), 0);
  EXPECT_EQ(VVCD_CuIndexAt(ctu, pic->sps, 4, 4), 1);
  // Chroma CUs are looked up by luma position as well but numbered on their own: (4, 4) is in luma
  // CU 1 and in chroma CU 0.
  EXPECT_EQ(VVCD_ChromaCuIndexAt(ctu, pic->sps, 4, 4), 0);
  EXPECT_EQ(VVCD_GetBits(ctu->cuEntries[1].modeBits, vvcd_mode::width4), 1u);
  EXPECT_EQ(VVCD_GetBits(ctu->cuEntries[1].modeBits, vvcd_mode::height4), 2u);
  // Chroma sizes are stored in chroma samples, unlike the luma fields in units of 4: the 8x8 node
  // gives 4, while the 4x8 luma CU above is stored as 1 by 2.
  EXPECT_EQ(VVCD_GetBits(ctu->chromaCuEntries[0], vvcd_chroma::widthC), 4u);
  EXPECT_EQ(VVCD_GetBits(ctu->chromaCuEntries[0], vvcd_chroma::heightC), 4u);
}

TEST_F(CtuSyntax, InterSliceLocalDualTreeReadsNonInterFlag) {
  // The same 8x8 node in a P slice reads non_inter_flag; 0 keeps both halves
  // inter-only (no pred_mode_flag), here two skipped CUs and no chroma CU.
  setUp(8, 8, 1, 1);
  // The second skip flag uses the next context because its left neighbour, the first CU, was
  // skipped; the first CU has no neighbours and uses the base context. The trailing 1 encodes for
  // a P slice and must match the slice type in setUp.
  BinStream s({{VVCD_CTX_SPLIT_CU_FLAG, 1},
               {VVCD_CTX_MTT_SPLIT_CU_VERTICAL_FLAG, 1},
               {VVCD_CTX_NON_INTER_FLAG, 0},
               {VVCD_CTX_CU_SKIP_FLAG, 1},
               {VVCD_CTX_CU_SKIP_FLAG + 1, 1}},
              1);
  ASSERT_EQ(parseCtu(0, 0, s), 0);
  EXPECT_TRUE(s.consumedAll(&dec->cabac));
  const VVCD_CtuRecord* ctu = pic->ctu(0, 0);
  ASSERT_EQ(ctu->cuCount, 2);
  EXPECT_EQ(ctu->chromaCuCount, 2);  // single tree: each CU has its chroma entry
  for (int i = 0; i < 2; ++i) {
    const VVCD_CuEntry& cu = ctu->cuEntries[i];
    // Of the fields checked here, only the skip flag has a bin in the stream. The rest follow from
    // it and from the inter-only mode type: prediction mode 0 is inter, a skipped CU is always
    // merged, and it has no residual, so its coded flag is 0.
    EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::predMode), 0u);
    EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::skip), 1u);
    EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::merge), 1u);  // without general_merge_flag
    EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::coded), 0u);
    EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::translational), 1u);
  }
}

TEST_F(CtuSyntax, PredModeFlagChoosesIntraInAPSlice) {
  // 32x32 P-slice CTU, no split: cu_skip_flag 0, pred_mode_flag 1 (intra).
  setUp(32, 32, 1, 0);
  std::vector<Bin> bins{
      {VVCD_CTX_SPLIT_CU_FLAG, 0}, {VVCD_CTX_CU_SKIP_FLAG, 0}, {VVCD_CTX_PRED_MODE_FLAG, 1}};
  intraLuma(bins);
  intraChroma(bins);
  uncodedChroma(bins);
  uncodedLuma(bins);
  BinStream s(bins, 1);
  ASSERT_EQ(parseCtu(0, 0, s), 0);
  EXPECT_TRUE(s.consumedAll(&dec->cabac));
  const VVCD_CuEntry& cu = pic->ctu(0, 0)->cuEntries[0];
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::predMode), 1u);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::skip), 0u);
  // The CU spans the whole CTU: 32 / 4 = 8.
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::width4), 8u);
}

TEST_F(CtuSyntax, DualTreeIntraCtuCodesLumaTreeThenChromaTreePerRegion) {
  // I slice with the dual tree, 32x32 CTU: one unsplit luma CU, then one
  // unsplit chroma CU of the same square; split records start at 6 (none).
  setUp(32, 32, 2, 0);
  // Has to be set before parseCtu, since it decides whether chroma is parsed with luma or in a
  // tree of its own.
  pic->sps.sps_qtbtt_dual_tree_intra_flag = true;
  // The luma tree is complete, coded flag included, before the first chroma bin. The chroma tree
  // then begins with a split flag of its own, so the two trees may be divided differently.
  std::vector<Bin> bins{{VVCD_CTX_SPLIT_CU_FLAG, 0}};
  intraLuma(bins);
  uncodedLuma(bins);
  bins.push_back({VVCD_CTX_SPLIT_CU_FLAG, 0});  // chroma tree root: quad split allowed
  intraChroma(bins);
  uncodedChroma(bins);
  BinStream s(bins);
  ASSERT_EQ(parseCtu(0, 0, s), 0);
  EXPECT_TRUE(s.consumedAll(&dec->cabac));
  const VVCD_CtuRecord* ctu = pic->ctu(0, 0);
  EXPECT_EQ(ctu->cuCount, 1);
  EXPECT_EQ(ctu->chromaCuCount, 1);
  EXPECT_EQ(ctu->split64, VVCD_SPLIT_NONE);
  EXPECT_EQ(ctu->split64Luma, VVCD_SPLIT_NONE);
  // The chroma CU covers the full 32x32 luma square, which is 16 chroma samples wide in 4:2:0.
  EXPECT_EQ(VVCD_GetBits(ctu->chromaCuEntries[0], vvcd_chroma::widthC), 16u);
}

TEST_F(CtuSyntax, MissingRecordsFail) {
  setUp(32, 32, 2, 0);
  VVCD_CtuRecord* ctu = pic->ctu(0, 0);
  // The first call lacks the decoder context and the second the slice; both must give -3. The CTU
  // record comes from a prepared picture, so it is present in both calls.
  EXPECT_EQ(VVCD_coding_tree_unit(nullptr, &pic->sps, &pps, ph.get(), nullptr, &slice, ctu, nullptr,
                                  nullptr),
            -3);
  EXPECT_EQ(VVCD_coding_tree_unit(dec.get(), &pic->sps, &pps, ph.get(), nullptr, nullptr, ctu,
                                  nullptr, nullptr),
            -3);
}

}  // namespace
