// Test fixture of the prediction-data syntax tests: a small picture with its
// CTU records, index maps, entries and mode lines built by hand, and a bin
// script that codes syntax elements with the test CABAC encoder in the
// binarisations the decoder's readers expect.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cabac.h"
#include "cabac_test_encoder.h"
#include "ctu_records.h"
#include "pic_header.h"
#include "pps.h"
#include "slice.h"
#include "sps.h"

// A CU entry's mode and flag fields.
inline uint64_t mode(const VVCD_CuEntry* cu, VVCD_BitField f) { return VVCD_GetBits(cu->modeBits, f); }
inline uint64_t flag(const VVCD_CuEntry* cu, VVCD_BitField f) { return VVCD_GetBits(cu->flagBits, f); }

// Bins to code, in order; finish() appends a sentinel and the terminating bin
// so that a test can check the parser read exactly the bins written.
class BinScript {
 public:
  BinScript() : enc_(&writer_) {}

  // Starts the substream for slice type (0 B, 1 P, 2 I) without cabac_init_flag.
  void start(int sliceType, int qp = 32);

  void bin(int ctx, uint32_t value) { enc_.encodeDecision(ctx, value); }
  void bypass(uint32_t value) { enc_.encodeBypass(value); }
  void bypassBits(uint32_t value, int n);
  void truncUnaryFirstCtx(int ctx, uint32_t value, uint32_t cMax);
  void truncUnaryBypass(uint32_t value, uint32_t cMax);
  void truncBinary(uint32_t value, uint32_t cMax);
  void expGolomb(uint32_t value, uint32_t k);
  // mvd_coding of (x, y).
  void mvd(int32_t x, int32_t y);
  // Escape hatch: an Exp-Golomb prefix longer than any real value.
  void overlongExpGolombPrefix(int ones);

  std::vector<uint8_t> finish();

  static constexpr uint32_t kSentinel = 0xA5;
  static constexpr int kSentinelBins = 8;

 private:
  BitWriter writer_;
  TestCabacEncoder enc_;
};

// Decodes a script's bytes: the CABAC state started like the encoder.
struct BinReader {
  BinReader(const std::vector<uint8_t>& bytes, int sliceType, int qp = 32);
  // The sentinel follows and the terminating bin is 1: the parser took
  // exactly the bins that were coded.
  bool atScriptEnd();

  std::vector<uint8_t> data;
  std::unique_ptr<VVCD_CABAC_Ctx> ctx;
};

// A picture of widthInCtus x heightInCtus CTUs with its records.
class TestPicture {
 public:
  TestPicture(int ctuSize, int width, int height);

  VVCD_CtuRecord* ctuAt(int x, int y);
  // Appends a CU of the single or luma tree at luma (x, y) of size w x h:
  // entry fields, index map, availability (left and above inside the picture,
  // one slice and tile). predMode 0 inter, 1 intra, 2 IBC.
  VVCD_CuEntry* addCu(int x, int y, int w, int h, int predMode, int qtDepth = 0, int mttDepth = 0);
  // Appends a chroma CU (chroma tree, or the chroma side of a single-tree CU)
  // covering luma (x, y, w, h).
  VVCD_ChromaCuEntry* addChromaCu(int x, int y, int w, int h, bool chromaTree, int depth = 0);
  // Marks an intra luma CU's mode as the intra syntax would have left it in
  // the mode lines (for neighbours built by hand).
  void setIntraMode(VVCD_CuEntry* cu, int mode);

  VVCD_LumaTuEntry* lumaTuSlot(VVCD_CtuRecord* ctu) { return ctu->lumaTuEntries + ctu->lumaTuCount; }
  VVCD_ChromaTuEntry* chromaTuSlot(VVCD_CtuRecord* ctu) {
    return ctu->chromaTuEntries + ctu->chromaTuCount;
  }
  int32_t* affineSlot(int x, int y) {
    return affineStore.data() + 12 * ((y / 8) * (ps.pictureWidth / 8) + x / 8);
  }

  vvc::VvcSps sps;
  vvc::VvcPps pps;
  vvc::VvcPicHeader ph;
  vvc::VvcSlice slice;
  VVCD_ParseState ps{};

  std::vector<VVCD_CtuRecord> ctus;
  std::vector<int32_t> cuIndexMap, chromaCuIndexMap;
  std::vector<VVCD_CuEntry> cuEntries;
  std::vector<VVCD_ChromaCuEntry> chromaCuEntries;
  std::vector<VVCD_LumaTuEntry> lumaTus;
  std::vector<VVCD_ChromaTuEntry> chromaTus;
  std::vector<uint8_t> aboveModes, leftModes;
  std::vector<int32_t> affineStore;
};
