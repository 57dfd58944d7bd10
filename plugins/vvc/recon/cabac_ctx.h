// The CABAC decoder state of one parsing thread: the word-wise bit reader over
// one substream, the arithmetic decoder and the 378 context models.
#pragma once

#include <cstdint>

#include "cabac_tables.h"

// Status values of the block decoder.
constexpr int VVCD_OK = 0;
constexpr int VVCD_ERR_NULL = -3;
constexpr int VVCD_ERR_OVERRUN = -5;
constexpr int VVCD_ERR_UNSUPPORTED = -19;
constexpr int VVCD_ERR_RANGE = -26;
constexpr int VVCD_ERR_OTHER = -1;

struct VVCD_CABAC_Ctx {
  // Arithmetic decoder, kept left-aligned: the 9-bit range times 2^s, leading
  // one at bit 30 right after renormalisation; the offset at the same scale
  // carries the s stream bits beyond the position of a 9-bit decoder.
  uint32_t ivlCurrRange;
  uint32_t ivlOffset;
  // Bit reader: bits of cacheWord already consumed (0..31), the current and
  // the following 32 stream bits (first stream bit in bit 31).
  uint32_t bitPos;
  uint32_t cacheWord;
  uint32_t nextWord;
  // Probability estimates of every context: fast (10 bits) and slow (14 bits).
  int32_t pStateIdx0[VVCD_CABAC_NUM_CTX];
  int32_t pStateIdx1[VVCD_CABAC_NUM_CTX];
  // Next word to load, first byte of the substream, and its end + 16. Words
  // are only ever loaded from [startPtr, endPtr - 16); past that the reader
  // yields zero bits, and readPtr keeps advancing so an overrun stays visible.
  const uint8_t* readPtr;
  const uint8_t* startPtr;
  const uint8_t* endPtr;
};

static_assert(sizeof(void*) != 8 || sizeof(VVCD_CABAC_Ctx) == 3072,
              "the CABAC state is 3072 bytes on 64-bit targets");
