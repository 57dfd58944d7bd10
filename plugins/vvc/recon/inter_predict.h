// Inter prediction of one CU: the dispatch between GPM, CIIP's inter part,
// affine, subblock-temporal and translational CUs (uni, bi with CU weights,
// explicit weights, BDOF), the storage of the CU's motion for later
// pictures and the forward luma mapping of the prediction.
#pragma once

#include <cstdint>

#include "inter_mc.h"
#include "inter_motion.h"
#include "inter_refine.h"
#include "inter_subblock_pred.h"

struct VVCD_InterCuJob {
  const VVCD_InterPredSlice* slice;
  VVCD_InterRefineFlags refine;
  VVCD_ProfFlags prof;
  const VVCD_InterMotionView* view;
  VVCD_PlaneView dst[3];         // current picture: Y, Cb, Cr
  VVCD_StoredMotion* motionField;  // current picture's stored motion (width / 8 per row)
  int32_t motionFieldWidthIn8;
  const void* fwdLut;  // forward luma mapping table (bytes for 8-bit, uint16 for 10-bit) or null
};

// Predicts the CU into the picture and stores its motion (a DMVR CU its
// refined motion). Returns 0; -3 for a null argument.
int VVCD_INTER_PredictCu(VVCD_InterMc* mc, const VVCD_InterCuJob& job, const VVCD_CuEntry& cu);

// s = lut[s] for every luma sample of the w x h block at (x, y), all four
// multiples of 4, through the table's forward mapping slot.
void VVCD_INTER_LumaForwardMap(const VVCD_INTER_Kernels& k, const VVCD_PlaneView& luma, int x, int y,
                               int w, int h, const void* lut, int bitDepth);
