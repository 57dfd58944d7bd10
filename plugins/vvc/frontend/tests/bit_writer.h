// Test-only writer of VVC syntax: u(n), ue(v), se(v), byte alignment, NAL
// unit headers, emulation prevention and Annex B framing. Round trips
// through it cover syntax that no conformance stream exercises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_streams.h"  // annexB

namespace vvc {
namespace test {

class BitWriter {
 public:
  BitWriter& u(uint32_t value, int bits);
  BitWriter& flag(bool value) { return u(value ? 1 : 0, 1); }
  BitWriter& ue(uint32_t value);
  BitWriter& se(int32_t value);
  // rbsp_trailing_bits(): a 1 bit, then 0 bits to the byte boundary.
  BitWriter& trailingBits();
  // Zero bits to the byte boundary.
  BitWriter& alignZero();
  BitWriter& bytes(const std::vector<uint8_t>& data);
  bool byteAligned() const { return bitCount_ % 8 == 0; }
  size_t bitCount() const { return bitCount_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  size_t bitCount_ = 0;
};

// Two-byte NAL unit header followed by the RBSP with emulation prevention.
std::vector<uint8_t> makeNalUnit(int nalUnitType, const std::vector<uint8_t>& rbsp,
                                 int temporalId = 0, int layerId = 0);
std::vector<uint8_t> addEmulationPrevention(const std::vector<uint8_t>& bytes);

}  // namespace test
}  // namespace vvc
