// Bit reader over the RBSP bytes of one NAL unit (emulation prevention
// already removed). Reads past the end never fail: they yield the value 1 and
// leave the position where it was, so a truncated header parses to its end
// and is caught by the parsers' value checks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vvc {

class VvcBitReader {
 public:
  VvcBitReader() = default;
  VvcBitReader(const VvcBitReader&) = default;
  VvcBitReader& operator=(const VvcBitReader&) = default;
  virtual ~VvcBitReader() = default;

  std::vector<uint8_t> data;
  // Positions (in the NAL unit's bytes, header included) of the removed
  // emulation prevention bytes, in increasing order.
  std::vector<uint32_t> removedEpbPositions;

  void resetReadState();
  // n above 32 prints "too many bits read" and yields 1.
  void readBits(uint32_t n, uint32_t* out);
  // Missing bits past the end read as 0 at the right.
  void peekBits(uint32_t n, uint32_t* out);
  // byte_alignment(): the number of bits consumed (1..8) or -1.
  int readByteAlignment();
  // Takes the next nBits out (moving past them) into a new reader; bytes
  // beyond the end of the data are 0.
  std::unique_ptr<VvcBitReader> extractSubStream(uint32_t nBits);

  uint32_t bitsLeft() const {
    return heldBits_ + 8u * static_cast<uint32_t>(data.size() - bytePos_);
  }
  bool byteAligned() const { return heldBits_ == 0; }
  uint32_t bytePosition() const { return bytePos_; }
  uint32_t heldBits() const { return heldBits_; }
  uint32_t bitsRead() const { return bitsRead_; }
  // Bits consumed so far (position in the RBSP, in bits).
  uint64_t bitPosition() const { return 8ull * bytePos_ - heldBits_; }

 private:
  uint32_t bytePos_ = 0;
  uint32_t heldBits_ = 0;
  uint8_t heldByte_ = 0;
  uint32_t bitsRead_ = 0;
};

using RbspBitstream = VvcBitReader;

}  // namespace vvc
