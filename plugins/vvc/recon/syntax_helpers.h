// Small helpers the CU syntax parsers share: reads of a CU entry's mode and
// flag words, and the smaller of two ints.
#pragma once

#include <cstdint>

#include "ctu_records.h"

namespace vvcd_syntax {

inline uint64_t modeOf(const VVCD_CuEntry* e, VVCD_BitField f) { return VVCD_GetBits(e->modeBits, f); }
inline uint64_t flagOf(const VVCD_CuEntry* e, VVCD_BitField f) { return VVCD_GetBits(e->flagBits, f); }

inline int minInt(int a, int b) { return a < b ? a : b; }

}  // namespace vvcd_syntax
