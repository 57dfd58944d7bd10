// Per-slice ALF tables: signed coefficients of each class in the four
// transpose orders, clip values by bit depth, chroma alternatives and CC-ALF
// filters, from the APS records the slice refers to.
#include "alf_slice_tables.h"

#include <cstring>
#include <new>

#include "log.h"

namespace {

int fail(const char* fn, int line) { return vvc::logFailure(fn, line, -3); }

// The sign flag maps 0 to +1 and 1 to -1.
int signedValue(int abs, int sign) { return (1 - 2 * sign) * abs; }

// Clip value of a clip index: index 0 clips nothing.
int lumaClipValue(int idx, int bitDepth) {
  // At 10 bits, indices 0..3 give 1023, 128, 32 and 8; at 8 bits 255, 32, 8 and 2.
  return idx == 0 ? (1 << bitDepth) - 1 : 1 << (bitDepth - 2 * idx - 1);
}
// Differs from luma only at index 0, which gives 1024 instead of 1023 at 10 bits.
int chromaClipValue(int idx, int bitDepth) {
  return idx == 0 ? 1 << bitDepth : 1 << (bitDepth - 2 * idx - 1);
}

// Sorts a set of 25 x 12 coefficients into an accumulation class: 1 when all magnitudes are at
// most 42, otherwise 2 when they are at most 63 or no clip value exceeds 128, otherwise 0. At 10
// bits a coefficient of 100 gives 2 if every clip index is nonzero, but 0 as soon as one index is
// 0, since maxClip is then 1023.
uint8_t coeffRangeOf(const int16_t (*coeff)[12], int maxClip) {
  bool within42 = true, within63 = true;
  for (int k = 0; k < 25; ++k)
    for (int i = 0; i < 12; ++i) {
      within42 = within42 && coeff[k][i] >= -42 && coeff[k][i] <= 42;
      within63 = within63 && coeff[k][i] >= -63 && coeff[k][i] <= 63;
    }
  if (within42) return 1;
  if (maxClip <= 128 || within63) return 2;
  return 0;
}

}  // namespace

namespace {
// Rounded up to a multiple of 128, so 200 bytes would take 256. The tables that follow the context
// in the block thus keep the block's 128-byte alignment.
constexpr size_t kAlfContextBytes = (sizeof(VVCD_ALF_Context) + 127) / 128 * 128;
constexpr size_t kAlfTablesBytes = (sizeof(VVCD_ALF_Tables) + 127) / 128 * 128;
}  // namespace

int VVCD_ALF_BufferSize(int width, int height, int bitDepth, int log2CtuSize, uint32_t* size) {
  (void)height;
  (void)bitDepth;
  (void)log2CtuSize;
  if (!size || width <= 7) return fail("VVCD_ALF_BufferSize", __LINE__);
  *size = static_cast<uint32_t>(kAlfContextBytes + kAlfTablesBytes);
  return 0;
}

// Both objects are built in place inside the caller's block, which must outlive the context. *out
// is written only on success.
int VVCD_ALF_Init(int setUpA, int setUpB, int width, int height, int bitDepth, int log2CtuSize,
                  int threads, void* block, VVCD_ALF_Context** out) {
  (void)setUpA;
  (void)setUpB;
  (void)width;
  (void)height;
  (void)log2CtuSize;
  (void)threads;
  if (!block || !out) return fail("VVCD_ALF_Init", __LINE__);
  auto* ctx = new (block) VVCD_ALF_Context();
  auto* tables = new (static_cast<uint8_t*>(block) + kAlfContextBytes) VVCD_ALF_Tables();
  const int status = VVCD_ALF_InitContext(ctx, tables, bitDepth);
  if (status != 0) return status;
  *out = ctx;
  return 0;
}

// Fills tables that belong to the context and are indexed by APS id, so converting another APS
// with the same id replaces the earlier entry. The flags in the slice record are indexed by id
// too, not by list position.
int VVCD_ALF_ReconAPSs(VVCD_ALF_Context* ctx, VVCD_ALF_SliceAlf* slice,
                       const VVCD_ApsRecord* const alfAps[8]) {
  static const char kName[] = "VVCD_ALF_ReconAPSs";
  if (!ctx || !ctx->tables || !slice || !alfAps) return fail(kName, __LINE__);
  VVCD_ALF_Tables* t = ctx->tables;
  const int bitDepth = ctx->bitDepth;

  if (slice->lumaEnabled && slice->numLumaAps > 0) {
    // Ids the slice does not name keep these defaults: no clipping, class 0. When luma is off,
    // both arrays are left untouched.
    std::memset(slice->noClip, 1, sizeof slice->noClip);
    std::memset(slice->coeffRange, 0, sizeof slice->coeffRange);
    if (slice->numLumaAps > 8) return fail(kName, __LINE__);
    for (int n = 0; n < slice->numLumaAps; ++n) {
      const int id = slice->lumaApsId[n] & 7;
      const VVCD_ApsRecord* aps = alfAps[id];
      // Returning here keeps the sets already converted for earlier list entries.
      if (!aps) return fail(kName, __LINE__);
      int16_t coeff[25][12];
      uint16_t clip[25][12];
      int maxClip = 0;
      bool anyClip = false;
      for (int c = 0; c < 25; ++c) {
        // Maps each of the 25 classes to a signalled filter, so several classes may share one.
        // With a single filter no index is coded and all classes use filter 0.
        const int f = aps->alfLumaNumFilters > 1 ? aps->alfLumaCoeffDeltaIdx[c] : 0;
        for (int j = 0; j < 12; ++j) {
          coeff[c][j] = static_cast<int16_t>(
              signedValue(aps->alfLumaCoeffAbs[f][j], aps->alfLumaCoeffSign[f][j]));
          // Without the clip flag each index counts as 0, so the set ends up marked as not
          // clipping.
          const int idx = aps->alfLumaClip ? aps->alfLumaClipIdx[f][j] & 3 : 0;
          anyClip = anyClip || idx != 0;
          clip[c][j] = static_cast<uint16_t>(lumaClipValue(idx, bitDepth));
          if (clip[c][j] > maxClip) maxClip = clip[c][j];
        }
      }
      VVCD_ALF_BuildLumaCoeffSet(&t->lumaSets[id], coeff);
      VVCD_ALF_BuildLumaClipSet(&t->lumaClips[id], clip, bitDepth);
      slice->noClip[id] = anyClip ? 0 : 1;
      slice->coeffRange[id] = coeffRangeOf(coeff, maxClip);
    }
  }

  if (slice->cbEnabled || slice->crEnabled) {
    const int id = slice->chromaApsId & 7;
    const VVCD_ApsRecord* aps = alfAps[id];
    if (!aps) return fail(kName, __LINE__);
    // All eight alternatives are converted, whatever number was signalled. The APS parser zeroes
    // the record first, so uncoded ones get zero coefficients in the first six places.
    for (int alt = 0; alt < 8; ++alt) {
      for (int j = 0; j < 6; ++j) {
        t->chromaCoeff[id][alt][j] = static_cast<int16_t>(
            signedValue(aps->alfChromaCoeffAbs[alt][j], aps->alfChromaCoeffSign[alt][j]));
        const int idx = aps->alfChromaClip ? aps->alfChromaClipIdx[alt][j] & 3 : 0;
        t->chromaClip[id][alt][j] = static_cast<int16_t>(chromaClipValue(idx, bitDepth));
      }
      // The seventh entry is not taken from the APS: its coefficient is constant and its clip
      // equals that of index 0.
      t->chromaCoeff[id][alt][6] = 128;
      t->chromaClip[id][alt][6] = static_cast<int16_t>(1 << bitDepth);
    }
  }

  // Cb and Cr may name different APSs, and each has its own output table.
  const uint8_t enabled[2] = {slice->ccCbEnabled, slice->ccCrEnabled};
  const uint8_t ids[2] = {static_cast<uint8_t>(slice->ccCbApsId & 7),
                          static_cast<uint8_t>(slice->ccCrApsId & 7)};
  for (int c = 0; c < 2; ++c) {
    if (!enabled[c]) continue;
    const VVCD_ApsRecord* aps = alfAps[ids[c]];
    if (!aps) return fail(kName, __LINE__);
    const uint8_t(*mapped)[7] = c == 0 ? aps->alfCcCbMappedAbs : aps->alfCcCrMappedAbs;
    const uint8_t(*sign)[7] = c == 0 ? aps->alfCcCbCoeffSign : aps->alfCcCrCoeffSign;
    int16_t(*out)[8] = c == 0 ? t->ccAlfCb[ids[c]] : t->ccAlfCr[ids[c]];
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 7; ++j) {
        const int m = mapped[k][j] & 7;
        // The coded magnitude is an exponent plus one: 0 stays 0, and 1..7 become 1, 2, 4 up to
        // 64. A value of 5 with sign 1 gives -16.
        out[k][j] = static_cast<int16_t>(m == 0 ? 0 : signedValue(1 << (m - 1), sign[k][j]));
      }
      // Rows are eight wide but hold seven coefficients; the last place is set to zero.
      out[k][7] = 0;
    }
  }
  return 0;
}
