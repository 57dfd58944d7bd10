// Annex B byte stream to NAL units, NAL unit payload to RBSP, and the two-byte
// NAL unit header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bit_reader.h"

namespace vvc {

enum NalUnitType : int32_t {
  NAL_TRAIL = 0,
  NAL_STSA = 1,
  NAL_RADL = 2,
  NAL_RASL = 3,
  NAL_IDR_W_RADL = 7,
  NAL_IDR_N_LP = 8,
  NAL_CRA = 9,
  NAL_GDR = 10,
  NAL_OPI = 12,
  NAL_DCI = 13,
  NAL_VPS = 14,
  NAL_SPS = 15,
  NAL_PPS = 16,
  NAL_PREFIX_APS = 17,
  NAL_SUFFIX_APS = 18,
  NAL_PH = 19,
  NAL_AUD = 20,
  NAL_EOS = 21,
  NAL_EOB = 22,
  NAL_PREFIX_SEI = 23,
  NAL_SUFFIX_SEI = 24,
  NAL_FD = 25,
  NAL_UNREAD = 32,
};

inline bool isVclNalUnitType(int32_t type) { return type >= 0 && type <= 11; }
inline bool isSliceNalUnitType(int32_t type) {
  return (type >= NAL_TRAIL && type <= NAL_RASL) || (type >= NAL_IDR_W_RADL && type <= NAL_GDR);
}

struct VvcNalUnit {
  int32_t nal_unit_type = NAL_UNREAD;
  int32_t temporalId = 0;
  int32_t nuh_layer_id = 0;
  int32_t forbidden_zero_bit = 0;
  int32_t nuh_reserved_zero_bit = 0;
  // The unit's bytes (header included); RBSP after `read`.
  VvcBitReader payload;
};

struct ByteStreamStats {
  uint32_t leadingZero8BitsCount = 0;
  uint32_t zeroByteCount = 0;
  uint32_t startCodePrefixBytes = 0;
  uint32_t numBytesInNalUnit = 0;
  uint32_t trailingZero8BitsCount = 0;
};

// NAL unit reader of one handle. Input arrives in pieces (one per interface
// call); up to four look-ahead bytes survive from one piece to the next.
class ByteStreamReader {
 public:
  // Replaces the input and clears its end state; the look-ahead stays.
  void setInput(const uint8_t* data, size_t size);
  bool atEnd() const { return held_ == 0 && pos_ >= size_; }

  // Appends the next NAL unit's bytes to `nalu`; true when the end of the
  // input was reached during the extraction (the unit may still be complete).
  bool readNalUnit(std::vector<uint8_t>& nalu, ByteStreamStats& stats);

 private:
  bool fill(uint32_t count);
  bool nextBytesAre(uint32_t count, uint32_t value);
  bool takeByte(uint8_t& byte);
  bool atStartCode();

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  uint32_t held_ = 0;       // 0..4 look-ahead bytes
  uint32_t lookahead_ = 0;  // oldest byte most significant
};

// Removes emulation prevention bytes in place (recording their positions),
// drops trailing zero bytes when nuh_reserved_zero_bit is 0, and resets the
// bit reader. 0, or -1 for 00 00 00/01/02 inside the unit or a byte above 3
// after a removed 03.
int convertPayloadToRBSP(VvcNalUnit& nalu);
int readNalUnitHeader(VvcNalUnit& nalu);
// Conversion followed by the header: 0 or -1.
int read(VvcNalUnit& nalu);

}  // namespace vvc
