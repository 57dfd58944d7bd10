// The one walk over an Annex B byte stream that the decoder instance, the
// stream scanner and the tests share: extraction of each NAL unit, its RBSP
// and two-byte header, the block decoder's stricter header check, then the
// caller's handling of the unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "nal_unit.h"

namespace vvc {

// `read` followed by the block decoder's second reading of the header, which
// refuses the forbidden and reserved bits, layer ids of 56 and more, types 26
// to 31 and a zero nuh_temporal_id_plus1. 0, or the status after the failure
// line "decode".
int prepareNalUnit(VvcNalUnit& nal);

class NalUnitDriver {
 public:
  // Receives every prepared unit; a nonzero result stops the feed.
  using Handler = std::function<int(VvcNalUnit&)>;

  // Feeds the next piece of the stream. Empty units (a format error before a
  // start code, two start codes in a row) are skipped, with a warning when
  // warnOnEmptyUnit is set; 0, or the first failing status (of the
  // preparation or the handler).
  int feed(const uint8_t* data, size_t size, const Handler& handler);
  // The decoder's own feeds say so when a unit turns out empty.
  bool warnOnEmptyUnit = false;
  // nal_unit_type of the last unit taken (32 when its header was not read).
  int32_t lastNalUnitType() const { return lastNalUnitType_; }

 private:
  ByteStreamReader reader_;
  int32_t lastNalUnitType_ = NAL_UNREAD;
};

// The raw units of a whole stream, header bytes included, no RBSP conversion.
std::vector<std::vector<uint8_t>> splitNalUnits(const uint8_t* data, size_t size);
inline std::vector<std::vector<uint8_t>> splitNalUnits(const std::vector<uint8_t>& bytes) {
  return splitNalUnits(bytes.data(), bytes.size());
}

}  // namespace vvc
