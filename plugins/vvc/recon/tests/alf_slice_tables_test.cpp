// Per-slice ALF tables against the APS semantics: AlfCoeffL and AlfClipL of
// every class through alf_luma_coeff_delta_idx, in the standard's coefficient
// order of each transpose index; chroma coefficients and AlfClip; CC-ALF
// coefficients from the mapped magnitudes; the no-clipping flag and the
// accumulation class of each luma APS; missing APSs refused.
#include <gtest/gtest.h>

#include <memory>

#include "alf_slice_tables.h"
#include "kernel_check/kernel_check.h"

namespace {

// Runs VVCD_ALF_ReconAPSs on APS records and recomputes the expected table entries straight from
// those records. randomAps builds the input, the parameterised test walks the filled tables at bit
// depths 8 and 10, and the edge test pins the flag and class results with hand-picked values.
// VVCD_ALF_InitContext has to bind the context to its tables before the first reconstruction.
// Results come back in two places: the tables, and the slice's noClip and coeffRange, all indexed
// by APS id. Row t of kIdx names the coded coefficient expected at position j; with t = 1,
// position 0 takes coefficient 9.
const int kIdx[4][12] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                         {9, 4, 10, 8, 1, 5, 11, 7, 3, 0, 2, 6},
                         {0, 3, 2, 1, 8, 7, 6, 5, 4, 9, 10, 11},
                         {9, 8, 10, 4, 3, 7, 11, 5, 1, 0, 2, 6}};

// AlfClip of the standard: 2^BitDepth, 2^(BitDepth-3), 2^(BitDepth-5), 2^(BitDepth-7).
int alfClip(int bitDepth, int idx) { return 1 << (bitDepth - (idx == 0 ? 0 : 2 * idx + 1)); }

// Resets the whole record first, so nothing from an earlier repetition survives, then signals
// luma, chroma and both CC-ALF parts. maxAbs bounds the luma magnitudes alone, which steers the
// expected accumulation class.
void randomAps(VVCD_ApsRecord& a, kcheck::Rng& rng, int id, int maxAbs, bool clip) {
  a = VVCD_ApsRecord{};
  a.apsId = static_cast<uint8_t>(id);
  a.alfLumaSignal = 1;
  a.alfLumaClip = clip;
  a.alfLumaNumFilters = static_cast<uint8_t>(rng.range(1, 25));
  // Each class names a filter below the coded count, so rows past that count are filled but
  // referenced by no class.
  for (auto& d : a.alfLumaCoeffDeltaIdx) d = static_cast<uint8_t>(rng.range(0, a.alfLumaNumFilters - 1));
  for (int f = 0; f < 25; ++f)
    for (int j = 0; j < 12; ++j) {
      a.alfLumaCoeffAbs[f][j] = static_cast<uint8_t>(rng.range(0, maxAbs));
      a.alfLumaCoeffSign[f][j] = static_cast<uint8_t>(a.alfLumaCoeffAbs[f][j] ? rng.range(0, 1) : 0);
      a.alfLumaClipIdx[f][j] = static_cast<uint8_t>(clip ? rng.range(0, 3) : 0);
    }
  a.alfChromaSignal = 1;
  a.alfChromaClip = 1;
  a.alfChromaNumAltFilters = 8;
  for (int alt = 0; alt < 8; ++alt)
    for (int j = 0; j < 6; ++j) {
      a.alfChromaCoeffAbs[alt][j] = static_cast<uint8_t>(rng.range(0, 128));
      // A chroma sign may be set on a zero magnitude; the product is 0 either way.
      a.alfChromaCoeffSign[alt][j] = static_cast<uint8_t>(rng.range(0, 1));
      a.alfChromaClipIdx[alt][j] = static_cast<uint8_t>(rng.range(0, 3));
    }
  a.alfCcCbSignal = a.alfCcCrSignal = 1;
  a.alfCcCbNumFilters = a.alfCcCrNumFilters = 4;
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 7; ++j) {
      a.alfCcCbMappedAbs[k][j] = static_cast<uint8_t>(rng.range(0, 7));
      a.alfCcCbCoeffSign[k][j] = static_cast<uint8_t>(rng.range(0, 1));
      a.alfCcCrMappedAbs[k][j] = static_cast<uint8_t>(rng.range(0, 7));
      a.alfCcCrCoeffSign[k][j] = static_cast<uint8_t>(rng.range(0, 1));
    }
}

class AlfSliceTables : public ::testing::TestWithParam<int> {};

TEST_P(AlfSliceTables, MatchApsSemantics) {
  const int bitDepth = GetParam();
  // Mixing in the bit depth gives the two instances different random sequences from one seed.
  kcheck::Rng rng(kcheck::seed_from_env() ^ bitDepth);
  auto tables = std::make_unique<VVCD_ALF_Tables>();
  VVCD_ALF_Context ctx{};
  ASSERT_EQ(VVCD_ALF_InitContext(&ctx, tables.get(), bitDepth), 0);
  std::vector<VVCD_ApsRecord> store(8);
  for (int rep = 0; rep < 20; ++rep) {
    // The pointers start null in every repetition, so records left in store by earlier rounds are
    // not visible to the call.
    const VVCD_ApsRecord* aps[8] = {};
    VVCD_ALF_SliceAlf slice{};
    slice.lumaEnabled = slice.cbEnabled = slice.ccCbEnabled = slice.ccCrEnabled = 1;
    slice.numLumaAps = static_cast<uint8_t>(rng.range(1, 4));
    for (int n = 0; n < slice.numLumaAps; ++n) {
      // The same id may be drawn twice. The later fill wins, and since all fills come before the
      // call, the checks read the content the call saw.
      const int id = rng.range(0, 7);
      slice.lumaApsId[n] = static_cast<uint8_t>(id);
      static const int kMaxAbs[3] = {42, 63, 128};
      randomAps(store[id], rng, id, kMaxAbs[rng.range(0, 2)], rng.chance(50));
      aps[id] = &store[id];
    }
    // Chroma and CC-ALF reuse ids drawn for luma, which guarantees that their records are present.
    slice.chromaApsId = slice.lumaApsId[0];
    slice.ccCbApsId = slice.lumaApsId[slice.numLumaAps - 1];
    slice.ccCrApsId = slice.lumaApsId[0];
    ASSERT_EQ(VVCD_ALF_ReconAPSs(&ctx, &slice, aps), 0);

    for (int n = 0; n < slice.numLumaAps; ++n) {
      const int id = slice.lumaApsId[n];
      const VVCD_ApsRecord& a = store[id];
      // Gathered through the 25 classes, so a large coefficient in a filter that no class uses
      // does not change the expected values.
      bool allZero = true, in42 = true, in63 = true;
      int maxClip = 0;
      for (int filtIdx = 0; filtIdx < 25; ++filtIdx) {
        const int f = a.alfLumaCoeffDeltaIdx[filtIdx];
        for (int j = 0; j < 12; ++j) {
          const int coef = (1 - 2 * a.alfLumaCoeffSign[f][j]) * a.alfLumaCoeffAbs[f][j];
          in42 = in42 && std::abs(coef) <= 42;
          in63 = in63 && std::abs(coef) <= 63;
          const int ci = a.alfLumaClip ? a.alfLumaClipIdx[f][j] : 0;
          allZero = allZero && ci == 0;
          // Index 0 counts as the largest sample value, 255 or 1023, so a single one lifts maxClip
          // above 128.
          maxClip = std::max(maxClip, ci == 0 ? (1 << bitDepth) - 1 : alfClip(bitDepth, ci));
        }
        for (int t = 0; t < 4; ++t)
          for (int j = 0; j < 12; ++j) {
            // Coefficient and clip index are read from the same source position, so a clip value
            // has to follow its coefficient through the transpose.
            const int src = kIdx[t][j];
            const int coef = (1 - 2 * a.alfLumaCoeffSign[f][src]) * a.alfLumaCoeffAbs[f][src];
            ASSERT_EQ(tables->lumaSets[id].compact[t][filtIdx][j], coef);
            ASSERT_EQ(tables->lumaSets[id].broadcast[t][filtIdx][j][3], coef);
            const int ci = a.alfLumaClip ? a.alfLumaClipIdx[f][src] : 0;
            // Index 0 is stored as the largest sample value, which clips nothing.
            const int clipWant = ci == 0 ? (1 << bitDepth) - 1 : alfClip(bitDepth, ci);
            ASSERT_EQ(tables->lumaClips[id].compact[t][filtIdx][j], clipWant);
            // Compares the low byte alone: a clip value of 1023 gives 255, and 128 stays 128.
            ASSERT_EQ(tables->lumaClips[id].bytes[t][filtIdx][j][0], clipWant & 0xFF);
          }
      }
      EXPECT_EQ(slice.noClip[id], allZero ? 1 : 0);
      // Class 1 needs every magnitude to be at most 42. Beyond that, class 2 needs either clip
      // values of at most 128 or magnitudes of at most 63, and the rest is class 0. At 10 bits,
      // indices 1 to 3 give 128, 32 and 8, so a magnitude of 100 is class 2 only if no used index
      // is 0.
      EXPECT_EQ(slice.coeffRange[id], in42 ? 1 : (maxClip <= 128 || in63) ? 2 : 0);
    }
    const VVCD_ApsRecord& ca = store[slice.chromaApsId];
    for (int alt = 0; alt < 8; ++alt) {
      for (int j = 0; j < 6; ++j) {
        ASSERT_EQ(tables->chromaCoeff[slice.chromaApsId][alt][j],
                  (1 - 2 * ca.alfChromaCoeffSign[alt][j]) * ca.alfChromaCoeffAbs[alt][j]);
        // Chroma keeps index 0 as the full 2^BitDepth, 1024 at 10 bits, where luma stores 1023.
        ASSERT_EQ(tables->chromaClip[slice.chromaApsId][alt][j], alfClip(bitDepth, ca.alfChromaClipIdx[alt][j]));
      }
      ASSERT_EQ(tables->chromaCoeff[slice.chromaApsId][alt][6], 128);
      ASSERT_EQ(tables->chromaClip[slice.chromaApsId][alt][6], 1 << bitDepth);
    }
    const VVCD_ApsRecord& cb = store[slice.ccCbApsId];
    const VVCD_ApsRecord& cr = store[slice.ccCrApsId];
    for (int k = 0; k < 4; ++k) {
      for (int j = 0; j < 7; ++j) {
        const int mb = cb.alfCcCbMappedAbs[k][j], mr = cr.alfCcCrMappedAbs[k][j];
        // A mapped 0 must bypass the shift, since 1 << -1 is undefined. A mapped 3 with its sign
        // set gives -4.
        ASSERT_EQ(tables->ccAlfCb[slice.ccCbApsId][k][j], mb ? (1 - 2 * cb.alfCcCbCoeffSign[k][j]) * (1 << (mb - 1)) : 0);
        ASSERT_EQ(tables->ccAlfCr[slice.ccCrApsId][k][j], mr ? (1 - 2 * cr.alfCcCrCoeffSign[k][j]) * (1 << (mr - 1)) : 0);
      }
      ASSERT_EQ(tables->ccAlfCb[slice.ccCbApsId][k][7], 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BitDepths, AlfSliceTables, ::testing::Values(8, 10));

// One non-zero clip index anywhere in an APS clears its no-clipping flag; a
// coefficient of 64 with clipping off gives class 0.
TEST(AlfSliceTablesEdges, FlagsAndClasses) {
  auto tables = std::make_unique<VVCD_ALF_Tables>();
  VVCD_ALF_Context ctx{};
  ASSERT_EQ(VVCD_ALF_InitContext(&ctx, tables.get(), 10), 0);
  VVCD_ApsRecord a{};
  // The zeroed record maps all 25 classes to filter 0, so one coefficient set there reaches every
  // class.
  a.alfLumaSignal = 1;
  a.alfLumaNumFilters = 1;
  a.alfLumaCoeffAbs[0][3] = 50;  // 43..63: class 2
  const VVCD_ApsRecord* aps[8] = {};
  aps[5] = &a;
  VVCD_ALF_SliceAlf slice{};
  slice.lumaEnabled = 1;
  slice.numLumaAps = 1;
  slice.lumaApsId[0] = 5;
  ASSERT_EQ(VVCD_ALF_ReconAPSs(&ctx, &slice, aps), 0);
  EXPECT_EQ(slice.noClip[5], 1);
  EXPECT_EQ(slice.coeffRange[5], 2);
  // The record is edited in place behind aps[5], so the next call has to rebuild its result from
  // the new content.
  a.alfLumaCoeffAbs[0][3] = 64;  // 64 with clip values above 128: class 0
  ASSERT_EQ(VVCD_ALF_ReconAPSs(&ctx, &slice, aps), 0);
  EXPECT_EQ(slice.coeffRange[5], 0);
  a.alfLumaClip = 1;
  // The magnitude is still 64, past the limit of 63, so it is the small clip values that bring
  // class 2 back.
  for (auto& row : a.alfLumaClipIdx)
    for (auto& v : row) v = 2;  // every clip value 32 at 10 bits: class 2
  ASSERT_EQ(VVCD_ALF_ReconAPSs(&ctx, &slice, aps), 0);
  EXPECT_EQ(slice.noClip[5], 0);
  EXPECT_EQ(slice.coeffRange[5], 2);
  // A slice naming an APS that is not there is refused.
  slice.lumaApsId[0] = 6;
  EXPECT_EQ(VVCD_ALF_ReconAPSs(&ctx, &slice, aps), -3);
  EXPECT_EQ(VVCD_ALF_ReconAPSs(nullptr, &slice, aps), -3);
}

}  // namespace
