// Motion-vector derivation of inter coding units: the regular merge list
// (spatial, temporal, history, pairwise, zero), MMVD, the GPM merge list and
// its per-4x4 motion storage, temporal motion from a collocated motion field,
// the ordinary predictor list with AMVR rounding, the history list, and the
// stored form of motion vectors that later pictures read.
//
// Everything works on the parse records (VVCD_CuEntry and the CTU-major 4x4
// index maps of ctu_records.h) plus explicit views of the picture's motion
// and of its reference pictures, so the caller decides where they live.
// Vectors are in 1/16 luma sample units. Nothing here allocates or locks.
#pragma once

#include <cstdint>

#include "ctu_records.h"

struct VVCD_Mv {
  int32_t x, y;
};

inline bool operator==(VVCD_Mv a, VVCD_Mv b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(VVCD_Mv a, VVCD_Mv b) { return !(a == b); }

// Motion of one 4x4 unit of the current picture (plain vectors); refIdx -1
// marks a list not used.
struct VVCD_MotionEntry {
  VVCD_Mv mv[2];
  int8_t refIdx[2];
};

// One 8x8 block of a picture's stored motion field (24 bytes): per list the
// vector in stored form, the reference index and three auxiliary bytes.
struct VVCD_StoredMotionHalf {
  int32_t mvx, mvy;
  int8_t refIdx;
  uint8_t aux[3];
};
struct VVCD_StoredMotion {
  VVCD_StoredMotionHalf list[2];
};
static_assert(sizeof(VVCD_StoredMotion) == 24, "stored motion entry is 24 bytes");

// Compact stored form of a vector component (6-bit mantissa, 4-bit exponent)
// and its read-back.
int32_t VVCD_MvToStored(int32_t v);
int32_t VVCD_MvFromStored(int32_t c);

// 18-bit wrap and clip of a component.
int32_t VVCD_MvWrap18(int64_t v);
int32_t VVCD_MvClip18(int64_t v);
// Rounding of a component to 2^shift units (shift 0 keeps it).
int32_t VVCD_MvRoundAmvr(int32_t v, int shift);
// Scaling of a vector by the ratio of two POC distances (tb / td, each
// clipped to [-128, 127]), with rounding half away from zero and clip18.
VVCD_Mv VVCD_MvScale(VVCD_Mv mv, int32_t td, int32_t tb);

// A reference picture as motion derivation sees it.
struct VVCD_RefPicInfo {
  int32_t poc;
  uint8_t longTerm;
};

// Collocated picture: its stored motion field and, per list and reference
// index, the POC and long-term marking of the pictures its slices referenced.
struct VVCD_ColPicView {
  const VVCD_StoredMotion* field;  // null: no collocated picture
  int32_t widthIn8;                // picture width / 8 (row length of the field)
  int32_t poc;
  int32_t refPoc[2][18];
  uint8_t refLongTerm[2][18];
};

// Picture- and slice-level parameters of the derivation (from the SPS, PPS,
// picture header and slice header of the CU's slice).
struct VVCD_InterMotionParams {
  int32_t pictureWidth, pictureHeight;  // luma samples
  int32_t ctbSize;
  int32_t log2ParMrgLevel;
  int32_t maxNumMergeCand;     // 1..6
  int32_t maxNumGpmMergeCand;  // 2..6 (when GPM is enabled)
  int32_t maxNumSubblockMergeCand;  // 0..5
  int32_t maxNumIbcMergeCand;       // 1..6 (when intra block copy is enabled)
  uint8_t sbtmvpEnabled;            // sps_sbtmvp_enabled_flag
  uint8_t affineEnabled;            // sps_affine_enabled_flag
  uint8_t sixParamAffineEnabled;    // sps_6param_affine_enabled_flag
  uint8_t sliceIsP;            // P slice: list 1 never used
  uint8_t temporalMvp;         // ph_temporal_mvp_enabled_flag
  uint8_t mmvdFullpelOnly;     // ph_mmvd_fullpel_only_flag
  uint8_t noBackwardPred;      // NoBackwardPredFlag
  uint8_t colFromL0;           // sh_collocated_from_l0_flag
  int32_t numRefIdxActive[2];
  int32_t currentPoc;
  VVCD_RefPicInfo ref[2][16];  // RefPicList0/1 by reference index
  VVCD_ColPicView col;
};

// The current picture's motion records: the parse state's geometry, the
// CTU-major CU index map and CU entries, the 4x4 motion entries (CTU-major,
// same indexing as the CU index map) and the CU motion slots (six vectors
// per 8x8 position, raster over the picture: CP0 L0, CP0 L1, CP1 L0, ...).
struct VVCD_InterMotionView {
  const VVCD_ParseState* parseState;
  const int32_t* cuIndexMap;
  const VVCD_CuEntry* cuEntries;
  VVCD_MotionEntry* motion;
  int32_t* cuMotionSlots;
};

// History list of one CTU row (ordinary or intra block copy): 5 entries,
// oldest first.
struct VVCD_HmvpEntry {
  uint8_t interDir;
  uint8_t hpel;
  VVCD_Mv mv[2];
  int8_t refIdx[2];
  uint8_t bcwIdx;
};
struct VVCD_HmvpLut {
  VVCD_HmvpEntry entry[5];
  int32_t count;
};

struct VVCD_MergeCand {
  VVCD_Mv mv[2];
  int8_t refIdx[2];
  uint8_t bcwIdx;
  uint8_t interDir;
  uint8_t hpel;
  int32_t kind;  // 0 merge, 2 intra block copy
};
struct VVCD_MergeCandList {
  VVCD_MergeCand cand[6];
  int32_t count;
};

struct VVCD_AmvpCandList {
  VVCD_Mv mv[2];
  uint8_t count;
};

// 6 - AmvrShift by modeBits.amvrCode for ordinary, affine and intra block
// copy vectors.
extern const int8_t VVCD_INTER_AmvrOrdinary[4];
extern const int8_t VVCD_INTER_AmvrAffine[3];
extern const int8_t VVCD_INTER_AmvrIbc[3];

// GPM partition table: angle index and distance index by
// merge_gpm_partition_idx.
extern const int16_t VVCD_INTER_GpmPartition[64][2];

// Regular merge list of `cu` built until candidate `neededIdx` exists (or the
// list is full).
void VVCD_INTER_BuildMergeList(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                               const VVCD_HmvpLut& lut, const VVCD_CuEntry& cu, int neededIdx,
                               VVCD_MergeCandList* list);

// Candidate n of the list becomes the CU's motion (its top-left 4x4 entry
// and the CU's interDir, BCW and half-sample flags), with the 8x4/4x8 rule.
void VVCD_INTER_ApplyMergeCandidate(const VVCD_MergeCandList& list, int n,
                                    const VVCD_InterMotionView& v, VVCD_CuEntry* cu);

// MMVD of a CU with mmvd_merge_flag.
void VVCD_INTER_DeriveMmvd(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                           const VVCD_HmvpLut& lut, VVCD_CuEntry* cu);

// GPM: both partitions' motion into the CU entry and motion slot, then every
// 4x4 entry of the CU by the motion storage rule.
void VVCD_INTER_DeriveGpm(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                          const VVCD_HmvpLut& lut, VVCD_CuEntry* cu);
// The motion storage rule alone (partition vectors and indices given).
void VVCD_INTER_StoreGpmMotion(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                               int angleIdx, int distanceIdx, VVCD_Mv mvA, int refA, int listA,
                               VVCD_Mv mvB, int refB, int listB);

// Temporal vector of list X toward reference refIdx at luma position (x, y);
// false when none.
bool VVCD_INTER_GetTemporalMv(const VVCD_InterMotionParams& p, int x, int y, int listX,
                              int refIdx, bool subblock, VVCD_Mv* mv);

// Ordinary predictor list of list X (rounded to AMVR shift `amvrShift`).
void VVCD_INTER_BuildAmvpList(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                              const VVCD_HmvpLut& lut, const VVCD_CuEntry& cu, int listX,
                              int refIdx, int amvrShift, VVCD_AmvpCandList* list);

// Ordinary predictor mode of a non-affine, non-IBC CU: both lists' vectors
// from predictor and difference into the CU entry and its top-left 4x4 entry.
void VVCD_INTER_DeriveAmvp(const VVCD_InterMotionParams& p, const VVCD_InterMotionView& v,
                           const VVCD_HmvpLut& lut, VVCD_CuEntry* cu);

// History update with the CU's final motion (entry E); isIbc selects the
// intra-block-copy rules.
void VVCD_INTER_UpdateHistory(const VVCD_InterMotionParams& p, const VVCD_CuEntry& cu,
                              const VVCD_MotionEntry& e, bool isIbc, VVCD_HmvpLut* lut);

// Dispatch of one inter CU (prediction mode 0): subblock merge, regular
// merge, MMVD, CIIP, GPM, the affine or the ordinary predictor mode, then the
// history update where it applies. Returns 0; -3 for a null argument; -5 for
// an intra-block-copy or intra CU (not derived here), left untouched.
int VVCD_INTER_InferMotion(const VVCD_InterMotionParams* p, const VVCD_InterMotionView* v,
                           VVCD_HmvpLut* lut, VVCD_CuEntry* cu);

// Zero motion with reference index -1 for every 8x8 block of the stored
// field whose top-left corner lies inside the CU at (x, y) of size w x h.
void VVCD_INTER_StoreIntraMotion(VVCD_StoredMotion* field, int widthIn8, int x, int y, int w,
                                 int h);

// The CU's final motion into the picture's stored field: one entry for
// every 8x8 block whose top-left corner is inside the CU, from the 4x4 unit
// at that corner (the CU's top-left unit for a translational CU).
void VVCD_INTER_StoreCuMotion(const VVCD_InterMotionView& v, const VVCD_CuEntry& cu,
                              VVCD_StoredMotion* field, int widthIn8);
