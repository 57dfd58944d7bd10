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

// Big-endian word at p, bytes outside the substream [start, end - 16)
// reading as zero.
uint32_t loadWordBounded(const uint8_t* start, const uint8_t* end, const uint8_t* p);

inline uint32_t loadWord(const uint8_t* start, const uint8_t* end, const uint8_t* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if (__builtin_expect(at >= reinterpret_cast<uintptr_t>(start) &&
                           at + 4 <= reinterpret_cast<uintptr_t>(end) - 16,
                       1)) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return __builtin_bswap32(w);
  }
  return loadWordBounded(start, end, p);
}

inline uint32_t loadWord(const VVCD_CABAC_Ctx* ctx, const uint8_t* p) {
  return loadWord(ctx->startPtr, ctx->endPtr, p);
}

// Moves the reader back by n bits (n <= 32).
void rewind(VVCD_CABAC_Ctx* ctx, uint32_t n);

}  // namespace vvcd_cabac_detail

// Next n stream bits (0..32), first bit most significant.
inline uint32_t VVCD_CABAC_ReadBits(VVCD_CABAC_Ctx* ctx, uint32_t n);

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

namespace vvcd_cabac_detail {

// The arithmetic decoder and bit reader of a CABAC state, copied into locals
// by the loops that decode many bins in a row (the residual coding) so the
// compiler keeps them in registers and stores them back once. The members
// are named as in VVCD_CABAC_Ctx: the bin decoders below serve both.
struct Engine {
  uint32_t ivlCurrRange;
  uint32_t ivlOffset;
  uint32_t bitPos;
  uint32_t cacheWord;
  uint32_t nextWord;
  const uint8_t* readPtr;
  const uint8_t* startPtr;
  const uint8_t* endPtr;

  explicit Engine(const VVCD_CABAC_Ctx* c)
      : ivlCurrRange(c->ivlCurrRange),
        ivlOffset(c->ivlOffset),
        bitPos(c->bitPos),
        cacheWord(c->cacheWord),
        nextWord(c->nextWord),
        readPtr(c->readPtr),
        startPtr(c->startPtr),
        endPtr(c->endPtr) {}
  void store(VVCD_CABAC_Ctx* c) const {
    c->ivlCurrRange = ivlCurrRange;
    c->ivlOffset = ivlOffset;
    c->bitPos = bitPos;
    c->cacheWord = cacheWord;
    c->nextWord = nextWord;
    c->readPtr = readPtr;
  }
};

// Takes n (0..32) stream bits of either kind of state.
template <class E>
__attribute__((always_inline)) inline void skipBits(E& e, uint32_t n) {
  e.bitPos += n;
  if (e.bitPos >= 32) {
    e.cacheWord = e.nextWord;
    e.nextWord = loadWord(e.startPtr, e.endPtr, e.readPtr);
    e.readPtr = advance(e.readPtr, 4);
    e.bitPos -= 32;
  }
}

// Next n stream bits (1..32).
template <class E>
__attribute__((always_inline)) inline uint32_t readBits(E& e, uint32_t n) {
  const uint64_t window = ((static_cast<uint64_t>(e.cacheWord) << 32) | e.nextWord) << e.bitPos;
  skipBits(e, n);
  return static_cast<uint32_t>(window >> (64 - n));
}

// The next 32 stream bits without taking them.
template <class E>
__attribute__((always_inline)) inline uint32_t peek32(const E& e) {
  return static_cast<uint32_t>(((static_cast<uint64_t>(e.cacheWord) << 32) | e.nextWord) >>
                               (32 - e.bitPos));
}

// One context-coded bin without branches on its value: the LPS range,
// offset and bin are selected by a mask, and the state increments are
// computed from the context's two shifts.
template <class E>
__attribute__((always_inline)) inline uint32_t decodeBin(E& e, int32_t* __restrict p0,
                                                         int32_t* __restrict p1, int ctxIdx) {
  const int32_t s0 = p0[ctxIdx];
  const int32_t s1 = p1[ctxIdx];
  const uint32_t q = static_cast<uint32_t>(s1 + 16 * s0);
  const uint32_t valMps = q >> 14;
  const uint32_t qLps = (q ^ (0u - valMps)) & 32767;

  uint32_t range = e.ivlCurrRange;
  const int z = __builtin_clz(range);
  const uint32_t qRangeIdx = (range << z) >> 28;
  const uint32_t rLps = (((qRangeIdx * (qLps >> 9)) >> 1) + 4) << (23 - z);
  range -= rLps;
  const uint32_t lps = e.ivlOffset >= range;
  const uint32_t lpsMask = 0u - lps;
  e.ivlOffset -= range & lpsMask;
  range ^= (range ^ rLps) & lpsMask;
  const uint32_t bin = valMps ^ lps;
  const uint32_t sh0 = VVCD_CABAC_Shift0[ctxIdx];
  const uint32_t sh1 = VVCD_CABAC_Shift1[ctxIdx];
  const int32_t binMask = -static_cast<int32_t>(bin);
  p0[ctxIdx] = s0 + ((1023 >> sh0) & binMask) - (s0 >> sh0);
  p1[ctxIdx] = s1 + ((16383 >> sh1) & binMask) - (s1 >> sh1);
  if (__builtin_expect(range <= 255, 0)) {
    const uint32_t shift = static_cast<uint32_t>(__builtin_clz(range)) - 1;
    range <<= shift;
    e.ivlOffset = (e.ivlOffset << shift) | readBits(e, shift);
  }
  e.ivlCurrRange = range;
  return bin;
}

// One bypass bin.
template <class E>
__attribute__((always_inline)) inline uint32_t decodeBypass(E& e) {
  const uint32_t offset = (e.ivlOffset << 1) | (peek32(e) >> 31);
  skipBits(e, 1);
  const uint32_t bin = offset >= e.ivlCurrRange;
  e.ivlOffset = offset - (e.ivlCurrRange & (0u - bin));
  return bin;
}

// n bypass bins (1..32) from one read, first bin most significant.
template <class E>
__attribute__((always_inline)) inline uint32_t decodeBypassBins(E& e, uint32_t n) {
  const uint32_t bits = peek32(e);
  skipBits(e, n);
  const uint32_t range = e.ivlCurrRange;
  uint32_t offset = e.ivlOffset;
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    offset = (offset << 1) | ((bits >> (31 - i)) & 1);
    const uint32_t bin = offset >= range;
    offset -= range & (0u - bin);
    value = (value << 1) | bin;
  }
  e.ivlOffset = offset;
  return value;
}

// A run of bypass bins equal to 1 ended by a 0, at most maxOnes long: the
// number of ones. Reads the bins from one look at the stream.
template <class E>
__attribute__((always_inline)) inline uint32_t decodeBypassUnary(E& e, uint32_t maxOnes) {
  const uint32_t bits = peek32(e);
  const uint32_t range = e.ivlCurrRange;
  uint32_t offset = e.ivlOffset;
  uint32_t ones = 0;
  uint32_t used = 0;
  for (;;) {
    offset = (offset << 1) | ((bits >> (31 - used)) & 1);
    ++used;
    if (offset < range) break;
    offset -= range;
    if (++ones == maxOnes) break;
  }
  skipBits(e, used);
  e.ivlOffset = offset;
  return ones;
}

}  // namespace vvcd_cabac_detail

inline uint32_t VVCD_CABAC_ReadBits(VVCD_CABAC_Ctx* ctx, uint32_t n) {
  if (n == 0) return 0;
  return vvcd_cabac_detail::readBits(*ctx, n);
}

// One context-coded bin; adapts the context's two probability estimates.
inline uint32_t VVCD_CABAC_DecodeBin(VVCD_CABAC_Ctx* ctx, int ctxIdx) {
  return vvcd_cabac_detail::decodeBin(*ctx, ctx->pStateIdx0, ctx->pStateIdx1, ctxIdx);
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
