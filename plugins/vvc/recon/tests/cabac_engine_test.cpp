// Round trips through the test encoder: random bins with random contexts,
// bypass runs and terminating bins, over several substreams, for every
// initType and a range of slice QPs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <algorithm>
#include <vector>

#include "cabac.h"
#include "cabac_test_encoder.h"

namespace {

enum class OpKind { kRegular, kBypass, kBypassRun, kTerminateZero };

struct Op {
  OpKind kind;
  int ctx = 0;
  uint32_t value = 0;  // bin, or the bins of a bypass run (first bin most significant)
  uint32_t count = 1;  // bins of a bypass run
};

struct Substream {
  int sliceQpY;
  int sliceType;
  int cabacInitFlag;
  std::vector<Op> ops;
  size_t firstBit = 0;  // position in the coded buffer
  size_t endBit = 0;    // bit after the flush (after the final 1 bit)
};

std::unique_ptr<VVCD_CABAC_Ctx> newCtx() {
  auto ctx = std::make_unique<VVCD_CABAC_Ctx>();
  std::memset(ctx.get(), 0, sizeof(VVCD_CABAC_Ctx));
  return ctx;
}

// Random operations; every context gets its own skew so that the estimates
// move far from their initial values and both MPS and LPS paths occur.
std::vector<Op> randomOps(std::mt19937& rng, size_t count, bool withTerminateZero) {
  std::vector<double> pOne(VVCD_CABAC_NUM_CTX);
  std::uniform_real_distribution<double> prob(0.0, 1.0);
  for (double& p : pOne) {
    const double r = prob(rng);
    p = r < 0.3 ? 0.02 : (r < 0.6 ? 0.97 : prob(rng));
  }
  std::vector<Op> ops;
  std::uniform_int_distribution<int> ctxDist(0, VVCD_CABAC_NUM_CTX - 1);
  std::uniform_int_distribution<int> kindDist(0, 99);
  std::uniform_int_distribution<uint32_t> runLength(1, 32);
  for (size_t i = 0; i < count; ++i) {
    const int k = kindDist(rng);
    Op op;
    if (k < 70) {
      op.kind = OpKind::kRegular;
      op.ctx = ctxDist(rng);
      op.value = prob(rng) < pOne[op.ctx] ? 1 : 0;
    } else if (k < 85) {
      op.kind = OpKind::kBypass;
      op.value = rng() & 1;
    } else if (k < 98 || !withTerminateZero) {
      op.kind = OpKind::kBypassRun;
      op.count = runLength(rng);
      op.value = op.count == 32 ? static_cast<uint32_t>(rng()) : (rng() & ((1u << op.count) - 1));
    } else {
      op.kind = OpKind::kTerminateZero;
    }
    ops.push_back(op);
  }
  return ops;
}

// Encodes the substreams one after the other (each flushed and byte-aligned)
// and returns the bytes; *last receives the encoder of the last substream.
std::vector<uint8_t> encode(std::vector<Substream>& streams,
                            std::unique_ptr<TestCabacEncoder>* last) {
  BitWriter writer;
  for (Substream& s : streams) {
    s.firstBit = writer.bitCount();
    auto enc = std::make_unique<TestCabacEncoder>(&writer);
    enc->start(s.sliceQpY, VVCD_CABAC_InitType(s.sliceType, s.cabacInitFlag));
    for (const Op& op : s.ops) {
      switch (op.kind) {
        case OpKind::kRegular: enc->encodeDecision(op.ctx, op.value); break;
        case OpKind::kBypass: enc->encodeBypass(op.value); break;
        case OpKind::kBypassRun:
          for (uint32_t i = op.count; i-- > 0;) enc->encodeBypass((op.value >> i) & 1);
          break;
        case OpKind::kTerminateZero: enc->encodeTerminate(0); break;
      }
    }
    enc->encodeTerminate(1);
    s.endBit = writer.bitCount();
    writer.alignZero();
    *last = std::move(enc);
  }
  return writer.bytes();
}

// Decodes one substream's operations, checking every value and that the
// decoder never counts itself past the substream.
void decodeOps(VVCD_CABAC_Ctx* ctx, const Substream& s) {
  for (size_t i = 0; i < s.ops.size(); ++i) {
    const Op& op = s.ops[i];
    uint32_t got = 0;
    switch (op.kind) {
      case OpKind::kRegular: got = VVCD_CABAC_DecodeBin(ctx, op.ctx); break;
      case OpKind::kBypass: got = VVCD_CABAC_DecodeBypass(ctx); break;
      case OpKind::kBypassRun: got = VVCD_CABAC_DecodeBypassBins(ctx, op.count); break;
      case OpKind::kTerminateZero: got = VVCD_CABAC_DecodeTerminate(ctx); break;
    }
    const uint32_t expected = op.kind == OpKind::kTerminateZero ? 0u : op.value;
    // One assertion per mismatch only: the loops run a million times.
    if (got != expected) {
      FAIL() << "operation " << i << ": got " << got << ", expected " << expected;
    }
    if (VVCD_CABAC_CheckOverrun(ctx) != 0) FAIL() << "overrun reported at operation " << i;
  }
}

struct RoundTripCase {
  int sliceType;
  int cabacInitFlag;
  int sliceQpY;
};

const int kQps[] = {-5, 0, 1, 16, 22, 37, 51, 63, 70};

// Several substreams in one buffer, each ended by a terminating bin and byte
// alignment, the engine restarted in place: the way a slice without entry
// points continues after a tile.
void contiguousRoundTrip(const RoundTripCase c) {
  std::mt19937 rng(1000 + c.sliceQpY * 7 + c.sliceType * 3 + c.cabacInitFlag);
  std::vector<Substream> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back({c.sliceQpY, c.sliceType, c.cabacInitFlag,
                       randomOps(rng, 1500 + 700 * i, true)});
  }
  std::unique_ptr<TestCabacEncoder> last;
  std::vector<uint8_t> bytes = encode(streams, &last);

  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(bytes.size()), bytes.data()), 0);
  for (const Substream& s : streams) {
    ASSERT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(s.firstBit));
    ASSERT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), s.sliceQpY, s.cabacInitFlag, s.sliceType), 0);
    decodeOps(ctx.get(), s);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(VVCD_CABAC_DecodeTerminate(ctx.get()), 1u);
    // Right after the last bit the 9-bit decoder consumed: the flush's final 1.
    ASSERT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(s.endBit));
    ASSERT_EQ(VVCD_CABAC_CheckOverrun(ctx.get()), 0);
    VVCD_CABAC_ByteAlign(ctx.get());
  }
  EXPECT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(8 * bytes.size()));
  // The context estimates evolved exactly as the encoder's.
  for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
    ASSERT_EQ(ctx->pStateIdx0[i], last->state0()[i]) << "context " << i;
    ASSERT_EQ(ctx->pStateIdx1[i], last->state1()[i]) << "context " << i;
  }
}

// Each substream attached on its own with its exact size (entry points): the
// reader must not need any byte beyond it.
void separateRoundTrip(const RoundTripCase c) {
  std::mt19937 rng(77 + c.sliceQpY * 5 + c.sliceType * 11 + c.cabacInitFlag);
  std::vector<Substream> streams;
  for (int i = 0; i < 6; ++i) {
    // Short substreams too: 0 to 3 operations fit in fewer than 8 bytes.
    const size_t n = i < 3 ? static_cast<size_t>(i) : 400u * i;
    streams.push_back({c.sliceQpY, c.sliceType, c.cabacInitFlag, randomOps(rng, n, false)});
  }
  std::unique_ptr<TestCabacEncoder> last;
  std::vector<uint8_t> bytes = encode(streams, &last);

  auto ctx = newCtx();
  for (size_t k = 0; k < streams.size(); ++k) {
    const Substream& s = streams[k];
    const size_t begin = s.firstBit / 8;
    const size_t end = k + 1 < streams.size() ? streams[k + 1].firstBit / 8 : bytes.size();
    // An exact-size heap copy: any read beyond it is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[end - begin]);
    std::memcpy(copy.get(), bytes.data() + begin, end - begin);
    ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(end - begin), copy.get()), 0);
    ASSERT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), s.sliceQpY, s.cabacInitFlag, s.sliceType), 0);
    decodeOps(ctx.get(), s);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(VVCD_CABAC_DecodeTerminate(ctx.get()), 1u);
    ASSERT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(s.endBit - 8 * begin));
    ASSERT_EQ(VVCD_CABAC_CheckOverrun(ctx.get()), 0);
  }
}

class CabacRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CabacRoundTrip, ContiguousSubstreamsDecodeBitExactly) {
  for (int qp : kQps) {
    SCOPED_TRACE("slice QP " + std::to_string(qp));
    contiguousRoundTrip({GetParam().sliceType, GetParam().cabacInitFlag, qp});
    if (HasFatalFailure()) return;
  }
}

TEST_P(CabacRoundTrip, SeparatelyAttachedSubstreamsDecodeBitExactly) {
  for (int qp : kQps) {
    SCOPED_TRACE("slice QP " + std::to_string(qp));
    separateRoundTrip({GetParam().sliceType, GetParam().cabacInitFlag, qp});
    if (HasFatalFailure()) return;
  }
}

std::vector<RoundTripCase> roundTripCases() {
  // Every initType through each slice type and cabac_init_flag; the slice
  // QPs are looped over inside the tests.
  return {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {2, 0, 0}};
}

std::string roundTripName(const ::testing::TestParamInfo<RoundTripCase>& info) {
  static const char* const kTypes[] = {"B", "P", "I"};
  return std::string(kTypes[info.param.sliceType]) + (info.param.cabacInitFlag ? "_init" : "");
}

INSTANTIATE_TEST_SUITE_P(AllInitTypesAndQps, CabacRoundTrip, ::testing::ValuesIn(roundTripCases()),
                         roundTripName);

// Entropy coding sync: the second substream starts from the context states
// saved after the first part of the one before, not from initialisation.
TEST(CabacContexts, SavedStatesCarryIntoTheNextSubstream) {
  std::mt19937 rng(21);
  const std::vector<Op> firstCtu = randomOps(rng, 800, false);
  const std::vector<Op> restOfRow = randomOps(rng, 900, false);
  const std::vector<Op> nextRow = randomOps(rng, 1200, false);
  auto encodeOps = [](TestCabacEncoder& enc, const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      if (op.kind == OpKind::kRegular) {
        enc.encodeDecision(op.ctx, op.value);
      } else if (op.kind == OpKind::kBypass) {
        enc.encodeBypass(op.value);
      } else {
        for (uint32_t i = op.count; i-- > 0;) enc.encodeBypass((op.value >> i) & 1);
      }
    }
  };
  BitWriter writer;
  TestCabacEncoder enc(&writer);
  enc.start(27, 1);
  encodeOps(enc, firstCtu);
  std::vector<int32_t> saved0(enc.state0(), enc.state0() + VVCD_CABAC_NUM_CTX);
  std::vector<int32_t> saved1(enc.state1(), enc.state1() + VVCD_CABAC_NUM_CTX);
  encodeOps(enc, restOfRow);
  enc.encodeTerminate(1);
  writer.alignZero();
  TestCabacEncoder enc2(&writer);
  enc2.start(27, 1);
  enc2.setStates(saved0.data(), saved1.data());
  encodeOps(enc2, nextRow);
  enc2.encodeTerminate(1);
  writer.alignZero();

  const std::vector<uint8_t>& bytes = writer.bytes();
  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(bytes.size()), bytes.data()), 0);
  ASSERT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), 27, 0, 1), 0);
  VVCD_CABAC_ContextStates states;
  decodeOps(ctx.get(), Substream{27, 1, 0, firstCtu});
  VVCD_CABAC_SaveContexts(ctx.get(), &states);
  decodeOps(ctx.get(), Substream{27, 1, 0, restOfRow});
  ASSERT_EQ(VVCD_CABAC_DecodeTerminate(ctx.get()), 1u);
  VVCD_CABAC_ByteAlign(ctx.get());
  ASSERT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), 27, 0, 1), 0);
  VVCD_CABAC_LoadContexts(ctx.get(), &states);
  decodeOps(ctx.get(), Substream{27, 1, 0, nextRow});
  ASSERT_EQ(VVCD_CABAC_DecodeTerminate(ctx.get()), 1u);
  for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
    ASSERT_EQ(ctx->pStateIdx0[i], enc2.state0()[i]) << i;
    ASSERT_EQ(ctx->pStateIdx1[i], enc2.state1()[i]) << i;
  }
}

// The terminating bin leaves the reader at the 9-bit decoder's position also
// when that lies in the word before the one the reader has moved on to.
TEST(CabacTerminate, RewindAcrossWordBoundary) {
  std::mt19937 rng(5);
  int crossed = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<Substream> streams{{30, 2, 0, randomOps(rng, trial % 97, false)}};
    std::unique_ptr<TestCabacEncoder> last;
    std::vector<uint8_t> bytes = encode(streams, &last);
    auto ctx = newCtx();
    ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(bytes.size()), bytes.data()), 0);
    ASSERT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), 30, 0, 2), 0);
    decodeOps(ctx.get(), streams[0]);
    if (HasFatalFailure()) return;
    const int lookAhead = 23 - __builtin_clz(ctx->ivlCurrRange);
    if (static_cast<int>(ctx->bitPos) < lookAhead) ++crossed;
    ASSERT_EQ(VVCD_CABAC_DecodeTerminate(ctx.get()), 1u);
    ASSERT_EQ(VVCD_CABAC_ReaderBitPosition(ctx.get()), static_cast<int64_t>(streams[0].endBit));
  }
  EXPECT_GT(crossed, 20);
}

TEST(CabacEngineInit, FirstNineBitsOf510Or511AreRefused) {
  struct Case {
    uint8_t b0, b1;
    int expected;
  };
  // 9-bit prefixes 511, 510, 509, 0.
  for (const Case c : {Case{0xFF, 0x80, -26}, Case{0xFF, 0x00, -26}, Case{0xFE, 0x80, 0},
                       Case{0x00, 0x00, 0}}) {
    const uint8_t data[4] = {c.b0, c.b1, 0x12, 0x34};
    auto ctx = newCtx();
    ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), sizeof(data), data), 0);
    EXPECT_EQ(VVCD_CABAC_DecoderEngineInitQp(ctx.get(), 26, 0, 2), c.expected)
        << std::hex << int(c.b0) << " " << int(c.b1);
  }
}

TEST(CabacEngineInit, NullArgumentsFail) {
  uint8_t data[2] = {};
  auto ctx = newCtx();
  EXPECT_EQ(VVCD_CABAC_BitStreamInit(nullptr, 2, data), -3);
  EXPECT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), 2, nullptr), -3);
  EXPECT_EQ(VVCD_CABAC_DecoderEngineInitQp(nullptr, 26, 0, 2), -3);
  struct Slice {
    int8_t sliceQpY;
    uint8_t cabacInitFlag, sliceType;
  };
  EXPECT_EQ(VVCD_CABAC_DecoderEngineInit(ctx.get(), static_cast<const Slice*>(nullptr)), -3);
}

struct InitCase {
  int sliceType, cabacInitFlag, sliceQpY, expectedInitType, effectiveQp;
};

class CabacContextInit : public ::testing::TestWithParam<InitCase> {};

// Every context starts at preCtxState of its initValue for the clipped QP,
// from the table of the initType the slice type and cabac_init_flag select.
TEST_P(CabacContextInit, StatesFollowInitTypeAndClippedQp) {
  const InitCase c = GetParam();
  struct Slice {
    int8_t sliceQpY;
    uint8_t cabacInitFlag, sliceType;
  } slice{static_cast<int8_t>(c.sliceQpY), static_cast<uint8_t>(c.cabacInitFlag),
          static_cast<uint8_t>(c.sliceType)};
  const uint8_t data[8] = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};
  auto ctx = newCtx();
  ASSERT_EQ(VVCD_CABAC_BitStreamInit(ctx.get(), sizeof(data), data), 0);
  ASSERT_EQ(VVCD_CABAC_DecoderEngineInit(ctx.get(), &slice), 0);
  EXPECT_EQ(ctx->ivlCurrRange, 510u << 22);
  EXPECT_EQ(ctx->ivlOffset, 0x12345678u >> 1);
  for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
    const int v = VVCD_CABAC_InitValue[c.expectedInitType][i];
    int pre = ((((v >> 3) - 4) * (c.effectiveQp - 16)) >> 1) + (v & 7) * 18 + 1;
    pre = std::min(127, std::max(1, pre));
    ASSERT_EQ(ctx->pStateIdx0[i], pre << 3) << i;
    ASSERT_EQ(ctx->pStateIdx1[i], pre << 7) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    InitTypes, CabacContextInit,
    ::testing::Values(InitCase{2, 0, 32, 0, 32}, InitCase{2, 1, 32, 0, 32},
                      InitCase{1, 0, 27, 1, 27}, InitCase{1, 1, 27, 2, 27},
                      InitCase{0, 0, 37, 2, 37}, InitCase{0, 1, 37, 1, 37},
                      InitCase{2, 0, -5, 0, 0}, InitCase{0, 0, 70, 2, 63},
                      InitCase{1, 0, 63, 1, 63}, InitCase{2, 0, 0, 0, 0}));

// Spot values of the standard's tables, independent of the generator.
TEST(CabacTables, KnownInitValuesAndRates) {
  // split_cu_flag, initType 0 (I slices).
  const int splitCu[9] = {19, 28, 38, 27, 29, 38, 20, 30, 31};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(VVCD_CABAC_InitValue[0][VVCD_CTX_SPLIT_CU_FLAG + i], splitCu[i]);
  // alf_ctb_flag shiftIdx {0 0 0 4 0 0 1 0 0}: shift0 = (idx >> 2) + 2, shift1 = (idx & 3) + 3 + shift0.
  EXPECT_EQ(VVCD_CABAC_Shift0[VVCD_CTX_ALF_CTB_FLAG + 3], 3);
  EXPECT_EQ(VVCD_CABAC_Shift1[VVCD_CTX_ALF_CTB_FLAG + 3], 6);
  EXPECT_EQ(VVCD_CABAC_Shift1[VVCD_CTX_ALF_CTB_FLAG + 6], 6);
  // cu_qp_delta_abs: 35 everywhere, shiftIdx 8.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(VVCD_CABAC_InitValue[t][VVCD_CTX_CU_QP_DELTA_ABS + 1], 35);
  EXPECT_EQ(VVCD_CABAC_Shift0[VVCD_CTX_CU_QP_DELTA_ABS], 4);
  EXPECT_EQ(VVCD_CABAC_Shift1[VVCD_CTX_CU_QP_DELTA_ABS], 7);
  for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
    ASSERT_EQ(VVCD_CABAC_Inc0[0][i], 0);
    ASSERT_EQ(VVCD_CABAC_Inc1[0][i], 0);
    ASSERT_EQ(VVCD_CABAC_Inc0[1][i], 1023 >> VVCD_CABAC_Shift0[i]);
    ASSERT_EQ(VVCD_CABAC_Inc1[1][i], 16383 >> VVCD_CABAC_Shift1[i]);
    ASSERT_GE(VVCD_CABAC_Shift0[i], 2);
    ASSERT_LE(VVCD_CABAC_Shift0[i], 5);
    ASSERT_GE(VVCD_CABAC_Shift1[i], 5);
    ASSERT_LE(VVCD_CABAC_Shift1[i], 9);
  }
  const uint8_t rice[32] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 2,
                            2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3};
  EXPECT_EQ(0, std::memcmp(rice, VVCD_CABAC_RiceParam, 32));
  EXPECT_EQ(VVCD_CTX_COEFF_SIGN_FLAG + 6, VVCD_CABAC_NUM_CTX);
}

}  // namespace
