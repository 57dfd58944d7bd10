// Bit reader, syntax element reader, Annex B extraction and RBSP conversion.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "bit_writer.h"
#include "log.h"
#include "name_tables.h"
#include "nal_driver.h"
#include "nal_unit.h"
#include "records.h"
#include "sei.h"
#include "syntax_reader.h"

namespace vvc {
namespace {

using test::BitWriter;

// The reader takes over the bytes and starts at bit 0, with no NAL header skipped.
VvcBitReader readerOver(std::vector<uint8_t> bytes) {
  VvcBitReader r;
  r.data = std::move(bytes);
  return r;
}

// Captures what the library logs.
class LogCapture {
 public:
  // The list is static and outlives each capture, so it is emptied here to keep lines of an
  // earlier test out of the counts.
  LogCapture() {
    lines().clear();
    vvcd_set_log_callback(&LogCapture::callback);
  }
  // Unregistering on scope exit keeps later tests from adding to the list.
  ~LogCapture() { vvcd_set_log_callback(nullptr); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }

 private:
  // The log interface takes a plain function pointer, which carries no object; this is why the
  // function and the list it fills are static. Text beyond 511 characters is cut by vsnprintf.
  static void callback(int, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    lines().push_back(text);
  }
};

// 0xA5 is 10100101: the first read takes 101, the second the remaining 00101 plus the upper half
// of 0x3C. The 20-bit read then covers C, FF and 01. After 33 of 40 bits, 7 are left.
TEST(BitReader, ReadsMostSignificantBitFirstAcrossBytes) {
  VvcBitReader r = readerOver({0xA5, 0x3C, 0xFF, 0x01, 0x80});
  uint32_t v = 0;
  r.readBits(3, &v);
  EXPECT_EQ(v, 5u);  // 101
  r.readBits(9, &v);
  EXPECT_EQ(v, 0x053u);  // 00101 0011
  r.readBits(20, &v);
  EXPECT_EQ(v, 0xCFF01u);
  r.readBits(1, &v);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(r.bitsLeft(), 7u);
}

// At offset 4 a 32-bit value touches five bytes, so it cannot be gathered from four bytes alone.
// The leading nibble 0 is skipped and the final nibble 9 stays unread.
TEST(BitReader, ReadsThirtyTwoBitsAtAnyOffset) {
  VvcBitReader r = readerOver({0x01, 0x23, 0x45, 0x67, 0x89});
  uint32_t v = 0;
  r.readBits(4, &v);
  r.readBits(32, &v);
  EXPECT_EQ(v, 0x12345678u);
}

// Four bits remain when eight are requested. The result is the fixed value 1 and not the remaining
// 0xB, which a later request that fits still finds. bitsRead counts 4 + 8 = 12, so it can exceed
// the position and does not complement bitsLeft after a failed read.
TEST(BitReader, ReadPastTheEndYieldsOneAndDoesNotMove) {
  VvcBitReader r = readerOver({0xAB});
  uint32_t v = 0;
  r.readBits(4, &v);
  r.readBits(8, &v);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(r.bitsLeft(), 4u);
  EXPECT_EQ(r.bitsRead(), 12u);  // requested bits are counted anyway
  r.readBits(4, &v);
  EXPECT_EQ(v, 0xBu);
}

TEST(BitReader, MoreThan32BitsPrintsAndYieldsOne) {
  char buffer[64] = {};
  FILE* stream = fmemopen(buffer, sizeof(buffer), "w");
  setDiagnosticStream(stream);
  VvcBitReader r = readerOver({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  uint32_t v = 0;
  r.readBits(33, &v);
  // The global stream is reset before the close so that no later diagnostic goes to a closed file.
  // The close flushes the text into the buffer, so the comparison has to come after it.
  setDiagnosticStream(nullptr);
  std::fclose(stream);
  EXPECT_EQ(v, 1u);
  EXPECT_STREQ(buffer, "too many bits read");
  EXPECT_EQ(r.bitsLeft(), 40u);
}

// Peeking leaves the position alone and, unlike readBits, accepts a request longer than the
// remaining data.
TEST(BitReader, PeekPadsMissingBitsWithZeros) {
  VvcBitReader r = readerOver({0xFF, 0xC0});
  uint32_t v = 0;
  r.readBits(6, &v);  // 10 bits left: 11 1100 0000
  r.peekBits(16, &v);
  EXPECT_EQ(v, 0xF000u);  // 1111000000 then six zeros
  EXPECT_EQ(r.bitsLeft(), 10u);
}

// The return value is the number of bits consumed: 8 when the marker starts a byte, 1 when just
// the last bit of a byte is left. 0x40 fails because its first bit is 0, and 0x81 because a 1
// follows the stop bit. Each failure logs one line.
TEST(BitReader, ByteAlignment) {
  VvcBitReader aligned = readerOver({0x80});
  EXPECT_EQ(aligned.readByteAlignment(), 8);
  VvcBitReader oneLeft = readerOver({0x01});
  uint32_t v = 0;
  oneLeft.readBits(7, &v);
  EXPECT_EQ(oneLeft.readByteAlignment(), 1);
  LogCapture log;
  VvcBitReader badStop = readerOver({0x40});
  EXPECT_EQ(badStop.readByteAlignment(), -1);
  VvcBitReader badZero = readerOver({0x81});
  EXPECT_EQ(badZero.readByteAlignment(), -1);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find("function is readByteAlignment"), std::string::npos);
}

// The copy is repacked from bit 0 of a new buffer. Twenty bits of 12 34 56 give 12 34 50, the
// unused low half being zero, and the source advances to its last 4 bits. From offset 4, eight
// bits of 12 34 give 23. If the source runs short, the missing part is zero, so the result still
// has the requested size.
TEST(BitReader, ExtractSubStream) {
  VvcBitReader aligned = readerOver({0x12, 0x34, 0x56});
  std::unique_ptr<VvcBitReader> sub = aligned.extractSubStream(20);
  EXPECT_EQ(sub->data, (std::vector<uint8_t>{0x12, 0x34, 0x50}));
  EXPECT_EQ(aligned.bitsLeft(), 4u);
  VvcBitReader shifted = readerOver({0x12, 0x34});
  uint32_t v = 0;
  shifted.readBits(4, &v);
  sub = shifted.extractSubStream(8);
  EXPECT_EQ(sub->data, (std::vector<uint8_t>{0x23}));
  VvcBitReader shortOne = readerOver({0xAA});
  sub = shortOne.extractSubStream(24);
  EXPECT_EQ(sub->data, (std::vector<uint8_t>{0xAA, 0x00, 0x00}));
}

// One bit pattern with its unsigned and its signed reading.
struct ExpGolombCase {
  std::vector<uint8_t> bits;  // MSB first, padded with ones
  uint32_t ue;
  int32_t se;
};

class ExpGolombTest : public ::testing::TestWithParam<ExpGolombCase> {};

// Decoding consumes the bits, so each interpretation gets its own reader over the same bytes.
TEST_P(ExpGolombTest, DecodesCodeNumbers) {
  const ExpGolombCase& c = GetParam();
  VvcBitReader a = readerOver(c.bits), b = readerOver(c.bits);
  SyntaxReader r;
  r.setBitstream(&a);
  EXPECT_EQ(r.uvlc(), c.ue);
  r.setBitstream(&b);
  EXPECT_EQ(r.svlc(), c.se);
}

// The last case has 16 zeros, a 1 and 16 suffix zeros, so k = 65536: unsigned that is 65535, and
// signed 65536 / 2 = 32768. It needs 33 bits, hence the fifth byte.
INSTANTIATE_TEST_SUITE_P(Codes, ExpGolombTest,
                         ::testing::Values(ExpGolombCase{{0x80}, 0, 0},      // 1
                                           ExpGolombCase{{0x40}, 1, 1},      // 010
                                           ExpGolombCase{{0x60}, 2, -1},     // 011
                                           ExpGolombCase{{0x20}, 3, 2},      // 00100
                                           ExpGolombCase{{0x28}, 4, -2},     // 00101
                                           ExpGolombCase{{0x00, 0x00, 0x80, 0x00, 0x00}, 65535, 32768}));

// The prefix of 16 and the suffix 1 make k = 65536 + 1, and the unsigned value is one less.
TEST(SyntaxReader, PrefixRunningIntoTheEndTerminates) {
  VvcBitReader bs = readerOver({0x00, 0x00});
  SyntaxReader r;
  r.setBitstream(&bs);
  // Sixteen zeros, then the exhausted reader yields 1; the suffix read past
  // the end yields 1 too.
  EXPECT_EQ(r.uvlc(), 65536u);
  EXPECT_EQ(r.uvlc(), 0u);  // exhausted: first bit reads 1
}

// The initial 7 shows that the output is overwritten even on failure. The source line number in
// the message is left out of the comparison, so moving code in the reader does not break this
// test. No bit is consumed.
TEST(SyntaxReader, ZeroLengthCodeLogsAndYieldsZero) {
  LogCapture log;
  VvcBitReader bs = readerOver({0xFF});
  SyntaxReader r;
  r.setBitstream(&bs);
  uint32_t v = 7;
  EXPECT_EQ(r.xReadCode(0, v), -1);
  EXPECT_EQ(v, 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[kemvvc] function is xReadCode, line is ", 0), 0u);
  EXPECT_NE(log.lines()[0].find("status is -1\n"), std::string::npos);
  EXPECT_EQ(bs.bitsLeft(), 8u);
}

// Mixes the three descriptors at arbitrary bit offsets. The fixed seed makes a failure repeatable.
TEST(BitWriterRoundTrip, RandomElementsReadBack) {
  BitWriter w;
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps by definition, so the generator gives the same sequence on each
  // platform with 32-bit unsigned int.
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  // The first member tells how to read the element back: a positive number is a fixed length in
  // bits, -1 is unsigned and -2 signed Exp-Golomb.
  std::vector<std::pair<int, uint32_t>> written;
  for (int i = 0; i < 2000; ++i) {
    const int kind = next() % 3;
    // The random shift varies the magnitude, so short and long codes both occur.
    const uint32_t value = next() >> (next() % 32);
    if (kind == 0) {
      const int bits = 1 + static_cast<int>(next() % 32);
      // Shifting a 32-bit one by 32 is undefined, so the full width bypasses the mask.
      const uint32_t v = bits == 32 ? value : value & ((1u << bits) - 1);
      w.u(v, bits);
      written.push_back({bits, v});
    } else if (kind == 1) {
      // Halving keeps v + 1 at 2^31 or less, so the prefix has at most 31 zeros and stays out of
      // the reader's saturating range.
      const uint32_t v = value >> 1;
      w.ue(v);
      written.push_back({-1, v});
    } else {
      // The range is -2^28 to 3 * 2^28 - 1, which covers both signs without overflow.
      const int32_t v = static_cast<int32_t>(value >> 2) - (1 << 28);
      w.se(v);
      written.push_back({-2, static_cast<uint32_t>(v)});
    }
  }
  VvcBitReader bs = readerOver(w.data());
  SyntaxReader r;
  r.setBitstream(&bs);
  // The elements have no separators, so they must be read in the order written; one wrong length
  // would shift all that follows.
  for (const auto& [kind, v] : written) {
    if (kind > 0)
      ASSERT_EQ(r.code(static_cast<uint32_t>(kind)), v);
    else if (kind == -1)
      ASSERT_EQ(r.uvlc(), v);
    else
      ASSERT_EQ(r.svlc(), static_cast<int32_t>(v));
  }
}

// The start codes are removed from the result. The 00 after the second one is the first header
// byte of that unit and must not be taken for padding.
TEST(AnnexB, SplitsUnitsAtStartCodes) {
  const std::vector<uint8_t> stream = {0x00, 0x00, 0x01, 0x40, 0x01, 0xAA, 0x00, 0x00, 0x01, 0x00, 0x79, 0xBB};
  const auto units = splitNalUnits(stream);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (std::vector<uint8_t>{0x40, 0x01, 0xAA}));
  EXPECT_EQ(units[1], (std::vector<uint8_t>{0x00, 0x79, 0xBB}));
}

// Of the five zeros before the 01, the last two belong to the three-byte prefix, the one before
// them is the zero byte, and the first two count as leading. The sum 2 + 1 + 3 matches the six
// bytes ahead of the unit.
TEST(AnnexB, CountsLeadingZeroBytesAndZeroByte) {
  const std::vector<uint8_t> stream = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x79, 0x55};
  ByteStreamReader reader;
  reader.setInput(stream.data(), stream.size());
  std::vector<uint8_t> unit;
  ByteStreamStats stats;
  EXPECT_TRUE(reader.readNalUnit(unit, stats));
  EXPECT_EQ(stats.leadingZero8BitsCount, 2u);
  EXPECT_EQ(stats.zeroByteCount, 1u);
  EXPECT_EQ(stats.startCodePrefixBytes, 3u);
  EXPECT_EQ(unit, (std::vector<uint8_t>{0x00, 0x79, 0x55}));
}

// A false return with an empty unit is not the end of the input: the reader keeps its place, and
// the next call returns the unit behind the start code.
TEST(AnnexB, NonZeroLeadingByteIsDroppedWithItsLine) {
  char buffer[128] = {};
  FILE* stream = fmemopen(buffer, sizeof(buffer), "w");
  setDiagnosticStream(stream);
  const std::vector<uint8_t> bytes = {0x07, 0x00, 0x00, 0x01, 0x00, 0x79, 0x11};
  ByteStreamReader reader;
  reader.setInput(bytes.data(), bytes.size());
  std::vector<uint8_t> unit;
  ByteStreamStats stats;
  EXPECT_FALSE(reader.readNalUnit(unit, stats));
  EXPECT_TRUE(unit.empty());
  EXPECT_TRUE(reader.readNalUnit(unit, stats));
  setDiagnosticStream(nullptr);
  std::fclose(stream);
  EXPECT_EQ(unit, (std::vector<uint8_t>{0x00, 0x79, 0x11}));
  EXPECT_STREQ(buffer, "89 Leading zero bits not zero\n");
}

// The final 00 stays in the unit, since extraction does not strip it. Dropping trailing zeros is
// left to convertPayloadToRBSP.
TEST(AnnexB, InputEndingInsideAUnitYieldsThePartialUnit) {
  const std::vector<uint8_t> stream = {0x00, 0x00, 0x01, 0x00, 0x79, 0x12, 0x00};
  const auto units = splitNalUnits(stream);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], (std::vector<uint8_t>{0x00, 0x79, 0x12, 0x00}));
}

TEST(AnnexB, LookAheadOfAFailedCallPrecedesTheNextInput) {
  FILE* sink = std::fopen("/dev/null", "w");
  setDiagnosticStream(sink);
  // The first call fails on the nonzero leading byte; the start code it has
  // already looked at is taken before the next call's bytes.
  const std::vector<uint8_t> first = {0x07, 0x00, 0x00, 0x01};
  const std::vector<uint8_t> second = {0x00, 0x79, 0x44};
  ByteStreamReader reader;
  std::vector<uint8_t> unit;
  ByteStreamStats stats;
  reader.setInput(first.data(), first.size());
  EXPECT_FALSE(reader.readNalUnit(unit, stats));
  EXPECT_TRUE(unit.empty());
  // Supplying new input must not discard the look-ahead, or the start code would be lost and these
  // bytes would have no prefix.
  reader.setInput(second.data(), second.size());
  EXPECT_TRUE(reader.readNalUnit(unit, stats));
  EXPECT_EQ(unit, (std::vector<uint8_t>{0x00, 0x79, 0x44}));
  setDiagnosticStream(nullptr);
  std::fclose(sink);
}

TEST(AnnexB, ZeroRunEndingInANonZeroByte) {
  char buffer[128] = {};
  FILE* stream = fmemopen(buffer, sizeof(buffer), "w");
  setDiagnosticStream(stream);
  // 00 00 00 02 is no start code: the zeros are leading bytes and the 02 is
  // dropped with its line; the unit after the next start code survives.
  const std::vector<uint8_t> bytes = {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x79};
  // splitNalUnits goes on after the failed read and adds no empty entry for it, hence one unit.
  const auto units = splitNalUnits(bytes);
  setDiagnosticStream(nullptr);
  std::fclose(stream);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], (std::vector<uint8_t>{0x00, 0x79}));
  EXPECT_STREQ(buffer, "89 Leading zero bits not zero\n");
}

// Fills in the raw bytes alone; the header fields get their values from read().
VvcNalUnit unitOf(std::vector<uint8_t> bytes) {
  VvcNalUnit nal;
  nal.payload.data = std::move(bytes);
  return nal;
}

// Positions are indexes into the coded bytes before any removal, header included. The second 03 is
// therefore recorded as 9, although one byte ahead of it is already gone. Header byte 0x79 holds
// type 15 in its upper five bits and TemporalId plus one, here 1, in the lower three.
TEST(Rbsp, RemovesEmulationPreventionAndRecordsPositions) {
  VvcNalUnit nal = unitOf({0x00, 0x79, 0x00, 0x00, 0x03, 0x01, 0x55, 0x00, 0x00, 0x03, 0x00, 0x80});
  ASSERT_EQ(read(nal), 0);
  EXPECT_EQ(nal.payload.data, (std::vector<uint8_t>{0x00, 0x79, 0x00, 0x00, 0x01, 0x55, 0x00, 0x00, 0x00, 0x80}));
  EXPECT_EQ(nal.payload.removedEpbPositions, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(nal.nal_unit_type, NAL_SPS);
  EXPECT_EQ(nal.temporalId, 0);
}

// The first unit contains 00 00 01, which may not occur inside a unit, and the second an 03
// followed by 04, which is above the permitted 3. The conversion logs first and read() then logs
// the same failure, so two units give at least four lines.
TEST(Rbsp, InvalidSequencesFailTheUnit) {
  LogCapture log;
  VvcNalUnit startCode = unitOf({0x00, 0x79, 0x00, 0x00, 0x01});
  EXPECT_EQ(read(startCode), -1);
  VvcNalUnit badFollower = unitOf({0x00, 0x79, 0x00, 0x00, 0x03, 0x04});
  EXPECT_EQ(read(badFollower), -1);
  ASSERT_GE(log.lines().size(), 4u);
  EXPECT_NE(log.lines()[0].find("function is convertPayloadToRBSP"), std::string::npos);
  EXPECT_NE(log.lines()[1].find("function is read,"), std::string::npos);
}

// Bit 0x40 of the first byte decides: with it clear, five bytes shrink to three, and with it set
// all five stay. A payload of nothing but zeros becomes empty and still returns 0, so success does
// not promise that there are bytes to parse.
TEST(Rbsp, TrailingZerosDroppedUnlessReservedBitSet) {
  VvcNalUnit plain = unitOf({0x00, 0x01, 0x80, 0x00, 0x00});
  ASSERT_EQ(convertPayloadToRBSP(plain), 0);
  EXPECT_EQ(plain.payload.data, (std::vector<uint8_t>{0x00, 0x01, 0x80}));
  VvcNalUnit reserved = unitOf({0x40, 0x01, 0x80, 0x00, 0x00});
  ASSERT_EQ(convertPayloadToRBSP(reserved), 0);
  EXPECT_EQ(reserved.payload.data.size(), 5u);
  VvcNalUnit allZero = unitOf({0x00, 0x00});
  ASSERT_EQ(convertPayloadToRBSP(allZero), 0);
  EXPECT_TRUE(allZero.payload.data.empty());
}

// The low three bits of the second byte are TemporalId plus one, so 1 means sub-layer 0, which is
// refused for this type, and 2 means sub-layer 1.
TEST(NalHeader, LayerAndStsaChecks) {
  LogCapture log;
  VvcNalUnit layer60 = unitOf({60, 0x79});
  EXPECT_EQ(read(layer60), -1);
  VvcNalUnit stsa = unitOf({0x00, (1 << 3) | 1});  // STSA, TemporalId 0, layer 0
  EXPECT_EQ(read(stsa), -1);
  VvcNalUnit stsaTid1 = unitOf({0x00, (1 << 3) | 2});
  EXPECT_EQ(read(stsaTid1), 0);
  EXPECT_EQ(stsaTid1.temporalId, 1);
  EXPECT_NE(log.lines()[0].find("function is readNalUnitHeader"), std::string::npos);
}

TEST(BitWriter, EmulationPreventionRoundTrip) {
  std::vector<uint8_t> rbsp;
  uint32_t seed = 7;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // About four in five bytes are zero and the others lie in 0..3, so runs that need escaping are
    // frequent.
    rbsp.push_back((seed >> 24) % 5 == 0 ? static_cast<uint8_t>((seed >> 8) & 3) : 0);
  }
  // Without a nonzero last byte the conversion would drop trailing zeros and the comparison would
  // fail.
  rbsp.push_back(0x80);
  VvcNalUnit nal = unitOf(test::makeNalUnit(NAL_PREFIX_SEI, rbsp));
  ASSERT_EQ(read(nal), 0);
  // The header is copied from the result, so the comparison tests the body alone.
  std::vector<uint8_t> expected = {nal.payload.data[0], nal.payload.data[1]};
  expected.insert(expected.end(), rbsp.begin(), rbsp.end());
  EXPECT_EQ(nal.payload.data, expected);
  EXPECT_FALSE(nal.payload.removedEpbPositions.empty());
}

// Numbers without a name of their own give a printable placeholder.
TEST(NameTables, NalAndSeiNames) {
  EXPECT_STREQ(nalUnitTypeName(4), "UNK");
  EXPECT_STREQ(nalUnitTypeName(11), "UNK");
  EXPECT_STREQ(nalUnitTypeName(26), "UNK");
  EXPECT_STREQ(nalUnitTypeName(25), "FD");
  EXPECT_STREQ(nalUnitTypeName(7), "IDR_W_RADL");
  EXPECT_STREQ(seiPayloadTypeName(168), "Unknown");
  EXPECT_STREQ(seiPayloadTypeName(132), "Decoded picture hash");
}

// Each diagonal runs from its lowest row upwards, so (0, 1) comes before (1, 0) in x, y order.
// raster is y * width + x, which makes (1, 1) in a 4x4 block 5.
TEST(NameTables, DiagonalScans) {
  const auto& s44 = diagonalScan(4, 4);
  ASSERT_EQ(s44.size(), 16u);
  const std::pair<int, int> start[6] = {{0, 0}, {0, 1}, {1, 0}, {0, 2}, {1, 1}, {2, 0}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(s44[i].x, start[i].first);
    EXPECT_EQ(s44[i].y, start[i].second);
  }
  EXPECT_EQ(s44[4].raster, 5u);
  EXPECT_EQ(s44[15].x, 3);
  EXPECT_EQ(s44[15].y, 3);
  const auto& s82 = diagonalScan(8, 2);
  ASSERT_EQ(s82.size(), 16u);
  // With two rows, the diagonal x + y = 2 has no row 2 to start from and begins at (1, 1).
  const std::pair<int, int> wide[7] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(s82[i].x, wide[i].first);
    EXPECT_EQ(s82[i].y, wide[i].second);
  }
  EXPECT_EQ(s82[15].x, 7);
  EXPECT_EQ(s82[15].y, 1);
  // 128 is 2^7, so its index is 7; 12 is no power of two and gives -1.
  EXPECT_EQ(sizeIndex().indexOf(128), 7);
  EXPECT_EQ(sizeIndex().indexOf(12), -1);
}

// Collecting leaves the messages in the list, so its result must not be freed as well. Taking
// moves them out, after which the two lists share no message and each is freed once.
TEST(SeiLists, TakeAndCollectByType) {
  SeiMessageList list = {new VvcSeiPictureTiming, new VvcSeiDecodedPictureHash, new VvcSeiPictureTiming};
  EXPECT_EQ(collectSeiByType(list, 132).size(), 1u);
  EXPECT_EQ(list.size(), 3u);
  SeiMessageList timing = takeSeiByType(list, 1);
  EXPECT_EQ(timing.size(), 2u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front()->payloadType(), 132);
  freeSeiList(timing);
  freeSeiList(list);
  EXPECT_TRUE(list.empty());
}

// The index is the chroma format: 1 halves both directions, 2 the horizontal one only, and 0 and 3
// neither.
TEST(Records, WindowUnitsAndVersion) {
  EXPECT_EQ(m_winUnitX[1], 2);
  EXPECT_EQ(m_winUnitY[1], 2);
  EXPECT_EQ(m_winUnitX[2], 2);
  EXPECT_EQ(m_winUnitY[2], 1);
  EXPECT_EQ(m_winUnitX[0], 1);
  EXPECT_EQ(m_winUnitY[3], 1);
  EXPECT_STREQ(kVvcDecoderVersion, "kemvvc-ed789be");
}

}  // namespace
}  // namespace vvc
