// Reader of the descriptors u(n), f(n), ue(v) and se(v) on the bit reader of
// the NAL unit being parsed. It never allocates and never stops a parse by
// itself; the parsers' value checks decide.
#pragma once

#include <cstdint>

#include "bit_reader.h"

namespace vvc {

class SyntaxReader {
 public:
  void setBitstream(VvcBitReader* bitstream) { bitstream_ = bitstream; }
  VvcBitReader* bitstream() const { return bitstream_; }

  // u(n) / f(n), n in 1..32; n == 0 logs a failure, yields 0 and returns -1.
  int xReadCode(uint32_t length, uint32_t& value);
  void xReadFlag(uint32_t& value);
  void xReadUvlc(uint32_t& value);
  void xReadSvlc(int32_t& value);

  // Convenience forms used by the parsers.
  uint32_t code(uint32_t length) {
    uint32_t v = 0;
    xReadCode(length, v);
    return v;
  }
  bool flag() {
    uint32_t v = 0;
    xReadFlag(v);
    return v != 0;
  }
  uint32_t uvlc() {
    uint32_t v = 0;
    xReadUvlc(v);
    return v;
  }
  int32_t svlc() {
    int32_t v = 0;
    xReadSvlc(v);
    return v;
  }

 private:
  // Shared Exp-Golomb part: the code number plus one (k = 2^n + suffix), or
  // UINT64 values above 2^32 for codes with 32 or more leading zero bits.
  uint64_t readExpGolombPlusOne();

  VvcBitReader* bitstream_ = nullptr;
};

}  // namespace vvc
