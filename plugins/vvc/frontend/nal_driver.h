// The one walk over an Annex B byte stream that the decoder instance, the
// stream scanner and the tests share: extraction of each NAL unit, its RBSP
// and two-byte header, then the caller's handling of the unit (the decoder's
// begins with the block decoder's own, stricter reading of the header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "nal_unit.h"

namespace vvc {

// `read`: the RBSP and the header fields. 0, or the status after the
// failure line "decode".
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
