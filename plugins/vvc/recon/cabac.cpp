/*
 * Sets up and closes the arithmetic decoder over one substream, and measures how far reading has
 * gone. Attaching fills two cached words. Starting the engine then takes 31 bits and seeds the
 * contexts, so it must follow the attach. A terminating bin of 1 hands unused look-ahead bits back
 * to the plain reader. The position functions derive from readPtr, bitPos and the scale of the
 * range, so these must stay consistent.
 */
#include "cabac.h"

#include "log.h"

namespace {

inline uintptr_t addr(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }

// Bits the arithmetic decoder holds beyond the position of a 9-bit decoder:
// 23 minus the leading zeros of the range (22 right after renormalisation).
inline int lookAheadBits(const VVCD_CABAC_Ctx* ctx) {
  return 23 - __builtin_clz(ctx->ivlCurrRange);
}

}  // namespace

namespace vvcd_cabac_detail {

uint32_t loadWordBounded(const uint8_t* start, const uint8_t* endPlus16, const uint8_t* p) {
  const uintptr_t begin = addr(start);
  const uintptr_t end = addr(endPlus16) - 16;
  const uintptr_t at = addr(p);
  uint32_t word = 0;
  for (uintptr_t i = 0; i < 4; ++i) {
    word <<= 8;
    // Addresses are compared as integers because p may lie far beyond the buffer; bytes outside it
    // leave zeros in the word.
    if (at + i >= begin && at + i < end) word |= start[at + i - begin];
  }
  return word;
}

void rewind(VVCD_CABAC_Ctx* ctx, uint32_t n) {
  if (ctx->bitPos >= n) {
    ctx->bitPos -= n;
    return;
  }
  // Back into the previous word: it becomes cacheWord again and the old
  // cacheWord becomes nextWord.
  ctx->readPtr = advance(ctx->readPtr, -4);
  ctx->nextWord = ctx->cacheWord;
  // readPtr stays 8 bytes past the start of cacheWord, hence the -8 after stepping back. With
  // bitPos 5 and n 7, bitPos becomes 30 in the earlier word.
  ctx->cacheWord = loadWord(ctx, advance(ctx->readPtr, -8));
  ctx->bitPos += 32 - n;
}

}  // namespace vvcd_cabac_detail

int VVCD_CABAC_BitStreamInit(VVCD_CABAC_Ctx* ctx, uint32_t size, const uint8_t* data) {
  if (ctx == nullptr || data == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  ctx->startPtr = data;
  ctx->endPtr = vvcd_cabac_detail::advance(data, static_cast<std::ptrdiff_t>(size) + 16);
  ctx->cacheWord = vvcd_cabac_detail::loadWord(ctx, data);
  ctx->nextWord = vvcd_cabac_detail::loadWord(ctx, vvcd_cabac_detail::advance(data, 4));
  ctx->readPtr = vvcd_cabac_detail::advance(data, 8);
  ctx->bitPos = 0;
  return VVCD_OK;
}

int VVCD_CABAC_DecoderEngineInitQp(VVCD_CABAC_Ctx* ctx, int sliceQpY, int cabacInitFlag,
                                   int sliceType) {
  if (ctx == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  ctx->ivlCurrRange = 510u << 22;
  // 510 has its leading one at bit 8, so the shift by 22 puts it at bit 30. The offset needs the
  // same scale: 9 bits plus 22 of look-ahead.
  ctx->ivlOffset = VVCD_CABAC_ReadBits(ctx, 31);

  const uint8_t* initValues = VVCD_CABAC_InitValue[VVCD_CABAC_InitType(sliceType, cabacInitFlag)];
  const int qp = sliceQpY < 0 ? 0 : (sliceQpY > 63 ? 63 : sliceQpY);
  for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
    const int slopeIdx = initValues[i] >> 3;
    const int offsetIdx = initValues[i] & 7;
    // An init value of 43 gives slope 5 and offset 3; at QP 32 pre is 8 + 54 + 1 = 63, stored as
    // 504 and 8064. The clamp to 1..127 keeps both states inside their 10 and 14 bits.
    int pre = (((slopeIdx - 4) * (qp - 16)) >> 1) + offsetIdx * 18 + 1;
    pre = pre < 1 ? 1 : (pre > 127 ? 127 : pre);
    ctx->pStateIdx0[i] = pre << 3;
    ctx->pStateIdx1[i] = pre << 7;
  }
  if (ctx->ivlOffset >= ctx->ivlCurrRange) return VVC_FAIL(VVCD_ERR_RANGE);
  return VVCD_OK;
}

uint32_t VVCD_CABAC_DecodeTerminate(VVCD_CABAC_Ctx* ctx) {
  const int z = __builtin_clz(ctx->ivlCurrRange);
  // The terminating bin takes 2 off the 9-bit range, scaled here by 2^(23 - z) to match the
  // left-aligned range.
  const uint32_t range = ctx->ivlCurrRange - (2u << (23 - z));
  if (ctx->ivlOffset >= range) {
    const int lookAhead = 23 - z;
    if (lookAhead > 0) {
      vvcd_cabac_detail::rewind(ctx, static_cast<uint32_t>(lookAhead));
    } else if (lookAhead < 0) {
      VVCD_CABAC_ReadBits(ctx, static_cast<uint32_t>(-lookAhead));
    }
    // A range at scale 1 makes the engine position equal the reader position
    // until the next start.
    ctx->ivlCurrRange = 256;
    ctx->ivlOffset = 0;
    return 1;
  }
  vvcd_cabac_detail::renormalize(ctx, range);
  return 0;
}

int VVCD_CABAC_ParseNalu(VVCD_CABAC_Ctx* ctx, uint32_t* nalUnitType) {
  if (ctx == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  if (nalUnitType == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  const uint32_t forbiddenZeroBit = VVCD_CABAC_ReadBits(ctx, 1);
  const uint32_t reservedZeroBit = VVCD_CABAC_ReadBits(ctx, 1);
  const uint32_t layerId = VVCD_CABAC_ReadBits(ctx, 6);
  const uint32_t type = VVCD_CABAC_ReadBits(ctx, 5);
  const uint32_t temporalIdPlus1 = VVCD_CABAC_ReadBits(ctx, 3);
  // All 16 header bits are consumed before the checks, so a refused header still moves the reader,
  // but nalUnitType stays unwritten.
  if (forbiddenZeroBit != 0) return VVC_FAIL(VVCD_ERR_OTHER);
  if (reservedZeroBit != 0) return VVC_FAIL(VVCD_ERR_OTHER);
  if (layerId >= 56) return VVC_FAIL(VVCD_ERR_OTHER);
  if (type >= 26) return VVC_FAIL(VVCD_ERR_OTHER);
  if (temporalIdPlus1 == 0) return VVC_FAIL(VVCD_ERR_OTHER);
  *nalUnitType = type;
  return VVCD_OK;
}

int64_t VVCD_CABAC_ReaderBitPosition(const VVCD_CABAC_Ctx* ctx) {
  // Counts bytes, despite the name. After 40 bits readPtr is start + 12 and bitPos is 8, giving 4
  // * 8 + 8 = 40.
  const int64_t wordsBehind =
      static_cast<int64_t>(addr(ctx->readPtr) - addr(ctx->startPtr)) - 8;
  return wordsBehind * 8 + ctx->bitPos;
}

int64_t VVCD_CABAC_EngineBitPosition(const VVCD_CABAC_Ctx* ctx) {
  // Right after engine start this is 31 - 22 = 9.
  return VVCD_CABAC_ReaderBitPosition(ctx) - lookAheadBits(ctx);
}

uint32_t VVCD_CABAC_SubstreamSize(const VVCD_CABAC_Ctx* ctx) {
  return static_cast<uint32_t>(addr(ctx->endPtr) - 16 - addr(ctx->startPtr));
}

int VVCD_CABAC_CheckOverrun(const VVCD_CABAC_Ctx* ctx) {
  // Ending exactly on the last bit passes. The look-ahead is left out, since it may reach past the
  // end of a valid substream.
  if (VVCD_CABAC_EngineBitPosition(ctx) > 8 * static_cast<int64_t>(VVCD_CABAC_SubstreamSize(ctx)))
    return VVC_FAIL(VVCD_ERR_OVERRUN);
  return VVCD_OK;
}

int VVCD_CABAC_CheckReaderOverrun(const VVCD_CABAC_Ctx* ctx) {
  if (VVCD_CABAC_ReaderBitPosition(ctx) > 8 * static_cast<int64_t>(VVCD_CABAC_SubstreamSize(ctx)))
    return VVC_FAIL(VVCD_ERR_OVERRUN);
  return VVCD_OK;
}

void VVCD_CABAC_ByteAlign(VVCD_CABAC_Ctx* ctx) {
  // bitPos 13 skips 3 bits; bitPos 16 skips none, thanks to the outer mask.
  VVCD_CABAC_ReadBits(ctx, (8 - (ctx->bitPos & 7)) & 7);
}
