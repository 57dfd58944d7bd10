// Test-only CABAC arithmetic encoder with the 9-bit register of the H.266
// encoder description (EncodeDecision, EncodeBypass, EncodeTerminate,
// EncodeFlush, RenormE, PutBit), and a bit writer. Written independently of
// the decoder's lazily renormalised engine so that round trips check it.
#pragma once

#include <cstdint>
#include <vector>

#include "cabac_tables.h"

// Builds CABAC bitstreams for the tests: the encoder narrows the interval held in low_ and range_
// with each bin and passes settled bits to a writer that packs them most significant bit first.
// start() has to come before the first bin because it sets the context states that encodeDecision
// reads and adapts. Bins then follow in the order the decoder will parse them, and
// encodeTerminate(1) flushes the register. The writer is borrowed and must outlive the encoder;
// padding with alignZero() is left to the caller, who takes bitCount() first if the unpadded
// length matters.
class BitWriter {
 public:
  void put(uint32_t bit) {
    if (bitCount_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
    ++bitCount_;
  }
  void putBits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) put((value >> i) & 1);
  }
  void alignZero() {
    while (bitCount_ % 8 != 0) put(0);
  }
  size_t bitCount() const { return bitCount_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bitCount_ = 0;
};

class TestCabacEncoder {
 public:
  explicit TestCabacEncoder(BitWriter* out) : out_(out) {}

  // Starts a substream: register reset and context initialisation straight
  // from the initialisation formula.
  void start(int sliceQpY, int initType) {
    low_ = 0;
    range_ = 510;
    firstBitFlag_ = true;
    bitsOutstanding_ = 0;
    const int qp = sliceQpY < 0 ? 0 : (sliceQpY > 63 ? 63 : sliceQpY);
    for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
      const int m = (VVCD_CABAC_InitValue[initType][i] >> 3) - 4;
      const int n = (VVCD_CABAC_InitValue[initType][i] & 7) * 18 + 1;
      int pre = ((m * (qp - 16)) >> 1) + n;
      pre = pre < 1 ? 1 : (pre > 127 ? 127 : pre);
      // The 7-bit start probability is scaled to 10 bits for one estimator and 14 bits for the
      // other: pre 64 gives 512 and 8192.
      state0_[i] = pre << 3;
      state1_[i] = pre << 7;
    }
  }

  void encodeDecision(int ctx, uint32_t bin) {
    const uint32_t qRangeIdx = range_ >> 5;
    const uint32_t pState = static_cast<uint32_t>(state1_[ctx] + 16 * state0_[ctx]);
    const uint32_t valMps = pState >> 14;
    // With range_ 510 and both states at one half, pState is 16384, valMps is 1 and lps is ((15 *
    // 31) >> 1) + 4 = 236. The added 4 keeps the LPS interval from ever being empty.
    const uint32_t lps = ((qRangeIdx * ((valMps ? 32767 - pState : pState) >> 9)) >> 1) + 4;
    range_ -= lps;
    if (bin != valMps) {
      low_ += range_;
      range_ = lps;
    }
    const int sh0 = VVCD_CABAC_Shift0[ctx];
    const int sh1 = VVCD_CABAC_Shift1[ctx];
    state0_[ctx] = state0_[ctx] - (state0_[ctx] >> sh0) + ((1023 * static_cast<int>(bin)) >> sh0);
    state1_[ctx] = state1_[ctx] - (state1_[ctx] >> sh1) + ((16383 * static_cast<int>(bin)) >> sh1);
    renormE();
  }

  void encodeBypass(uint32_t bin) {
    low_ <<= 1;
    if (bin) low_ += range_;
    if (low_ >= 1024) {
      putBit(1);
      low_ -= 1024;
    } else if (low_ < 512) {
      putBit(0);
    } else {
      low_ -= 512;
      // Between 512 and 1023 a later carry can still change this bit, so it is counted and written
      // once the next bit settles.
      ++bitsOutstanding_;
    }
  }

  // A terminating bin; 1 flushes the register (ending the substream).
  void encodeTerminate(uint32_t bin) {
    range_ -= 2;
    if (bin) {
      low_ += range_;
      range_ = 2;
      renormE();
      putBit((low_ >> 9) & 1);
      // The last bit written is forced to 1, so the substream ends in a one bit before any zero
      // padding.
      out_->putBits(((low_ >> 7) & 3) | 1, 2);
    } else {
      renormE();
    }
  }

  // Continues from context states saved elsewhere (after start()).
  void setStates(const int32_t* state0, const int32_t* state1) {
    for (int i = 0; i < VVCD_CABAC_NUM_CTX; ++i) {
      state0_[i] = state0[i];
      state1_[i] = state1[i];
    }
  }

  const int32_t* state0() const { return state0_; }
  const int32_t* state1() const { return state1_; }

 private:
  void renormE() {
    while (range_ < 256) {
      if (low_ < 256) {
        putBit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        putBit(1);
      } else {
        low_ -= 256;
        ++bitsOutstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }

  void putBit(uint32_t bit) {
    if (firstBitFlag_) {
      // The starting interval lies wholly below 512, so the first bit can only be 0 and is
      // dropped.
      firstBitFlag_ = false;
    } else {
      out_->put(bit);
    }
    for (; bitsOutstanding_ > 0; --bitsOutstanding_) out_->put(1 - bit);
  }

  BitWriter* out_;
  uint32_t low_ = 0;
  uint32_t range_ = 510;
  bool firstBitFlag_ = true;
  int bitsOutstanding_ = 0;
  int32_t state0_[VVCD_CABAC_NUM_CTX] = {};
  int32_t state1_[VVCD_CABAC_NUM_CTX] = {};
};
