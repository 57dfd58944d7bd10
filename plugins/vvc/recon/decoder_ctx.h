// Block-decoder context of one parsing thread: the CABAC decoder with the
// wavefront context states it keeps, and the records of the slice being
// parsed (set by setupParserThread). Only the parse side lives here.
#pragma once

#include <cstdint>

#include "aps_payload.h"
#include "cabac.h"
#include "ctu_records.h"

struct VVCD_INTRA_Context;
struct VVCD_IQT_Context;
struct VVCD_InterMc;
struct VVCD_LPF_Context;
struct VVCD_ALF_Context;

// Most threads whose module contexts one block holds (the decoder runs at
// most 16 worker threads).
constexpr int VVCD_MAX_MODULE_THREADS = 16;

namespace vvc {
class VvcPicHeader;
class VvcPps;
class VvcSlice;
class VvcSps;
class VvcVps;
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

  // Video parameter sets by vps_video_parameter_set_id: the objects the
  // parameter-set store keeps (the first one again when an identical VPS
  // repeats), null for an id never stored. The decoder sets an entry after
  // every VPS it stores; a VPS that fails leaves the table as it was.
  const vvc::VvcVps* vps[16];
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

  // Module contexts of the reconstruction, carved by VVCD_init from one
  // 128-byte aligned block that the context owns (freed with it): per thread
  // an intra, an inter and a transform context, one loop-filter context and,
  // when the sequence enables ALF, one ALF context. The set-up they were
  // carved for is kept so that the block is made again only when it changes.
  void* moduleBlock;
  uint32_t moduleBlockSize;
  VVCD_INTRA_Context* intra[VVCD_MAX_MODULE_THREADS];
  VVCD_InterMc* inter[VVCD_MAX_MODULE_THREADS];
  VVCD_IQT_Context* iqt[VVCD_MAX_MODULE_THREADS];
  VVCD_LPF_Context* lpf;
  VVCD_ALF_Context* alf;
  int32_t moduleThreads, moduleWidth, moduleHeight, moduleCtuSize, moduleBitDepth;
  uint8_t moduleAlf;
};
