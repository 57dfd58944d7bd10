/*
 * Maps NAL unit and SEI payload type numbers to fixed strings for printing, and owns one
 * process-wide set of diagonal scans for blocks whose sides are powers of two. The scans are built
 * on the first call to any of the table functions and only read afterwards. Callers get references
 * into that shared storage, not copies.
 */
#include "name_tables.h"

#include <algorithm>
#include <mutex>

namespace vvc {

const char* nalUnitTypeName(int type) {
  // The type number is the index, so the order must follow NalUnitType: entry 7 is "IDR_W_RADL".
  static const char* const kNames[26] = {
      "TRAIL", "STSA", "RADL", "RASL", "UNK", "UNK", "UNK", "IDR_W_RADL", "IDR_N_LP", "CRA",
      "GDR", "UNK", "UNK", "DCI", "VPS", "SPS", "PPS", "Prefix APS", "Suffix APS", "PH",
      "AUD", "EOS", "EOB", "Prefix SEI", "Suffix SEI", "FD"};
  return type >= 0 && type < 26 ? kNames[type] : "UNK";
}

const char* seiPayloadTypeName(int type) {
  switch (type) {
    case 0: return "Buffering period";
    case 1: return "Picture timing";
    case 3: return "Filler payload";
    case 4: return "User data registered";
    case 5: return "User data unregistered";
    case 19: return "Film grain characteristics";
    case 45: return "Frame packing arrangement";
    case 129: return "Parameter sets inclusion indication";
    case 130: return "Decoding unit information";
    case 132: return "Decoded picture hash";
    case 133: return "Scalable nesting";
    case 137: return "Mastering display colour volume";
    case 144: return "Content light level information";
    case 145: return "Dependent RAP indication";
    case 147: return "Alternative transfer characteristics";
    case 148: return "Ambient viewing environment";
    case 149: return "Content colour volume";
    case 150: return "Equirectangular projection";
    case 153: return "Generalized cubemap projection";
    case 154: return "Sphere rotation";
    case 155: return "Region wise packing information";
    case 156: return "Omni viewport";
    case 203: return "Subpicture level information";
    case 204: return "Sample aspect ratio information";
    default: return "Unknown";
  }
}

void VvcSizeIndex::init(int maxSize) {
  // Sizes that are not a power of two keep -1. After init(128), indexOf(16) is 4 and indexOf(12)
  // is -1.
  sizeToIndex.assign(maxSize + 1, -1);
  indexToSize.clear();
  for (int size = 1; size <= maxSize; size <<= 1) {
    sizeToIndex[size] = static_cast<int32_t>(indexToSize.size());
    indexToSize.push_back(size);
  }
}

namespace {

// Must match init(128) in build(): 1, 2, 4 up to 128 are eight sizes.
constexpr int kNumSizes = 8;

struct ScanTables {
  VvcSizeIndex index;
  std::vector<ScanPosition> scans[kNumSizes][kNumSizes];
};

ScanTables* g_tables = nullptr;
std::once_flag g_once;

void build() {
  static ScanTables tables;
  tables.index.init(128);
  for (int w = 0; w < kNumSizes; ++w) {
    for (int h = 0; h < kNumSizes; ++h) {
      const int width = tables.index.indexToSize[w];
      const int height = tables.index.indexToSize[h];
      std::vector<ScanPosition>& scan = tables.scans[w][h];
      scan.reserve(static_cast<size_t>(width) * height);
      // Each anti-diagonal runs from its lower left end up to the right. A 4x4 block starts (0,0),
      // (0,1), (1,0), (0,2), (1,1), (2,0).
      int x = 0, y = 0;
      while (static_cast<int>(scan.size()) < width * height) {
        scan.push_back({static_cast<uint32_t>(x + y * width), static_cast<uint16_t>(x),
                        static_cast<uint16_t>(y)});
        if (x == width - 1 || y == 0) {
          const int d = x + y + 1;
          y = std::min(d, height - 1);
          x = d - y;
          // Skip positions outside the block on long anti-diagonals.
          while (x >= width) {
            --y;
            ++x;
            // The loop is entered after the last position, where x has passed the block; x only
            // grows, so a negative y is what ends it.
            if (y < 0) break;
          }
        } else {
          --y;
          ++x;
        }
      }
    }
  }
  // Set last, when all scans are filled; call_once holds concurrent callers back until then.
  g_tables = &tables;
}

}  // namespace

void buildScanTables() { std::call_once(g_once, build); }

const VvcSizeIndex& sizeIndex() {
  buildScanTables();
  return g_tables->index;
}

const std::vector<ScanPosition>& diagonalScan(int width, int height) {
  buildScanTables();
  const int w = g_tables->index.indexOf(width);
  const int h = g_tables->index.indexOf(height);
  static const std::vector<ScanPosition> kEmpty;
  // An unsupported size yields an empty scan instead of an error, so callers must expect zero
  // entries.
  if (w < 0 || h < 0 || w >= kNumSizes || h >= kNumSizes) return kEmpty;
  return g_tables->scans[w][h];
}

}  // namespace vvc
