// APS, picture and slice headers, weights, SEI, VUI and HRD written with the
// test bit writer.
#include <gtest/gtest.h>

#include <memory>

#include <cstdarg>
#include <string>
#include <tuple>

#include "header_parser.h"
#include "log.h"
#include "name_tables.h"
#include "stream_scanner.h"
#include "syntax_builders.h"

namespace vvc {
namespace {

using test::BitWriter;

// Goes through the real unit reader, so the parser under test gets bytes with the escapes removed
// and the header fields set. A failed read is recorded but does not stop the test, and the unit is
// returned all the same.
VvcNalUnit nalOf(int type, const std::vector<uint8_t>& rbsp, int temporalId = 0) {
  VvcNalUnit nal;
  nal.payload.data = test::makeNalUnit(type, rbsp, temporalId);
  EXPECT_EQ(read(nal), 0);
  return nal;
}

// Static because the callback is a plain function without an object. Tests clear it before they
// count lines.
std::vector<std::string>& logLines() {
  static std::vector<std::string> lines;
  return lines;
}

void captureLog(int, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  logLines().push_back(text);
}

// Reads `bits` through a parser's reader positioned after a fake NAL header.
struct BitsUnderTest {
  // The parser keeps a pointer to the payload inside this same object, so an instance must not be
  // copied or moved once built: the copy's parser would still read the first object's bytes.
  explicit BitsUnderTest(BitWriter& w) {
    nal.payload.data = w.data();
    parser.reader.setBitstream(&nal.payload);
  }
  VvcNalUnit nal;
  VvcHeaderParser parser;
};

// ---------------------------------------------------------------- APS

std::vector<uint8_t> alfAps(const std::function<void(BitWriter&)>& body, bool chroma = true) {
  // Supplies what surrounds the filter data: type, parameter set id 1, the chroma flag, then a
  // zero extension flag and the trailing bits after the body. A body therefore writes just the
  // fields in between.
  BitWriter w;
  w.u(APS_ALF, 3).u(1, 5).flag(chroma);
  body(w);
  w.flag(false);
  return w.trailingBits().data();
}

// The decoded set stays in the store of the parser passed in, where the tests look it up, so that
// parser must outlive the returned pointers.
int decodeAps(VvcHeaderParser& p, const std::vector<uint8_t>& rbsp) {
  VvcNalUnit nal = nalOf(NAL_PREFIX_APS, rbsp);
  return p.xDecodeAPS(nal);
}

// A zero magnitude has no sign bit after it. Nonzero values need a flag as well, which the callers
// write themselves.
void zeroCoeffs(BitWriter& w, int n) {
  for (int i = 0; i < n; ++i) w.ue(0);
}

// The four flags announce luma, chroma, Cb and Cr filters, and at least one has to be set. The
// store key is id * 8 + type, and a failed set leaves no entry under it.
TEST(Aps, AlfWithoutAnyFilterFails) {
  VvcHeaderParser p;
  EXPECT_EQ(decodeAps(p, alfAps([](BitWriter& w) { w.flag(false).flag(false).flag(false).flag(false); })), -1);
  EXPECT_EQ(p.store.apsMap.lookup(1 * 8 + APS_ALF), nullptr);
}

TEST(Aps, AlfLumaClassesCoefficientsAndClipping) {
  VvcHeaderParser p;
  const auto rbsp = alfAps([](BitWriter& w) {
    w.flag(true).flag(false).flag(false).flag(false);  // luma only
    // The count is coded minus one, so 2 means three filters, and choosing among three takes two
    // bits per class.
    w.flag(true).ue(2);                                // clip flag, three filters
    // Class c uses filter c % 3, so class 4 is expected to hold 1.
    for (int c = 0; c < 25; ++c) w.u(c % 3, 2);        // two bits per class
    for (int f = 0; f < 3; ++f) {
      // The sign is set for the middle filter alone, which gives -200 there.
      w.ue(200).flag(f == 1);  // first coefficient +-200: not range-tested
      zeroCoeffs(w, 11);
    }
    // Clip indexes follow after the coefficients of all filters, not interleaved with them, and
    // are two bits each.
    for (int f = 0; f < 3; ++f)
      for (int j = 0; j < 12; ++j) w.u(3, 2);
  });
  ASSERT_EQ(decodeAps(p, rbsp), 0);
  const VvcAps* aps = p.store.apsMap.lookup(1 * 8 + APS_ALF);
  ASSERT_NE(aps, nullptr);
  EXPECT_EQ(aps->alf.numLumaFilters, 3);
  EXPECT_EQ(aps->alf.alf_luma_coeff_delta_idx[4], 1);
  EXPECT_EQ(aps->alf.lumaCoeff[1][0], -200);
  EXPECT_EQ(aps->alf.lumaClipIdx[2][11], 3);
}

// A chroma coefficient may have a magnitude of at most 127, so the same set is refused with 128
// and accepted with 127. This differs from the luma coefficients, where 200 passes.
TEST(Aps, AlfChromaCoefficientRangeAndCrossComponent) {
  VvcHeaderParser p;
  auto chromaAps = [](uint32_t magnitude) {
    return alfAps([magnitude](BitWriter& w) {
      w.flag(false).flag(true).flag(true).flag(false);  // chroma and CC-Cb
      w.flag(false).ue(0);                              // one alternative
      w.ue(magnitude).flag(false);
      zeroCoeffs(w, 5);
      w.ue(0);                                          // one CC-Cb filter
      // A nonzero cross-component code n stands for the power 2^(n - 1) with a sign: 3 and a set
      // flag give -4. Zero codes carry no sign.
      w.u(3, 3).flag(true);                             // -(1 << 2)
      for (int j = 1; j < 7; ++j) w.u(0, 3);
    });
  };
  EXPECT_EQ(decodeAps(p, chromaAps(128)), -1);
  ASSERT_EQ(decodeAps(p, chromaAps(127)), 0);
  const VvcAps* aps = p.store.apsMap.lookup(1 * 8 + APS_ALF);
  EXPECT_EQ(aps->alf.chromaCoeff[0][0], 127);
  EXPECT_EQ(aps->alf.ccAlfFilterCount[0], 1);
  EXPECT_EQ(aps->alf.ccAlfCoeff[0][0][0], -4);
  EXPECT_EQ(aps->alf.ccAlfFilterPresent[0][1], 0);
}

// Counts are coded minus one and each is one step too high: 25 asks for 26 luma filters for 25
// classes, 8 for nine chroma alternatives where eight fit, and 4 for five cross-component filters
// where four fit.
TEST(Aps, AlfCountsBeyondTheRecordFail) {
  VvcHeaderParser p;
  EXPECT_EQ(decodeAps(p, alfAps([](BitWriter& w) {
              w.flag(true).flag(false).flag(false).flag(false).flag(false).ue(25);
            })),
            -1);
  EXPECT_EQ(decodeAps(p, alfAps([](BitWriter& w) {
              w.flag(false).flag(true).flag(false).flag(false).flag(false).ue(8);
            })),
            -1);
  EXPECT_EQ(decodeAps(p, alfAps([](BitWriter& w) {
              w.flag(false).flag(false).flag(true).flag(false).ue(4);
            })),
            -1);
}

TEST(Aps, LmcsBins) {
  VvcHeaderParser p;
  BitWriter w;
  w.u(APS_LMCS, 3).u(2, 5).flag(true);
  // The upper bin is coded as its distance from 15, so 1 means bin 14. The code word length is
  // coded minus one, so 3 means four bits.
  w.ue(2).ue(1).ue(3);  // bins 2..14, 4-bit code words
  for (int bin = 2; bin <= 14; ++bin) {
    w.u(bin % 5, 4);
    // Bins 5 and 10 have the value 0 and therefore no sign. Only bin 3 is negative, giving -3,
    // while bin 4 keeps 4. Bins outside 2..14 are not coded and must read 0.
    if (bin % 5) w.flag(bin == 3);
  }
  w.u(5, 3).flag(true);  // chroma residual scale -5
  w.flag(false);
  ASSERT_EQ(decodeAps(p, w.trailingBits().data()), 0);
  const VvcAps* aps = p.store.apsMap.lookup(2 * 8 + APS_LMCS);
  ASSERT_NE(aps, nullptr);
  EXPECT_EQ(aps->lmcs.lmcsMaxBinIdx, 14);
  EXPECT_EQ(aps->lmcs.deltaCw[0], 0);
  EXPECT_EQ(aps->lmcs.deltaCw[1], 0);
  EXPECT_EQ(aps->lmcs.deltaCw[3], -3);
  EXPECT_EQ(aps->lmcs.deltaCw[4], 4);
  EXPECT_EQ(aps->lmcs.deltaCw[15], 0);
  EXPECT_EQ(aps->lmcs.deltaCrs, -5);
}

// The first two cases put a bin outside 0..15: a minimum of 16, and a maximum of 15 - 16 = -1. The
// third has a minimum of 9 above the maximum 15 - 7 = 8. The last asks for 16-bit code words.
TEST(Aps, LmcsBinRangeBeyondTheRecordFails) {
  for (auto [minBin, deltaMax, prec] : {std::tuple<uint32_t, uint32_t, uint32_t>{16, 0, 3}, {0, 16, 3},
                                        {9, 7, 3}, {0, 0, 15}}) {
    VvcHeaderParser p;
    BitWriter w;
    w.u(APS_LMCS, 3).u(0, 5).flag(false).ue(minBin).ue(deltaMax).ue(prec);
    // Sixty-four more zero bits follow the bad field, so the input does not end right behind it.
    w.u(0, 32).u(0, 32).flag(false);
    EXPECT_EQ(decodeAps(p, w.trailingBits().data()), -1) << minBin << " " << deltaMax << " " << prec;
  }
}

TEST(Aps, ScalingListWithoutChromaCodesOnlyLumaIds) {
  VvcHeaderParser p;
  BitWriter w;
  w.u(APS_SCALING, 3).u(0, 5).flag(false);
  // Without chroma, the coded ids are those with remainder 2 modulo 3, plus 27. Any other choice
  // here would shift the decoder onto the wrong matrix.
  for (int id : {2, 5, 8, 11, 14, 17, 20, 23, 26, 27}) {
    w.flag(false).flag(false);  // explicit, not predicted
    const int side = id < 8 ? 4 : 8;
    // Ids above 13 have a separate DC value, coded as a difference from 8. It is also the starting
    // value for the coefficient differences, which is why the zeros that follow make the whole
    // matrix 12.
    if (id > 13) w.se(4);       // DC 8 + 4
    const std::vector<ScanPosition>& scan = diagonalScan(side, side);
    for (const ScanPosition& s : scan) {
      // For ids 26 and 27 the quadrant with x and y both at least 4 is not transmitted, so writing
      // it would misalign the stream. In the record it stays 0.
      if (id > 25 && s.x >= 4 && s.y >= 4) continue;
      // Each coefficient is coded as the change from the one before it in scan order. A single 1
      // at the first position turns 8 into 9, and the zeros after it carry the 9 through the whole
      // matrix.
      w.se(s.x == 0 && s.y == 0 && id <= 13 ? 1 : 0);
    }
  }
  w.flag(false);
  ASSERT_EQ(decodeAps(p, w.trailingBits().data()), 0);
  const VvcScalingList& list = p.store.apsMap.lookup(APS_SCALING)->scalingList;
  EXPECT_EQ(list.coeff[0][0], 16);  // chroma 2x2: flat default
  EXPECT_EQ(list.coeff[3][5], 16);
  EXPECT_EQ(list.coeff[2][0], 9);   // 8 + 1
  EXPECT_EQ(list.coeff[2][15], 9);
  EXPECT_EQ(list.dc[14], 12);
  EXPECT_EQ(list.coeff[14][63], 12);
  EXPECT_EQ(list.coeff[27][63], 0);  // outside the coded 4x4 corner
  EXPECT_EQ(list.coeff[27][0], 12);
  EXPECT_EQ(list.dc[15], 16);  // uncoded chroma id above 13
}

TEST(Aps, ScalingListPredictionFromALaterMatrixFails) {
  BitWriter w;
  w.ue(0);
  BitsUnderTest t(w);
  VvcScalingList list;
  // Matrices are decoded in order of their ids, so matrix 6 has no content yet when matrix 5 would
  // copy it.
  list.refMatrixId[5] = 6;
  EXPECT_EQ(t.parser.decodeScalingList(list, 5, true), -1);
}

// ------------------------------------------------------- PTL, VUI, HRD

TEST(Constraints, BitDepthIdcAndReservedBits) {
  // Writes constraint flags that are all zero except for the fields under test.
  auto gci = [](uint32_t bitDepthIdc, uint32_t reservedCount, uint32_t reservedValue) {
    BitWriter w;
    w.flag(true).u(0, 3).u(bitDepthIdc, 4).u(0, 2).u(0, 16).u(0, 2).u(0, 44);
    w.u(reservedCount, 8).u(reservedValue, static_cast<int>(reservedCount ? reservedCount : 1));
    w.alignZero().u(0, 8);
    return w;
  };
  {
    // The field holds 16 minus the maximum bit depth and may be at most 8, so 9 fails.
    BitWriter w = gci(9, 0, 0);
    BitsUnderTest t(w);
    VvcConstraintInfo c;
    EXPECT_EQ(t.parser.parseConstraintInfo(c), -1);
  }
  {
    // 16 - 6 = 10 bits, with two reserved bits that are zero and accepted.
    BitWriter w = gci(6, 2, 0);
    BitsUnderTest t(w);
    VvcConstraintInfo c;
    EXPECT_EQ(t.parser.parseConstraintInfo(c), 0);
    EXPECT_EQ(c.maxBitDepth, 10);
  }
  {
    // The same set with one reserved bit at 1, which is refused although the rest is valid.
    BitWriter w = gci(6, 2, 1);
    BitsUnderTest t(w);
    VvcConstraintInfo c;
    EXPECT_EQ(t.parser.parseConstraintInfo(c), -1);
  }
}

// Five zero bits and three flags fill exactly one byte, so the tail starts on a byte boundary. The
// size field is derived from the bytes written: 0 with an empty tail, 1 with eight tail bits.
int parseVuiPayload(const std::vector<int>& tail) {
  BitWriter w;
  w.u(0, 5).flag(false).flag(false).flag(false);  // 8 bits of elements
  for (int b : tail) w.u(static_cast<uint32_t>(b), 1);
  BitsUnderTest t(w);
  VvcSps sps;
  sps.sps_vui_payload_size_minus1 = static_cast<uint32_t>(w.data().size() - 1);
  VvcVui vui;
  return t.parser.parseVUI(vui, sps);
}

// A 1 followed by zeros to the end of the payload passes. A further 1 among those zeros fails, and
// an empty tail passes since the declared size is already used up.
TEST(Vui, PayloadExtensionStopBit) {
  EXPECT_EQ(parseVuiPayload({1, 0, 0, 0, 0, 0, 0, 0}), 0);
  EXPECT_EQ(parseVuiPayload({1, 0, 1, 0, 0, 0, 0, 0}), -1);
  EXPECT_EQ(parseVuiPayload({}), 0);  // ends on a byte boundary: nothing more
}

// The count is coded minus one: 31 describes 32 buffers, the most the record takes, and 32
// describes 33 and is refused.
TEST(Hrd, CpbCountLimit) {
  for (uint32_t count : {31u, 32u}) {
    BitWriter w;
    w.u(1001, 32).u(60000, 32).flag(true).flag(false).flag(false).flag(false).u(0, 4).u(0, 4).ue(count);
    for (uint32_t j = 0; j <= count; ++j) w.ue(j).ue(j).flag(false);  // sub-layer 0 values
    BitsUnderTest t(w);
    VvcGeneralHrd hrd;
    const int status = t.parser.parseGeneralHrdParameters(hrd);
    if (count == 32) {
      EXPECT_EQ(status, -1);
      // A refused set leaves nothing to check the sub-layer values against.
      continue;
    }
    ASSERT_EQ(status, 0);
    VvcOlsHrd ols[kMaxSubLayers];
    // fixed_pic_rate_general_flag 1: no low-delay flag, duration read.
    BitWriter v;
    v.flag(true).ue(0);
    // Entry 31 gets the size 2 * 31 = 62 and is the only one with the rate flag, so the two checks
    // below show that the last entry lands in the last slot.
    for (uint32_t j = 0; j <= count; ++j) v.ue(j).ue(2 * j).flag(j == 31);
    t.nal.payload.data = v.data();
    // The read position still belongs to the replaced bytes and has to be rewound before the new
    // ones are parsed.
    t.nal.payload.resetReadState();
    t.parser.parseOlsTimingHrdParameters(hrd, ols, 0, 0);
    EXPECT_EQ(ols[0].kind[0].cpb_size_value_minus1[31], 62u);
    EXPECT_TRUE(ols[0].kind[0].cbr_flag[31]);
  }
}

// ---------------------------------------------------------- weights

TEST(PredWeightTable, RangesAndFlagSum) {
  // Follows the order of the syntax: both denominators, all luma flags, all chroma flags, and then
  // the values entry by entry. One chroma flag covers two components, so an entry with chroma
  // counts as three flags in the sum.
  auto table = [](uint32_t lumaDenom, int32_t chromaDelta, int32_t lumaWeightDelta, int entries,
                  bool chroma) {
    BitWriter w;
    w.ue(lumaDenom).se(chromaDelta);
    for (int i = 0; i < entries; ++i) w.flag(true);
    for (int i = 0; i < entries; ++i) w.flag(chroma);
    for (int i = 0; i < entries; ++i) {
      w.se(lumaWeightDelta).se(-128);
      if (chroma)
        for (int c = 0; c < 2; ++c) w.se(0).se(4 * 128 - 1);
    }
    return w;
  };
  VvcSps sps;
  sps.bitDepth = 10;
  VvcPps pps;
  // Returns the slice along with the status, so that accepted tables can be examined. The writer
  // is taken by value because the reader fixture needs an lvalue.
  auto run = [&](BitWriter w, int entries) {
    BitsUnderTest t(w);
    VvcSlice slice;
    slice.sliceType = 1;
    slice.numRefIdxActive[0] = static_cast<uint8_t>(entries);
    const int status = t.parser.parsePredWeightTable(slice, sps, pps);
    return std::make_pair(status, slice);
  };
  // The chroma denominator is the luma one plus the difference, and both must lie in 0..7: 7 + 1
  // fails and 7 - 7 passes.
  EXPECT_EQ(run(table(7, 1, 0, 1, false), 1).first, -1);   // chroma denominator 8
  EXPECT_EQ(run(table(7, -7, 0, 1, false), 1).first, 0);   // chroma denominator 0
  EXPECT_EQ(run(table(8, 0, 0, 1, false), 1).first, -1);   // luma denominator 8
  // Weight differences are limited to -128..127, so both ends pass and 128 fails.
  EXPECT_EQ(run(table(6, 0, 127, 1, false), 1).first, 0);
  EXPECT_EQ(run(table(6, 0, -128, 1, false), 1).first, 0);
  EXPECT_EQ(run(table(6, 0, 128, 1, false), 1).first, -1);
  auto ok = run(table(3, 0, 2, 8, true), 8);                // 8 + 16 = 24 flags
  ASSERT_EQ(ok.first, 0);
  // The weight is the difference plus 2^3, the value that stands for 1.0 at this denominator: 8 +
  // 2 = 10.
  EXPECT_EQ(ok.second.weightTable[0][0].comp[0].weight, 10);
  EXPECT_EQ(ok.second.weightTable[0][0].comp[0].offset, -128);
  // The chroma weight is 8, so the prediction 128 - ((128 * 8) >> 3) is 0 and the coded 511 would
  // be the offset, far above the limit of 127.
  EXPECT_EQ(ok.second.weightTable[0][7].comp[2].offset, 127);  // clipped to the half range
  // At most 24 flags may be set for a P slice. Nine entries with chroma exceed that, while twelve
  // without it stay below.
  EXPECT_EQ(run(table(3, 0, 2, 9, true), 9).first, -1);     // 9 + 18 = 27 flags
  EXPECT_EQ(run(table(3, 0, 2, 12, false), 12).first, 0);   // 12 luma flags only
}

TEST(PredWeightTable, DerivedWeightsScaleOffsetsToTheBitDepth) {
  VvcSlice slice;
  VvcSps sps;
  sps.bitDepth = 10;
  WeightComponent& c = slice.weightTable[0][0].comp[0];
  c.presentFlag = 1;
  c.log2Denom = 0;
  c.weight = 3;
  c.offset = 3;
  slice.weightTable[0][1].comp[1].log2Denom = 4;  // no flag
  deriveWeightTable(slice, sps);
  // Offsets are coded at 8-bit scale, so 10-bit video multiplies them by 2^(10 - 8): 3 becomes 12.
  EXPECT_EQ(c.o, 12);
  // Half of the denominator is the rounding term. For denominator 0 it has to be 0, as the shift
  // by one less would be negative.
  EXPECT_EQ(c.round, 0);
  // Without a flag the weight defaults to 2^4 = 16, which leaves the prediction unscaled, and the
  // rounding term is 2^3 = 8.
  EXPECT_EQ(slice.weightTable[0][1].comp[1].w, 16);
  EXPECT_EQ(slice.weightTable[0][1].comp[1].round, 8);
}

// ---------------------------------------------------------------- SEI

TEST(Sei, PrefixPayloadsUnknownTypesAndHashes) {
  logLines().clear();
  vvcd_set_log_callback(captureLog);
  BitWriter prefix;
  // Each message is type, size and payload. The size lets the parser step over a payload it does
  // not interpret and still find the next message.
  prefix.u(19, 8).u(2, 8).u(0xAB, 8).u(0xCD, 8);     // film grain: skipped silently
  // The byte is 10100010. Its first three bits are the field flag 1, the bottom flag 0 and the
  // pairing flag 1, which the expectations below check.
  prefix.u(168, 8).u(1, 8).u(0x80 | 0x20 | 0x02, 8);  // field, not bottom, scan type...
  // A byte of 255 adds 255 to the type and continues it, so the sum is 255 + 255 + 3 = 513.
  prefix.u(255, 8).u(255, 8).u(3, 8).u(1, 8).u(0, 8);  // type 513
  prefix.u(3, 8).u(1, 8).u(0xFF, 8);                   // filler payload in a prefix SEI
  VvcNalUnit p = nalOf(NAL_PREFIX_SEI, prefix.trailingBits().data());
  VvcHeaderParser parser;
  SeiMessageList list;
  ASSERT_EQ(parser.parseSEImessage(p, list), 0);
  ASSERT_EQ(list.size(), 1u);
  const auto* ffi = dynamic_cast<const VvcSeiFrameFieldInfo*>(list.front());
  ASSERT_NE(ffi, nullptr);
  EXPECT_EQ(ffi->ffi_field_pic_flag, 1);
  EXPECT_EQ(ffi->ffi_bottom_field_flag, 0);
  EXPECT_EQ(ffi->ffi_pairing_indicated_flag, 1);
  ASSERT_EQ(logLines().size(), 2u);
  EXPECT_EQ(logLines()[0], "[kemvvc] Unknown prefix SEI message (payloadType = 513) was found!\n");
  EXPECT_EQ(logLines()[1], "[kemvvc] Unknown prefix SEI message (payloadType = 3) was found!\n");
  freeSeiList(list);

  // Lines from the prefix part are removed, so that the empty list at the end speaks for the
  // suffix part alone.
  logLines().clear();
  char buffer[64] = {};
  FILE* stream = fmemopen(buffer, sizeof(buffer), "w");
  setDiagnosticStream(stream);
  BitWriter suffix;
  suffix.u(5, 8).u(2, 8).u(1, 8).u(2, 8);                           // user data: silent
  // Type 3 is no known hash method, but the message is still kept with its four bytes. The notice
  // goes to the diagnostic stream and not to the log callback, so both outputs are checked.
  suffix.u(132, 8).u(6, 8).u(3, 8).u(0, 8).u(1, 8).u(2, 8).u(3, 8).u(4, 8);  // hash type 3
  VvcNalUnit s = nalOf(NAL_SUFFIX_SEI, suffix.trailingBits().data());
  ASSERT_EQ(parser.parseSEImessage(s, list), 0);
  setDiagnosticStream(nullptr);
  std::fclose(stream);
  vvcd_set_log_callback(nullptr);
  EXPECT_TRUE(logLines().empty());
  EXPECT_STREQ(buffer, "Unknown hash type");
  ASSERT_EQ(list.size(), 1u);
  const auto* hash = dynamic_cast<const VvcSeiDecodedPictureHash*>(list.front());
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash->hash, (std::vector<uint8_t>{1, 2, 3, 4}));
  freeSeiList(list);
}

// The declared size is 255 + 200, but just two zero bytes and the trailing byte remain. The parse
// succeeds with the shortened payload, and after the two bytes that precede the hash at most one
// is left for it.
TEST(Sei, OversizedPayloadIsCutToTheUnit) {
  BitWriter w;
  w.u(132, 8).u(255, 8).u(200, 8).u(0, 8).u(0, 8);  // claims 455 bytes
  VvcNalUnit s = nalOf(NAL_SUFFIX_SEI, w.trailingBits().data());
  VvcHeaderParser parser;
  SeiMessageList list;
  EXPECT_EQ(parser.parseSEImessage(s, list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_LE(dynamic_cast<const VvcSeiDecodedPictureHash*>(list.front())->hash.size(), 1u);
  freeSeiList(list);
}

// ------------------------------------------------- picture and slice headers

class SliceHeaderTest : public ::testing::Test {
 protected:
  // The picture parameter set refers to the sequence parameter set, so the latter is decoded
  // first. Both stay in the parser's store for the slices parsed later.
  void SetUp() override {
    VvcNalUnit sps = nalOf(NAL_SPS, test::writeSps(spsSpec));
    ASSERT_EQ(parser.xDecodeSPS(sps), 0);
    VvcNalUnit pps = nalOf(NAL_PPS, test::writePps(ppsSpec));
    ASSERT_EQ(parser.xDecodePPS(pps), 0);
  }
  // An I slice of a CRA or IDR picture with its picture header inside.
  int parseIntraSlice(int nalType, uint32_t pocLsb, int32_t qpDelta, int32_t prevTid0Poc,
                      VvcSlice& slice, const std::vector<uint8_t>& data = {0x80}) {
    // The leading 1 says that the picture header is inside the slice header, so each call is a
    // complete picture that depends on no earlier unit.
    BitWriter w;
    w.flag(true);
    test::writePictureHeader(w, test::PhSpec{0, false, pocLsb, 8});
    w.flag(false);  // sh_no_output_of_prior_pics_flag
    // An IDR slice has no reference list syntax here. Other types carry two lists, each written
    // with zero entries, and leaving them out would misalign the QP difference.
    if (nalType != NAL_IDR_W_RADL && nalType != NAL_IDR_N_LP) w.ue(0).ue(0);  // empty explicit lists
    w.se(qpDelta);
    w.u(1, 1).alignZero();  // byte_alignment()
    for (uint8_t b : data) w.u(b, 8);
    VvcNalUnit nal = nalOf(nalType, w.data());
    // Tests pass the same slice repeatedly, so values of the previous parse have to be cleared.
    resetSlice(slice);
    return parser.parseSliceHeader(slice, nal, prevTid0Poc);
  }
  test::SpsSpec spsSpec;
  test::PpsSpec ppsSpec;
  VvcHeaderParser parser;
};

// The first bit says that no picture header is included, and no unit with one came before.
TEST_F(SliceHeaderTest, SliceWithoutAPictureHeaderFails) {
  BitWriter w;
  w.flag(false).u(1, 1).alignZero();
  VvcNalUnit nal = nalOf(NAL_IDR_N_LP, w.data());
  VvcSlice slice;
  EXPECT_EQ(parser.parseSliceHeader(slice, nal, 0), -1);
}

// The LSB has 256 values, and a distance of more than half of that counts as a wrap. After 254,
// LSB 1 lies in the next cycle: 256 + 1 = 257. After 257, LSB 255 lies in the previous one: 255.
// After 10, LSB 200 would give 200 - 256 = -56, which is refused with its own status.
TEST_F(SliceHeaderTest, PictureOrderCount) {
  VvcSlice slice;
  ASSERT_EQ(parseIntraSlice(NAL_IDR_N_LP, 5, 0, 1000, slice), 0);
  EXPECT_EQ(slice.poc, 5);  // IDR: no MSB
  ASSERT_EQ(parseIntraSlice(NAL_CRA, 1, 0, 254, slice), 0);
  EXPECT_EQ(slice.poc, 257);  // LSB wrapped forward
  ASSERT_EQ(parseIntraSlice(NAL_CRA, 255, 0, 257, slice), 0);
  EXPECT_EQ(slice.poc, 255);  // and backwards
  EXPECT_EQ(parseIntraSlice(NAL_CRA, 200, 0, 10, slice), -19);  // negative POC
}

// The base QP is 26, so 26 + 37 = 63 is the upper limit. For 10-bit video the lower one is -12,
// reached with 26 - 38. One step beyond either end fails. The clip maximum 1023 is 2^10 - 1.
TEST_F(SliceHeaderTest, SliceQpRange) {
  VvcSlice slice;
  EXPECT_EQ(parseIntraSlice(NAL_IDR_N_LP, 0, 38, 0, slice), -1);  // 64
  ASSERT_EQ(parseIntraSlice(NAL_IDR_N_LP, 0, 37, 0, slice), 0);
  EXPECT_EQ(slice.sliceQpY, 63);
  ASSERT_EQ(parseIntraSlice(NAL_IDR_N_LP, 0, -38, 0, slice), 0);  // -QpBdOffsetY
  EXPECT_EQ(slice.sliceQpY, -12);
  EXPECT_EQ(parseIntraSlice(NAL_IDR_N_LP, 0, -39, 0, slice), -1);
  EXPECT_EQ(slice.clipRange[0][1], 1023);
}

TEST_F(SliceHeaderTest, IntraRandomAccessSliceMustBeIntra) {
  // A CRA slice in a picture that allows inter slices, typed P.
  BitWriter w;
  w.flag(true);
  // The true value allows inter slices in the picture, and with it the slice type becomes part of
  // the slice header.
  test::writePictureHeader(w, test::PhSpec{0, true, 0, 8});
  w.ue(1);  // sh_slice_type P
  VvcNalUnit nal = nalOf(NAL_CRA, w.u(1, 1).alignZero().data());
  VvcSlice slice;
  EXPECT_EQ(parser.parseSliceHeader(slice, nal, 0), -1);
}

class EntryPointTest : public SliceHeaderTest {
 protected:
  // The base class writes and decodes the parameter sets from the specs, so the changes must be
  // made before it is called.
  void SetUp() override {
    spsSpec.entryPoints = true;
    ppsSpec.noPicPartition = false;
    // Sizes are coded minus one. The one width given, 2, also serves for the remaining columns,
    // which splits the four CTU columns into two tiles.
    ppsSpec.tileColumnWidthsMinus1 = {1};  // two tile columns of 2 CTUs
    ppsSpec.tileRowHeightsMinus1 = {1};
    ppsSpec.sliceLayout = [](BitWriter& w) {
      w.flag(false).flag(true);  // no filtering across tiles, rectangular slices
      w.flag(true);              // one slice per subpicture
      w.flag(false);             // no filtering across slices
    };
    SliceHeaderTest::SetUp();
  }
};

// The coded data is 00 00 03 00 55 77 80. The offset counts these coded bytes, so the first
// substream is the first five of them. One of the five is removed on reading, which leaves a size
// of 4 in the bytes the slice decoder gets.
TEST_F(EntryPointTest, SubstreamSizesDiscountEmulationPrevention) {
  BitWriter w;
  w.flag(true);
  test::writePictureHeader(w, test::PhSpec{0, false, 0, 8});
  w.flag(false).se(0);
  w.ue(7);      // sh_entry_offset_len_minus1: 8-bit offsets
  w.u(4, 8);    // first substream: 5 coded bytes, one of them an emulation prevention byte
  w.u(1, 1).alignZero();
  for (uint8_t b : {0x00, 0x00, 0x00, 0x55, 0x77, 0x80}) w.u(b, 8);
  VvcNalUnit nal = nalOf(NAL_IDR_N_LP, w.data());
  ASSERT_EQ(nal.payload.removedEpbPositions.size(), 1u);
  VvcSlice slice;
  ASSERT_EQ(parser.parseSliceHeader(slice, nal, 0), 0);
  EXPECT_EQ(slice.numEntryPoints, 1);
  EXPECT_EQ(slice.entryPointOffsets, (std::vector<int32_t>{5}));
  EXPECT_EQ(slice.substreamSizes, (std::vector<int32_t>{4}));
  EXPECT_EQ(slice.ctuAddresses.size(), 8u);
  // CTUs are numbered by raster in a picture four wide, but listed tile by tile: 0, 1, 4, 5 and
  // then 2, 3, 6, 7.
  EXPECT_EQ(slice.ctuAddresses[2], 4u);  // tile order: second row of the first tile
}

// The offset claims 201 bytes for the first substream, while a single byte of slice data follows.
TEST_F(EntryPointTest, EntryPointBeyondTheUnitFails) {
  BitWriter w;
  w.flag(true);
  test::writePictureHeader(w, test::PhSpec{0, false, 0, 8});
  w.flag(false).se(0).ue(7).u(200, 8).u(1, 1).alignZero().u(0x80, 8);
  VvcNalUnit nal = nalOf(NAL_IDR_N_LP, w.data());
  VvcSlice slice;
  EXPECT_EQ(parser.parseSliceHeader(slice, nal, 0), -1);
}

// The first substream starts at the slice data itself, so the count is one less than the number of
// substreams. Two tiles give 1. With row synchronisation each of the two CTU rows in each tile
// starts its own substream, so four give 3.
TEST(CountEntryPoints, TilesAndRows) {
  VvcSps sps;
  VvcPps pps;
  pps.picWidthInCtbsY = 4;
  pps.picHeightInCtbsY = 2;
  pps.tileColumnWidth = {2};
  pps.tileRowHeight = {2};
  // Turns the single width of 2 into a full tile layout, which has to exist before entry points
  // are counted.
  ASSERT_EQ(pps.initTiles(), 0);
  VvcSlice slice;
  // The addresses are in tile order, so a change of tile shows up between neighbours: here once,
  // between 5 and 2.
  slice.ctuAddresses = {0, 1, 4, 5, 2, 3, 6, 7};
  countEntryPoints(slice, sps, pps);
  EXPECT_EQ(slice.numEntryPoints, 0);  // the SPS signals none
  sps.sps_entry_point_offsets_present_flag = true;
  countEntryPoints(slice, sps, pps);
  EXPECT_EQ(slice.numEntryPoints, 1);
  sps.sps_entropy_coding_sync_enabled_flag = true;
  countEntryPoints(slice, sps, pps);
  EXPECT_EQ(slice.numEntryPoints, 3);
}

// A frame (not a field) message: the display period count is an unsigned
// Exp-Golomb code, so the scan type and duplicate flag follow right after
// its last bit. Each case has a different code length.
struct FrameInfoCase {
  uint32_t periodsMinus1;
  bool fromFrame, topFirst;
  uint32_t scanType;
  bool duplicate;
};

class SeiFrameInfo : public ::testing::TestWithParam<FrameInfoCase> {};

TEST_P(SeiFrameInfo, DisplayPeriodsAreAnExpGolombCode) {
  const FrameInfoCase c = GetParam();
  BitWriter body;
  body.flag(false).flag(c.fromFrame);
  // This flag is present only if fields are shown from the frame. Otherwise nothing is written and
  // the parser has to report 0.
  if (c.fromFrame) body.flag(c.topFirst);
  // The counts 0, 1, 6 and 300 take 1, 3, 5 and 17 bits, so a fixed-length read could not get the
  // scan type right in all four cases.
  body.ue(c.periodsMinus1).u(c.scanType, 2).flag(c.duplicate).alignZero();
  // The payload is finished first because its byte size is written ahead of it.
  const std::vector<uint8_t> payload = body.data();
  BitWriter prefix;
  prefix.u(168, 8).u(static_cast<uint32_t>(payload.size()), 8).bytes(payload);
  VvcNalUnit p = nalOf(NAL_PREFIX_SEI, prefix.trailingBits().data());
  VvcHeaderParser parser;
  SeiMessageList list;
  ASSERT_EQ(parser.parseSEImessage(p, list), 0);
  ASSERT_EQ(list.size(), 1u);
  const auto* ffi = dynamic_cast<const VvcSeiFrameFieldInfo*>(list.front());
  ASSERT_NE(ffi, nullptr);
  EXPECT_EQ(ffi->ffi_field_pic_flag, 0);
  EXPECT_EQ(ffi->ffi_display_fields_from_frame_flag, c.fromFrame ? 1 : 0);
  EXPECT_EQ(ffi->ffi_top_field_first_flag, c.fromFrame && c.topFirst ? 1 : 0);
  EXPECT_EQ(ffi->ffi_display_elemental_periods_minus1, static_cast<int32_t>(c.periodsMinus1));
  EXPECT_EQ(ffi->ffi_source_scan_type, static_cast<int32_t>(c.scanType));
  EXPECT_EQ(ffi->ffi_duplicate_flag, c.duplicate ? 1 : 0);
  freeSeiList(list);
}

INSTANTIATE_TEST_SUITE_P(Table, SeiFrameInfo,
                         ::testing::Values(FrameInfoCase{0, false, false, 1, true},
                                           FrameInfoCase{1, true, true, 2, false},
                                           FrameInfoCase{6, true, false, 3, true},
                                           FrameInfoCase{300, false, false, 0, true}));

}  // namespace
}  // namespace vvc

namespace vvc {
namespace {

TEST(Scanner, PrefixSeiWithoutAPictureIsFreed) {
  // A frame-field message waits for a picture that never comes; the scanner
  // owns it until it is destroyed (the sanitizer build checks for the leak).
  BitWriter w;
  w.u(168, 8).u(1, 8).u(0x80, 8);
  const std::vector<uint8_t> stream = test::annexB({test::makeNalUnit(NAL_PREFIX_SEI, w.trailingBits().data())});
  // The scanner holds a whole parameter-set store: too large for a stack.
  auto scanner = std::make_unique<VvcStreamScanner>();
  EXPECT_EQ(scanner->scan(stream.data(), stream.size()), 0);
  // The message is counted when it is parsed, even though no picture takes it.
  EXPECT_EQ(scanner->result().seiMessages, 1u);
  EXPECT_EQ(scanner->result().codedPictures, 0u);
}

}  // namespace
}  // namespace vvc
