// Kernel table of the in-loop filters before ALF: deblocking, SAO and the
// inverse luma mapping. One typed pointer per slot; sample pointers are void*
// because one table type serves both sample sizes (bytes for 8-bit streams,
// 16-bit values otherwise). Strides count samples.
//
// The table is filled once per context by VVCD_LPF_Init for the stream's bit
// depth; every kernel is a pure function of its arguments (the inverse mapping
// alone logs a missing record). A vectorised twin of any slot must give the
// same samples as the portable kernel stored here.
#pragma once

#include <cstddef>
#include <cstdint>

// What the loop-filter kernels read of the active sequence.
struct VVCD_LPF_SeqParams {
  uint8_t bitDepth;
  // Luma-adaptive deblocking: n intervals; the lowest has ladfLowestQpOffset,
  // interval i + 1 starts above ladfLowerBound[i] and has ladfQpOffset[i].
  uint8_t ladfEnabled;
  uint8_t ladfNumIntervals;
  int8_t ladfLowestQpOffset;
  int8_t ladfQpOffset[4];
  uint16_t ladfLowerBound[4];
  // Subtracted from both chroma QPs before they are averaged.
  uint8_t chromaQpOffset;
  // Picture geometry for the inverse luma mapping.
  int32_t picWidth;   // luma samples
  int32_t picHeight;  // luma samples
  uint8_t ctuSize;    // luma samples (ctuSize 128 stored as 128)
  int32_t picWidthInCtus;
};

// Per-CTU SAO parameters; byte offsets are part of the kernels' contract.
struct VVCD_LPF_SaoParams {
  uint8_t typeIdx[3];       // 0 off, 1 band, 2 edge; luma, Cb, Cr
  uint8_t bandPosition[3];  // 0..31
  uint8_t eoClass[3];       // 0 horizontal, 1 vertical, 2 135 degrees, 3 45 degrees
  int8_t offsets[3][8];     // {0, o1, o2, o3, o4, unused...}
};
static_assert(offsetof(VVCD_LPF_SaoParams, bandPosition) == 3, "SAO record layout");
static_assert(offsetof(VVCD_LPF_SaoParams, offsets) == 9, "SAO record layout");

// Availability of the eight neighbouring CTBs for SAO edge classification.
enum VVCD_LPF_SaoNeighbour {
  VVCD_SAO_LEFT = 0,
  VVCD_SAO_RIGHT = 1,
  VVCD_SAO_ABOVE = 2,
  VVCD_SAO_BELOW = 3,
  VVCD_SAO_ABOVE_LEFT = 4,
  VVCD_SAO_ABOVE_RIGHT = 5,
  VVCD_SAO_BELOW_LEFT = 6,
  VVCD_SAO_BELOW_RIGHT = 7,
};

// Inverse luma mapping of LMCS: entry v is the inverse-mapped value of v.
struct VVCD_LPF_LmcsRecord {
  uint8_t invLut8[256];     // 8-bit streams
  uint16_t invLut16[1024];  // 10-bit streams
};

struct VVCD_LPF_PicLuma {
  void* luma;        // first luma sample of the picture
  ptrdiff_t stride;  // in samples
};

struct VVCD_LPF_SliceLmcs {
  uint8_t lmcsEnabled;  // luma mapping applies to the slice
};

// One record per CTU, consecutive in raster order: the left neighbour's record
// precedes it, the above neighbour's lies picWidthInCtus records earlier.
struct VVCD_LPF_CtuRecord {
  uint32_t x4;  // position in units of 4 luma samples
  uint32_t y4;
  const VVCD_LPF_PicLuma* pic;
  const VVCD_LPF_SliceLmcs* slice;
};

// Deblocking of one segment: 4 lines of a luma edge or 2 lines of a chroma edge.
// stepAcross/stepAlong: stride and 1 for horizontal edges, 1 and stride for
// vertical ones. q0 points at q0 of the segment's first line.
using VVCD_LPF_DeblockHorFn = void (*)(const VVCD_LPF_SeqParams* seq, int bS, int maxFilterLengthP,
                                       int maxFilterLengthQ, int betaOffsetDiv2, int tcOffsetDiv2,
                                       int qpP, int qpQ, ptrdiff_t stepAcross, ptrdiff_t stepAlong,
                                       int ctuTop, void* q0);
using VVCD_LPF_DeblockVerFn = void (*)(const VVCD_LPF_SeqParams* seq, int bS, int maxFilterLengthP,
                                       int maxFilterLengthQ, int betaOffsetDiv2, int tcOffsetDiv2,
                                       int qpP, int qpQ, ptrdiff_t stepAcross, ptrdiff_t stepAlong,
                                       void* q0);

// SAO edge offset of one class on one CTB of component c, in place. rowBuf: the
// pre-SAO bottom row of the CTB above (x relative to this CTB); colBuf: the
// pre-SAO right column of the CTB to the left; corner: the above-left CTB's
// pre-SAO bottom-right sample. aboveRight/belowLeft point at the pre-SAO
// neighbours (width, -1) and (-1, height), read by class 3 only. The kernel
// leaves this CTB's bottom row, right column and the old rowBuf[width - 1] in
// rowBuf, colBuf and corner for the CTBs that follow.
using VVCD_LPF_SaoEdgeFn = void (*)(int c, ptrdiff_t stride, int width, int height,
                                    const VVCD_LPF_SaoParams* params, const uint8_t* avail,
                                    void* rowBuf, void* colBuf, void* corner,
                                    const void* aboveRight, const void* belowLeft, void* samples,
                                    int bitDepth);
using VVCD_LPF_SaoBandFn = void (*)(int c, ptrdiff_t stride, int width, int height,
                                    const VVCD_LPF_SaoParams* params, void* rowBuf, void* colBuf,
                                    void* corner, void* samples, int bitDepth);

// Inverse luma mapping of the CTU's lagged region; 0, or -3 on a missing record.
using VVCD_LPF_LumaInvMapFn = int (*)(const VVCD_LPF_SeqParams* seq,
                                      const VVCD_LPF_LmcsRecord* lmcs,
                                      const VVCD_LPF_CtuRecord* ctu, int ctuCol, int ctuRow);

// Boundary-strength motion tests (slots 10-13) of the edge derivation. They
// compare the motion of two 4x4 units of the picture, given by their index
// into the picture's CTU-major motion entries, Q side first, and return 1
// when the edge between them needs strength 1, else 0.
//
// A motion entry: the list-0 and list-1 vectors (x, y; 1/16 luma sample) and
// the list-0 and list-1 reference indices (negative: the list is unused).
struct VVCD_LPF_MotionUnit {
  int32_t mv[2][2];
  int8_t refIdx[2];
};
// The reference pictures a slice's indices name, compared by identity (null:
// none).
struct VVCD_LPF_RefPics {
  const void* pic[2][16];
};
struct VVCD_LPF_MotionTable {
  const VVCD_LPF_MotionUnit* units;  // per 4x4 unit, CTU-major
  const VVCD_LPF_RefPics* refs;      // per slice of the picture
  const int32_t* sliceOfCtu;         // index into refs, per CTU (raster)
  int32_t ctuUnitsLog2;              // log2 of the 4x4 units of a CTU
};
using VVCD_LPF_BsMotionCheckFn = int (*)(const VVCD_LPF_MotionTable* table, int32_t q, int32_t p);

// Slot 10: the general test (0 for the same entry; 1 for different reference
// pictures or vector counts; otherwise the vectors paired by reference
// picture, 1 when a component differs by 8 or more).
int VVCD_LPF_BsMotionGeneral(const VVCD_LPF_MotionTable* table, int32_t q, int32_t p);
// Slots 11 and 12: the list-0 (list-1) vectors alone, for two units of one
// CU that predicts from that list only.
int VVCD_LPF_BsMotionList0(const VVCD_LPF_MotionTable* table, int32_t q, int32_t p);
int VVCD_LPF_BsMotionList1(const VVCD_LPF_MotionTable* table, int32_t q, int32_t p);
// Slot 13: both lists of two bi-predicted units of one CU: the straight
// pairing, and when both of Q's references are one picture the crossed
// pairing too (1 only when both pairings differ).
int VVCD_LPF_BsMotionBi(const VVCD_LPF_MotionTable* table, int32_t q, int32_t p);

struct VVCD_LPF_Kernels {
  VVCD_LPF_SaoEdgeFn saoEdgeOffset[4];   // 0-3, by edge class
  VVCD_LPF_SaoBandFn saoBandOffset;      // 4
  VVCD_LPF_DeblockHorFn deblockLumaHor;  // 5
  VVCD_LPF_DeblockVerFn deblockLumaVer;  // 6
  VVCD_LPF_DeblockHorFn deblockChromaHor;  // 7
  VVCD_LPF_DeblockVerFn deblockChromaVer;  // 8
  VVCD_LPF_LumaInvMapFn lumaInvMap;      // 9
  VVCD_LPF_BsMotionCheckFn bsMotionCheck[4];  // 10-13
};

// Fills the table for bitDepth 8 or 10 (other depths use the 16-bit family):
// the portable kernels, over which the NEON forms are stored where this
// machine runs them faster (kernel_neon.h).
void VVCD_LPF_Init(VVCD_LPF_Kernels* k, int bitDepth);
// The portable kernels alone.
void VVCD_LPF_InitKernelsPortable(VVCD_LPF_Kernels* k, int bitDepth);
// The portable kernels with every NEON form over them, for the checks; false
// where the NEON forms cannot run on this CPU.
bool VVCD_LPF_InitKernelsNeon(VVCD_LPF_Kernels* k, int bitDepth);

// Portable kernels, one family per sample size.
#define VVCD_LPF_DECLARE_FAMILY(sfx)                                                           \
  void VVCD_LPF_DeblockLumaHor_##sfx(const VVCD_LPF_SeqParams*, int, int, int, int, int, int,   \
                                     int, ptrdiff_t, ptrdiff_t, int, void*);                    \
  void VVCD_LPF_DeblockLumaVer_##sfx(const VVCD_LPF_SeqParams*, int, int, int, int, int, int,   \
                                     int, ptrdiff_t, ptrdiff_t, void*);                         \
  void VVCD_LPF_DeblockChromaHor_##sfx(const VVCD_LPF_SeqParams*, int, int, int, int, int, int, \
                                       int, ptrdiff_t, ptrdiff_t, int, void*);                  \
  void VVCD_LPF_DeblockChromaVer_##sfx(const VVCD_LPF_SeqParams*, int, int, int, int, int, int, \
                                       int, ptrdiff_t, ptrdiff_t, void*);                       \
  void VVCD_LPF_SaoEdgeClass0_##sfx(int, ptrdiff_t, int, int, const VVCD_LPF_SaoParams*,        \
                                    const uint8_t*, void*, void*, void*, const void*,           \
                                    const void*, void*, int);                                   \
  void VVCD_LPF_SaoEdgeClass1_##sfx(int, ptrdiff_t, int, int, const VVCD_LPF_SaoParams*,        \
                                    const uint8_t*, void*, void*, void*, const void*,           \
                                    const void*, void*, int);                                   \
  void VVCD_LPF_SaoEdgeClass2_##sfx(int, ptrdiff_t, int, int, const VVCD_LPF_SaoParams*,        \
                                    const uint8_t*, void*, void*, void*, const void*,           \
                                    const void*, void*, int);                                   \
  void VVCD_LPF_SaoEdgeClass3_##sfx(int, ptrdiff_t, int, int, const VVCD_LPF_SaoParams*,        \
                                    const uint8_t*, void*, void*, void*, const void*,           \
                                    const void*, void*, int);                                   \
  void VVCD_LPF_SaoBandOffset_##sfx(int, ptrdiff_t, int, int, const VVCD_LPF_SaoParams*, void*, \
                                    void*, void*, void*, int);

VVCD_LPF_DECLARE_FAMILY(8bit)
VVCD_LPF_DECLARE_FAMILY(10bit)
// (kept defined: the kernel benchmark declares its plain-loop copies with it)

// The portable inverse luma mapping of each sample size.
int VVCD_LPF_LumaInvMapCtu_8bit(const VVCD_LPF_SeqParams* seq, const VVCD_LPF_LmcsRecord* lmcs,
                                const VVCD_LPF_CtuRecord* ctu, int ctuCol, int ctuRow);
int VVCD_LPF_LumaInvMapCtu_10bit(const VVCD_LPF_SeqParams* seq, const VVCD_LPF_LmcsRecord* lmcs,
                                 const VVCD_LPF_CtuRecord* ctu, int ctuCol, int ctuRow);
