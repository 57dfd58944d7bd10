/*
 * Walks an Annex B stream by pulling units from a ByteStreamReader until it reports the end; feed
 * prepares each unit and passes it to the handler, while splitNalUnits only collects the raw
 * bytes.
 */
#include "nal_driver.h"

#include "log.h"

namespace vvc {

int prepareNalUnit(VvcNalUnit& nal) {
  const int status = read(nal);
  if (status != 0) return logFailure("decode", __LINE__, status);
  return 0;
}

int NalUnitDriver::feed(const uint8_t* data, size_t size, const Handler& handler) {
  reader_.setInput(data, size);
  for (;;) {
    VvcNalUnit nal;
    ByteStreamStats stats;
    const bool end = reader_.readNalUnit(nal.payload.data, stats);
    // The last unit can arrive together with the end flag, so it is handled before the flag is
    // tested.
    if (!nal.payload.data.empty()) {
      int status = prepareNalUnit(nal);
      // Stored before the status is checked, so the type of a failing unit is kept too.
      lastNalUnitType_ = nal.nal_unit_type;
      if (status == 0) status = handler(nal);
      if (status != 0) return status;
    } else if (warnOnEmptyUnit) {
      vvcd_log_print(kLogError, "[%s] Warning: Attempt to decode an empty NAL unit\n", kLogTag);
    }
    if (end) return 0;
  }
}

std::vector<std::vector<uint8_t>> splitNalUnits(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> units;
  ByteStreamReader reader;
  reader.setInput(data, size);
  for (;;) {
    std::vector<uint8_t> unit;
    ByteStreamStats stats;
    const bool end = reader.readNalUnit(unit, stats);
    if (!unit.empty()) units.push_back(std::move(unit));
    if (end) return units;
  }
}

}  // namespace vvc
