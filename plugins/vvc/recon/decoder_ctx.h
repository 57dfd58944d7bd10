// Block-decoder context of one parsing thread: the CABAC decoder with the
// wavefront context states it keeps, and the records of the slice being
// parsed (set by setupParserThread). Only the parse side lives here.
#pragma once

#include <cstdint>

#include "aps_payload.h"
#include "cabac.h"
#include "ctu_records.h"

namespace vvc {
class VvcPicHeader;
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

// What the last decparser_parse_slice call saw, for checks and tools.
struct VVCD_SliceParseReport {
  int32_t ctusParsed;       // CTUs of the slice parsed completely
  int32_t substreamsEnded;  // substreams closed by a terminating bin of 1
  // Substreams whose terminating bin was not followed by their last byte
  // (the data and the syntax disagree about where the substream ends).
  int32_t misalignedEnds;
  int32_t lastCtuAddr;  // raster address of the last CTU parsed, -1 for none
};

struct VVCD_DECODER_Ctx {
  VVCD_CABAC_Ctx cabac;
  // Context states saved after the first CTU of a CTU row (wavefronts).
  VVCD_CABAC_ContextStates wppStates;

  const vvc::VvcSps* sps;
  const vvc::VvcPps* pps;
  const vvc::VvcPicHeader* ph;
  const vvc::VvcSlice* slice;
  // ALF parameter sets of the slice by APS id (null where the slice refers
  // to none): the slice's own copies, so a later APS with the same id does
  // not change a slice still being parsed.
  const VVCD_ApsRecord* alfAps[8];

  // Parse state of the slice's picture (its CTU records and progress bytes).
  VVCD_ParseState* parseState;
  int32_t threadIndex;

  VVCD_SliceParseReport report;

  // The bytes of the current decode call (VVCD_DECODER_BitStreamInit); none
  // and 0 between calls.
  const uint8_t* input;
  uint32_t inputLength;
};
