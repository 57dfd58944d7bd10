// Fills the loop-filter kernel table for a stream's bit depth.
#include "lpf_kernels.h"

void VVCD_LPF_Init(VVCD_LPF_Kernels* k, int bitDepth) {
  *k = VVCD_LPF_Kernels{};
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
