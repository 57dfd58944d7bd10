// Prediction of geometric-partition (GPM) CUs: the blending masks and their
// offsets, built once per context, the two partitions' uni-predictions over
// the whole CU and their blend by the per-sample weight.
#pragma once

#include <cstdint>

#include "inter_mc.h"

// Masks (6 x 112 x 112 weights) and offsets ([partition][log2 h - 3]
// [log2 w - 3] = {column, row}).
void VVCD_INTER_InitGpmTables(uint8_t* masks, int16_t (*offsets)[4][4][2]);

// Blend of two intermediate predictions (stride w) of component comp of a
// GPM CU of luma size cuW x cuH with partition partitionIdx into dst at
// (x, y) (that component's coordinates).
void VVCD_INTER_GpmBlend(const VVCD_InterMc& mc, int cuW, int cuH, int comp, int partitionIdx,
                         const VVCD_PlaneView& dst, int x, int y, const int16_t* predA,
                         const int16_t* predB);

// Both partitions predicted and blended into dst (Y, Cb, Cr). Partition
// vectors come from the CU motion slot (cpSlot: A then B, two int32 each),
// reference indices from refIdxL0 (A) and refIdxL1 (B), lists from the
// partition bits of the CU.
void VVCD_INTER_GpmPredict(VVCD_InterMc* mc, const VVCD_InterPredSlice& s, const VVCD_CuEntry& cu,
                           const int32_t* cpSlot, const VVCD_PlaneView dst[3]);
