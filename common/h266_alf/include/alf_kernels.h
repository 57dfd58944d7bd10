// Kernel table of the adaptive loop filter: luma and chroma filtering, the
// cross-component filter and the luma classification. One typed pointer per
// slot; sample pointers are void* (bytes for 8-bit streams, 16-bit values
// otherwise); strides count samples. Filled once per context by VVCD_ALF_Init.
#pragma once

#include <cstddef>
#include <cstdint>

// One luma filter set, coefficients already permuted for each transpose.
struct AlfLumaCoeffSet {
  // [transpose t][class k][i]: i = 0..11 the coefficient of tap pair i, 12 holds 128.
  int16_t compact[4][25][13];
  // The same values, each repeated for four lanes.
  int16_t broadcast[4][25][13][4];
};
static_assert(sizeof(AlfLumaCoeffSet) == 13000, "luma coefficient set layout");

// Clip values of one luma filter set, indexed like the compact coefficients.
struct AlfLumaClipSet {
  uint16_t compact[4][25][13];
  uint8_t bytes[4][25][13][4];  // low byte of each value, four times
};
static_assert(sizeof(AlfLumaClipSet) == 7800, "luma clip set layout");

// lumaFilter / lumaFilterClip: one block (width a multiple of 8, height of 4)
// from src into dst (4 rows above and 4 columns left of src, same plane).
// classMap/transMap are offset to the block's first 4x4 block.
using VVCD_ALF_LumaFn = void (*)(int rowsToCtbBottom, int width, int height,
                                 const uint8_t* classMap, ptrdiff_t classStride,
                                 const uint8_t* transMap, ptrdiff_t transStride, void* dst,
                                 ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                                 const AlfLumaCoeffSet* coeffs, const AlfLumaClipSet* clips,
                                 int smallRange, int coeffRange, int bitDepth);
// chromaFilter: one CTB of one chroma plane (width and height multiples of 4).
using VVCD_ALF_ChromaFn = void (*)(int ctbHeightC, int width, int height, void* dst,
                                   ptrdiff_t dstStride, const void* src, ptrdiff_t srcStride,
                                   const int16_t* coeff, const int16_t* clip, int bitDepth);
// ccAlf: adds the cross-component correction to one chroma plane, in place.
// The luma area (2 * width by 2 * height) must be readable from two samples
// left of it: the portable kernel reads sample pairs as words, from 2x - 2.
using VVCD_ALF_CcAlfFn = void (*)(int ctbHeightC, int width, int height, void* chroma,
                                  ptrdiff_t chromaStride, const void* luma, ptrdiff_t lumaStride,
                                  const int16_t* ccAlfCoeffs, int bitDepth);
// ccAlf2: both chroma planes from one pass over the luma samples.
using VVCD_ALF_CcAlf2Fn = void (*)(int ctbHeightC, int width, int height, void* cb,
                                   ptrdiff_t cbStride, const void* luma, ptrdiff_t lumaStride,
                                   const int16_t* cbCoeffs, void* cr, ptrdiff_t crStride,
                                   const int16_t* crCoeffs, int bitDepth);
// classify: class (0..24) and transpose (0..3) of every 4x4 block of a CTB area.
using VVCD_ALF_ClassifyFn = void (*)(int rowsToCtbBottom, int width, int height, const void* src,
                                     ptrdiff_t srcStride, uint8_t* classMap,
                                     ptrdiff_t classStride, uint8_t* transMap,
                                     ptrdiff_t transStride, int smallRange, int minSample,
                                     int bitDepth);

struct VVCD_ALF_Kernels {
  VVCD_ALF_LumaFn lumaFilter;      // 0
  VVCD_ALF_LumaFn lumaFilterClip;  // 1
  VVCD_ALF_ChromaFn chromaFilter;  // 2
  VVCD_ALF_CcAlfFn ccAlf;          // 3
  VVCD_ALF_CcAlf2Fn ccAlf2;        // 4
  VVCD_ALF_ClassifyFn classify;    // 5
};

// The tables the kernels receive pointers into that do not depend on a stream's
// APSs: the 16 fixed luma filter sets and the clip table that clips nothing.
struct VVCD_ALF_FixedTables {
  AlfLumaCoeffSet fixedSets[16];
  uint16_t fixedCoeffRange[16];
  AlfLumaClipSet noClip;  // every value 1 << bitDepth
};

// Fills the kernel table for bitDepth 8 or 10 (other depths use the 16-bit
// family) and, when `fixed` is not null, builds the fixed filter sets and the
// no-clipping table for that depth. The table holds the portable kernels, over
// which the NEON forms are stored where this machine runs them faster
// (kernel_neon.h).
void VVCD_ALF_Init(VVCD_ALF_Kernels* k, VVCD_ALF_FixedTables* fixed, int bitDepth);
// The portable kernels alone.
void VVCD_ALF_InitKernelsPortable(VVCD_ALF_Kernels* k, int bitDepth);
// The portable kernels with every NEON form over them, for the checks; false
// where the NEON forms cannot run on this CPU.
bool VVCD_ALF_InitKernelsNeon(VVCD_ALF_Kernels* k, int bitDepth);

// Writes both layouts of a luma set from its signalled coefficients
// coeff[class][0..11], permuting them for each transpose.
void VVCD_ALF_BuildLumaCoeffSet(AlfLumaCoeffSet* set, const int16_t (*coeff)[12]);
// Writes both layouts of a luma clip set from clip values clip[class][0..11].
void VVCD_ALF_BuildLumaClipSet(AlfLumaClipSet* set, const uint16_t (*clip)[12], int bitDepth);

#define VVCD_ALF_DECLARE_FAMILY(sfx)                                                            \
  void VVCD_ALF_LumaFilter_##sfx(int, int, int, const uint8_t*, ptrdiff_t, const uint8_t*,       \
                                 ptrdiff_t, void*, ptrdiff_t, const void*, ptrdiff_t,            \
                                 const AlfLumaCoeffSet*, const AlfLumaClipSet*, int, int, int);  \
  void VVCD_ALF_LumaFilterClip_##sfx(int, int, int, const uint8_t*, ptrdiff_t, const uint8_t*,   \
                                     ptrdiff_t, void*, ptrdiff_t, const void*, ptrdiff_t,        \
                                     const AlfLumaCoeffSet*, const AlfLumaClipSet*, int, int,    \
                                     int);                                                       \
  void VVCD_ALF_ChromaFilter_##sfx(int, int, int, void*, ptrdiff_t, const void*, ptrdiff_t,      \
                                   const int16_t*, const int16_t*, int);                         \
  void VVCD_ALF_CcAlf_##sfx(int, int, int, void*, ptrdiff_t, const void*, ptrdiff_t,             \
                            const int16_t*, int);                                                \
  void VVCD_ALF_CcAlf2_##sfx(int, int, int, void*, ptrdiff_t, const void*, ptrdiff_t,            \
                             const int16_t*, void*, ptrdiff_t, const int16_t*, int);             \
  void VVCD_ALF_Classify_##sfx(int, int, int, const void*, ptrdiff_t, uint8_t*, ptrdiff_t,       \
                               uint8_t*, ptrdiff_t, int, int, int);

VVCD_ALF_DECLARE_FAMILY(8bit)
VVCD_ALF_DECLARE_FAMILY(10bit)
// (kept defined: the kernel benchmark declares its plain-loop copies with it)
