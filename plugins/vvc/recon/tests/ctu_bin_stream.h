// Bins of a hand-made CTU, encoded with the test CABAC encoder and handed to
// the decoder's CABAC state.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "cabac.h"
#include "cabac_test_encoder.h"

constexpr int kBypass = -1;
struct Bin {
  int ctx;
  uint32_t value;
};

// Encodes the bins and a terminating 1 for a slice of the given type (0 B,
// 1 P, 2 I) at QP 32; consumedAll() tells whether a parse took exactly them.
class BinStream {
 public:
  explicit BinStream(const std::vector<Bin>& bins, int sliceType = 2) : enc_(&writer_) {
    enc_.start(32, VVCD_CABAC_InitType(sliceType, 0));
    for (const Bin& b : bins) {
      if (b.ctx == kBypass)
        enc_.encodeBypass(b.value);
      else
        enc_.encodeDecision(b.ctx, b.value);
    }
    enc_.encodeTerminate(1);
    endBit_ = writer_.bitCount();
    writer_.alignZero();
    ctx_ = std::make_unique<VVCD_CABAC_Ctx>();
    std::memset(ctx_.get(), 0, sizeof(VVCD_CABAC_Ctx));
    const std::vector<uint8_t>& bytes = writer_.bytes();
    VVCD_CABAC_BitStreamInit(ctx_.get(), static_cast<uint32_t>(bytes.size()), bytes.data());
    VVCD_CABAC_DecoderEngineInitQp(ctx_.get(), 32, 0, sliceType);
  }
  VVCD_CABAC_Ctx* cabac() { return ctx_.get(); }
  const std::vector<uint8_t>& bytes() const { return writer_.bytes(); }
  // ctx: a copy of cabac() that did the parsing (default: cabac() itself).
  bool consumedAll(VVCD_CABAC_Ctx* ctx = nullptr) {
    if (ctx == nullptr) ctx = ctx_.get();
    return VVCD_CABAC_DecodeTerminate(ctx) == 1 &&
           VVCD_CABAC_ReaderBitPosition(ctx) == static_cast<int64_t>(endBit_);
  }

 private:
  BitWriter writer_;
  TestCabacEncoder enc_;
  size_t endBit_ = 0;
  std::unique_ptr<VVCD_CABAC_Ctx> ctx_;
};
