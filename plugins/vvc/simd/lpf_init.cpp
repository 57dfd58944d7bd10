// Fills the loop-filter kernel table for a stream's bit depth: the portable
// kernels first, then the NEON forms over them where they run faster here.
#include "kernel_neon.h"
#include "lpf_kernels.h"
#include "lpf_neon_fill.h"

void VVCD_LPF_InitKernelsPortable(VVCD_LPF_Kernels* k, int bitDepth) {
  *k = VVCD_LPF_Kernels{};
  // The motion tests compare records, not samples: one scalar set serves
  // every depth (the NEON fills leave them).
  k->bsMotionCheck[0] = VVCD_LPF_BsMotionGeneral;
  k->bsMotionCheck[1] = VVCD_LPF_BsMotionList0;
  k->bsMotionCheck[2] = VVCD_LPF_BsMotionList1;
  k->bsMotionCheck[3] = VVCD_LPF_BsMotionBi;
  if (bitDepth == 8) {
    k->lumaInvMap = VVCD_LPF_LumaInvMapCtu_8bit;
    k->saoEdgeOffset[0] = VVCD_LPF_SaoEdgeClass0_8bit;
    k->saoEdgeOffset[1] = VVCD_LPF_SaoEdgeClass1_8bit;
    k->saoEdgeOffset[2] = VVCD_LPF_SaoEdgeClass2_8bit;
    k->saoEdgeOffset[3] = VVCD_LPF_SaoEdgeClass3_8bit;
    k->saoBandOffset = VVCD_LPF_SaoBandOffset_8bit;
    k->deblockLumaHor = VVCD_LPF_DeblockLumaHor_8bit;
    k->deblockLumaVer = VVCD_LPF_DeblockLumaVer_8bit;
    k->deblockChromaHor = VVCD_LPF_DeblockChromaHor_8bit;
    k->deblockChromaVer = VVCD_LPF_DeblockChromaVer_8bit;
  } else {
    k->lumaInvMap = VVCD_LPF_LumaInvMapCtu_10bit;
    k->saoEdgeOffset[0] = VVCD_LPF_SaoEdgeClass0_10bit;
    k->saoEdgeOffset[1] = VVCD_LPF_SaoEdgeClass1_10bit;
    k->saoEdgeOffset[2] = VVCD_LPF_SaoEdgeClass2_10bit;
    k->saoEdgeOffset[3] = VVCD_LPF_SaoEdgeClass3_10bit;
    k->saoBandOffset = VVCD_LPF_SaoBandOffset_10bit;
    k->deblockLumaHor = VVCD_LPF_DeblockLumaHor_10bit;
    k->deblockLumaVer = VVCD_LPF_DeblockLumaVer_10bit;
    k->deblockChromaHor = VVCD_LPF_DeblockChromaHor_10bit;
    k->deblockChromaVer = VVCD_LPF_DeblockChromaVer_10bit;
  }
}

namespace {

// The families' NEON fills over the portable slots; depths other than 8 use
// the 16-bit family, as the portable table does.
void fillNeon(VVCD_LPF_Kernels* k, int bitDepth, VvcdNeonSlots which) {
  if (bitDepth == 8) {
    VVCD_LPF_FillDeblockKernels_neon_8bit(k, which);
    VVCD_LPF_FillSaoKernels_neon_8bit(k, which);
    VVCD_LPF_FillInvMapKernels_neon_8bit(k, which);
  } else {
    VVCD_LPF_FillDeblockKernels_neon_10bit(k, which);
    VVCD_LPF_FillSaoKernels_neon_10bit(k, which);
    VVCD_LPF_FillInvMapKernels_neon_10bit(k, which);
  }
}

}  // namespace

void VVCD_LPF_Init(VVCD_LPF_Kernels* k, int bitDepth) {
  VVCD_LPF_InitKernelsPortable(k, bitDepth);
  if (vvcd_neon_usable()) fillNeon(k, bitDepth, vvcdDecoderNeonSlots);
}

bool VVCD_LPF_InitKernelsNeon(VVCD_LPF_Kernels* k, int bitDepth) {
  if (!vvcd_neon_usable()) return false;
  VVCD_LPF_InitKernelsPortable(k, bitDepth);
  fillNeon(k, bitDepth, VvcdNeonSlots::All);
  return true;
}
