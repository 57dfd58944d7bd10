// Records that carry a parsed picture from the slice parser to
// reconstruction: one CTU record per CTU, coding-unit and transform-unit
// entries appended in parse order, index maps from 4x4 positions to entries,
// SAO and ALF parameters per CTU, and the parse state of the picture.
//
// Everything lives in one image-cache block per picture (see image_cache.h).
// Coding-unit data is packed into 64-bit words; the bit position of each field
// is part of the record's definition and is given by the descriptors below.
#pragma once

#include <atomic>
#include <cstdint>

namespace vvc {
class VvcSlice;
class VvcSps;
}  // namespace vvc

struct VVCD_ParseState;

// ---------------------------------------------------------------------------
// Bit fields of the 64-bit entry words

struct VVCD_BitField {
  uint8_t shift;
  uint8_t width;
};

inline uint64_t VVCD_GetBits(uint64_t word, VVCD_BitField f) {
  return (word >> f.shift) & ((uint64_t{1} << f.width) - 1);
}

// Masks value to the field's width.
inline void VVCD_SetBits(uint64_t& word, VVCD_BitField f, uint64_t value) {
  const uint64_t mask = ((uint64_t{1} << f.width) - 1) << f.shift;
  word = (word & ~mask) | ((value << f.shift) & mask);
}

// VVCD_CuEntry::modeBits.
namespace vvcd_mode {
constexpr VVCD_BitField gpm{0, 1};
constexpr VVCD_BitField mip{1, 1};
constexpr VVCD_BitField mipTransposed{2, 1};
constexpr VVCD_BitField isp{3, 1};
constexpr VVCD_BitField ispSplitFlag{4, 1};
constexpr VVCD_BitField symMvd{5, 1};
constexpr VVCD_BitField mmvd{6, 1};
constexpr VVCD_BitField mrlIdx{7, 2};
constexpr VVCD_BitField predList{9, 2};   // 1 L0, 2 L1, 3 bi; IBC 1
constexpr VVCD_BitField predMode{11, 2};  // 0 inter, 1 intra, 2 IBC
constexpr VVCD_BitField ispType{13, 2};   // 0 none, 1 horizontal, 2 vertical
constexpr VVCD_BitField bcwIdx{15, 3};    // position in w1 = -2, 3, 4, 5, 10; 2 = equal
constexpr VVCD_BitField qtDepth{18, 3};
constexpr VVCD_BitField xInCtu4{21, 5};
constexpr VVCD_BitField yInCtu4{26, 5};
constexpr VVCD_BitField hpelFilter{31, 1};
constexpr VVCD_BitField intraLumaMode{32, 8};
constexpr VVCD_BitField width4{40, 6};
constexpr VVCD_BitField height4{46, 6};
constexpr VVCD_BitField amvrCode{54, 2};
constexpr VVCD_BitField translational{56, 1};
constexpr VVCD_BitField numIntraParts{59, 3};
constexpr VVCD_BitField lfnstIdx{62, 2};
}  // namespace vvcd_mode

// VVCD_CuEntry::flagBits.
namespace vvcd_flag {
constexpr VVCD_BitField sbtPos{0, 1};
constexpr VVCD_BitField depth{1, 8};  // qtDepth + mttDepth
constexpr VVCD_BitField mipMode{9, 4};
constexpr VVCD_BitField mtsIdx{13, 3};
constexpr VVCD_BitField sbt{16, 1};
constexpr VVCD_BitField mergeIdx{17, 3};  // merge_idx, or mmvd_cand_flag for MMVD
constexpr VVCD_BitField mmvdDistanceIdx{20, 3};
constexpr VVCD_BitField gpmIdx0{23, 3};
constexpr VVCD_BitField gpmIdx1{26, 3};  // after the increment when not below idx0
constexpr VVCD_BitField mmvdDirectionIdx{29, 2};
constexpr VVCD_BitField mvpL0{31, 1};
constexpr VVCD_BitField mvpL1{32, 1};
constexpr VVCD_BitField subblockMergeIdx{33, 3};
constexpr VVCD_BitField regularMerge{36, 1};
constexpr VVCD_BitField bdpcm{37, 1};
constexpr VVCD_BitField bdpcmDir{38, 2};  // intra_bdpcm_luma_dir_flag + 1
constexpr VVCD_BitField sbtHorizontal{40, 1};
constexpr VVCD_BitField ibc{41, 1};
constexpr VVCD_BitField gpmPartAList0{42, 1};
constexpr VVCD_BitField gpmPartBList0{43, 1};
constexpr VVCD_BitField affineFallbackL0{44, 1};
constexpr VVCD_BitField affineFallbackL1{45, 1};
constexpr VVCD_BitField subblockMerge{46, 1};
constexpr VVCD_BitField merge{47, 1};
constexpr VVCD_BitField affine{48, 1};
constexpr VVCD_BitField ciip{49, 1};
constexpr VVCD_BitField motionKind{50, 2};  // 0 ordinary/affine, 1 SbTMVP, 2 IBC merge
constexpr VVCD_BitField skip{52, 1};
constexpr VVCD_BitField coded{53, 1};
constexpr VVCD_BitField availBelowLeft{54, 1};
constexpr VVCD_BitField availLeft{55, 1};
constexpr VVCD_BitField availLeft2{56, 1};
constexpr VVCD_BitField availAboveRight{57, 1};
constexpr VVCD_BitField availAbove{58, 1};
constexpr VVCD_BitField availAboveLeft{59, 1};
constexpr VVCD_BitField availAbove2{60, 1};
constexpr VVCD_BitField affine6Param{61, 1};
}  // namespace vvcd_flag

// VVCD_ChromaCuEntry.
namespace vvcd_chroma {
constexpr VVCD_BitField xInCtuC{0, 6};
constexpr VVCD_BitField yInCtuC{6, 6};
constexpr VVCD_BitField widthC{12, 7};
constexpr VVCD_BitField heightC{19, 7};
constexpr VVCD_BitField availBelowLeft{26, 1};
constexpr VVCD_BitField availLeft{27, 1};
constexpr VVCD_BitField availLeft2{28, 1};
constexpr VVCD_BitField availAboveRight{29, 1};
constexpr VVCD_BitField availAbove{30, 1};
constexpr VVCD_BitField availAboveLeft{31, 1};
constexpr VVCD_BitField availAbove2{32, 1};
constexpr VVCD_BitField cclm{33, 1};
constexpr VVCD_BitField cclmIdx{34, 2};
constexpr VVCD_BitField lfnstIdxC{36, 2};
constexpr VVCD_BitField qtDepth{38, 5};
constexpr VVCD_BitField intraChromaMode{43, 8};  // 0..66; 67, 68, 69 the CCLM modes
constexpr VVCD_BitField depth{51, 8};
constexpr VVCD_BitField bdpcmC{59, 1};
constexpr VVCD_BitField bdpcmDirC{60, 2};
constexpr VVCD_BitField ibc{62, 1};
}  // namespace vvcd_chroma

// ---------------------------------------------------------------------------
// Entries

// One coding unit of the single tree or of the luma tree.
struct VVCD_CuEntry {
  int32_t mvdL0[2];  // x, y; block vector difference for IBC
  int32_t mvdL1[2];
  uint16_t posX4, posY4;  // picture position in 4x4 units
  uint8_t gpmPartitionIdx;
  int8_t refIdxL0, refIdxL1;  // -1 unused; refIdxL0 16 marks IBC
  int8_t qpY;
  uint64_t modeBits;  // vvcd_mode
  uint64_t flagBits;  // vvcd_flag
};

// One coding unit of the single tree or of the chroma tree (vvcd_chroma).
typedef uint64_t VVCD_ChromaCuEntry;

// One luma transform unit.
struct VVCD_LumaTuEntry {
  uint8_t x, y, width, height;  // inside the CTU, luma samples
  uint8_t maxCoeffX, maxCoeffY;
  // bit 0 tu_y_coded_flag, bit 1 transform_skip_flag, bit 2 intra CU, bit 3 CIIP CU
  uint8_t flags;
};

// One chroma transform unit.
struct VVCD_ChromaTuEntry {
  uint8_t maxCoeffXCb, maxCoeffXCr, maxCoeffYCb, maxCoeffYCr;
  uint8_t x, y, width, height;  // inside the CTU, chroma samples
  // bit 0 tu_joint_cbcr_residual_flag, bit 1 tu_cb_coded_flag, bit 2
  // tu_cr_coded_flag, bit 3 transform_skip_flag Cb, bit 4 transform_skip_flag
  // Cr, bit 5 intra CU, bit 6 CIIP CU
  uint8_t flags;
};

// SAO parameters of one CTU (start of its 128-byte block); component order
// Y, Cb, Cr. A merged CTU copies its neighbour's parameters.
struct VVCD_SaoCtuParam {
  uint8_t typeIdx[3];  // 0 off, 1 band, 2 edge; Cr copies Cb
  uint8_t bandPosition[3];
  uint8_t eoClass[3];   // Cr copies Cb
  int8_t offset[3][8];  // entries 1..4 are SaoOffsetVal, entry 0 is 0
};

// ALF parameters of one CTU (start of its 128-byte block); zeroed before each
// CTU's ALF syntax. The record is the ALF library's (alf_ctu.h), which filters
// with it.
struct VVCD_AlfCtuParam;

// ---------------------------------------------------------------------------
// CTU record

constexpr int VVCD_NUM_RECON_SLOTS = 18;

// Split codes of the split64 records (and of the coding tree).
constexpr uint8_t VVCD_SPLIT_TT_HOR = 0;
constexpr uint8_t VVCD_SPLIT_BT_HOR = 1;
constexpr uint8_t VVCD_SPLIT_TT_VER = 2;
constexpr uint8_t VVCD_SPLIT_BT_VER = 3;
constexpr uint8_t VVCD_SPLIT_QT = 4;
constexpr uint8_t VVCD_SPLIT_NONE = 6;

// Tree types and mode types of the coding tree.
constexpr int VVCD_TREE_SINGLE = 0;
constexpr int VVCD_TREE_LUMA = 1;
constexpr int VVCD_TREE_CHROMA = 2;
constexpr int VVCD_MODE_TYPE_INTER = 0;
constexpr int VVCD_MODE_TYPE_INTRA = 1;
constexpr int VVCD_MODE_TYPE_ALL = 4;

struct VVCD_CtuRecord {
  int32_t lumaTuCount;
  int32_t chromaTuCount;
  int32_t cuCount;
  int32_t chromaCuCount;
  uint32_t ctuX4, ctuY4;
  uint32_t ctuAddr;
  uint8_t tileFirstColumn;
  uint8_t cuQpDeltaCoded;
  uint8_t chromaQpOffsetCoded;
  uint8_t qgStartPending;
  uint8_t leftCtuAvail, aboveCtuAvail, aboveLeftCtuAvail, aboveRightCtuAvail;
  int8_t ctuColumnEdge, ctuRowEdge;  // -1 first, +1 last, 0 otherwise
  uint8_t split64, split64x32, split64Luma;
  uint8_t saoLumaEnabled, saoChromaEnabled;
  int32_t* sliceIdxMap;  // per CTU, picture-wide
  int32_t* tileIdxMap;
  uint8_t* ibcRowUsedA;  // per CTU row
  uint8_t* ibcRowUsedB;
  void* reconSlots[VVCD_NUM_RECON_SLOTS];  // slots 1 and 2: qpMapCb, qpMapCr
  uint8_t* qpMapCb;                        // per 4x4 unit, CTU-major, picture-wide
  uint8_t* qpMapCr;
  VVCD_SaoCtuParam* saoParam;  // this CTU's block
  VVCD_AlfCtuParam* alfParam;  // this CTU's block
  int16_t* coeffY;             // this CTU's buffers
  int16_t* coeffCb;
  int16_t* coeffCr;
  uint8_t* aboveLumaModes;  // ctuSize / 4 entries, shared
  uint8_t* leftLumaModes;
  int32_t* affineMvdStore;    // six motion vectors (x, y) per 8x8 block, raster, picture-wide
  int32_t* chromaCuIndexMap;  // per 4x4 unit, CTU-major, picture-wide; -1 none
  int32_t* cuIndexMap;
  VVCD_LumaTuEntry* lumaTuEntries;      // this CTU's portion
  VVCD_ChromaTuEntry* chromaTuEntries;  // this CTU's portion
  VVCD_CuEntry* cuEntries;              // picture-wide, CTU-major
  VVCD_ChromaCuEntry* chromaCuEntries;  // picture-wide, CTU-major
  VVCD_ParseState* parseState;          // parse state of the picture being parsed
  void* picture;                        // picture record, for reconstruction
  const vvc::VvcSlice* sliceHeader;     // slice of this CTU
};

// ---------------------------------------------------------------------------
// Parse state of one picture

struct VVCD_ParseState {
  // Picture geometry, set by assign_img_cache.
  int32_t ctuSize;
  int32_t ctuLog2Size;
  int32_t widthInCtus;
  int32_t heightInCtus;
  int32_t pictureWidth;  // luma samples
  int32_t pictureHeight;
  int32_t unitsPerCtu;         // ctuSize * ctuSize / 16
  VVCD_CtuRecord* ctuRecords;  // widthInCtus * heightInCtus, raster order
  void* picture;               // owner picture record (copied into CTU records)

  // Parse progress published to reconstruction: one byte per CTU (raster
  // address) cleared with a release store once the CTU is parsed, and the
  // picture's parsing flag, cleared after the picture's last CTU. Either may
  // be null (nothing is published).
  std::atomic<uint8_t>* ctuParsePending;
  std::atomic<uint8_t>* parsing;

  // QP state.
  int8_t qpCb, qpCr, qpCbCr, lastQpY;
  int32_t qpPrev;      // qPY_PREV: running luma QP, predictor of the next quantization group
  int8_t qpAbove[32];  // QpY per 4x4 column of the CTU (written at the end of each CU)
  int8_t qpLeft[32];   // QpY per 4x4 row of the CTU
  int8_t cuQpOffsetCb, cuQpOffsetCr, cuQpOffsetCbCr;

  // SBT state of the current CU.
  uint8_t sbtFlag, sbtQuad, sbtHorizontal, sbtPos;
  int32_t sbtPartSize[2];

  // LFNST and MTS bookkeeping of the current CU.
  uint8_t lfnstDcOnly;
  uint8_t lfnstZeroOutSigCoeffFlag;
  uint8_t mtsDcOnly;
  uint8_t mtsZeroOutSigCoeffFlag;

  // Coefficient offsets of the TUs parsed so far in the CTU.
  int32_t codedAreaY, codedAreaCb, codedAreaCr;

  // Fields appended by other areas follow (prediction syntax, residual syntax),
  // each group under a comment naming its area.

  // --- residual syntax ---
  uint8_t actFlag;        // cu_act_enabled_flag of the current CU
  uint8_t ispLog2Parts;   // log2 of the ISP sub-partition count (0 without ISP)
  uint8_t ispCbfAllZero;  // every earlier ISP sub-partition had tu_y_coded_flag 0
  uint8_t prevTuCbfY;     // tu_y_coded_flag of the previous ISP sub-partition
  uint8_t firstTuOfCu;
  // Template arrays of the residual syntax over the TU being parsed: its
  // first 32x32 positions plus two rows and columns of zeros that the
  // template reaches (row stride 36). Regular residuals keep the pass-1 level
  // with a significance count and the absolute level capped at 255;
  // transform-skip residuals keep significance and sign, and in tsAbsLevel
  // (row stride 32) the absolute levels.
  uint8_t residualPass1[34 * 36];
  uint8_t residualAbs[34 * 36];
  int32_t tsAbsLevel[32 * 32];
};

// ---------------------------------------------------------------------------
// Intra block copy per CTU row

// The parse of a row's first intra-block-copy coding unit sets both of the
// row's flags (ibcRowUsedA for the luma pass of reconstruction, ibcRowUsedB
// for the chroma pass). The scheduling of the row's regions and their
// reconstruction read them while the parse of the row's later CTUs may still
// go on, hence the atomic accesses (a flag only ever goes from 0 to 1 within
// a picture).
inline void VVCD_MarkIbcRow(const VVCD_CtuRecord* ctu, uint32_t row) {
  __atomic_store_n(ctu->ibcRowUsedA + row, uint8_t{1}, __ATOMIC_RELAXED);
  __atomic_store_n(ctu->ibcRowUsedB + row, uint8_t{1}, __ATOMIC_RELAXED);
}
inline bool VVCD_IbcRowFlag(const uint8_t* flags, int row) {
  return flags != nullptr && __atomic_load_n(flags + row, __ATOMIC_RELAXED) != 0;
}

// ---------------------------------------------------------------------------
// Position lookups (luma sample positions in the picture)

// CTU-major 4x4 unit index of (x, y), or -1 outside the picture.
inline int32_t VVCD_UnitIndexAt(const VVCD_ParseState* ps, int x, int y) {
  if (x < 0 || y < 0 || x >= ps->pictureWidth || y >= ps->pictureHeight) return -1;
  const int log2 = ps->ctuLog2Size;
  const int mask = ps->ctuSize - 1;
  const int ctuAddr = (y >> log2) * ps->widthInCtus + (x >> log2);
  return ctuAddr * ps->unitsPerCtu + ((y & mask) >> 2) * (ps->ctuSize >> 2) + ((x & mask) >> 2);
}

// Index into cuEntries of the CU covering (x, y); -1 where none was parsed
// or outside the picture. The SPS is not needed for the geometry (the parse
// state holds the picture's own), it is kept for symmetry with the callers.
inline int32_t VVCD_CuIndexAt(const VVCD_CtuRecord* ctu, const vvc::VvcSps& /*sps*/, int x, int y) {
  const int32_t unit = VVCD_UnitIndexAt(ctu->parseState, x, y);
  return unit < 0 ? -1 : ctu->cuIndexMap[unit];
}

// Index into chromaCuEntries of the chroma CU covering luma position (x, y).
inline int32_t VVCD_ChromaCuIndexAt(const VVCD_CtuRecord* ctu, const vvc::VvcSps& /*sps*/, int x,
                                    int y) {
  const int32_t unit = VVCD_UnitIndexAt(ctu->parseState, x, y);
  return unit < 0 ? -1 : ctu->chromaCuIndexMap[unit];
}

inline VVCD_CuEntry* VVCD_CuAt(const VVCD_CtuRecord* ctu, const vvc::VvcSps& sps, int x, int y) {
  const int32_t i = VVCD_CuIndexAt(ctu, sps, x, y);
  return i < 0 ? nullptr : ctu->cuEntries + i;
}

inline VVCD_ChromaCuEntry* VVCD_ChromaCuAt(const VVCD_CtuRecord* ctu, const vvc::VvcSps& sps, int x,
                                           int y) {
  const int32_t i = VVCD_ChromaCuIndexAt(ctu, sps, x, y);
  return i < 0 ? nullptr : ctu->chromaCuEntries + i;
}
