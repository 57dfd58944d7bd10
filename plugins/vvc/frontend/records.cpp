/*
 * Defines the records.h constants, whose extern declarations give them external linkage.
 */
#include "records.h"

extern "C" {
const int32_t m_winUnitX[4] = {1, 2, 2, 1};
const int32_t m_winUnitY[4] = {1, 2, 1, 1};
const char kVvcDecoderVersion[] = "kemvvc-ed789be";
}
