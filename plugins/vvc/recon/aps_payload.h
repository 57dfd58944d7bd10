// The block decoder's own store of adaptation parameter sets: one record per
// (aps_params_type, adaptation_parameter_set_id) pair, filled from the APS
// payload with the plain bit reader of the CABAC state. The ALF filters and
// the LMCS mapping are built from these records; of a scaling-list APS only
// the mode flags are kept (the matrices come from the front end's own parse).
#pragma once

#include <cstdint>

#include "cabac.h"

struct VVCD_ApsRecord {
  uint8_t apsId;    // adaptation_parameter_set_id
  uint8_t apsType;  // 0 ALF, 1 LMCS, 2 scaling list

  // Scaling list: per matrix id 0..27.
  uint8_t scalingCopyMode[28];
  uint8_t scalingPredMode[28];

  // LMCS.
  uint8_t lmcsMinBinIdx;
  uint8_t lmcsDeltaMaxBinIdx;
  uint8_t lmcsCwBits;  // lmcs_delta_cw_prec_minus1 + 1
  int16_t lmcsDeltaAbsCw[16];  // 0 outside the coded bins
  uint8_t lmcsDeltaSignCw[16];
  uint8_t lmcsDeltaAbsCrs;
  uint8_t lmcsDeltaSignCrs;

  // ALF counts and flags.
  uint8_t alfLumaSignal;
  uint8_t alfLumaNumFilters;  // alf_luma_num_filters_signalled_minus1 + 1
  uint8_t alfLumaClip;
  uint8_t alfChromaSignal;
  uint8_t alfChromaNumAltFilters;  // alf_chroma_num_alt_filters_minus1 + 1
  uint8_t alfChromaClip;
  uint8_t alfCcCbSignal;
  uint8_t alfCcCrSignal;
  uint8_t alfCcCbNumFilters;
  uint8_t alfCcCrNumFilters;

  // ALF coefficients.
  uint8_t alfLumaCoeffAbs[25][12];
  uint8_t alfLumaCoeffSign[25][12];
  uint8_t alfLumaClipIdx[25][12];
  uint8_t alfLumaCoeffDeltaIdx[25];
  uint8_t alfChromaCoeffAbs[8][6];
  uint8_t alfChromaCoeffSign[8][6];
  uint8_t alfChromaClipIdx[8][6];
  uint8_t alfCcCbCoeffSign[4][7];
  uint8_t alfCcCbMappedAbs[4][7];
  uint8_t alfCcCrMappedAbs[4][7];
  uint8_t alfCcCrCoeffSign[4][7];
};

constexpr int VVCD_APS_TABLE_SIZE = 64;

// Index aps_params_type + 8 * adaptation_parameter_set_id; the owner
// allocates the records. A missing record refuses the APS.
struct VVCD_ApsTable {
  VVCD_ApsRecord* records[VVCD_APS_TABLE_SIZE];
};

inline int VVCD_ApsIndex(int apsType, int apsId) { return apsType + 8 * apsId; }

// Parses one APS payload; the reader of ctx stands at the first bit after the
// NAL unit header. 0 on success; -3 for a null argument, an index of 64 or
// more or a missing record; -26 for a count or value outside its H.266 range
// (which would otherwise index the record's fixed arrays out of bounds);
// -5 when the payload runs past the end of the attached data. On failure the
// stored record is left as it was.
int VVCD_CABAC_ParseAPS(VVCD_CABAC_Ctx* ctx, VVCD_ApsTable* apsTable);
