#include "aps_payload.h"

#include <cstddef>
#include <cstring>

#include "log.h"

namespace {

// Largest values H.266 allows for the payload counts and magnitudes; every
// count indexes a fixed array of the record, so a larger one refuses the APS.
constexpr uint32_t kMaxAlfLumaFilters = 25;
constexpr uint32_t kMaxAlfChromaAlts = 8;
constexpr uint32_t kMaxCcAlfFilters = 4;
constexpr uint32_t kMaxAlfCoeffAbs = 128;
constexpr uint32_t kMaxLmcsBin = 15;
constexpr uint32_t kMaxLmcsCwPrecMinus1 = 14;

int ceilLog2(uint32_t v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

int parseAlf(VVCD_CABAC_Ctx* ctx, bool chromaPresent, VVCD_ApsRecord* rec) {
  // Every ALF field starts at 0: counts, signs and clip indices that are not
  // coded read as 0, and nothing of an earlier APS with this id survives.
  const size_t alfStart = offsetof(VVCD_ApsRecord, alfLumaSignal);
  std::memset(reinterpret_cast<uint8_t*>(rec) + alfStart, 0, sizeof(VVCD_ApsRecord) - alfStart);

  rec->alfLumaSignal = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
  if (chromaPresent) {
    rec->alfChromaSignal = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
    rec->alfCcCbSignal = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
    rec->alfCcCrSignal = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
  }

  if (rec->alfLumaSignal) {
    rec->alfLumaClip = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
    const uint32_t numMinus1 = VVCD_CABAC_ReadUvlc(ctx);
    if (numMinus1 >= kMaxAlfLumaFilters) return VVC_FAIL(VVCD_ERR_RANGE);
    const uint32_t numFilters = numMinus1 + 1;
    rec->alfLumaNumFilters = static_cast<uint8_t>(numFilters);
    if (numFilters > 1) {
      const uint32_t bits = static_cast<uint32_t>(ceilLog2(numFilters));
      for (uint8_t& idx : rec->alfLumaCoeffDeltaIdx) {
        const uint32_t v = VVCD_CABAC_ReadBits(ctx, bits);
        // A delta index names one of the signalled filters.
        if (v >= numFilters) return VVC_FAIL(VVCD_ERR_RANGE);
        idx = static_cast<uint8_t>(v);
      }
    }
    for (uint32_t f = 0; f < numFilters; ++f) {
      for (int j = 0; j < 12; ++j) {
        const uint32_t abs = VVCD_CABAC_ReadUvlc(ctx);
        if (abs > kMaxAlfCoeffAbs) return VVC_FAIL(VVCD_ERR_RANGE);
        rec->alfLumaCoeffAbs[f][j] = static_cast<uint8_t>(abs);
        if (abs != 0) rec->alfLumaCoeffSign[f][j] = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
      }
    }
    if (rec->alfLumaClip) {
      for (uint32_t f = 0; f < numFilters; ++f)
        for (int j = 0; j < 12; ++j)
          rec->alfLumaClipIdx[f][j] = static_cast<uint8_t>(VVCD_CABAC_ReadBits(ctx, 2));
    }
  }

  if (rec->alfChromaSignal) {
    rec->alfChromaClip = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
    const uint32_t altMinus1 = VVCD_CABAC_ReadUvlc(ctx);
    if (altMinus1 >= kMaxAlfChromaAlts) return VVC_FAIL(VVCD_ERR_RANGE);
    rec->alfChromaNumAltFilters = static_cast<uint8_t>(altMinus1 + 1);
    for (uint32_t alt = 0; alt <= altMinus1; ++alt) {
      for (int j = 0; j < 6; ++j) {
        const uint32_t abs = VVCD_CABAC_ReadUvlc(ctx);
        if (abs > kMaxAlfCoeffAbs) return VVC_FAIL(VVCD_ERR_RANGE);
        rec->alfChromaCoeffAbs[alt][j] = static_cast<uint8_t>(abs);
        if (abs != 0) rec->alfChromaCoeffSign[alt][j] = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
      }
      if (rec->alfChromaClip) {
        for (int j = 0; j < 6; ++j)
          rec->alfChromaClipIdx[alt][j] = static_cast<uint8_t>(VVCD_CABAC_ReadBits(ctx, 2));
      }
    }
  }

  // CC-ALF Cb, then Cr.
  const uint8_t signal[2] = {rec->alfCcCbSignal, rec->alfCcCrSignal};
  uint8_t* counts[2] = {&rec->alfCcCbNumFilters, &rec->alfCcCrNumFilters};
  uint8_t(*mapped[2])[7] = {rec->alfCcCbMappedAbs, rec->alfCcCrMappedAbs};
  uint8_t(*sign[2])[7] = {rec->alfCcCbCoeffSign, rec->alfCcCrCoeffSign};
  for (int c = 0; c < 2; ++c) {
    if (!signal[c]) continue;
    const uint32_t countMinus1 = VVCD_CABAC_ReadUvlc(ctx);
    if (countMinus1 >= kMaxCcAlfFilters) return VVC_FAIL(VVCD_ERR_RANGE);
    *counts[c] = static_cast<uint8_t>(countMinus1 + 1);
    for (uint32_t k = 0; k <= countMinus1; ++k) {
      for (int j = 0; j < 7; ++j) {
        const uint32_t abs = VVCD_CABAC_ReadBits(ctx, 3);
        mapped[c][k][j] = static_cast<uint8_t>(abs);
        if (abs != 0) sign[c][k][j] = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
      }
    }
  }
  return VVCD_OK;
}

int parseLmcs(VVCD_CABAC_Ctx* ctx, bool chromaPresent, VVCD_ApsRecord* rec) {
  const uint32_t minBin = VVCD_CABAC_ReadUvlc(ctx);
  const uint32_t deltaMaxBin = VVCD_CABAC_ReadUvlc(ctx);
  const uint32_t cwPrecMinus1 = VVCD_CABAC_ReadUvlc(ctx);
  // Bins lie in 0..15, the coded range is not empty, and a code word has at
  // most 15 bits (it is stored as int16).
  if (minBin > kMaxLmcsBin) return VVC_FAIL(VVCD_ERR_RANGE);
  if (deltaMaxBin > kMaxLmcsBin) return VVC_FAIL(VVCD_ERR_RANGE);
  const uint32_t maxBin = kMaxLmcsBin - deltaMaxBin;
  if (maxBin < minBin) return VVC_FAIL(VVCD_ERR_RANGE);
  if (cwPrecMinus1 > kMaxLmcsCwPrecMinus1) return VVC_FAIL(VVCD_ERR_RANGE);

  rec->lmcsMinBinIdx = static_cast<uint8_t>(minBin);
  rec->lmcsDeltaMaxBinIdx = static_cast<uint8_t>(deltaMaxBin);
  rec->lmcsCwBits = static_cast<uint8_t>(cwPrecMinus1 + 1);
  std::memset(rec->lmcsDeltaAbsCw, 0, sizeof(rec->lmcsDeltaAbsCw));
  std::memset(rec->lmcsDeltaSignCw, 0, sizeof(rec->lmcsDeltaSignCw));
  for (uint32_t bin = minBin; bin <= maxBin; ++bin) {
    const uint32_t abs = VVCD_CABAC_ReadBits(ctx, rec->lmcsCwBits);
    rec->lmcsDeltaAbsCw[bin] = static_cast<int16_t>(abs);
    if (abs != 0) rec->lmcsDeltaSignCw[bin] = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
  }
  rec->lmcsDeltaAbsCrs = 0;
  rec->lmcsDeltaSignCrs = 0;
  if (chromaPresent) {
    rec->lmcsDeltaAbsCrs = static_cast<uint8_t>(VVCD_CABAC_ReadBits(ctx, 3));
    if (rec->lmcsDeltaAbsCrs != 0)
      rec->lmcsDeltaSignCrs = static_cast<uint8_t>(VVCD_CABAC_ReadFlag(ctx));
  }
  return VVCD_OK;
}

// Only the mode flags are kept; the coefficients are read and dropped.
int parseScalingList(VVCD_CABAC_Ctx* ctx, bool chromaPresent, VVCD_ApsRecord* rec) {
  for (int id = 0; id < 28; ++id) {
    rec->scalingCopyMode[id] = 0;
    rec->scalingPredMode[id] = 0;
    const bool coded = chromaPresent || id % 3 == 2 || id == 27;
    if (!coded) {
      // A chroma list of an APS without chroma is a copy of its default.
      rec->scalingCopyMode[id] = 1;
      continue;
    }
    const uint32_t copy = VVCD_CABAC_ReadFlag(ctx);
    const uint32_t pred = copy ? 0 : VVCD_CABAC_ReadFlag(ctx);
    rec->scalingCopyMode[id] = static_cast<uint8_t>(copy);
    rec->scalingPredMode[id] = static_cast<uint8_t>(pred);
    if ((copy || pred) && id != 0 && id != 2 && id != 8) {
      const uint32_t maxDelta = static_cast<uint32_t>(id < 2 ? id : (id < 8 ? id - 2 : id - 8));
      if (VVCD_CABAC_ReadUvlc(ctx) > maxDelta) return VVC_FAIL(VVCD_ERR_RANGE);
    }
    if (copy) continue;
    const int matrixSize = id < 2 ? 2 : (id < 8 ? 4 : 8);
    if (id > 13) {
      const int32_t dc = VVCD_CABAC_ReadSvlc(ctx);
      if (dc < -128 || dc > 127) return VVC_FAIL(VVCD_ERR_RANGE);
    }
    // The 64x64 lists (ids 26 and 27) code no coefficient of the quarter
    // their transforms zero out: 48 of the 64.
    const int numCoeffs = id > 25 ? 48 : matrixSize * matrixSize;
    for (int i = 0; i < numCoeffs; ++i) {
      const int32_t delta = VVCD_CABAC_ReadSvlc(ctx);
      if (delta < -128 || delta > 127) return VVC_FAIL(VVCD_ERR_RANGE);
    }
  }
  return VVCD_OK;
}

}  // namespace

int VVCD_CABAC_ParseAPS(VVCD_CABAC_Ctx* ctx, VVCD_ApsTable* apsTable) {
  if (ctx == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  if (apsTable == nullptr) return VVC_FAIL(VVCD_ERR_NULL);
  const uint32_t type = VVCD_CABAC_ReadBits(ctx, 3);
  const uint32_t id = VVCD_CABAC_ReadBits(ctx, 5);
  const uint32_t index = type + 8 * id;
  if (index >= VVCD_APS_TABLE_SIZE) return VVC_FAIL(VVCD_ERR_NULL);
  VVCD_ApsRecord* stored = apsTable->records[index];
  if (stored == nullptr) return VVC_FAIL(VVCD_ERR_NULL);

  // Parse into a copy, so that a refused APS leaves the stored one intact.
  VVCD_ApsRecord rec;
  std::memcpy(&rec, stored, sizeof(rec));
  rec.apsId = static_cast<uint8_t>(id);
  rec.apsType = static_cast<uint8_t>(type);
  const bool chromaPresent = VVCD_CABAC_ReadFlag(ctx) != 0;

  int status = VVCD_OK;
  if (type == 2) {
    status = parseScalingList(ctx, chromaPresent, &rec);
  } else if (type == 1) {
    status = parseLmcs(ctx, chromaPresent, &rec);
  } else if (type == 0) {
    status = parseAlf(ctx, chromaPresent, &rec);
  }
  if (status != VVCD_OK) return VVC_FAIL(status);

  // The payload must lie inside the attached data: zeros read past its end
  // would otherwise pass as a (wrong) payload.
  status = VVCD_CABAC_CheckReaderOverrun(ctx);
  if (status != VVCD_OK) return VVC_FAIL(status);

  if (VVCD_CABAC_ReadFlag(ctx)) {
    // aps_extension_data_flag bits carry nothing this decoder uses: the rest
    // of the payload, trailing bits included, is skipped.
    const int64_t end = 8 * static_cast<int64_t>(VVCD_CABAC_SubstreamSize(ctx));
    for (int64_t pos = VVCD_CABAC_ReaderBitPosition(ctx); pos < end; pos += 32) {
      VVCD_CABAC_ReadBits(ctx, static_cast<uint32_t>(end - pos < 32 ? end - pos : 32));
    }
  } else {
    // rbsp_trailing_bits: the stop bit and the alignment zeros.
    VVCD_CABAC_ReadFlag(ctx);
    VVCD_CABAC_ByteAlign(ctx);
  }
  std::memcpy(stored, &rec, sizeof(rec));
  return VVCD_OK;
}
