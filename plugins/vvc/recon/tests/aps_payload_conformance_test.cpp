// Every APS of the conformance streams, parsed by the block decoder's APS
// reader, agrees with the front end's own (independent) APS parse: ALF
// filters, LMCS code words and the scaling-list mode flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aps.h"
#include "aps_payload.h"
#include "header_parser.h"
#include "log.h"
#include "nal_driver.h"
#include "test_streams.h"

namespace {

// Parses each APS of the test streams twice and compares the results. The test splits a stream
// into NAL units, hands the payload to VVCD_CABAC_ParseAPS and the whole unit to xDecodeAPS, then
// passes both outcomes to compare. The records store magnitude and sign flag separately while the
// front end holds signed values, so sign supplies the factor that joins them. Parser and record
// table live for one stream, and a comparison follows each parse directly because a later APS with
// the same type and id reuses the slot.
int sign(uint8_t s) { return s ? -1 : 1; }

// Compares the record with the front end's APS; returns the first mismatch.
std::string compare(const VVCD_ApsRecord& r, const vvc::VvcAps& a) {
  if (r.apsId != a.aps_adaptation_parameter_set_id || r.apsType != a.aps_params_type) return "id/type";
  if (a.aps_params_type == vvc::APS_ALF) {
    const vvc::VvcAlfParams& f = a.alf;
    if (r.alfLumaSignal != f.alf_luma_filter_signal_flag || r.alfChromaSignal != f.alf_chroma_filter_signal_flag ||
        r.alfCcCbSignal != f.alf_cc_cb_filter_signal_flag || r.alfCcCrSignal != f.alf_cc_cr_filter_signal_flag)
      return "ALF signal flags";
    if (r.alfLumaSignal) {
      // The counts are compared before the loops, so a loop bounded by the record's count also
      // fits the front end's filters.
      if (r.alfLumaNumFilters != f.numLumaFilters || r.alfLumaClip != f.alf_luma_clip_flag) return "luma counts";
      for (int c = 0; c < 25; ++c)
        if (r.alfLumaCoeffDeltaIdx[c] != f.alf_luma_coeff_delta_idx[c]) return "luma delta idx";
      for (int k = 0; k < r.alfLumaNumFilters; ++k)
        for (int j = 0; j < 12; ++j) {
          if (r.alfLumaCoeffAbs[k][j] * sign(r.alfLumaCoeffSign[k][j]) != f.lumaCoeff[k][j]) return "luma coeff";
          // Clip indices are compared even when the clip flag is 0, so both parsers must leave the
          // same values there.
          if (r.alfLumaClipIdx[k][j] != f.lumaClipIdx[k][j]) return "luma clip";
        }
    }
    if (r.alfChromaSignal) {
      if (r.alfChromaNumAltFilters != f.numChromaAlts || r.alfChromaClip != f.alf_chroma_clip_flag)
        return "chroma counts";
      for (int k = 0; k < r.alfChromaNumAltFilters; ++k)
        for (int j = 0; j < 6; ++j) {
          if (r.alfChromaCoeffAbs[k][j] * sign(r.alfChromaCoeffSign[k][j]) != f.chromaCoeff[k][j])
            return "chroma coeff";
          if (r.alfChromaClipIdx[k][j] != f.chromaClipIdx[k][j]) return "chroma clip";
        }
    }
    // Index 0 is Cb and 1 is Cr, matching the first index of ccAlfCoeff, so one loop serves both
    // components.
    const uint8_t signal[2] = {r.alfCcCbSignal, r.alfCcCrSignal};
    const uint8_t count[2] = {r.alfCcCbNumFilters, r.alfCcCrNumFilters};
    const uint8_t(*mapped[2])[7] = {r.alfCcCbMappedAbs, r.alfCcCrMappedAbs};
    const uint8_t(*signs[2])[7] = {r.alfCcCbCoeffSign, r.alfCcCrCoeffSign};
    for (int c = 0; c < 2; ++c) {
      if (!signal[c]) continue;
      if (count[c] != f.ccAlfFilterCount[c]) return "CC-ALF count";
      for (int k = 0; k < count[c]; ++k)
        for (int j = 0; j < 7; ++j) {
          // A mapped value m stands for 2^(m-1), so 4 gives 8; 0 stays 0 and must not reach the
          // shift.
          const int v = mapped[c][k][j] ? (1 << (mapped[c][k][j] - 1)) * sign(signs[c][k][j]) : 0;
          if (v != f.ccAlfCoeff[c][k][j]) return "CC-ALF coeff";
        }
    }
  } else if (a.aps_params_type == vvc::APS_LMCS) {
    const vvc::VvcLmcsParams& l = a.lmcs;
    // The record keeps the distance from bin 15, the front end the bin itself: a delta of 3
    // matches a maximum of 12.
    if (r.lmcsMinBinIdx != l.lmcs_min_bin_idx || 15 - r.lmcsDeltaMaxBinIdx != l.lmcsMaxBinIdx ||
        r.lmcsCwBits != l.deltaCwPrec)
      return "LMCS header";
    // Covers all 16 bins, so bins outside the coded range must agree too.
    for (int i = 0; i < 16; ++i)
      if (r.lmcsDeltaAbsCw[i] * sign(r.lmcsDeltaSignCw[i]) != l.deltaCw[i]) return "LMCS code word";
    if (r.lmcsDeltaAbsCrs * sign(r.lmcsDeltaSignCrs) != l.deltaCrs) return "LMCS chroma scaling";
  } else if (a.aps_params_type == vvc::APS_SCALING) {
    for (int id = 0; id < 28; ++id) {
      if (r.scalingCopyMode[id] != a.scalingList.scaling_list_copy_mode_flag[id]) return "copy mode";
      if (r.scalingPredMode[id] != a.scalingList.scaling_list_pred_mode_flag[id]) return "pred mode";
    }
  }
  // An empty result means agreement, which is what the test expects.
  return "";
}

TEST(ApsPayloadConformance, EveryApsAgreesWithTheFrontEnd) {
  const std::vector<vvc::test::StreamCase> cases = vvc::test::loadStreamCases();
  FILE* sink = std::fopen("/dev/null", "w");
  vvc::setDiagnosticStream(sink);
  // Counts comparisons by APS type, so the test cannot pass when hardly any APS was reached.
  int compared[3] = {};
  for (const vvc::test::StreamCase& c : cases) {
    const std::string& name = c.name;
    const std::vector<uint8_t> bytes = vvc::test::readStream(name);
    ASSERT_FALSE(bytes.empty()) << name;
    vvc::VvcHeaderParser parser;
    std::unique_ptr<VVCD_ApsRecord[]> records(new VVCD_ApsRecord[VVCD_APS_TABLE_SIZE]());
    VVCD_ApsTable table{};
    for (int i = 0; i < VVCD_APS_TABLE_SIZE; ++i) table.records[i] = &records[i];
    for (std::vector<uint8_t>& unit : vvc::splitNalUnits(bytes)) {
      vvc::VvcNalUnit nal;
      nal.payload.data = std::move(unit);
      if (vvc::prepareNalUnit(nal) != 0) continue;
      if (nal.nal_unit_type != vvc::NAL_PREFIX_APS && nal.nal_unit_type != vvc::NAL_SUFFIX_APS) continue;
      const std::vector<uint8_t>& rbsp = nal.payload.data;
      // Two header bytes and at least one payload byte are needed, since rbsp[2] is read below.
      ASSERT_GT(rbsp.size(), 2u);
      std::vector<uint8_t> padded(rbsp.begin() + 2, rbsp.end());
      // The size is taken before the zero padding is added, so the reader is told the true payload
      // length.
      const uint32_t size = static_cast<uint32_t>(padded.size());
      padded.resize(padded.size() + 16, 0);
      VVCD_CABAC_Ctx ctx;
      std::memset(&ctx, 0, sizeof(ctx));
      VVCD_CABAC_BitStreamInit(&ctx, size, padded.data());
      const int status = VVCD_CABAC_ParseAPS(&ctx, &table);
      // The first payload byte holds the type in its top three bits and the id in the low five:
      // 0x43 is type 2, id 3.
      const int type = rbsp[2] >> 5, id = rbsp[2] & 31;
      if (parser.xDecodeAPS(nal) != 0) {
        // The front end refuses it: so must the block decoder, unless the
        // front end refuses for a rule the payload reader does not check.
        continue;
      }
      ASSERT_EQ(status, 0) << name << ": APS type " << type << " id " << id;
      const vvc::VvcAps* aps = parser.store.apsMap.lookup(id * 8 + type);
      ASSERT_NE(aps, nullptr);
      EXPECT_EQ(compare(records[VVCD_ApsIndex(type, id)], *aps), "")
          << name << ": APS type " << type << " id " << id;
      if (type < 3) ++compared[type];
    }
  }
  // The sink is detached before it is closed, so no later message goes to a closed file.
  vvc::setDiagnosticStream(nullptr);
  if (sink) std::fclose(sink);
  RecordProperty("alf_lmcs_scaling", std::to_string(compared[0]) + "/" + std::to_string(compared[1]) +
                                         "/" + std::to_string(compared[2]));
  // The suite carries ALF, LMCS and scaling-list APSs.
  EXPECT_GT(compared[0], 50);
  EXPECT_GT(compared[1], 5);
  EXPECT_GT(compared[2], 0);
}

}  // namespace
