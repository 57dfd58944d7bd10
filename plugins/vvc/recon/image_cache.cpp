/*
 * Splits one block of memory into the arrays a picture's decoding works on and points every CTU
 * record at them. Pieces turns the picture geometry into byte sizes that serve twice: their
 * rounded sum is the size a caller must provide, and the carver then takes the same sizes one
 * after another. Only the CTU records are cleared while carving; the picture-wide maps keep old
 * contents until VVCD_ResetPictureMaps sets them at the start of a picture's parse. That reset
 * works through the carved pointers and the stored geometry, so it comes after assign_img_cache.
 */
#include "image_cache.h"

#include <cstring>

namespace {

constexpr size_t kAlign = 128;
constexpr size_t kParamBlock = 128;  // SAO and ALF parameter block per CTU

// The mask form works only for a power of two: 1 gives 128, 128 stays 128 and 0 stays 0.
size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Sizes of the pieces, in carving order.
struct Pieces {
  size_t ctuRecords, qpMapCb, qpMapCr, sliceIdxMap, tileIdxMap, ibcRowA, ibcRowB, chromaCuIndexMap,
      cuIndexMap, lumaTu, chromaTu, cuEntries, chromaCuEntries, affineMvd, aboveModes, leftModes,
      sao, coeffY, coeffCb, coeffCr, alf;

  Pieces(int ctuSize, int widthInCtus, int heightInCtus, int pictureWidth, int pictureHeight) {
    const size_t n = static_cast<size_t>(widthInCtus) * static_cast<size_t>(heightInCtus);
    // One unit is a 4x4 luma block: a 128-sample CTU has 1024. The TU and CU arrays get one entry
    // per unit, enough even if every block were that small.
    const size_t units = static_cast<size_t>(ctuSize) * ctuSize / 16;
    const size_t samples = static_cast<size_t>(ctuSize) * ctuSize;
    ctuRecords = n * sizeof(VVCD_CtuRecord);
    qpMapCb = qpMapCr = n * units;
    sliceIdxMap = tileIdxMap = n * sizeof(int32_t);
    ibcRowA = ibcRowB = static_cast<size_t>(heightInCtus);
    chromaCuIndexMap = cuIndexMap = n * units * sizeof(int32_t);
    lumaTu = n * units * sizeof(VVCD_LumaTuEntry);
    chromaTu = n * units * sizeof(VVCD_ChromaTuEntry);
    cuEntries = n * units * sizeof(VVCD_CuEntry);
    chromaCuEntries = n * units * sizeof(VVCD_ChromaCuEntry);
    // Twelve int32 per 8x8 luma block: three control points, two lists, x and y. The divisions
    // drop a partial block at the right or bottom edge.
    affineMvd = static_cast<size_t>(pictureWidth / 8) * static_cast<size_t>(pictureHeight / 8) * 6 *
                2 * sizeof(int32_t);
    aboveModes = leftModes = static_cast<size_t>(ctuSize) / 4;
    sao = alf = n * kParamBlock;
    coeffY = n * samples * sizeof(int16_t);
    coeffCb = coeffCr = n * samples / 4 * sizeof(int16_t);
  }

  // Each size is rounded as Carver::take rounds it, so the sum equals used() after carving. A
  // piece taken but absent from this array would run past the end of a block of this size.
  size_t total() const {
    const size_t all[] = {
        ctuRecords,       qpMapCb,    qpMapCr, sliceIdxMap, tileIdxMap, ibcRowA,         ibcRowB,
        chromaCuIndexMap, cuIndexMap, lumaTu,  chromaTu,    cuEntries,  chromaCuEntries, affineMvd,
        aboveModes,       leftModes,  sao,     coeffY,      coeffCb,    coeffCr,         alf};
    size_t sum = 0;
    for (size_t s : all) sum += roundUp(s);
    return sum;
  }
};

// Hands out consecutive 128-aligned pieces of a block.
class Carver {
 public:
  explicit Carver(void* block) : base_(static_cast<uint8_t*>(block)) {}
  template <class T>
  T* take(size_t bytes) {
    // Pieces start on a 128-byte boundary only if the base does, since the offsets are multiples
    // of 128.
    T* p = reinterpret_cast<T*>(base_ + used_);
    used_ += roundUp(bytes);
    return p;
  }
  size_t used() const { return used_; }

 private:
  uint8_t* base_;
  size_t used_ = 0;
};

}  // namespace

size_t VVCD_ImageCacheSize(int ctuSize, int widthInCtus, int heightInCtus, int pictureWidth,
                           int pictureHeight) {
  return Pieces(ctuSize, widthInCtus, heightInCtus, pictureWidth, pictureHeight).total();
}

void assign_img_cache(int ctuSize, int widthInCtus, int heightInCtus, int pictureWidth,
                      int pictureHeight, VVCD_ParseState* picture, void* block, size_t* outSize) {
  const Pieces s(ctuSize, widthInCtus, heightInCtus, pictureWidth, pictureHeight);
  const int n = widthInCtus * heightInCtus;
  const int units = ctuSize * ctuSize / 16;
  const int samples = ctuSize * ctuSize;

  Carver carver(block);
  auto* records = carver.take<VVCD_CtuRecord>(s.ctuRecords);
  auto* qpMapCb = carver.take<uint8_t>(s.qpMapCb);
  auto* qpMapCr = carver.take<uint8_t>(s.qpMapCr);
  auto* sliceIdxMap = carver.take<int32_t>(s.sliceIdxMap);
  auto* tileIdxMap = carver.take<int32_t>(s.tileIdxMap);
  auto* ibcRowA = carver.take<uint8_t>(s.ibcRowA);
  auto* ibcRowB = carver.take<uint8_t>(s.ibcRowB);
  auto* chromaCuIndexMap = carver.take<int32_t>(s.chromaCuIndexMap);
  auto* cuIndexMap = carver.take<int32_t>(s.cuIndexMap);
  auto* lumaTu = carver.take<VVCD_LumaTuEntry>(s.lumaTu);
  auto* chromaTu = carver.take<VVCD_ChromaTuEntry>(s.chromaTu);
  auto* cuEntries = carver.take<VVCD_CuEntry>(s.cuEntries);
  auto* chromaCuEntries = carver.take<VVCD_ChromaCuEntry>(s.chromaCuEntries);
  auto* affineMvd = carver.take<int32_t>(s.affineMvd);
  auto* aboveModes = carver.take<uint8_t>(s.aboveModes);
  auto* leftModes = carver.take<uint8_t>(s.leftModes);
  auto* sao = carver.take<uint8_t>(s.sao);
  auto* coeffY = carver.take<int16_t>(s.coeffY);
  auto* coeffCb = carver.take<int16_t>(s.coeffCb);
  auto* coeffCr = carver.take<int16_t>(s.coeffCr);
  auto* alf = carver.take<uint8_t>(s.alf);

  picture->ctuSize = ctuSize;
  // The trailing zero count equals the base-2 logarithm only for a power of two: 128 gives 7.
  picture->ctuLog2Size = __builtin_ctz(static_cast<unsigned>(ctuSize));
  picture->widthInCtus = widthInCtus;
  picture->heightInCtus = heightInCtus;
  picture->pictureWidth = pictureWidth;
  picture->pictureHeight = pictureHeight;
  picture->unitsPerCtu = units;
  picture->ctuRecords = records;

  for (int k = 0; k < n; ++k) {
    VVCD_CtuRecord& r = records[k];
    std::memset(&r, 0, sizeof(r));
    r.ctuAddr = static_cast<uint32_t>(k);
    // The picture-wide maps get the same base pointer in every record, so their users must index
    // them for the whole picture; the TU, coefficient and parameter pointers below are moved to
    // the CTU's own part.
    r.sliceIdxMap = sliceIdxMap;
    r.tileIdxMap = tileIdxMap;
    r.ibcRowUsedA = ibcRowA;
    r.ibcRowUsedB = ibcRowB;
    r.qpMapCb = qpMapCb;
    r.qpMapCr = qpMapCr;
    r.reconSlots[1] = qpMapCb;
    r.reconSlots[2] = qpMapCr;
    r.saoParam = reinterpret_cast<VVCD_SaoCtuParam*>(sao + static_cast<size_t>(k) * kParamBlock);
    r.alfParam = reinterpret_cast<VVCD_AlfCtuParam*>(alf + static_cast<size_t>(k) * kParamBlock);
    r.coeffY = coeffY + static_cast<size_t>(k) * samples;
    // Each chroma plane has a quarter of the luma samples: with 128-sample CTUs, record 2 starts
    // at 32768 in coeffY and at 8192 in coeffCb.
    r.coeffCb = coeffCb + static_cast<size_t>(k) * samples / 4;
    r.coeffCr = coeffCr + static_cast<size_t>(k) * samples / 4;
    // One span of ctuSize / 4 bytes each for the whole picture, shared by every CTU.
    r.aboveLumaModes = aboveModes;
    r.leftLumaModes = leftModes;
    r.affineMvdStore = affineMvd;
    r.chromaCuIndexMap = chromaCuIndexMap;
    r.cuIndexMap = cuIndexMap;
    r.lumaTuEntries = lumaTu + static_cast<size_t>(k) * units;
    r.chromaTuEntries = chromaTu + static_cast<size_t>(k) * units;
    r.cuEntries = cuEntries;
    r.chromaCuEntries = chromaCuEntries;
    r.parseState = picture;
    r.picture = picture->picture;
    r.split64 = r.split64x32 = r.split64Luma = VVCD_SPLIT_NONE;
  }
  if (outSize != nullptr) *outSize = carver.used();
}

void VVCD_ResetPictureMaps(VVCD_ParseState* picture) {
  const size_t n = static_cast<size_t>(picture->widthInCtus) * picture->heightInCtus;
  if (n == 0 || picture->ctuRecords == nullptr) return;
  // Record 0 stands for all of them, since every record holds the same map pointers.
  const VVCD_CtuRecord& r = picture->ctuRecords[0];
  const size_t cells = n * static_cast<size_t>(picture->unitsPerCtu);
  // Bytes of 0xFF make each int32 entry -1. The CU entries themselves are not cleared.
  std::memset(r.cuIndexMap, 0xFF, cells * sizeof(int32_t));
  std::memset(r.chromaCuIndexMap, 0xFF, cells * sizeof(int32_t));
  std::memset(r.sliceIdxMap, 0xFF, n * sizeof(int32_t));
  std::memset(r.tileIdxMap, 0xFF, n * sizeof(int32_t));
  // The row flags are read while the picture's first slice may still be
  // starting (the regions' scheduling, VVCD_IbcRowFlag): cleared with atomic
  // stores. A reader that still sees a flag of the buffer's last picture only
  // waits for more of the row's parse.
  for (int row = 0; row < picture->heightInCtus; ++row) {
    __atomic_store_n(r.ibcRowUsedA + row, uint8_t{0}, __ATOMIC_RELAXED);
    __atomic_store_n(r.ibcRowUsedB + row, uint8_t{0}, __ATOMIC_RELAXED);
  }
}
