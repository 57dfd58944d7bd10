// Fills the ALF kernel table and builds the filter-set layouts the kernels read.
#include <cstring>

#include "alf_kernels.h"
#include "alf_neon_fill.h"
#include "alf_tables.h"
#include "kernel_neon.h"

// Resolves the transpose at build time: entry [t][k][i] holds class k's coefficient from position
// VVCD_ALF_CoeffIdx[t][i], so the filters index by transpose and class and never permute taps.
// coeff must have 25 rows.
void VVCD_ALF_BuildLumaCoeffSet(AlfLumaCoeffSet* set, const int16_t (*coeff)[12]) {
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < 25; ++k) {
      for (int i = 0; i < 12; ++i) set->compact[t][k][i] = coeff[k][VVCD_ALF_CoeffIdx[t][i]];
      // 128 is a weight of one under the filters' usual shift of 7; the portable luma filters read
      // only taps 0 to 11.
      set->compact[t][k][12] = 128;
      // Four equal lanes cover the four columns of a 4x4 block, which lets lumaFilter copy a tap
      // as one 8-byte load.
      for (int i = 0; i < 13; ++i)
        for (int l = 0; l < 4; ++l) set->broadcast[t][k][i][l] = set->compact[t][k][i];
    }
  }
}

// Uses the same index table as the coefficients, so clip i always belongs to the tap that
// coefficient i weights.
void VVCD_ALF_BuildLumaClipSet(AlfLumaClipSet* set, const uint16_t (*clip)[12], int bitDepth) {
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < 25; ++k) {
      for (int i = 0; i < 12; ++i) set->compact[t][k][i] = clip[k][VVCD_ALF_CoeffIdx[t][i]];
      set->compact[t][k][12] = static_cast<uint16_t>((1 << bitDepth) - 1);
      for (int i = 0; i < 13; ++i)
        for (int l = 0; l < 4; ++l)
          set->bytes[t][k][i][l] = static_cast<uint8_t>(set->compact[t][k][i] & 0xFF);
    }
  }
}

namespace {

// Which narrow arithmetic a vectorised 8-bit luma filter may use for a set.
uint16_t coeffRangeOf(const int16_t (*coeff)[12], uint32_t maxClip) {
  bool within42 = true, within63 = true;
  for (int k = 0; k < 25; ++k)
    for (int i = 0; i < 12; ++i) {
      const int c = coeff[k][i];
      within42 = within42 && c >= -42 && c <= 42;
      within63 = within63 && c >= -63 && c <= 63;
    }
  // Tested first because a set within 42 is also within 63 and would otherwise get the weaker
  // answer 2.
  if (within42) return 1;
  // With 8-bit samples a pair sum is at most 510, and 63 * 510 = 32,130 still fits a signed 16-bit
  // product.
  if (maxClip <= 128 || within63) return 2;
  return 0;
}

}  // namespace

// Assigns the whole table, so it has to run before any NEON fill, whose entries it would
// overwrite.
void VVCD_ALF_InitKernelsPortable(VVCD_ALF_Kernels* k, int bitDepth) {
  if (bitDepth == 8) {
    *k = VVCD_ALF_Kernels{VVCD_ALF_LumaFilter_8bit, VVCD_ALF_LumaFilterClip_8bit,
                          VVCD_ALF_ChromaFilter_8bit, VVCD_ALF_CcAlf_8bit,
                          VVCD_ALF_CcAlf2_8bit, VVCD_ALF_Classify_8bit};
  } else {
    *k = VVCD_ALF_Kernels{VVCD_ALF_LumaFilter_10bit, VVCD_ALF_LumaFilterClip_10bit,
                          VVCD_ALF_ChromaFilter_10bit, VVCD_ALF_CcAlf_10bit,
                          VVCD_ALF_CcAlf2_10bit, VVCD_ALF_Classify_10bit};
  }
}

namespace {

// The families' NEON fills over the portable slots. Depths other than 8 use
// the 16-bit family, as the portable table does.
void fillNeon(VVCD_ALF_Kernels* k, int bitDepth, VvcdNeonSlots which) {
  if (bitDepth == 8) {
    VVCD_ALF_FillFilterKernels_neon_8bit(k, which);
    VVCD_ALF_FillCcAlfKernels_neon_8bit(k, which);
    VVCD_ALF_FillClassifyKernels_neon_8bit(k, which);
  } else {
    VVCD_ALF_FillFilterKernels_neon_10bit(k, which);
    VVCD_ALF_FillCcAlfKernels_neon_10bit(k, which);
    VVCD_ALF_FillClassifyKernels_neon_10bit(k, which);
  }
}

}  // namespace

bool VVCD_ALF_InitKernelsNeon(VVCD_ALF_Kernels* k, int bitDepth) {
  // On false, k is left untouched.
  if (!vvcd_neon_usable()) return false;
  VVCD_ALF_InitKernelsPortable(k, bitDepth);
  fillNeon(k, bitDepth, VvcdNeonSlots::All);
  return true;
}

void VVCD_ALF_Init(VVCD_ALF_Kernels* k, VVCD_ALF_FixedTables* fixed, int bitDepth) {
  VVCD_ALF_InitKernelsPortable(k, bitDepth);
  if (vvcd_neon_usable()) fillNeon(k, bitDepth, vvcdDecoderNeonSlots);
  if (!fixed) return;
  // One above the largest sample difference (256 against 255 at 8 bits), so clipping to it changes
  // nothing. It must fit 16 bits, which limits bitDepth to 15.
  const uint32_t noClip = 1u << bitDepth;
  for (int s = 0; s < 16; ++s) {
    int16_t coeff[25][12];
    for (int c = 0; c < 25; ++c)
      for (int i = 0; i < 12; ++i)
        coeff[c][i] = VVCD_ALF_FixFiltCoeff[VVCD_ALF_ClassToFiltMap[s][c]][i];
    VVCD_ALF_BuildLumaCoeffSet(&fixed->fixedSets[s], coeff);
    // The untransposed coefficients suffice, since a transpose only picks from the same 12 values.
    fixed->fixedCoeffRange[s] = coeffRangeOf(coeff, noClip);
  }
  uint16_t clip[25][12];
  for (int c = 0; c < 25; ++c)
    for (int i = 0; i < 12; ++i) clip[c][i] = static_cast<uint16_t>(noClip);
  VVCD_ALF_BuildLumaClipSet(&fixed->noClip, clip, bitDepth);
  for (int t = 0; t < 4; ++t)
    for (int c = 0; c < 25; ++c) {
      // The builder has just stored the maximum sample value in slot 12, so this replacement must
      // follow it.
      fixed->noClip.compact[t][c][12] = static_cast<uint16_t>(noClip);
      for (int l = 0; l < 4; ++l) fixed->noClip.bytes[t][c][12][l] = static_cast<uint8_t>(noClip & 0xFF);
    }
}
