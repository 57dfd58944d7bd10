// The transform tree and transform units of single coding units: every case
// writes the bins H.266 codes for it with the test encoder (contexts by
// number, straight from the context layout) and checks what the parse stores
// and that it stops exactly before the terminating bin.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "pic_header.h"
#include "pps.h"
#include "residual_reference.h"
#include "residual_test_support.h"
#include "sps.h"
#include "transform_syntax.h"

namespace {

// Context numbers of the transform-unit elements.
constexpr int kCtxCuCoded = 95, kCtxSbt = 96, kCtxSbtQuad = 98, kCtxSbtHor = 99, kCtxSbtPos = 102;
constexpr int kCtxLfnst = 103, kCtxYCoded = 133, kCtxCbCoded = 137, kCtxCrCoded = 139;
constexpr int kCtxQpDelta = 142, kCtxChromaQpOffset = 144, kCtxChromaQpOffsetIdx = 145;
constexpr int kCtxJointCbCr = 148;

constexpr int kQp = 32;
constexpr int kSliceType = 2;

class Bins {
 public:
  Bins() : enc_(&bits_) { enc_.start(kQp, ResidualInitType(kSliceType)); }
  void flag(int ctx, int value) { enc_.encodeDecision(ctx, static_cast<uint32_t>(value)); }
  // cu_qp_delta_abs: truncated unary prefix of up to 5 context bins, then an
  // order-0 Exp-Golomb suffix; the sign when not zero.
  void qpDelta(int value) {
    const int magnitude = value < 0 ? -value : value;
    const int prefix = magnitude < 5 ? magnitude : 5;
    for (int i = 0; i < prefix; ++i) flag(kCtxQpDelta + (i ? 1 : 0), 1);
    if (prefix < 5) flag(kCtxQpDelta + (prefix ? 1 : 0), 0);
    if (prefix == 5) {
      int suffix = magnitude - 5, k = 0;
      while (suffix >= (1 << k)) {
        enc_.encodeBypass(1);
        suffix -= 1 << k;
        ++k;
      }
      enc_.encodeBypass(0);
      while (k--) enc_.encodeBypass((suffix >> k) & 1);
    }
    if (magnitude) enc_.encodeBypass(value < 0);
  }
  // A residual of a few small levels (DC set) for a block of the given size.
  RefResult residual(int log2W, int log2H, int cIdx, bool dcOnly = false) {
    RefBlock b;
    b.log2W = log2W;
    b.log2H = log2H;
    b.cIdx = cIdx;
    RefFillRandomLevels(rng_, &b, false, dcOnly ? 0.0 : 0.3, 5);
    if (dcOnly) std::fill(b.level.begin(), b.level.end(), 0);
    b.level[0] = 2;
    return RefEncodeResidualCoding(enc_, b);
  }
  const BitWriter& finish() {
    enc_.encodeTerminate(1);
    return bits_;
  }

 private:
  BitWriter bits_;
  TestCabacEncoder enc_;
  std::mt19937 rng_{11};
};

// A coding unit at (x, y) inside the CTU, w x h luma samples.
VVCD_CuEntry makeCu(int x, int y, int w, int h, int predMode) {
  VVCD_CuEntry cu{};
  VVCD_SetBits(cu.modeBits, vvcd_mode::xInCtu4, static_cast<uint64_t>(x / 4));
  VVCD_SetBits(cu.modeBits, vvcd_mode::yInCtu4, static_cast<uint64_t>(y / 4));
  VVCD_SetBits(cu.modeBits, vvcd_mode::width4, static_cast<uint64_t>(w / 4));
  VVCD_SetBits(cu.modeBits, vvcd_mode::height4, static_cast<uint64_t>(h / 4));
  VVCD_SetBits(cu.modeBits, vvcd_mode::predMode, static_cast<uint64_t>(predMode));
  VVCD_SetBits(cu.modeBits, vvcd_mode::numIntraParts, 1);
  return cu;
}

VVCD_ChromaCuEntry makeChromaCu(int xC, int yC, int wC, int hC) {
  VVCD_ChromaCuEntry c = 0;
  VVCD_SetBits(c, vvcd_chroma::xInCtuC, static_cast<uint64_t>(xC));
  VVCD_SetBits(c, vvcd_chroma::yInCtuC, static_cast<uint64_t>(yC));
  VVCD_SetBits(c, vvcd_chroma::widthC, static_cast<uint64_t>(wC));
  VVCD_SetBits(c, vvcd_chroma::heightC, static_cast<uint64_t>(hC));
  return c;
}

class TransformUnitTest : public ::testing::Test {
 protected:
  TransformUnitTest() {
    sps.maxTbSizeY = 64;
    f.slice.sliceQpY = kQp;
    f.ps->qpPrev = kQp;
  }

  int parse(const BitWriter& bits, VVCD_CuEntry* cuEntry, VVCD_ChromaCuEntry* chromaEntry,
            int treeType) {
    stream.reset(new ResidualStream(bits, kQp, kSliceType));
    EXPECT_EQ(stream->startStatus, 0);
    return VVCD_IQT_Parse(&sps, &pps, &ph, &f.ctu, cuEntry, chromaEntry,
                          f.ctu.lumaTuEntries + f.ctu.lumaTuCount,
                          f.ctu.chromaTuEntries + f.ctu.chromaTuCount, treeType, &stream->cabac);
  }
  // The parse consumed exactly the bins written before the terminating bin.
  bool endsAtTerminate() { return VVCD_CABAC_DecodeTerminate(&stream->cabac) == 1; }

  vvc::VvcSps sps;
  vvc::VvcPps pps;
  vvc::VvcPicHeader ph;
  ResidualCtu f;
  std::unique_ptr<ResidualStream> stream;
};

// A 64x64 CU with a maximum transform size of 32 is split into an upper and a
// lower half first, giving four 32x32 TUs in z-order.
TEST_F(TransformUnitTest, LargeCuSplitsIntoMaximumSizeTusInZOrder) {
  sps.maxTbSizeY = 32;
  VVCD_CuEntry cu = makeCu(64, 0, 64, 64, 1);
  VVCD_ChromaCuEntry chroma = makeChromaCu(32, 0, 32, 32);
  Bins bins;
  for (int tu = 0; tu < 4; ++tu) {
    bins.flag(kCtxCbCoded, 0);
    bins.flag(kCtxCrCoded, 0);
    bins.flag(kCtxYCoded, tu == 2);
    if (tu == 2) bins.residual(5, 5, 0);
  }
  ASSERT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), 0);
  EXPECT_TRUE(endsAtTerminate());
  ASSERT_EQ(f.ctu.lumaTuCount, 4);
  ASSERT_EQ(f.ctu.chromaTuCount, 4);
  const int order[4][2] = {{64, 0}, {96, 0}, {64, 32}, {96, 32}};
  for (int i = 0; i < 4; ++i) {
    const VVCD_LumaTuEntry& t = f.lumaTu[i];
    EXPECT_EQ(t.x, order[i][0]);
    EXPECT_EQ(t.y, order[i][1]);
    EXPECT_EQ(t.width, 32);
    EXPECT_EQ(t.height, 32);
    EXPECT_EQ(t.flags & 1, i == 2 ? 1 : 0);
    EXPECT_EQ(f.chromaTu[i].x, order[i][0] / 2);
    EXPECT_EQ(f.chromaTu[i].y, order[i][1] / 2);
    EXPECT_EQ(f.chromaTu[i].width, 16);
  }
  EXPECT_EQ(f.ps->codedAreaY, 4 * 1024);
  EXPECT_EQ(f.ps->codedAreaCb, 4 * 256);
  EXPECT_EQ(f.ps->codedAreaCr, 4 * 256);
}

// SBT with cu_sbt_pos_flag 1: the first half has no coded flags and no
// residual; the second half's luma is inferred coded.
TEST_F(TransformUnitTest, SbtPositionOneLeavesTheFirstHalfEmpty) {
  sps.sps_sbt_enabled_flag = true;
  VVCD_CuEntry cu = makeCu(0, 0, 16, 16, 0);
  VVCD_ChromaCuEntry chroma = makeChromaCu(0, 0, 8, 8);
  Bins bins;
  bins.flag(kCtxCuCoded, 1);
  bins.flag(kCtxSbt + 1, 1);  // area 256
  bins.flag(kCtxSbtQuad, 0);
  bins.flag(kCtxSbtHor + 0, 0);  // square: vertical split
  bins.flag(kCtxSbtPos, 1);
  bins.flag(kCtxCbCoded, 0);  // second half
  bins.flag(kCtxCrCoded, 0);
  const RefResult luma = bins.residual(3, 4, 0);
  ASSERT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::sbt), 1u);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::sbtPos), 1u);
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::sbtHorizontal), 0u);
  ASSERT_EQ(f.ctu.lumaTuCount, 2);
  EXPECT_EQ(f.lumaTu[0].flags & 1, 0);
  EXPECT_EQ(f.lumaTu[0].width, 8);
  EXPECT_EQ(f.lumaTu[1].flags & 1, 1);
  EXPECT_EQ(f.lumaTu[1].x, 8);
  EXPECT_EQ(f.chromaTu[0].flags & 6, 0);
  for (int i = 0; i < 8 * 16; ++i) ASSERT_EQ(f.coeffY[8 * 16 + i], luma.coeff[i]);
  EXPECT_EQ(f.ps->codedAreaY, 256);
}

// ISP: three uncoded sub-partitions infer tu_y_coded_flag 1 for the fourth;
// the chroma comes with the last one, and lfnst_idx is read for ISP even with
// a DC-only residual.
TEST_F(TransformUnitTest, IspInfersTheLastLumaFlagAndCodesLfnst) {
  sps.sps_lfnst_enabled_flag = true;
  VVCD_CuEntry cu = makeCu(16, 16, 16, 16, 1);
  VVCD_SetBits(cu.modeBits, vvcd_mode::isp, 1);  // horizontal split
  VVCD_ChromaCuEntry chroma = makeChromaCu(8, 8, 8, 8);
  Bins bins;
  for (int part = 0; part < 3; ++part) bins.flag(kCtxYCoded + 2, 0);
  bins.flag(kCtxCbCoded, 0);
  bins.flag(kCtxCrCoded, 0);
  const RefResult luma = bins.residual(4, 2, 0, true);
  bins.flag(kCtxLfnst, 1);
  bins.flag(kCtxLfnst + 2, 0);
  ASSERT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::ispType), 1u);
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::numIntraParts), 4u);
  EXPECT_EQ(VVCD_GetBits(cu.modeBits, vvcd_mode::lfnstIdx), 1u);
  ASSERT_EQ(f.ctu.lumaTuCount, 4);
  ASSERT_EQ(f.ctu.chromaTuCount, 1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(f.lumaTu[i].y, 16 + 4 * i);
    EXPECT_EQ(f.lumaTu[i].height, 4);
    EXPECT_EQ(f.lumaTu[i].flags & 1, i == 3 ? 1 : 0);
  }
  EXPECT_EQ(f.chromaTu[0].x, 8);
  EXPECT_EQ(f.chromaTu[0].width, 8);
  EXPECT_EQ(f.chromaTu[0].height, 8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(f.coeffY[3 * 64 + i], luma.coeff[i]);
}

// With a one-entry chroma QP offset list, cu_chroma_qp_offset_flag 1 takes
// the entry without an index; the offsets reach the chroma QP maps.
TEST_F(TransformUnitTest, OneEntryChromaQpOffsetListNeedsNoIndex) {
  f.slice.cuChromaQpOffsetEnabled = 1;
  pps.pps_cu_chroma_qp_offset_list_enabled_flag = true;
  pps.chromaQpOffsetListLen = 1;
  pps.pps_cb_qp_offset_list[1] = -3;
  pps.pps_cr_qp_offset_list[1] = 2;
  pps.pps_cb_qp_offset = 1;
  f.slice.cbQpOffset = 1;
  VVCD_CuEntry cu = makeCu(8, 0, 8, 8, 1);
  VVCD_ChromaCuEntry chroma = makeChromaCu(4, 0, 4, 4);
  Bins bins;
  bins.flag(kCtxCbCoded, 1);
  bins.flag(kCtxCrCoded + 1, 0);
  bins.flag(kCtxYCoded, 0);
  bins.flag(kCtxChromaQpOffset, 1);
  const RefResult cb = bins.residual(2, 2, 1);
  ASSERT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(f.ps->cuQpOffsetCb, -3);
  EXPECT_EQ(f.ps->cuQpOffsetCr, 2);
  EXPECT_EQ(f.ctu.chromaQpOffsetCoded, 1);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(f.coeffCb[i], cb.coeff[i]);
  // Identity mapping (no tables): Qp'Cb = 32 + 1 + 1 - 3, Qp'Cr = 32 + 2.
  const int unit = 0 * 32 + 2;  // the 8x8 CU at x 8 covers units 2, 3 of rows 0, 1
  EXPECT_EQ(f.qpMapCb[unit], 31);
  EXPECT_EQ(f.qpMapCb[unit + 1 + 32], 31);
  EXPECT_EQ(f.qpMapCr[unit], 34);
  EXPECT_EQ(f.qpMapCb[unit + 2], 0);
  EXPECT_EQ(cu.qpY, kQp);
}

// cu_qp_delta_abs with the range of CuQpDeltaVal: -(32 + QpBdOffset / 2) to
// 31 + QpBdOffset / 2.
struct QpDeltaCase {
  int delta, qpBdOffset;
  int status;
  int qpY;  // after the delta, from QP 32
};

class QpDeltaRange : public TransformUnitTest, public ::testing::WithParamInterface<QpDeltaCase> {};

TEST_P(QpDeltaRange, ChecksCuQpDeltaVal) {
  const QpDeltaCase c = GetParam();
  pps.pps_cu_qp_delta_enabled_flag = true;
  sps.qpBdOffset = c.qpBdOffset;
  VVCD_CuEntry cu = makeCu(0, 0, 8, 8, 1);
  VVCD_ChromaCuEntry chroma = makeChromaCu(0, 0, 4, 4);
  Bins bins;
  bins.flag(kCtxCbCoded, 0);
  bins.flag(kCtxCrCoded, 0);
  bins.flag(kCtxYCoded, 1);
  bins.qpDelta(c.delta);
  bins.residual(3, 3, 0);
  EXPECT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), c.status);
  if (c.status != 0) return;
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(f.ctu.cuQpDeltaCoded, 1);
  EXPECT_EQ(cu.qpY, c.qpY);
  EXPECT_EQ(f.ps->qpPrev, c.qpY);
  EXPECT_EQ(f.ps->qpAbove[1], c.qpY);
  EXPECT_EQ(f.ps->qpLeft[0], c.qpY);
}

INSTANTIATE_TEST_SUITE_P(Limits, QpDeltaRange,
                         ::testing::Values(QpDeltaCase{31, 0, 0, 63}, QpDeltaCase{32, 0, -26, 0},
                                           QpDeltaCase{-32, 0, 0, 0}, QpDeltaCase{-33, 0, -26, 0},
                                           QpDeltaCase{37, 12, 0, 69 - 76},
                                           QpDeltaCase{38, 12, -26, 0}, QpDeltaCase{-38, 12, 0, -6},
                                           QpDeltaCase{-39, 12, -26, 0},
                                           QpDeltaCase{-5, 0, 0, 27}));

// A chroma-tree CU never reads cu_qp_delta_abs, even in a quantization group
// that coded none, but reads cu_chroma_qp_offset_flag; it takes the QP of the
// luma CU at its centre.
TEST_F(TransformUnitTest, ChromaTreeReadsOnlyTheChromaQpOffset) {
  pps.pps_cu_qp_delta_enabled_flag = true;
  f.slice.cuChromaQpOffsetEnabled = 1;
  pps.chromaQpOffsetListLen = 2;
  pps.pps_cb_qp_offset_list[2] = 4;
  VVCD_CuEntry luma = makeCu(0, 0, 16, 16, 1);
  luma.qpY = 40;
  f.cus[0] = luma;
  for (int y4 = 0; y4 < 4; ++y4)
    for (int x4 = 0; x4 < 4; ++x4) f.cuIndexMap[y4 * 32 + x4] = 0;
  VVCD_ChromaCuEntry chroma = makeChromaCu(0, 0, 8, 8);
  Bins bins;
  bins.flag(kCtxCbCoded, 1);
  bins.flag(kCtxCrCoded + 1, 0);
  bins.flag(kCtxChromaQpOffset, 1);
  bins.flag(kCtxChromaQpOffsetIdx, 1);  // index 1 of 2
  bins.residual(3, 3, 1);
  ASSERT_EQ(parse(bins.finish(), nullptr, &chroma, VVCD_TREE_CHROMA), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(f.ctu.cuQpDeltaCoded, 0);
  EXPECT_EQ(f.ctu.chromaQpOffsetCoded, 1);
  EXPECT_EQ(f.ctu.lumaTuCount, 0);
  EXPECT_EQ(f.ctu.chromaTuCount, 1);
  EXPECT_EQ(f.ps->lastQpY, 40);
  EXPECT_EQ(f.qpMapCb[0], 44);
  EXPECT_EQ(f.qpMapCb[3 * 32 + 3], 44);
  EXPECT_EQ(f.qpMapCr[0], 40);
}

// A luma-tree CU never reads cu_chroma_qp_offset_flag.
TEST_F(TransformUnitTest, LumaTreeNeverReadsTheChromaQpOffset) {
  pps.pps_cu_qp_delta_enabled_flag = true;
  f.slice.cuChromaQpOffsetEnabled = 1;
  pps.chromaQpOffsetListLen = 1;
  VVCD_CuEntry cu = makeCu(0, 0, 8, 8, 1);
  Bins bins;
  bins.flag(kCtxYCoded, 1);
  bins.qpDelta(2);
  bins.residual(3, 3, 0);
  ASSERT_EQ(parse(bins.finish(), &cu, nullptr, VVCD_TREE_LUMA), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(f.ctu.chromaQpOffsetCoded, 0);
  EXPECT_EQ(f.ctu.chromaTuCount, 0);
  EXPECT_EQ(f.ps->codedAreaCb, 0);
  EXPECT_EQ(cu.qpY, kQp + 2);
}

// Joint Cb-Cr with both components coded: one residual, stored as Cb, and
// the joint chroma QP in both maps.
TEST_F(TransformUnitTest, JointCbCrWithBothCodedParsesOneResidual) {
  sps.sps_joint_cbcr_enabled_flag = true;
  pps.pps_joint_cbcr_qp_offset_value = -4;
  VVCD_CuEntry cu = makeCu(0, 0, 8, 8, 1);
  VVCD_ChromaCuEntry chroma = makeChromaCu(0, 0, 4, 4);
  Bins bins;
  bins.flag(kCtxCbCoded, 1);
  bins.flag(kCtxCrCoded + 1, 1);
  bins.flag(kCtxYCoded, 0);
  bins.flag(kCtxJointCbCr + 2, 1);
  const RefResult cb = bins.residual(2, 2, 1);
  ASSERT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(f.chromaTu[0].flags & 7, 7);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(f.coeffCb[i], cb.coeff[i]);
  EXPECT_EQ(f.coeffCr[0], 0x5555);  // no Cr residual written
  EXPECT_EQ(f.ps->codedAreaCr, 16);
  EXPECT_EQ(f.qpMapCb[0], kQp - 4);
  EXPECT_EQ(f.qpMapCr[0], kQp - 4);
}

// A skipped CU reads nothing, still records its TU and advances all three
// coefficient offsets by its area.
TEST_F(TransformUnitTest, SkippedCuAdvancesTheCoefficientOffsets) {
  pps.pps_cu_qp_delta_enabled_flag = true;
  VVCD_CuEntry cu = makeCu(32, 32, 16, 16, 0);
  VVCD_SetBits(cu.flagBits, vvcd_flag::skip, 1);
  VVCD_SetBits(cu.flagBits, vvcd_flag::merge, 1);
  VVCD_ChromaCuEntry chroma = makeChromaCu(16, 16, 8, 8);
  f.ps->codedAreaY = 64;
  Bins bins;
  ASSERT_EQ(parse(bins.finish(), &cu, &chroma, VVCD_TREE_SINGLE), 0);
  EXPECT_TRUE(endsAtTerminate());
  EXPECT_EQ(VVCD_GetBits(cu.flagBits, vvcd_flag::coded), 0u);
  EXPECT_EQ(f.ps->codedAreaY, 64 + 256);
  EXPECT_EQ(f.ps->codedAreaCb, 64);
  EXPECT_EQ(f.ps->codedAreaCr, 64);
  ASSERT_EQ(f.ctu.lumaTuCount, 1);
  ASSERT_EQ(f.ctu.chromaTuCount, 1);
  EXPECT_EQ(f.lumaTu[0].flags, 0);
  EXPECT_EQ(f.lumaTu[0].x, 32);
  EXPECT_EQ(f.chromaTu[0].x, 16);
  EXPECT_EQ(cu.qpY, kQp);
  EXPECT_EQ(f.ctu.cuQpDeltaCoded, 0);
}

TEST_F(TransformUnitTest, RefusesNullArgumentsAndUnknownTreeTypes) {
  VVCD_CuEntry cu = makeCu(0, 0, 8, 8, 1);
  VVCD_ChromaCuEntry chroma = makeChromaCu(0, 0, 4, 4);
  VVCD_CABAC_Ctx cabac{};
  EXPECT_EQ(VVCD_IQT_Parse(nullptr, &pps, &ph, &f.ctu, &cu, &chroma, f.ctu.lumaTuEntries,
                           f.ctu.chromaTuEntries, 0, &cabac),
            -3);
  EXPECT_EQ(VVCD_IQT_Parse(&sps, &pps, &ph, &f.ctu, nullptr, &chroma, f.ctu.lumaTuEntries,
                           f.ctu.chromaTuEntries, VVCD_TREE_SINGLE, &cabac),
            -3);
  EXPECT_EQ(VVCD_IQT_Parse(&sps, &pps, &ph, &f.ctu, &cu, &chroma, f.ctu.lumaTuEntries,
                           f.ctu.chromaTuEntries, 3, &cabac),
            -26);
}

// The chroma QP mapping the parse uses clips its input and never throws (it
// runs on the parsing threads), also for the joint Cb-Cr table that separate
// tables with joint Cb-Cr off never derive.
TEST(ChromaQpMapping, ClipsAndNeverThrows) {
  vvc::VvcChromaQpTables tables;
  tables.sameTableForChroma = false;
  tables.numTables = 2;  // joint Cb-Cr off: no third table
  tables.qp_table_start_minus26[0] = tables.qp_table_start_minus26[1] = -6;
  tables.num_points_in_qp_table_minus1[0] = tables.num_points_in_qp_table_minus1[1] = 0;
  tables.delta_qp_in_val_minus1[0] = tables.delta_qp_in_val_minus1[1] = {9};
  tables.deltaQpOutVal[0] = {8};
  tables.deltaQpOutVal[1] = {10};
  tables.copyChromaQpParams(tables, 12);
  tables.deriveChromaQpTables();
  EXPECT_NE(tables.lookupChromaQpMapping(0, 30), tables.lookupChromaQpMapping(1, 30));
  EXPECT_EQ(tables.lookupChromaQpMapping(0, 70), tables.lookupChromaQpMapping(0, 63));
  EXPECT_EQ(tables.lookupChromaQpMapping(0, -40), tables.lookupChromaQpMapping(0, -12));
  EXPECT_NO_THROW(EXPECT_EQ(tables.lookupChromaQpMapping(2, 30), 30));  // missing table: identity
  EXPECT_NO_THROW(EXPECT_EQ(tables.lookupChromaQpMapping(7, 20), 20));
}

}  // namespace
