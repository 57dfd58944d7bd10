// The bit reader under the CABAC engine: it never reads outside its
// substream, an overrun is reported as -5, and the plain reads used for NAL
// unit headers and APS payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cabac.h"
#include "cabac_elements.h"
#include "cabac_test_encoder.h"

namespace cabac_reader_test {
namespace {

std::unique_ptr<VVCD_CABAC_Ctx> newCtx() {
  auto ctx = std::make_unique<VVCD_CABAC_Ctx>();
  std::memset(ctx.get(), 0, sizeof(VVCD_CABAC_Ctx));
  return ctx;
}

struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<int> ctxOfBin;  // -1 for a bypass bin
};

// One substream of mixed regular and bypass bins.
Coded encodeRandom(uint32_t seed, int bins) {
  std::mt19937 rng(seed);
  BitWriter writer;
  TestCabacEncoder enc(&writer);
  enc.start(32, 0);
  Coded coded;
  for (int i = 0; i < bins; ++i) {
    if (rng() % 3 == 0) {
      enc.encodeBypass(rng() & 1);
      coded.ctxOfBin.push_back(-1);
    } else {
      const int ctx = static_cast<int>(rng() % VVCD_CABAC_NUM_CTX);
      enc.encodeDecision(ctx, rng() % 5 == 0);
      coded.ctxOfBin.push_back(ctx);
    }
  }
  enc.encodeTerminate(1);
  writer.alignZero();
  coded.bytes = writer.bytes();
  return coded;
}

// Decodes every bin of `coded` from `size` bytes at data; returns the bins and
// the index of the first bin after which the overrun check failed (-1: never).
std::vector<uint32_t> decodeAll(const Coded& coded, const uint8_t* data, uint32_t size,
                                int* firstOverrun) {
  auto ctx = newCtx();
  EXPECT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), size, data), 0);
  VVCD_CABAC_DecoderEngineInitQp(ctx.get(), 32, 0, 2);
  std::vector<uint32_t> bins;
  *firstOverrun = -1;
  for (size_t i = 0; i < coded.ctxOfBin.size(); ++i) {
    const int c = coded.ctxOfBin[i];
    bins.push_back(c < 0 ? VVCD_CABAC_DecodeBypass(ctx.get()) : VVCD_CABAC_DecodeBin(ctx.get(), c));
    if (*firstOverrun < 0 && VVCD_CABAC_CheckOverrun(ctx.get()) == VVCD_ERR_OVERRUN)
      *firstOverrun = static_cast<int>(i);
  }
  return bins;
}

class CabacTruncated : public ::testing::TestWithParam<int> {};

// A substream cut short: decoding goes on without touching memory beyond it
// (exact-size heap buffer, checked by the sanitizer build) and the overrun
// check fails once the decoder has consumed more than the substream holds.
TEST_P(CabacTruncated, OverrunIsReportedAndNothingBeyondIsRead) {
  const Coded coded = encodeRandom(11, 6000);
  const uint32_t full = static_cast<uint32_t>(coded.bytes.size());
  const uint32_t size = static_cast<uint32_t>(GetParam()) <= full / 2 ? GetParam() : full / 2;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  std::memcpy(exact.get(), coded.bytes.data(), size);
  int overrun = -1;
  const std::vector<uint32_t> bins = decodeAll(coded, exact.get(), size, &overrun);
  EXPECT_GE(overrun, 0) << "no overrun reported for " << size << " of " << full << " bytes";

  // The same bytes followed by other data decode identically: nothing beyond
  // the substream is read.
  std::vector<uint8_t> padded(coded.bytes.begin(), coded.bytes.begin() + size);
  padded.resize(size + 64, 0xA5);
  int overrunPadded = -1;
  EXPECT_EQ(decodeAll(coded, padded.data(), size, &overrunPadded), bins);
  EXPECT_EQ(overrunPadded, overrun);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CabacTruncated, ::testing::Values(0, 1, 2, 3, 5, 7, 8, 9, 100, 100000));

TEST(CabacBounds, CompleteSubstreamNeverOverruns) {
  const Coded coded = encodeRandom(12, 6000);
  std::unique_ptr<uint8_t[]> exact(new uint8_t[coded.bytes.size()]);
  std::memcpy(exact.get(), coded.bytes.data(), coded.bytes.size());
  int overrun = -1;
  decodeAll(coded, exact.get(), static_cast<uint32_t>(coded.bytes.size()), &overrun);
  EXPECT_EQ(overrun, -1);
}

TEST(CabacBounds, PlainReaderOverrunAndZeroFill) {
  const uint8_t data[3] = {0xAB, 0xCD, 0xEF};
  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), sizeof(data), data), 0);
  EXPECT_EQ(VVCD_CABAC_ReadBits(ctx.get(), 20), 0xABCDEu);
  EXPECT_EQ(VVCD_CABAC_CheckReaderOverrun(ctx.get()), 0);
  EXPECT_EQ(VVCD_CABAC_ReadBits(ctx.get(), 4), 0xFu);
  EXPECT_EQ(VVCD_CABAC_CheckReaderOverrun(ctx.get()), 0);
  EXPECT_EQ(VVCD_CABAC_ReadBits(ctx.get(), 32), 0u);
  EXPECT_EQ(VVCD_CABAC_ReadBits(ctx.get(), 32), 0u);
  EXPECT_EQ(VVCD_CABAC_CheckReaderOverrun(ctx.get()), VVCD_ERR_OVERRUN);
  // ue(v) over nothing but zeros stops instead of running on.
  EXPECT_EQ(VVCD_CABAC_ReadUvlc(ctx.get()), UINT32_MAX);
}

TEST(CabacReader, ReadsAnyWidthAcrossWordBoundaries) {
  std::mt19937 rng(3);
  std::vector<uint8_t> data(203);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  auto bitAt = [&](size_t pos) -> uint32_t {
    return pos < 8 * data.size() ? (data[pos / 8] >> (7 - pos % 8)) & 1 : 0;
  };
  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(data.size()), data.data()), 0);
  size_t pos = 0;
  while (pos < 8 * data.size() + 64) {
    const uint32_t n = rng() % 33;
    uint32_t expected = 0;
    for (uint32_t i = 0; i < n; ++i) expected = (expected << 1) | bitAt(pos + i);
    ASSERT_EQ(VVCD_CABAC_ReadBits(ctx.get(), n), expected) << "at bit " << pos << " width " << n;
    pos += n;
    ASSERT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(pos));
  }
}

TEST(CabacReader, ExpGolombCodes) {
  const std::vector<uint32_t> values = {0, 1, 2, 3, 6, 7, 254, 255, 65535, 1u << 20, 0xFFFFFFFEu};
  BitWriter w;
  for (uint32_t v : values) {
    const uint64_t code = static_cast<uint64_t>(v) + 1;
    const int len = 64 - __builtin_clzll(code);
    w.putBits(0, len - 1);
    for (int i = len - 1; i >= 0; --i) w.put((code >> i) & 1);
  }
  for (int32_t s : {0, 1, -1, 5, -5, 100000, -100000}) {
    const uint32_t k = s > 0 ? 2u * s - 1 : 2u * static_cast<uint32_t>(-s);
    const uint64_t code = static_cast<uint64_t>(k) + 1;
    const int len = 64 - __builtin_clzll(code);
    w.putBits(0, len - 1);
    for (int i = len - 1; i >= 0; --i) w.put((code >> i) & 1);
  }
  w.alignZero();
  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(w.bytes().size()), w.bytes().data()), 0);
  for (uint32_t v : values) EXPECT_EQ(VVCD_CABAC_ReadUvlc(ctx.get()), v);
  for (int32_t s : {0, 1, -1, 5, -5, 100000, -100000}) EXPECT_EQ(VVCD_CABAC_ReadSvlc(ctx.get()), s);
  EXPECT_EQ(VVCD_CABAC_CheckReaderOverrun(ctx.get()), 0);
}

struct NaluCase {
  uint8_t b0, b1;
  int status;
  uint32_t type;
};

class CabacParseNalu : public ::testing::TestWithParam<NaluCase> {};

TEST_P(CabacParseNalu, HeaderRules) {
  const NaluCase c = GetParam();
  const uint8_t data[2] = {c.b0, c.b1};
  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), sizeof(data), data), 0);
  uint32_t type = 99;
  EXPECT_EQ(VVCD_CABAC_ParseNalu(ctx.get(), &type), c.status);
  EXPECT_EQ(type, c.status == 0 ? c.type : 99u);
}

// Byte 0: forbidden_zero_bit, nuh_reserved_zero_bit, nuh_layer_id (6).
// Byte 1: nal_unit_type (5), nuh_temporal_id_plus1 (3).
INSTANTIATE_TEST_SUITE_P(
    Headers, CabacParseNalu,
    ::testing::Values(NaluCase{0x00, (1 << 3) | 1, 0, 1},      // TRAIL... type 1, tid 0
                      NaluCase{0x00, (8 << 3) | 1, 0, 8},      // IDR_N_LP
                      NaluCase{0x37, (25 << 3) | 7, 0, 25},    // layer 55, type 25
                      NaluCase{0x80, (1 << 3) | 1, -1, 0},     // forbidden_zero_bit
                      NaluCase{0x40, (1 << 3) | 1, -1, 0},     // nuh_reserved_zero_bit
                      NaluCase{0x38, (1 << 3) | 1, -1, 0},     // layer 56
                      NaluCase{0x3F, (1 << 3) | 1, -1, 0},     // layer 63
                      NaluCase{0x00, (26 << 3) | 1, -1, 0},    // reserved type 26
                      NaluCase{0x00, (31 << 3) | 1, -1, 0},    // unspecified type 31
                      NaluCase{0x00, (1 << 3) | 0, -1, 0}));   // temporal id plus 1 = 0

TEST(CabacParseNalu, NullArguments) {
  const uint8_t data[2] = {0, 9};
  auto ctx = newCtx();
  uint32_t type = 0;
  EXPECT_EQ(VVCD_CABAC_ParseNalu(nullptr, &type), -3);
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), 2, data), 0);
  EXPECT_EQ(VVCD_CABAC_ParseNalu(ctx.get(), nullptr), -3);
}

}  // namespace
}  // namespace cabac_reader_test

namespace cabac_reader_test {
namespace {

// Garbage in: every element reader, with arguments anywhere in their ranges,
// over random short substreams. Nothing may read outside the data or invoke
// undefined behaviour (checked by the sanitizer build), and a substream far
// too short for the calls ends up reported as overrun.
TEST(CabacBounds, ReadersOnGarbageStayInBounds) {
  std::mt19937 rng(99);
  auto any = [&rng](int lo, int hi) { return lo + static_cast<int>(rng() % (hi - lo + 1)); };
  int overruns = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const size_t size = rng() % 48;
    std::unique_ptr<uint8_t[]> data(new uint8_t[size == 0 ? 1 : size]);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(rng());
    auto ctx = newCtx();
    ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(size), data.get()), 0);
    if (VVCD_CABAC_DecoderEngineInitQp(ctx.get(), any(-10, 80), any(0, 1), any(0, 2)) != 0) continue;
    for (int call = 0; call < 400; ++call) {
      switch (rng() % 16) {
        case 0: VVCD_CABAC_split_cu_flag(ctx.get(), any(0, 1), any(0, 1), any(0, 1), any(0, 1), any(0, 1), any(0, 1), any(0, 1)); break;
        case 1: VVCD_CABAC_mtt_split_cu_vertical_flag(ctx.get(), 4 << any(0, 5), 4 << any(0, 5), any(0, 1), 4 << any(0, 5), any(0, 1), 4 << any(0, 5), any(0, 1), any(0, 1), any(0, 1), any(0, 1)); break;
        case 2: VVCD_CABAC_intra_mip_mode(ctx.get(), 4 << any(0, 5), 4 << any(0, 5)); break;
        case 3: VVCD_CABAC_inter_pred_idc(ctx.get(), 4 << any(0, 5), 4 << any(1, 5)); break;
        case 4: VVCD_CABAC_ref_idx(ctx.get(), any(0, 16)); break;
        case 5: VVCD_CABAC_abs_mvd_minus2(ctx.get()); break;
        case 6: VVCD_CABAC_cu_qp_delta_abs(ctx.get()); break;
        case 7: VVCD_CABAC_last_sig_coeff_position(ctx.get(), VVCD_CABAC_last_sig_coeff_prefix(ctx.get(), any(0, 1), any(0, 2), any(2, 6), any(2, 5))); break;
        case 8: VVCD_CABAC_sao_offset_abs(ctx.get(), any(8, 10)); break;
        case 9: VVCD_CABAC_merge_idx(ctx.get(), any(0, 5)); break;
        case 10: VVCD_CABAC_bcw_idx(ctx.get(), any(0, 1)); break;
        case 11: VVCD_CABAC_intra_luma_mpm_remainder(ctx.get()); break;
        case 12: VVCD_CABAC_cu_chroma_qp_offset_idx(ctx.get(), any(1, 6)); break;
        case 13: VVCD_CABAC_DecodeBypassBins(ctx.get(), static_cast<uint32_t>(any(1, 32))); break;
        case 14: VVCD_CABAC_tu_joint_cbcr_residual_flag(ctx.get(), any(0, 1), any(0, 1)); break;
        default: VVCD_CABAC_DecodeBin(ctx.get(), any(0, VVCD_CABAC_NUM_CTX - 1)); break;
      }
    }
    if (VVCD_CABAC_CheckOverrun(ctx.get()) == VVCD_ERR_OVERRUN) ++overruns;
  }
  EXPECT_GT(overruns, 150);
}

}  // namespace
}  // namespace cabac_reader_test
