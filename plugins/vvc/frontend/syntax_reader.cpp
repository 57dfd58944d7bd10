/*
 * Decodes fixed-length and Exp-Golomb elements from the bit reader last passed to setBitstream,
 * which must be set before the first read. Both Exp-Golomb readers take k from
 * readExpGolombPlusOne and differ in the mapping. The unsigned one returns k - 1 and the signed
 * one k / 2, with the sign in the low bit of k.
 */
#include "syntax_reader.h"

#include "log.h"

namespace vvc {

int SyntaxReader::xReadCode(uint32_t length, uint32_t& value) {
  if (length == 0) {
    value = 0;
    return logFailure("xReadCode", __LINE__, -1);
  }
  bitstream_->readBits(length, &value);
  return 0;
}

void SyntaxReader::xReadFlag(uint32_t& value) { bitstream_->readBits(1, &value); }

uint64_t SyntaxReader::readExpGolombPlusOne() {
  uint32_t bit = 0;
  uint32_t leadingZeros = 0;
  // An exhausted bitstream yields 1, so this loop always ends.
  for (;;) {
    bitstream_->readBits(1, &bit);
    if (bit != 0) break;
    ++leadingZeros;
  }
  uint32_t suffix = 0;
  if (leadingZeros > 0) bitstream_->readBits(leadingZeros, &suffix);
  if (leadingZeros >= 32) return (1ull << 32) + suffix;  // not meaningful; callers range-check
  return (1ull << leadingZeros) + suffix;
}

void SyntaxReader::xReadUvlc(uint32_t& value) {
  const uint64_t k = readExpGolombPlusOne();
  value = k > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(k - 1);
}

void SyntaxReader::xReadSvlc(int32_t& value) {
  const uint64_t k = readExpGolombPlusOne();
  if (k > 0xFFFFFFFFull) {
    value = INT32_MIN;  // far outside every range a parser accepts
    return;
  }
  // k = 4 (00100) gives 2, and k = 5 (00101) has the same magnitude but is odd, so it gives -2.
  const int64_t magnitude = static_cast<int64_t>(k >> 1);
  value = static_cast<int32_t>((k & 1) ? -magnitude : magnitude);
}

}  // namespace vvc
