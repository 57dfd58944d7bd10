/*
 * Serves bit fields, most significant bit first, from a byte vector. The state is the next byte's
 * index plus the last byte fetched, whose low heldBits_ bits are still unread; other reads are
 * built on readBits, except the aligned copy in extractSubStream. After data is replaced,
 * resetReadState must run before reading.
 */
#include "bit_reader.h"

#include <algorithm>

#include "log.h"

namespace vvc {

void VvcBitReader::resetReadState() {
  bytePos_ = 0;
  heldBits_ = 0;
  heldByte_ = 0;
  bitsRead_ = 0;
}

void VvcBitReader::readBits(uint32_t n, uint32_t* out) {
  if (n > 32) {
    printDiagnostic("too many bits read");
    *out = 1;
    return;
  }
  bitsRead_ += n;
  if (heldBits_ >= n) {
    heldBits_ -= n;
    const uint32_t mask = n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1u);
    *out = (static_cast<uint32_t>(heldByte_) >> heldBits_) & mask;
    return;
  }
  // With 3 bits held and 10 wanted, need is 7: one byte is fetched, its top 7 bits are used and 1
  // stays held.
  const uint32_t need = n - heldBits_;
  const uint32_t extraBytes = (need - 1) / 8;
  if (static_cast<uint64_t>(bytePos_) + extraBytes >= data.size()) {
    *out = 1;
    return;
  }
  uint32_t word = 0;
  for (uint32_t i = 0; i <= extraBytes; ++i) word = (word << 8) | data[bytePos_++];
  const uint32_t newHeld = (8 - need % 8) % 8;
  // Widened to 64 bits because need can be 32, a shift a 32-bit value does not allow.
  const uint64_t high = static_cast<uint64_t>(heldByte_ & ((1u << heldBits_) - 1u)) << need;
  *out = static_cast<uint32_t>(high | (word >> newHeld));
  heldBits_ = newHeld;
  heldByte_ = data[bytePos_ - 1];
}

void VvcBitReader::peekBits(uint32_t n, uint32_t* out) {
  const uint32_t savedPos = bytePos_;
  const uint32_t savedHeld = heldBits_;
  const uint8_t savedByte = heldByte_;
  const uint32_t m = std::min(n, bitsLeft());
  uint32_t value = 0;
  readBits(m, &value);
  const uint32_t shift = n - m;
  *out = shift >= 32 ? 0 : value << shift;
  bytePos_ = savedPos;
  heldBits_ = savedHeld;
  heldByte_ = savedByte;
}

// Expects a 1 bit, then zeros up to the byte boundary.
int VvcBitReader::readByteAlignment() {
  uint32_t bit = 0;
  readBits(1, &bit);
  if (bit != 1) return logFailure("readByteAlignment", __LINE__, -1);
  const uint32_t k = heldBits_;
  if (k == 0) return 1;
  if (k > bitsLeft()) return logFailure("readByteAlignment", __LINE__, -1);
  uint32_t zeros = 0;
  readBits(k, &zeros);
  if (zeros != 0) return logFailure("readByteAlignment", __LINE__, -1);
  return static_cast<int>(k) + 1;
}

std::unique_ptr<VvcBitReader> VvcBitReader::extractSubStream(uint32_t nBits) {
  auto sub = std::make_unique<VvcBitReader>();
  sub->data.reserve((static_cast<uint64_t>(nBits) + 7) / 8);
  const uint32_t wholeBytes = nBits / 8;
  if (heldBits_ == 0) {
    // Assumes bytePos_ is within data, or the subtraction wraps.
    const uint32_t available = static_cast<uint32_t>(data.size()) - bytePos_;
    const uint32_t copied = std::min(wholeBytes, available);
    sub->data.insert(sub->data.end(), data.begin() + bytePos_, data.begin() + bytePos_ + copied);
    bytePos_ += copied;
    sub->data.resize(wholeBytes, 0);
  } else {
    for (uint32_t i = 0; i < wholeBytes; ++i) {
      uint32_t byte = 0;
      readBits(8, &byte);
      sub->data.push_back(static_cast<uint8_t>(byte));
    }
  }
  const uint32_t rest = nBits % 8;
  if (rest != 0) {
    uint32_t bits = 0;
    readBits(rest, &bits);
    // Left-aligned, as reading starts at the top bit: 101 is stored as 0xA0.
    sub->data.push_back(static_cast<uint8_t>(bits << (8 - rest)));
  }
  return sub;
}

}  // namespace vvc
