/*
 * Writes short CABAC scripts with an encoder, decodes them again, and builds the picture state
 * that syntax parsing works on. A script goes from start through the bin writers to finish, whose
 * bytes a BinReader then takes with the same slice type and QP. The writers binarise values into
 * context-coded and bypass bins, and a closing sentinel shows whether the reader consumed exactly
 * the bins written. TestPicture owns the tables that its CTU records point into, and its add
 * methods fill them block by block.
 */
#include "pred_syntax_fixture.h"

#include <cstring>

// ---------------------------------------------------------------------------
// BinScript

void BinScript::start(int sliceType, int qp) {
  enc_.start(qp, VVCD_CABAC_InitType(sliceType, 0));
}

void BinScript::bypassBits(uint32_t value, int n) {
  // Most significant bit first; n of 0 writes nothing.
  for (int i = n - 1; i >= 0; --i) bypass((value >> i) & 1);
}

void BinScript::truncUnaryFirstCtx(int ctx, uint32_t value, uint32_t cMax) {
  // With cMax 0 the value can only be 0, so no bin is spent, not even the context-coded one.
  if (cMax == 0) return;
  bin(ctx, value > 0);
  if (value == 0) return;
  // The first bin already stands for one unit, hence both arguments drop by one: value 2 with cMax
  // 5 gives a context-coded 1, then bypass 1 and 0.
  truncUnaryBypass(value - 1, cMax - 1);
}

void BinScript::truncUnaryBypass(uint32_t value, uint32_t cMax) {
  for (uint32_t i = 0; i < value; ++i) bypass(1);
  // The closing 0 is left out at the maximum, since the reader stops there by itself: value 3 with
  // cMax 3 is 111, value 2 is 110.
  if (value < cMax) bypass(0);
}

void BinScript::truncBinary(uint32_t value, uint32_t cMax) {
  const uint32_t n = cMax + 1;
  int k = 0;
  while ((2u << k) <= n) ++k;
  // The first u values take k bits and the rest k + 1. For cMax 4, n is 5, k is 2 and u is 3:
  // values 0 to 2 become 00, 01, 10, while 3 and 4 are shifted by u to 110 and 111. When n is a
  // power of two, u equals n and every value takes k bits.
  const uint32_t u = (1u << (k + 1)) - n;
  if (value < u) {
    bypassBits(value, k);
  } else {
    bypassBits(value + u, k + 1);
  }
}

void BinScript::expGolomb(uint32_t value, uint32_t k) {
  // Each prefix 1 skips a group of 2^k values and doubles the next group. Value 5 with k 1 writes
  // 1, leaves 3 with k 2, then writes 0 and 11.
  while (value >= (1u << k)) {
    bypass(1);
    value -= 1u << k;
    ++k;
  }
  bypass(0);
  bypassBits(value, static_cast<int>(k));
}

void BinScript::overlongExpGolombPrefix(int ones) {
  // No terminating 0 and no suffix follow, so a 1 written next would lengthen the prefix further.
  for (int i = 0; i < ones; ++i) bypass(1);
}

void BinScript::mvd(int32_t x, int32_t y) {
  const int32_t v[2] = {x, y};
  // The flags of x and y are interleaved: both greater-than-0 flags, then the greater-than-1
  // flags, and only then remainder and sign per component. A component of -7 ends with remainder 5
  // as 1011 and sign bin 1.
  for (int c = 0; c < 2; ++c) bin(VVCD_CTX_ABS_MVD_GREATER0_FLAG, v[c] != 0);
  for (int c = 0; c < 2; ++c) {
    if (v[c] != 0) bin(VVCD_CTX_ABS_MVD_GREATER1_FLAG, v[c] > 1 || v[c] < -1);
  }
  for (int c = 0; c < 2; ++c) {
    if (v[c] == 0) continue;
    const uint32_t magnitude = static_cast<uint32_t>(v[c] < 0 ? -v[c] : v[c]);
    if (magnitude > 1) expGolomb(magnitude - 2, 1);
    bypass(v[c] < 0);
  }
}

std::vector<uint8_t> BinScript::finish() {
  // The sentinel must precede the terminate bin, matching the order in which atScriptEnd reads
  // them.
  bypassBits(kSentinel, kSentinelBins);
  enc_.encodeTerminate(1);
  writer_.alignZero();
  std::vector<uint8_t> bytes = writer_.bytes();
  // The 8 zero bytes follow the aligned payload and count towards the size the reader passes to
  // the decoder.
  bytes.resize(bytes.size() + 8, 0);
  return bytes;
}

// ---------------------------------------------------------------------------
// BinReader

BinReader::BinReader(const std::vector<uint8_t>& bytes, int sliceType, int qp)
    : data(bytes), ctx(new VVCD_CABAC_Ctx()) {
  std::memset(ctx.get(), 0, sizeof(VVCD_CABAC_Ctx));
  // The decoder gets a raw pointer into data, so data must stay unchanged while ctx is in use.
  VVCD_CABAC_BitStreamInit(ctx.get(), static_cast<uint32_t>(data.size()), data.data());
  VVCD_CABAC_DecoderEngineInitQp(ctx.get(), qp, 0, sliceType);
}

bool BinReader::atScriptEnd() {
  // This consumes bins, so call it once, after the last syntax element; one bin too many or too
  // few shifts the sentinel.
  const uint32_t sentinel = VVCD_CABAC_DecodeBypassBins(ctx.get(), BinScript::kSentinelBins);
  return sentinel == BinScript::kSentinel && VVCD_CABAC_DecodeTerminate(ctx.get()) == 1;
}

// ---------------------------------------------------------------------------
// TestPicture

TestPicture::TestPicture(int ctuSize, int width, int height) {
  // ctuSize has to be a power of two, because later code finds CTUs by shift and in-CTU positions
  // by mask.
  int log2 = 0;
  while ((1 << log2) < ctuSize) ++log2;
  sps.ctbSizeY = ctuSize;
  sps.ctbLog2SizeY = log2;
  sps.sps_chroma_format_idc = 1;
  pps.pps_pic_width_in_luma_samples = static_cast<uint32_t>(width);
  pps.pps_pic_height_in_luma_samples = static_cast<uint32_t>(height);

  ps.ctuSize = ctuSize;
  ps.ctuLog2Size = log2;
  // Rounded up so a partial CTU at the edge counts: width 200 with 128-sample CTUs gives 2.
  ps.widthInCtus = (width + ctuSize - 1) / ctuSize;
  ps.heightInCtus = (height + ctuSize - 1) / ctuSize;
  ps.pictureWidth = width;
  ps.pictureHeight = height;
  ps.unitsPerCtu = ctuSize * ctuSize / 16;

  const int n = ps.widthInCtus * ps.heightInCtus;
  const size_t units = static_cast<size_t>(n) * ps.unitsPerCtu;
  // -1 marks 4x4 units that no CU covers yet.
  cuIndexMap.assign(units, -1);
  chromaCuIndexMap.assign(units, -1);
  cuEntries.assign(units, VVCD_CuEntry{});
  chromaCuEntries.assign(units, 0);
  lumaTus.assign(units, VVCD_LumaTuEntry{});
  chromaTus.assign(units, VVCD_ChromaTuEntry{});
  aboveModes.assign(ctuSize / 4, 0);
  leftModes.assign(ctuSize / 4, 0);
  affineStore.assign(static_cast<size_t>(width / 8) * (height / 8) * 12, 0);

  ctus.assign(n, VVCD_CtuRecord{});
  // The records hold raw pointers to these vectors, ps and slice, so none may be reallocated or
  // moved afterwards.
  ps.ctuRecords = ctus.data();
  for (int i = 0; i < n; ++i) {
    VVCD_CtuRecord& c = ctus[i];
    c.ctuAddr = static_cast<uint32_t>(i);
    c.ctuX4 = static_cast<uint32_t>((i % ps.widthInCtus) * ctuSize / 4);
    c.ctuY4 = static_cast<uint32_t>((i / ps.widthInCtus) * ctuSize / 4);
    c.split64 = c.split64x32 = c.split64Luma = VVCD_SPLIT_NONE;
    c.cuIndexMap = cuIndexMap.data();
    c.chromaCuIndexMap = chromaCuIndexMap.data();
    c.cuEntries = cuEntries.data();
    c.chromaCuEntries = chromaCuEntries.data();
    // TU tables are offset to this CTU's own range, whereas the CU tables above start at the
    // picture's first entry.
    c.lumaTuEntries = lumaTus.data() + static_cast<size_t>(i) * ps.unitsPerCtu;
    c.chromaTuEntries = chromaTus.data() + static_cast<size_t>(i) * ps.unitsPerCtu;
    c.aboveLumaModes = aboveModes.data();
    c.leftLumaModes = leftModes.data();
    c.affineMvdStore = affineStore.data();
    c.parseState = &ps;
    c.sliceHeader = &slice;
  }
}

VVCD_CtuRecord* TestPicture::ctuAt(int x, int y) {
  return &ctus[(y >> ps.ctuLog2Size) * ps.widthInCtus + (x >> ps.ctuLog2Size)];
}

VVCD_CuEntry* TestPicture::addCu(int x, int y, int w, int h, int predMode, int qtDepth,
                                 int mttDepth) {
  VVCD_CtuRecord* ctu = ctuAt(x, y);
  // Each CTU owns unitsPerCtu consecutive slots, so the second CU of CTU 2 with 1024 units lands
  // at 2049.
  const int32_t index = static_cast<int32_t>(ctu->ctuAddr) * ps.unitsPerCtu + ctu->cuCount++;
  VVCD_CuEntry* cu = &cuEntries[index];
  *cu = VVCD_CuEntry{};
  cu->posX4 = static_cast<uint16_t>(x / 4);
  cu->posY4 = static_cast<uint16_t>(y / 4);
  cu->refIdxL0 = cu->refIdxL1 = -1;
  const int mask = ps.ctuSize - 1;
  uint64_t& m = cu->modeBits;
  VVCD_SetBits(m, vvcd_mode::width4, static_cast<uint64_t>(w / 4));
  VVCD_SetBits(m, vvcd_mode::height4, static_cast<uint64_t>(h / 4));
  VVCD_SetBits(m, vvcd_mode::xInCtu4, static_cast<uint64_t>((x & mask) / 4));
  VVCD_SetBits(m, vvcd_mode::yInCtu4, static_cast<uint64_t>((y & mask) / 4));
  VVCD_SetBits(m, vvcd_mode::qtDepth, static_cast<uint64_t>(qtDepth));
  VVCD_SetBits(m, vvcd_mode::predMode, static_cast<uint64_t>(predMode));
  VVCD_SetBits(m, vvcd_mode::bcwIdx, 2);
  VVCD_SetBits(m, vvcd_mode::numIntraParts, 1);
  uint64_t& f = cu->flagBits;
  VVCD_SetBits(f, vvcd_flag::depth, static_cast<uint64_t>(qtDepth + mttDepth));
  // Availability depends on the picture edge alone; slices, tiles and decoding order are not
  // considered.
  VVCD_SetBits(f, vvcd_flag::availLeft, x > 0);
  VVCD_SetBits(f, vvcd_flag::availLeft2, x > 0);
  VVCD_SetBits(f, vvcd_flag::availAbove, y > 0);
  VVCD_SetBits(f, vvcd_flag::availAbove2, y > 0);
  VVCD_SetBits(f, vvcd_flag::ibc, predMode == 2);
  for (int yy = y; yy < y + h; yy += 4)
    for (int xx = x; xx < x + w; xx += 4) cuIndexMap[VVCD_UnitIndexAt(&ps, xx, yy)] = index;
  return cu;
}

VVCD_ChromaCuEntry* TestPicture::addChromaCu(int x, int y, int w, int h, bool chromaTree,
                                             int depth) {
  VVCD_CtuRecord* ctu = ctuAt(x, y);
  const int32_t index = static_cast<int32_t>(ctu->ctuAddr) * ps.unitsPerCtu + ctu->chromaCuCount++;
  VVCD_ChromaCuEntry* e = &chromaCuEntries[index];
  *e = 0;
  const int mask = ps.ctuSize - 1;
  // Arguments are in luma samples and stored halved for 4:2:0: x 136 in a 128-sample CTU becomes
  // 4.
  VVCD_SetBits(*e, vvcd_chroma::xInCtuC, static_cast<uint64_t>((x & mask) / 2));
  VVCD_SetBits(*e, vvcd_chroma::yInCtuC, static_cast<uint64_t>((y & mask) / 2));
  VVCD_SetBits(*e, vvcd_chroma::widthC, static_cast<uint64_t>(w / 2));
  VVCD_SetBits(*e, vvcd_chroma::heightC, static_cast<uint64_t>(h / 2));
  VVCD_SetBits(*e, vvcd_chroma::depth, static_cast<uint64_t>(depth));
  VVCD_SetBits(*e, vvcd_chroma::availLeft, x > 0);
  VVCD_SetBits(*e, vvcd_chroma::availAbove, y > 0);
  // Without a separate chroma tree the chroma map is left untouched.
  if (chromaTree) {
    for (int yy = y; yy < y + h; yy += 4)
      for (int xx = x; xx < x + w; xx += 4) chromaCuIndexMap[VVCD_UnitIndexAt(&ps, xx, yy)] = index;
  }
  return e;
}

void TestPicture::setIntraMode(VVCD_CuEntry* cu, int mode) {
  VVCD_SetBits(cu->modeBits, vvcd_mode::intraLumaMode, static_cast<uint64_t>(mode));
  // Position and size come from the bits addCu packed.
  const int x4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::xInCtu4));
  const int y4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::yInCtu4));
  const int w4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::width4));
  const int h4 = static_cast<int>(VVCD_GetBits(cu->modeBits, vvcd_mode::height4));
  // Both mode lines span a single CTU and are shared by all records, so later calls overwrite
  // earlier ones; set modes in decoding order.
  for (int i = 0; i < w4; ++i) aboveModes[x4 + i] = static_cast<uint8_t>(mode);
  for (int i = 0; i < h4; ++i) leftModes[y4 + i] = static_cast<uint8_t>(mode);
}
