// Per-CTU parse set-up and coding-unit entry set-up: counters, availability
// of neighbouring CTUs and CUs, and the index maps from 4x4 units to entries.
#pragma once

#include <cstdint>

#include "ctu_records.h"

namespace vvc {
class VvcPps;
class VvcSlice;
class VvcSps;
}  // namespace vvc

struct VVCD_DECODER_Ctx;

// Set-up of one CTU before its syntax is parsed. firstCuEntry and
// firstChromaCuEntry are the CTU's first slots in cuEntries and
// chromaCuEntries. decoderCtx may be null (its parse state then comes from
// the CTU record). Returns 0.
int VVCD_InitCtuParseState(int ctuColumn, int ctuRow, uint32_t ctuX4, uint32_t ctuY4,
                           int widthInCtus, int heightInCtus, int tileIdx, int sliceIdx,
                           VVCD_CuEntry* firstCuEntry, VVCD_ChromaCuEntry* firstChromaCuEntry,
                           VVCD_CtuRecord* ctuRecord, const vvc::VvcSlice* sliceHeader,
                           const vvc::VvcSps* sps, VVCD_DECODER_Ctx* decoderCtx);

// Claims the next CU entry (single and luma tree) and / or chroma CU entry
// (single and chroma tree) for the CU at (x, y) of width x height luma
// samples: availability of its neighbours, the index maps, the counters and
// the geometry fields. The entries' other fields are cleared. treeType: 0
// single, 1 luma, 2 chroma.
void VVCD_InitCuEntry(int width, int height, int x, int y, int ctuSize, int treeType, int qtDepth,
                      int mttDepth, VVCD_CuEntry* cuEntry, VVCD_ChromaCuEntry* chromaCuEntry,
                      VVCD_CtuRecord* ctuRecord, const vvc::VvcPps* pps, const vvc::VvcSps* sps);

// Neighbour availability of a block at (x, y) of the given size, as the CU
// set-up derives it (also used for coding-tree nodes).
struct VVCD_Availability {
  bool left, above, aboveLeft, belowLeft, aboveRight;
};
VVCD_Availability VVCD_BlockAvailability(const VVCD_CtuRecord* ctu, int x, int y, int width,
                                         int height, bool chromaTree, bool entropyCodingSync);
