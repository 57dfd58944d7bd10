// The block decoder's APS payloads: payloads written bit by bit are parsed
// into the record table; malformed counts are refused without touching the
// stored record (and, under the address sanitizer, without writing outside
// the record's arrays).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "aps_payload.h"
#include "cabac_test_encoder.h"

namespace {

// Writes APS payloads bit by bit, parses them with VVCD_CABAC_ParseAPS and checks the stored
// records. ApsWriter produces the fixed-length and Exp-Golomb codes, and the fixture owns the
// record table, the reader context and the parsed bytes. Records start as garbage, so a field that
// the parser fails to write shows up as a mismatch. The tests cover well-formed payloads of the
// three APS types, then refused ones, where the return code tells the reason: -3 for a bad id,
// record or argument, -26 for a malformed value and -5 for a payload that ends too early.
class ApsWriter {
 public:
  void u(uint32_t value, int bits) { w_.putBits(value, bits); }
  void flag(bool b) { w_.put(b); }
  // Unsigned Exp-Golomb: value + 1 is written in binary after as many zeros as it has bits beyond
  // the first. For 4, v is 5 (101), len is 2 and the code is 00101. The 64-bit sum keeps the
  // largest 32-bit value from wrapping to 0.
  void ue(uint32_t value) {
    const uint64_t v = uint64_t{value} + 1;
    int len = 0;
    while ((v >> (len + 1)) != 0) ++len;
    for (int i = 0; i < len; ++i) w_.put(0);
    for (int i = len; i >= 0; --i) w_.put(static_cast<uint32_t>((v >> i) & 1));
  }
  // Positive values map to odd codes and the others to even ones: 3 becomes 5, -2 becomes 4 and 0
  // stays 0.
  void se(int32_t value) { ue(value > 0 ? 2u * static_cast<uint32_t>(value) - 1 : 2u * static_cast<uint32_t>(-value)); }
  // aps_extension_flag 0 and rbsp_trailing_bits.
  std::vector<uint8_t> finish() {
    w_.put(0);
    w_.put(1);
    w_.alignZero();
    return w_.bytes();
  }
  // Adds neither extension flag nor stop bit, for payloads that are cut short or write their own
  // ending.
  std::vector<uint8_t> bytesAligned() {
    w_.alignZero();
    return w_.bytes();
  }

 private:
  BitWriter w_;
};

// The table holds pointers into records, and a test may clear a slot to make a record missing.
// Both last for the whole test, so a second parse meets what the first one stored.
struct ApsFixture : ::testing::Test {
  ApsFixture() {
    records.reset(new VVCD_ApsRecord[VVCD_APS_TABLE_SIZE]);
    for (int i = 0; i < VVCD_APS_TABLE_SIZE; ++i) {
      // Garbage: every field the parse must write is checked against it.
      std::memset(&records[i], 0xAA, sizeof(VVCD_ApsRecord));
      table.records[i] = &records[i];
    }
  }

  // Keeps its own copy of the bytes, because the reader gets a raw pointer and tests ask the
  // context for its bit position after the call. The context is zeroed for each parse; the record
  // table is not.
  int parse(const std::vector<uint8_t>& bytes) {
    data = bytes;
    std::memset(&ctx, 0, sizeof(ctx));
    VVCD_CABAC_BitStreamInit(&ctx, static_cast<uint32_t>(data.size()), data.data());
    return VVCD_CABAC_ParseAPS(&ctx, &table);
  }

  VVCD_ApsRecord& record(int type, int id) { return records[VVCD_ApsIndex(type, id)]; }

  std::unique_ptr<VVCD_ApsRecord[]> records;
  VVCD_ApsTable table{};
  VVCD_CABAC_Ctx ctx;
  std::vector<uint8_t> data;
};

// An ALF APS with one luma filter (coefficient j = j, odd ones negative),
// optionally clipped, and optionally with chroma.
std::vector<uint8_t> alfApsOneLumaFilter(int id, bool chroma, bool clip) {
  ApsWriter w;
  w.u(0, 3);
  w.u(static_cast<uint32_t>(id), 5);
  w.flag(chroma);
  w.flag(1);  // luma
  if (chroma) {
    w.flag(0);
    w.flag(0);
    w.flag(0);
  }
  w.flag(clip);
  w.ue(0);  // one filter: no delta indices
  for (int j = 0; j < 12; ++j) {
    w.ue(static_cast<uint32_t>(j));
    // A sign bit follows non-zero magnitudes only, so j = 3 is written as 00100 and then 1.
    if (j != 0) w.flag(j & 1);
  }
  if (clip)
    for (int j = 0; j < 12; ++j) w.u(static_cast<uint32_t>(j & 3), 2);
  return w.finish();
}

TEST_F(ApsFixture, AlfOneLumaFilter) {
  // The second round parses into the same record, so the clip fields must be overwritten.
  for (bool clip : {false, true}) {
    ASSERT_EQ(parse(alfApsOneLumaFilter(3, false, clip)), 0);
    const VVCD_ApsRecord& r = record(0, 3);
    EXPECT_EQ(r.apsId, 3);
    EXPECT_EQ(r.apsType, 0);
    EXPECT_EQ(r.alfLumaSignal, 1);
    EXPECT_EQ(r.alfLumaNumFilters, 1);
    EXPECT_EQ(r.alfLumaClip, clip ? 1 : 0);
    // No delta indices are coded for a single filter, so the parser has to write these zeros over
    // the garbage itself.
    for (int c = 0; c < 25; ++c) EXPECT_EQ(r.alfLumaCoeffDeltaIdx[c], 0) << c;
    for (int j = 0; j < 12; ++j) {
      EXPECT_EQ(r.alfLumaCoeffAbs[0][j], j);
      // Coefficient 0 has no coded sign, so its sign field is left unchecked.
      if (j != 0) {
        EXPECT_EQ(r.alfLumaCoeffSign[0][j], j & 1);
      }
      EXPECT_EQ(r.alfLumaClipIdx[0][j], clip ? (j & 3) : 0);
    }
    // Without chroma every chroma and CC-ALF signal is 0.
    EXPECT_EQ(r.alfChromaSignal, 0);
    EXPECT_EQ(r.alfCcCbSignal, 0);
    EXPECT_EQ(r.alfCcCrSignal, 0);
    // Trailing and alignment bits count as consumed too: the reader must stop exactly at the end
    // of the last byte.
    EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(&ctx), static_cast<int64_t>(8 * data.size()));
  }
}

TEST_F(ApsFixture, AlfSeveralFiltersChromaAndCcAlf) {
  ApsWriter w;
  w.u(0, 3);
  w.u(7, 5);
  w.flag(1);  // chroma present
  w.flag(1);  // luma
  w.flag(1);  // chroma
  w.flag(1);  // cc cb
  w.flag(1);  // cc cr
  w.flag(0);  // luma clip
  w.ue(4);    // five filters: 3-bit delta indices
  for (int c = 0; c < 25; ++c) w.u(static_cast<uint32_t>(c % 5), 3);
  for (int f = 0; f < 5; ++f)
    for (int j = 0; j < 12; ++j) w.ue(0);
  w.flag(1);  // chroma clip
  w.ue(1);    // two alternatives
  for (int alt = 0; alt < 2; ++alt) {
    for (int j = 0; j < 6; ++j) {
      // Only alt 0, j 0 gives a zero, which drops the sign flag. The last value is 1 + 5 = 6,
      // checked below.
      w.ue(static_cast<uint32_t>(alt + j));
      if (alt + j) w.flag(1);
    }
    for (int j = 0; j < 6; ++j) w.u(3, 2);
  }
  w.ue(3);  // four Cb filters
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 7; ++j) {
      // The remainder makes zeros in mid-filter, at k = 2, j = 6 and k = 3, j = 5, where no sign
      // may be read. Entry [3][6] is 9 % 8 = 1 and negative, since k is odd.
      w.u(static_cast<uint32_t>((k + j) % 8), 3);
      if ((k + j) % 8) w.flag(k & 1);
    }
  w.ue(0);  // one Cr filter
  for (int j = 0; j < 7; ++j) {
    w.u(static_cast<uint32_t>(j), 3);
    if (j) w.flag(1);
  }
  ASSERT_EQ(parse(w.finish()), 0);
  const VVCD_ApsRecord& r = record(0, 7);
  EXPECT_EQ(r.alfLumaNumFilters, 5);
  for (int c = 0; c < 25; ++c) EXPECT_EQ(r.alfLumaCoeffDeltaIdx[c], c % 5);
  EXPECT_EQ(r.alfChromaNumAltFilters, 2);
  EXPECT_EQ(r.alfChromaCoeffAbs[1][5], 6);
  EXPECT_EQ(r.alfChromaCoeffSign[1][5], 1);
  EXPECT_EQ(r.alfChromaClipIdx[1][0], 3);
  EXPECT_EQ(r.alfCcCbNumFilters, 4);
  EXPECT_EQ(r.alfCcCbMappedAbs[3][6], (3 + 6) % 8);
  EXPECT_EQ(r.alfCcCbCoeffSign[3][6], 1);
  EXPECT_EQ(r.alfCcCrNumFilters, 1);
  EXPECT_EQ(r.alfCcCrMappedAbs[0][6], 6);
  EXPECT_EQ(r.alfCcCrCoeffSign[0][6], 1);
  EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(&ctx), static_cast<int64_t>(8 * data.size()));
}

std::vector<uint8_t> lmcsAps(int id, bool chroma, uint32_t minBin, uint32_t deltaMax,
                             uint32_t precMinus1) {
  ApsWriter w;
  w.u(1, 3);
  w.u(static_cast<uint32_t>(id), 5);
  w.flag(chroma);
  w.ue(minBin);
  w.ue(deltaMax);
  w.ue(precMinus1);
  // Code words exist for bins minBin to 15 - deltaMax only. The second bound ends the loop at bin
  // 15 should the unsigned subtraction wrap.
  for (uint32_t bin = minBin; bin <= 15 - deltaMax && bin <= 15; ++bin) {
    w.u(bin + 1, static_cast<int>(precMinus1 + 1));
    w.flag(bin & 1);
  }
  if (chroma) {
    w.u(5, 3);
    w.flag(1);
  }
  return w.finish();
}

TEST_F(ApsFixture, LmcsCodesOnlyItsBinRange) {
  // Minimum bin 2 and delta 3 give bins 2 to 12, each with a code word of 5 + 1 = 6 bits.
  ASSERT_EQ(parse(lmcsAps(2, false, 2, 3, 5)), 0);
  const VVCD_ApsRecord& r = record(1, 2);
  EXPECT_EQ(r.lmcsMinBinIdx, 2);
  EXPECT_EQ(r.lmcsDeltaMaxBinIdx, 3);
  EXPECT_EQ(r.lmcsCwBits, 6);
  for (int bin = 0; bin < 16; ++bin) {
    const bool coded = bin >= 2 && bin <= 12;
    EXPECT_EQ(r.lmcsDeltaAbsCw[bin], coded ? bin + 1 : 0) << bin;
    EXPECT_EQ(r.lmcsDeltaSignCw[bin], coded ? (bin & 1) : 0) << bin;
  }
  // No chroma: no chroma residual scaling delta.
  EXPECT_EQ(r.lmcsDeltaAbsCrs, 0);
  EXPECT_EQ(r.lmcsDeltaSignCrs, 0);

  // The same id is parsed again, so the reference r now shows the new content: all 16 bins and a
  // chroma delta of -5.
  ASSERT_EQ(parse(lmcsAps(2, true, 0, 0, 14)), 0);
  EXPECT_EQ(r.lmcsDeltaAbsCw[15], 16);
  EXPECT_EQ(r.lmcsDeltaAbsCrs, 5);
  EXPECT_EQ(r.lmcsDeltaSignCrs, 1);
}

TEST_F(ApsFixture, ScalingListKeepsModeFlagsAndSkipsCoefficients) {
  ApsWriter w;
  w.u(2, 3);
  w.u(5, 5);
  w.flag(1);  // chroma present: all 28 lists
  for (int id = 0; id < 28; ++id) {
    // The pattern repeats every four lists: remainder 1 copies, 2 predicts and still codes
    // coefficients, 0 and 3 code coefficients only.
    const bool copy = id % 4 == 1;
    w.flag(copy);
    const bool pred = !copy && id % 4 == 2;
    if (!copy) w.flag(pred);
    // Lists 0, 2 and 8 carry no reference delta, even in copy or prediction mode.
    if ((copy || pred) && id != 0 && id != 2 && id != 8) w.ue(1);
    if (copy) continue;
    // Lists above 13 code a separate value ahead of their coefficients.
    if (id > 13) w.se(-7);
    const int size = id < 2 ? 2 : (id < 8 ? 4 : 8);
    // The coefficient count follows the list size, 4, 16 or 64, but lists 26 and 27 code 48.
    const int coded = id > 25 ? 48 : size * size;
    for (int i = 0; i < coded; ++i) w.se(i % 2 ? 3 : -2);
  }
  ASSERT_EQ(parse(w.finish()), 0);
  const VVCD_ApsRecord& r = record(2, 5);
  for (int id = 0; id < 28; ++id) {
    EXPECT_EQ(r.scalingCopyMode[id], id % 4 == 1 ? 1 : 0) << id;
    EXPECT_EQ(r.scalingPredMode[id], id % 4 == 2 ? 1 : 0) << id;
  }
  // The record keeps no coefficients, so the final position is the proof that the right number of
  // them was read.
  EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(&ctx), static_cast<int64_t>(8 * data.size()));
}

TEST_F(ApsFixture, ScalingListWithoutChromaCodesOnlyLumaLists) {
  ApsWriter w;
  w.u(2, 3);
  w.u(0, 5);
  w.flag(0);
  for (int id = 0; id < 28; ++id) {
    // Without chroma, ids 2, 5, 8 and so on up to 26, plus 27, are coded: ten lists in all.
    if (!(id % 3 == 2 || id == 27)) continue;
    w.flag(1);  // copy
    if (id != 2 && id != 8) w.ue(0);
  }
  ASSERT_EQ(parse(w.finish()), 0);
  // Lists that were not coded must read as copy mode 1 as well, not as the garbage they started
  // with.
  for (int id = 0; id < 28; ++id) EXPECT_EQ(record(2, 0).scalingCopyMode[id], 1) << id;
  EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(&ctx), static_cast<int64_t>(8 * data.size()));
}

TEST_F(ApsFixture, RefusesIdsOutsideTheTableAndMissingRecords) {
  // Type 0, id 8: index 64.
  ApsWriter w;
  w.u(0, 3);
  w.u(8, 5);
  w.flag(0);
  EXPECT_EQ(parse(w.finish()), -3);

  // The payload is well formed here; the empty table slot alone causes the refusal.
  table.records[VVCD_ApsIndex(1, 1)] = nullptr;
  EXPECT_EQ(parse(lmcsAps(1, false, 0, 0, 3)), -3);
  EXPECT_EQ(VVCD_CABAC_ParseAPS(nullptr, &table), -3);
  EXPECT_EQ(VVCD_CABAC_ParseAPS(&ctx, nullptr), -3);
}

// Malformed counts: each would index a fixed array out of bounds; the APS is
// refused and the stored record is untouched.
struct MalformedCase {
  // Also serves as the suffix of the generated test name, so it holds letters and digits only.
  const char* name;
  int type;
  // Writes what follows the type, id and chroma-present bits, which the test itself supplies.
  std::function<void(ApsWriter&)> payload;
};

class MalformedApsTest : public ApsFixture, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedApsTest, RefusedWithoutWriting) {
  const MalformedCase& c = GetParam();
  ApsWriter w;
  w.u(static_cast<uint32_t>(c.type), 3);
  w.u(1, 5);
  w.flag(1);  // chroma present
  c.payload(w);
  // Plenty of further bits, as if the payload went on.
  for (int i = 0; i < 4000; ++i) w.u(0x5, 3);
  // A copy of the garbage record, for the byte comparison after the refusal. The filler above
  // keeps the payload from running out, so the result has to be -26 and not -5.
  const VVCD_ApsRecord before = record(c.type, 1);
  EXPECT_EQ(parse(w.finish()), -26);
  EXPECT_EQ(0, std::memcmp(&before, &record(c.type, 1), sizeof(before)));
}

// The last three flags are coded only when chroma is present, which the callers' headers always
// signal.
void alfFlags(ApsWriter& w, bool luma, bool chroma, bool cb, bool cr) {
  w.flag(luma);
  w.flag(chroma);
  w.flag(cb);
  w.flag(cr);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, MalformedApsTest,
    ::testing::Values(
        MalformedCase{"LumaFilters26", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 1, 0, 0, 0);
                        w.flag(0);
                        // The count is coded minus one, so 25 asks for 26 filters, one more than
                        // the 25 rows.
                        w.ue(25);
                      }},
        MalformedCase{"LumaFiltersHuge", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 1, 0, 0, 0);
                        w.flag(0);
                        // Taken as a signed 32-bit number this is -16, which an upper limit alone
                        // would let through.
                        w.ue(0xFFFFFFF0u);
                      }},
        MalformedCase{"DeltaIdxBeyondFilters", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 1, 0, 0, 0);
                        w.flag(0);
                        w.ue(2);     // three filters, 2-bit indices
                        w.u(3, 2);   // index 3
                      }},
        MalformedCase{"LumaCoeff129", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 1, 0, 0, 0);
                        w.flag(0);
                        w.ue(0);
                        // One above 128, the largest magnitude accepted.
                        w.ue(129);
                      }},
        MalformedCase{"ChromaAlts9", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 0, 1, 0, 0);
                        w.flag(0);
                        // Coded minus one: nine alternatives where eight fit.
                        w.ue(8);
                      }},
        MalformedCase{"CcCbFilters5", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 0, 0, 1, 0);
                        // Coded minus one: five filters where four fit.
                        w.ue(4);
                      }},
        MalformedCase{"CcCrFilters5", 0,
                      [](ApsWriter& w) {
                        alfFlags(w, 0, 0, 0, 1);
                        w.ue(4);
                      }},
        MalformedCase{"LmcsMinBin16", 1, [](ApsWriter& w) { w.ue(16); w.ue(0); w.ue(0); }},
        MalformedCase{"LmcsDeltaMax16", 1, [](ApsWriter& w) { w.ue(0); w.ue(16); w.ue(0); }},
        MalformedCase{"LmcsEmptyRange", 1, [](ApsWriter& w) { w.ue(9); w.ue(7); w.ue(0); }},
        MalformedCase{"LmcsCwBits16", 1, [](ApsWriter& w) { w.ue(0); w.ue(0); w.ue(15); }},
        MalformedCase{"ScalingPredIdDelta", 2,
                      [](ApsWriter& w) {
                        w.flag(1);  // id 0: copy, no delta
                        w.flag(1);  // id 1: copy
                        w.ue(2);    // delta beyond id 1
                      }}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(ApsFixture, TruncatedPayloadIsRefused) {
  // CC-ALF Cb with four filters, cut after six coefficient bits: the zeros
  // read past the end would pass as coefficients.
  ApsWriter t;
  t.u(0, 3);
  t.u(2, 5);
  t.flag(1);  // chroma present
  alfFlags(t, 0, 0, 1, 0);
  t.ue(3);
  t.u(0, 6);
  // The bits add up to 3 + 5 + 1 + 4 + 5 + 6 = 24, so alignment adds nothing that could pass for
  // more coefficients.
  std::vector<uint8_t> bytes = t.bytesAligned();
  ASSERT_EQ(bytes.size(), 3u);
  const VVCD_ApsRecord before = record(0, 2);
  EXPECT_EQ(parse(bytes), -5);
  EXPECT_EQ(0, std::memcmp(&before, &record(0, 2), sizeof(before)));
}

TEST_F(ApsFixture, ExtensionDataIsSkipped) {
  ApsWriter w;
  w.u(1, 3);
  w.u(0, 5);
  w.flag(0);
  w.ue(0);
  // The maximum bin is 15 - 15 = 0, equal to the minimum, which leaves the smallest range that is
  // not empty.
  w.ue(15);   // bin 0 only
  w.ue(0);    // 1-bit code words
  w.u(1, 1);  // abs 1
  w.flag(1);  // negative
  w.flag(1);  // aps_extension_flag
  w.u(0x2D, 6);
  w.flag(1);  // stop bit
  // The test has written the extension flag and stop bit already, so finish, which adds its own,
  // would not fit here.
  ASSERT_EQ(parse(w.bytesAligned()), 0);
  EXPECT_EQ(record(1, 0).lmcsDeltaAbsCw[0], 1);
  EXPECT_EQ(record(1, 0).lmcsDeltaSignCw[0], 1);
  EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(&ctx), static_cast<int64_t>(8 * data.size()));
}

}  // namespace
