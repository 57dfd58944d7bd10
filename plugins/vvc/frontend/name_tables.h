// Names printed for NAL unit and SEI payload types, and the process-wide
// up-right diagonal scan tables that scaling-list decoding walks.
#pragma once

#include <cstdint>
#include <vector>

namespace vvc {

const char* nalUnitTypeName(int type);
const char* seiPayloadTypeName(int type);

struct ScanPosition {
  uint32_t raster;  // x + y * width
  uint16_t x;
  uint16_t y;
};

class VvcSizeIndex {
 public:
  virtual ~VvcSizeIndex() = default;
  virtual void init(int maxSize);
  int indexOf(int size) const {
    return size >= 0 && size < static_cast<int>(sizeToIndex.size()) ? sizeToIndex[size] : -1;
  }
  std::vector<int32_t> sizeToIndex;
  std::vector<int32_t> indexToSize;
};

// Builds the size index (powers of two up to 128) and the scans once.
void buildScanTables();
const VvcSizeIndex& sizeIndex();
// Scan of a width x height block (both powers of two up to 128).
const std::vector<ScanPosition>& diagonalScan(int width, int height);

}  // namespace vvc
