// pred_weight_table(), in the picture header and in the slice header.
#include <algorithm>

#include "header_parser.h"
#include "log.h"

namespace vvc {

namespace {

// Takes a 64-bit value and clamps it before narrowing, so an intermediate result outside 32 bits
// is not cut off.
int32_t clip3(int32_t lo, int32_t hi, int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
}

}  // namespace

// Reads the flags and weights of `count` entries of one list.
int VvcHeaderParser::readWeights(WeightEntry* entries, int count, const VvcSps& sps,
                                 int lumaDenom, int chromaDenom, int& flagSum) {
  // The bitstream holds all luma flags of the list, then all chroma flags, then the weights entry
  // by entry. The three loops follow that order and cannot be merged.
  SyntaxReader& r = reader;
  const bool highPrecision = sps.highPrecisionOffsets();
  // Half the offset range: 128 normally, or 512 for 10-bit video with high-precision offsets,
  // which allows -512..511.
  const int32_t halfY = highPrecision ? 1 << (sps.bitDepth - 1) : 128;
  const int32_t halfC = halfY;
  for (int i = 0; i < count; ++i) {
    WeightEntry& e = entries[i];
    e.comp[0].log2Denom = lumaDenom;
    e.comp[1].log2Denom = e.comp[2].log2Denom = chromaDenom;
    e.comp[0].presentFlag = r.flag();
  }
  for (int i = 0; i < count; ++i) {
    // One coded flag serves both chroma components.
    const uint8_t chroma = r.flag();
    entries[i].comp[1].presentFlag = entries[i].comp[2].presentFlag = chroma;
  }
  for (int i = 0; i < count; ++i) {
    WeightEntry& e = entries[i];
    WeightComponent& y = e.comp[0];
    if (y.presentFlag) {
      const int32_t delta = r.svlc();
      if (delta < -128 || delta > 127) return logFailure("parsePredWeightTable", __LINE__, -1);
      // The delta is relative to a weight of one, 1 << denominator: with denominator 6, a delta of
      // -10 gives 54 out of 64.
      y.weight = (1 << lumaDenom) + delta;
      const int32_t offset = r.svlc();
      if (offset < -halfY || offset > halfY - 1) return logFailure("parsePredWeightTable", __LINE__, -1);
      y.offset = offset;
    } else {
      // An unflagged component gets the neutral weight and no offset, so users of the table find
      // valid numbers either way.
      y.weight = 1 << lumaDenom;
      y.offset = 0;
    }
    for (int c = 1; c <= 2; ++c) {
      WeightComponent& comp = e.comp[c];
      if (comp.presentFlag) {
        const int32_t delta = r.svlc();
        if (delta < -128 || delta > 127) return logFailure("parsePredWeightTable", __LINE__, -1);
        comp.weight = (1 << chromaDenom) + delta;
        const int32_t deltaOffset = r.svlc();
        if (deltaOffset < -4 * halfC || deltaOffset > 4 * halfC - 1)
          return logFailure("parsePredWeightTable", __LINE__, -1);
        // The chroma offset is coded against a prediction that depends on the weight. With halfC
        // 128, denominator 6, weight 80 and delta 20, the result is 128 + 20 - (10240 >> 6) = -12.
        // At the neutral weight of 64 the prediction cancels out and the offset equals the delta.
        comp.offset = clip3(-halfC, halfC - 1,
                            static_cast<int64_t>(halfC) + deltaOffset -
                                ((static_cast<int64_t>(halfC) * comp.weight) >> chromaDenom));
      } else {
        comp.weight = 1 << chromaDenom;
        comp.offset = 0;
      }
    }
    // The chroma flag counts twice because it switches on two components. The sum runs on across
    // both lists, and the callers test it.
    flagSum += e.comp[0].presentFlag + 2 * e.comp[1].presentFlag;
  }
  // Clears flags that an earlier parse may have left in unused entries; entries must therefore
  // have room for kMaxWeightEntries, even when count is 0.
  for (int i = count; i < kMaxWeightEntries; ++i)
    for (WeightComponent& c : entries[i].comp) c.presentFlag = 0;
  return 0;
}

// Picture header form, where the number of weights per list is coded explicitly.
int VvcHeaderParser::parsePredWeightTable(VvcPicHeader& ph, const VvcSps& sps, const VvcPps& pps) {
  SyntaxReader& r = reader;
  const uint32_t lumaDenom = r.uvlc();
  if (lumaDenom > 7) return VVC_FAIL(-1);
  // The chroma denominator is a signed step from the luma one; the sum is 64-bit so an extreme
  // step fails the range test instead of overflowing.
  const int64_t chromaDenom = static_cast<int64_t>(lumaDenom) + r.svlc();
  if (chromaDenom < 0 || chromaDenom > 7) return VVC_FAIL(-1);
  int flagSum = 0;
  ph.num_l0_weights = r.uvlc();
  // The table has room for 16 entries per list (the standard allows 15).
  if (ph.num_l0_weights > kMaxWeightEntries) return VVC_FAIL(-1);
  // The header's table is filled through its entry accessor (entry 0 of a
  // list starts the list's 16 entries).
  int status = readWeights(ph.getWpEntries(0, 0), static_cast<int>(ph.num_l0_weights), sps,
                           static_cast<int>(lumaDenom), static_cast<int>(chromaDenom), flagSum);
  if (status != 0) return status;
  // Stays zero when list 1 has no weights. readWeights is still called for it, reading nothing and
  // clearing the flags.
  ph.num_l1_weights = 0;
  if (pps.pps_weighted_bipred_flag && ph.rpl[1].numRefEntries() > 0) {
    ph.num_l1_weights = r.uvlc();
    if (ph.num_l1_weights > kMaxWeightEntries) return VVC_FAIL(-1);
  }
  status = readWeights(ph.getWpEntries(1, 0), static_cast<int>(ph.num_l1_weights), sps,
                       static_cast<int>(lumaDenom), static_cast<int>(chromaDenom), flagSum);
  if (status != 0) return status;
  // Eight entries with luma and chroma both flagged reach 8 * 3 = 24 and pass; one more flag
  // fails.
  if (flagSum > 24) return VVC_FAIL(-1);
  return 0;
}

// Slice header form: no counts are coded, as the active reference counts of the slice supply them.
int VvcHeaderParser::parsePredWeightTable(VvcSlice& slice, const VvcSps& sps, const VvcPps& pps) {
  (void)pps;
  SyntaxReader& r = reader;
  const uint32_t lumaDenom = r.uvlc();
  if (lumaDenom > 7) return VVC_FAIL(-1);
  const int64_t chromaDenom = static_cast<int64_t>(lumaDenom) + r.svlc();
  if (chromaDenom < 0 || chromaDenom > 7) return VVC_FAIL(-1);
  int flagSum = 0;
  // Capped so that readWeights stays within the entries it handles per list.
  const int n0 = std::min<int>(slice.numRefIdxActive[0], kMaxWeightEntries);
  int status = readWeights(slice.weightTable[0], n0, sps, static_cast<int>(lumaDenom),
                           static_cast<int>(chromaDenom), flagSum);
  if (status != 0) return status;
  // Only slice type 0 reads weights for list 1; the other types pass a count of zero, which just
  // resets the flags.
  const int n1 = slice.sliceType == 0 ? std::min<int>(slice.numRefIdxActive[1], kMaxWeightEntries) : 0;
  status = readWeights(slice.weightTable[1], n1, sps, static_cast<int>(lumaDenom),
                       static_cast<int>(chromaDenom), flagSum);
  if (status != 0) return status;
  if (flagSum > 24) return VVC_FAIL(-1);
  return 0;
}

}  // namespace vvc
