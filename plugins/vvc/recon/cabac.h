// CABAC engine of the block decoder: attaching a substream, starting the
// arithmetic decoder with its context models, decoding context-coded, bypass
// and terminating bins, the plain bit reader used for NAL unit headers and APS
// payloads, and the end-of-substream checks.
//
// The bin decoders are inline: they run several times per coefficient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cabac_ctx.h"
#include "cabac_tables.h"

// ---------------------------------------------------------------------------
// Substream and engine set-up

// Attaches size bytes at data as the current substream and positions the
// reader at its first bit. No byte outside [data, data + size) is ever read.
// -3 when ctx or data is null.
int VVCD_CABAC_BitStreamInit(VVCD_CABAC_Ctx* ctx, uint32_t size, const uint8_t* data);

// Starts arithmetic decoding at the reader's current bit position and sets all
// 378 contexts for the slice QP (clipped to 0..63), cabac_init_flag and slice
// type (0 B, 1 P, 2 I). -3 for a null ctx; -26 when the first nine bits are
// 510 or 511 (the offset would not be below the range).
int VVCD_CABAC_DecoderEngineInitQp(VVCD_CABAC_Ctx* ctx, int sliceQpY, int cabacInitFlag,
                                   int sliceType);

// The same, reading sliceQpY, cabacInitFlag and sliceType of a slice record.
template <class Slice>
int VVCD_CABAC_DecoderEngineInit(VVCD_CABAC_Ctx* ctx, const Slice* sliceHeader) {
  // A missing slice record fails like a missing context: -3, logged.
  if (sliceHeader == nullptr) return VVCD_CABAC_DecoderEngineInitQp(nullptr, 0, 0, 2);
  return VVCD_CABAC_DecoderEngineInitQp(ctx, sliceHeader->sliceQpY, sliceHeader->cabacInitFlag,
                                        sliceHeader->sliceType);
}

// initType of a slice: 0 for I; P 1 (2 with cabac_init_flag); B 2 (1 with it).
inline int VVCD_CABAC_InitType(int sliceType, int cabacInitFlag) {
  if (sliceType == 2) return 0;
  if (sliceType == 1) return cabacInitFlag ? 2 : 1;
  return cabacInitFlag ? 1 : 2;
}

// Reads the two-byte NAL unit header with the plain reader and stores
// nal_unit_type. -1 for forbidden_zero_bit or nuh_reserved_zero_bit set,
// nuh_layer_id >= 56, nal_unit_type >= 26 or nuh_temporal_id_plus1 == 0;
// -3 for a null argument.
int VVCD_CABAC_ParseNalu(VVCD_CABAC_Ctx* ctx, uint32_t* nalUnitType);

// Context states kept across substreams: with entropy coding sync a CTU row
// starts from the states saved after the first CTU of the row above.
struct VVCD_CABAC_ContextStates {
  int32_t pStateIdx0[VVCD_CABAC_NUM_CTX];
  int32_t pStateIdx1[VVCD_CABAC_NUM_CTX];
};

inline void VVCD_CABAC_SaveContexts(const VVCD_CABAC_Ctx* ctx, VVCD_CABAC_ContextStates* out) {
  std::memcpy(out->pStateIdx0, ctx->pStateIdx0, sizeof(out->pStateIdx0));
  std::memcpy(out->pStateIdx1, ctx->pStateIdx1, sizeof(out->pStateIdx1));
}

// After VVCD_CABAC_DecoderEngineInit* of the new substream.
inline void VVCD_CABAC_LoadContexts(VVCD_CABAC_Ctx* ctx, const VVCD_CABAC_ContextStates* in) {
  std::memcpy(ctx->pStateIdx0, in->pStateIdx0, sizeof(ctx->pStateIdx0));
  std::memcpy(ctx->pStateIdx1, in->pStateIdx1, sizeof(ctx->pStateIdx1));
}

// ---------------------------------------------------------------------------
// Position and end-of-substream checks

// Bits the reader has taken from the substream (including the look-ahead the
// arithmetic decoder holds in ivlOffset).
int64_t VVCD_CABAC_ReaderBitPosition(const VVCD_CABAC_Ctx* ctx);
// Bits a 9-bit H.266 arithmetic decoder would have consumed at this point.
int64_t VVCD_CABAC_EngineBitPosition(const VVCD_CABAC_Ctx* ctx);
// Size of the attached substream in bytes.
uint32_t VVCD_CABAC_SubstreamSize(const VVCD_CABAC_Ctx* ctx);
// -5 (logged) when the arithmetic decoder has consumed bits beyond the end of
// its substream, else 0. The slice parser calls it after every CTU.
int VVCD_CABAC_CheckOverrun(const VVCD_CABAC_Ctx* ctx);
// The same for the plain reader (NAL headers, APS payloads).
int VVCD_CABAC_CheckReaderOverrun(const VVCD_CABAC_Ctx* ctx);

// Skips to the next byte boundary of the substream (after a terminating bin
// that decoded 1, before the next substream starts in the same buffer).
void VVCD_CABAC_ByteAlign(VVCD_CABAC_Ctx* ctx);

// ---------------------------------------------------------------------------
// Bit reader internals

namespace vvcd_cabac_detail {

inline const uint8_t* advance(const uint8_t* p, std::ptrdiff_t bytes) {
  // Integer arithmetic: past the end of the substream the pointer is only a
  // counter and is never dereferenced.
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(p) + bytes);
}

// Big-endian word at p, bytes outside the substream reading as zero.
uint32_t loadWordBounded(const VVCD_CABAC_Ctx* ctx, const uint8_t* p);

inline uint32_t loadWord(const VVCD_CABAC_Ctx* ctx, const uint8_t* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if (at >= reinterpret_cast<uintptr_t>(ctx->startPtr) &&
      at + 4 <= reinterpret_cast<uintptr_t>(ctx->endPtr) - 16) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return __builtin_bswap32(w);
  }
  return loadWordBounded(ctx, p);
}

// Moves the reader back by n bits (n <= 32).
void rewind(VVCD_CABAC_Ctx* ctx, uint32_t n);

}  // namespace vvcd_cabac_detail

// Next n stream bits (0..32), first bit most significant.
inline uint32_t VVCD_CABAC_ReadBits(VVCD_CABAC_Ctx* ctx, uint32_t n) {
  if (n == 0) return 0;
  const uint64_t window =
      ((static_cast<uint64_t>(ctx->cacheWord) << 32) | ctx->nextWord) << ctx->bitPos;
  const uint32_t value = static_cast<uint32_t>(window >> (64 - n));
  ctx->bitPos += n;
  if (ctx->bitPos >= 32) {
    ctx->cacheWord = ctx->nextWord;
    ctx->nextWord = vvcd_cabac_detail::loadWord(ctx, ctx->readPtr);
    ctx->readPtr = vvcd_cabac_detail::advance(ctx->readPtr, 4);
    ctx->bitPos -= 32;
  }
  return value;
}

inline uint32_t VVCD_CABAC_ReadFlag(VVCD_CABAC_Ctx* ctx) { return VVCD_CABAC_ReadBits(ctx, 1); }

// ue(v). More than 31 leading zero bits cannot code a 32-bit value: the
// reader stops there and returns UINT32_MAX, which every caller's range
// check refuses.
inline uint32_t VVCD_CABAC_ReadUvlc(VVCD_CABAC_Ctx* ctx) {
  uint32_t zeros = 0;
  while (VVCD_CABAC_ReadBits(ctx, 1) == 0) {
    if (++zeros > 31) return UINT32_MAX;
  }
  if (zeros == 0) return 0;
  return ((1u << zeros) - 1) + VVCD_CABAC_ReadBits(ctx, zeros);
}

// se(v).
inline int32_t VVCD_CABAC_ReadSvlc(VVCD_CABAC_Ctx* ctx) {
  const uint32_t k = VVCD_CABAC_ReadUvlc(ctx);
  if (k == UINT32_MAX) return INT32_MIN;
  const int32_t magnitude = static_cast<int32_t>((k >> 1) + (k & 1));
  return (k & 1) ? magnitude : -magnitude;
}

// ---------------------------------------------------------------------------
// Bins

namespace vvcd_cabac_detail {

// Brings the range back to its leading one at bit 30 once it has fallen to
// 255 or below, taking as many stream bits into the offset.
inline void renormalize(VVCD_CABAC_Ctx* ctx, uint32_t range) {
  if (range <= 255) {
    const uint32_t shift = static_cast<uint32_t>(__builtin_clz(range)) - 1;
    range <<= shift;
    ctx->ivlOffset = (ctx->ivlOffset << shift) | VVCD_CABAC_ReadBits(ctx, shift);
  }
  ctx->ivlCurrRange = range;
}

}  // namespace vvcd_cabac_detail

// One context-coded bin; adapts the context's two probability estimates.
inline uint32_t VVCD_CABAC_DecodeBin(VVCD_CABAC_Ctx* ctx, int ctxIdx) {
  const int32_t s0 = ctx->pStateIdx0[ctxIdx];
  const int32_t s1 = ctx->pStateIdx1[ctxIdx];
  const uint32_t q = static_cast<uint32_t>(s1 + 16 * s0);
  const uint32_t valMps = q >> 14;
  const uint32_t qLps = valMps ? 32767 - q : q;

  uint32_t range = ctx->ivlCurrRange;
  const int z = __builtin_clz(range);
  const uint32_t qRangeIdx = (range << z) >> 28;
  const uint32_t rLps = (((qRangeIdx * (qLps >> 9)) >> 1) + 4) << (23 - z);
  range -= rLps;
  uint32_t bin;
  if (ctx->ivlOffset >= range) {
    bin = valMps ^ 1;
    ctx->ivlOffset -= range;
    range = rLps;
  } else {
    bin = valMps;
  }
  ctx->pStateIdx0[ctxIdx] = s0 + VVCD_CABAC_Inc0[bin][ctxIdx] - (s0 >> VVCD_CABAC_Shift0[ctxIdx]);
  ctx->pStateIdx1[ctxIdx] = s1 + VVCD_CABAC_Inc1[bin][ctxIdx] - (s1 >> VVCD_CABAC_Shift1[ctxIdx]);
  vvcd_cabac_detail::renormalize(ctx, range);
  return bin;
}

// One bypass bin.
inline uint32_t VVCD_CABAC_DecodeBypass(VVCD_CABAC_Ctx* ctx) {
  ctx->ivlOffset = (ctx->ivlOffset << 1) | VVCD_CABAC_ReadBits(ctx, 1);
  if (ctx->ivlOffset >= ctx->ivlCurrRange) {
    ctx->ivlOffset -= ctx->ivlCurrRange;
    return 1;
  }
  return 0;
}

// n bypass bins (1..32) from one read, first bin most significant.
inline uint32_t VVCD_CABAC_DecodeBypassBins(VVCD_CABAC_Ctx* ctx, uint32_t n) {
  const uint32_t bits = VVCD_CABAC_ReadBits(ctx, n);
  const uint32_t range = ctx->ivlCurrRange;
  uint32_t offset = ctx->ivlOffset;
  uint32_t value = 0;
  for (uint32_t i = n; i-- > 0;) {
    offset = (offset << 1) | ((bits >> i) & 1);
    const uint32_t bin = offset >= range;
    offset -= bin ? range : 0;
    value = (value << 1) | bin;
  }
  ctx->ivlOffset = offset;
  return value;
}

inline uint32_t VVCD_CABAC_DecodeBypass2(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_DecodeBypassBins(ctx, 2);
}
inline uint32_t VVCD_CABAC_DecodeBypass5(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_DecodeBypassBins(ctx, 5);
}
inline uint32_t VVCD_CABAC_DecodeBypass6(VVCD_CABAC_Ctx* ctx) {
  return VVCD_CABAC_DecodeBypassBins(ctx, 6);
}

// One terminating bin. A 1 ends the substream: the reader is left right after
// the last bit a 9-bit decoder would have consumed, ready for
// VVCD_CABAC_ByteAlign. The arithmetic state is not valid afterwards until
// the engine is started again.
uint32_t VVCD_CABAC_DecodeTerminate(VVCD_CABAC_Ctx* ctx);
