/*
 * Builds test bitstreams most significant bit first, with all the syntax writers ending in u(),
 * which appends a zero byte whenever the bit count is a multiple of 8 and then sets bits in it.
 * The writers return the object so that calls chain in syntax order. makeNalUnit turns finished
 * RBSP bytes into a unit by adding the header and escaping the body.
 */
#include "bit_writer.h"

namespace vvc {
namespace test {

BitWriter& BitWriter::u(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    if (bitCount_ % 8 == 0) data_.push_back(0);
    if ((static_cast<uint64_t>(value) >> i) & 1) data_.back() |= static_cast<uint8_t>(0x80 >> (bitCount_ % 8));
    ++bitCount_;
  }
  return *this;
}

BitWriter& BitWriter::ue(uint32_t value) {
  const uint64_t codeNum = static_cast<uint64_t>(value) + 1;
  // Finds the position of the highest set bit: value 4 gives codeNum 5 (101) and length 2, so two
  // zeros and then 101 are written.
  int length = 0;
  while ((codeNum >> (length + 1)) != 0) ++length;
  u(0, length);
  for (int i = length; i >= 0; --i) u(static_cast<uint32_t>((codeNum >> i) & 1), 1);
  return *this;
}

BitWriter& BitWriter::se(int32_t value) {
  // Positive values take the odd code numbers and the rest the even ones: 2 maps to 3, -2 to 4.
  const uint32_t mapped = value > 0 ? 2u * static_cast<uint32_t>(value) - 1
                                    : 2u * static_cast<uint32_t>(-static_cast<int64_t>(value));
  return ue(mapped);
}

BitWriter& BitWriter::trailingBits() {
  u(1, 1);
  return alignZero();
}

BitWriter& BitWriter::alignZero() {
  while (bitCount_ % 8 != 0) u(0, 1);
  return *this;
}

BitWriter& BitWriter::bytes(const std::vector<uint8_t>& data) {
  for (uint8_t b : data) u(b, 8);
  return *this;
}

std::vector<uint8_t> addEmulationPrevention(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : bytes) {
    if (zeros >= 2 && b <= 3) {
      // The count restarts because the inserted 3 breaks the zero run: 00 00 00 becomes 00 00 03
      // 00.
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<uint8_t> makeNalUnit(int nalUnitType, const std::vector<uint8_t>& rbsp, int temporalId,
                                 int layerId) {
  std::vector<uint8_t> unit;
  unit.push_back(static_cast<uint8_t>(layerId & 0x3F));
  unit.push_back(static_cast<uint8_t>((nalUnitType << 3) | ((temporalId + 1) & 7)));
  const std::vector<uint8_t> body = addEmulationPrevention(rbsp);
  // Emulation prevention across the header boundary cannot occur: the
  // second header byte is never 0 (nuh_temporal_id_plus1 is at least 1).
  unit.insert(unit.end(), body.begin(), body.end());
  return unit;
}

}  // namespace test
}  // namespace vvc
