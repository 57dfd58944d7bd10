// Picture hashes of synthetic pictures laid out like decoded pictures (margins,
// padded strides, ALF shifts), against values computed independently by
// picture_hash_reference.py (hashlib's MD5, CRC and checksum written from the
// hash SEI semantics).
#include "picture_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "md5.h"
#include "orvia_test/temp_files.h"
#include "orvia_test/tree_paths.h"

namespace vvc {
namespace {

// Hashes synthetic pictures with known samples and compares the results with an external Python
// script, then checks the verdicts and log lines built on those hashes. A picture record is filled
// from a sample formula, turned into a view by pictureHashViewOf, and passed to the MD5, CRC and
// checksum functions. The later tests cover the log text, unknown hash types, hex formatting and
// the MD5 class alone. Log output is gathered in this one global string, which tests clear between
// checks.
std::string g_log;

// Appends instead of replacing, so a line that is logged in several calls can be compared as one
// string. A single message is cut at 1023 characters.
void captureLog(int, const char* format, va_list args) {
  char buffer[1024];
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  g_log += buffer;
}

// Captures log output for the lifetime of the object. Keep only one alive at a time: a second one
// would clear the shared text, and its destructor would remove the callback for both.
class LogCapture {
 public:
  LogCapture() {
    g_log.clear();
    vvcd_set_log_callback(captureLog);
  }
  ~LogCapture() { vvcd_set_log_callback(nullptr); }
};

// The reference script is given only the size and bit depth, so it has to produce the same samples
// by itself; a change to this formula must be made there too. Example: plane 1, x 2, y 1 at 8 bits
// gives 12 + 7 + 10 + 211 + 39 = 279, modulo 256 = 23.
uint32_t samplePattern(int plane, uint32_t x, uint32_t y, int bitDepth) {
  return (x * x * 3 + y * 7 + x * y * 5 + plane * 211 + (x ^ y) * 13) % (1u << bitDepth);
}

// A picture record with the decoded picture's field names and memory layout.
struct FakePicture {
  uint32_t width = 0, height = 0;
  uint8_t bytesPerSample = 1;
  // Strides count samples, not bytes; byte offsets need a factor of bytesPerSample.
  int32_t lumaStride = 0, cbStride = 0, crStride = 0;
  uint8_t* lumaOrigin = nullptr;
  uint8_t* cbOrigin = nullptr;
  uint8_t* crOrigin = nullptr;
  int32_t lumaAlfShift[2] = {0, 0};
  int32_t chromaAlfShift[2] = {0, 0};
  // Owns the bytes that the three origin pointers point into, so it must not be resized once they
  // are set.
  std::vector<uint8_t> memory;

  FakePicture(uint32_t w, uint32_t h, int bitDepth, int lumaShift, int chromaShift) {
    width = w;
    height = h;
    bytesPerSample = bitDepth == 8 ? 1 : 2;
    // Rounds up to a multiple of 64 and adds 4 margin samples on each side: a width of 50 gives 64
    // + 8 = 72.
    lumaStride = static_cast<int32_t>((w + 63) / 64 * 64 + 8);
    cbStride = crStride = static_cast<int32_t>((w / 2 + 31) / 32 * 32 + 8);
    const size_t lumaRows = (h + 63) / 64 * 64 + 8;
    const size_t cbRows = (h / 2 + 31) / 32 * 32 + 8;
    // Two more rows than Cb, so the two chroma planes differ in allocated size.
    const size_t crRows = cbRows + 2;
    const size_t lumaSize = lumaRows * lumaStride * bytesPerSample;
    const size_t cbSize = cbRows * cbStride * bytesPerSample;
    memory.resize(lumaSize + cbSize + crRows * crStride * bytesPerSample);
    // The fixed seed makes the noise repeatable. Because the margins hold noise and not zeros, a
    // hash that read past the picture area would not match.
    std::mt19937 rng(9);
    for (uint8_t& b : memory) b = static_cast<uint8_t>(rng());  // margins are not hashed
    uint8_t* bases[3] = {memory.data(), memory.data() + lumaSize, memory.data() + lumaSize + cbSize};
    const int32_t strides[3] = {lumaStride, cbStride, crStride};
    uint8_t* origins[3];
    // The origin lies 4 rows down and 4 samples in, which leaves room for a shift of up to 4
    // towards the top left.
    for (int c = 0; c < 3; ++c) origins[c] = bases[c] + (4 * strides[c] + 4) * bytesPerSample;
    lumaOrigin = origins[0];
    cbOrigin = origins[1];
    crOrigin = origins[2];
    lumaAlfShift[0] = lumaAlfShift[1] = lumaShift;
    chromaAlfShift[0] = chromaAlfShift[1] = chromaShift;
    for (int c = 0; c < 3; ++c) {
      const int shift = c == 0 ? lumaShift : chromaShift;
      const uint32_t pw = c == 0 ? w : w / 2;
      const uint32_t ph = c == 0 ? h : h / 2;
      for (uint32_t y = 0; y < ph; ++y) {
        for (uint32_t x = 0; x < pw; ++x) {
          // The shift moves the stored picture up and left of its origin. With shift 4 and stride
          // 72, sample (0, 0) lands at -4 * 72 - 4 = -292, exactly the start of the plane. The
          // casts to a signed type keep y - shift from wrapping around as unsigned.
          const std::ptrdiff_t pos = (static_cast<std::ptrdiff_t>(y) - shift) * strides[c] +
                                     static_cast<std::ptrdiff_t>(x) - shift;
          const uint32_t v = samplePattern(c, x, y, bitDepth);
          uint8_t* p = origins[c] + pos * bytesPerSample;
          // Low byte first; 10-bit samples put their upper bits in the second byte.
          p[0] = static_cast<uint8_t>(v);
          if (bytesPerSample == 2) p[1] = static_cast<uint8_t>(v >> 8);
        }
      }
    }
  }
};

// Reads two digits per byte. An odd digit at the end is dropped, and an empty string gives an
// empty vector.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Each vector holds the digests of the three planes one after the other.
struct Reference {
  std::vector<uint8_t> md5, crc, checksum;
};

// Runs the script and reads its output as pairs of a key and a hex string; other keys are ignored.
// If the pipe cannot be opened, the failure is recorded and the vectors stay empty, since these
// checks do not stop the test.
Reference runReference(uint32_t w, uint32_t h, int bitDepth) {
  const std::string command = std::string("/usr/bin/python3 ") + orvia_test::sourcePath(PICTURE_HASH_REFERENCE_SCRIPT) +
                              " " + std::to_string(w) + " " + std::to_string(h) + " " +
                              std::to_string(bitDepth);
  FILE* pipe = popen(command.c_str(), "r");
  Reference ref;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return ref;
  }
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // The output has been read to its end by now, so pclose only waits for the script and returns
  // its exit status.
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::istringstream lines(output);
  std::string key, value;
  while (lines >> key >> value) {
    if (key == "md5") ref.md5 = fromHex(value);
    if (key == "crc") ref.crc = fromHex(value);
    if (key == "checksum") ref.checksum = fromHex(value);
  }
  // Three planes of 16 bytes each.
  EXPECT_EQ(ref.md5.size(), 48u) << output;
  return ref;
}

struct HashCase {
  uint32_t width, height;
  int bitDepth, lumaShift, chromaShift;
};

class PictureHash : public ::testing::TestWithParam<HashCase> {};

// Computes the three hash kinds for one picture and compares them as hex, so that a failure prints
// readable digests.
TEST_P(PictureHash, MatchesIndependentReference) {
  const HashCase c = GetParam();
  const FakePicture picture(c.width, c.height, c.bitDepth, c.lumaShift, c.chromaShift);
  const PictureHashPicture view = pictureHashViewOf(picture);
  const Reference ref = runReference(c.width, c.height, c.bitDepth);

  std::vector<uint8_t> md5;
  computePictureMd5(view, &md5, c.bitDepth, c.bitDepth);
  EXPECT_EQ(hashToHex(md5, 0), hashToHex(ref.md5, 0));
  std::vector<uint8_t> crc, checksum;
  // MD5 covers the whole picture in one call, while CRC and checksum are called per plane and add
  // their bytes to the same vector, which must end up in plane order.
  for (const PictureHashPlane& plane : view.planes) {
    computePictureCrc(plane, view.bytesPerSample, c.bitDepth, &crc);
    computePictureChecksum(plane, view.bytesPerSample, c.bitDepth, &checksum);
  }
  EXPECT_EQ(hashToHex(crc, 0), hashToHex(ref.crc, 0));
  EXPECT_EQ(hashToHex(checksum, 0), hashToHex(ref.checksum, 0));

  // The check accepts each correct message and refuses a corrupted one.
  LogCapture log;
  // The index is the hash type passed to the check: 0 MD5, 1 CRC, 2 checksum.
  const std::vector<uint8_t>* refs[3] = {&ref.md5, &ref.crc, &ref.checksum};
  for (int type = 0; type < 3; ++type) {
    EXPECT_EQ(checkPictureHash(view, type, refs[type], c.bitDepth, c.bitDepth, 32), 0) << type;
    std::vector<uint8_t> corrupted = *refs[type];
    // Changes a single bit in the last byte, which belongs to the last plane, so the comparison
    // has to reach the very end to notice it.
    corrupted.back() ^= 1;
    EXPECT_EQ(checkPictureHash(view, type, &corrupted, c.bitDepth, c.bitDepth, 32), 1) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(Pictures, PictureHash,
                         ::testing::Values(HashCase{64, 32, 8, 0, 0}, HashCase{50, 18, 8, 4, 0},
                                           HashCase{20, 10, 10, 0, 4}, HashCase{130, 66, 10, 4, 4},
                                           HashCase{520, 8, 10, 4, 0}, HashCase{8, 516, 8, 0, 4}),
                         [](const ::testing::TestParamInfo<HashCase>& info) {
                           // GoogleTest needs unique names made of letters, digits and
                           // underscores; the second case becomes 50x18_8bit_shift40.
                           const HashCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
                                  std::to_string(c.bitDepth) + "bit_shift" +
                                  std::to_string(c.lumaShift) + std::to_string(c.chromaShift);
                         });

// A minimal stand-alone message with just a type and the hash bytes; the default type 0 selects
// MD5.
struct ToyHashSei {
  int32_t dph_sei_hash_type = 0;
  std::vector<uint8_t> hash;
};

TEST(PictureHashCheck, LogLinesAndVerdicts) {
  const FakePicture picture(16, 8, 8, 0, 0);
  const PictureHashPicture view = pictureHashViewOf(picture);
  std::vector<uint8_t> md5;
  computePictureMd5(view, &md5, 8, 8);
  const std::string hex = hashToHex(md5, 16);
  LogCapture log;

  // The cast gives the null pointer its message type. Without a message there is nothing to
  // compare, so the verdict is 0 and the log says unknown.
  EXPECT_EQ(checkPictureHash(view, static_cast<const ToyHashSei*>(nullptr), 8, 8, 32), 0);
  EXPECT_EQ(g_log, "[:,(unk)] ");

  g_log.clear();
  ToyHashSei sei;
  sei.hash = md5;
  EXPECT_EQ(checkPictureHash(view, &sei, 8, 8, 32), 0);
  EXPECT_EQ(g_log, "[MD5:" + hex + ",(OK)] ");
  // Groups of 16 bytes split the 48-byte digest into three planes, hence two commas.
  EXPECT_EQ(std::count(hex.begin(), hex.end(), ','), 2);

  g_log.clear();
  sei.hash[0] ^= 0x80;
  EXPECT_EQ(checkPictureHash(view, &sei, 8, 8, 32), 1);
  // On a mismatch the computed hash comes first and the received one follows.
  EXPECT_EQ(g_log, "[MD5:" + hex + ",(***ERROR***)] [rxMD5:" + hashToHex(sei.hash, 16) + "] ");

  // Same leading bytes but a different length is still a mismatch.
  for (size_t size : {md5.size() + 1, md5.size() - 1}) {
    // Restores the correct digest, because the previous pass changed its length.
    sei.hash = md5;
    sei.hash.resize(size, 0);
    EXPECT_EQ(checkPictureHash(view, &sei, 8, 8, 32), 1) << size;
  }
}

// No hash is computed for an unknown type, so the received bytes are compared with an empty
// result: an empty message matches and returns 0, while two bytes do not and return 1.
TEST(PictureHashCheck, UnknownHashType) {
  const FakePicture picture(16, 8, 10, 0, 0);
  const PictureHashPicture view = pictureHashViewOf(picture);
  FILE* diagnostics = orvia_test::tempStream();
  ASSERT_NE(diagnostics, nullptr);
  setDiagnosticStream(diagnostics);
  LogCapture log;
  const std::vector<uint8_t> empty;
  EXPECT_EQ(checkPictureHash(view, 3, &empty, 10, 10, 32), 0);
  EXPECT_EQ(g_log, "[:,(OK)] ");
  const std::vector<uint8_t> some = {1, 2};
  EXPECT_EQ(checkPictureHash(view, 7, &some, 10, 10, 32), 1);
  // Detaches the stream before it is closed below, so later diagnostics cannot write to a closed
  // file.
  setDiagnosticStream(nullptr);
  std::rewind(diagnostics);
  char text[128] = {};
  const size_t n = std::fread(text, 1, sizeof(text) - 1, diagnostics);
  std::fclose(diagnostics);
  // One line for each of the two calls, whatever their verdict.
  EXPECT_EQ(std::string(text, n), "272 Unknown hash type\n272 Unknown hash type\n");
}

// Zero means no separators, -1 a comma between single bytes, and a positive number the group size
// in bytes. A short last group is kept, and no comma follows it.
TEST(PictureHashCheck, HexGrouping) {
  const std::vector<uint8_t> bytes = {0x00, 0x1f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(hashToHex(bytes, 0), "001fa0ff7e");
  EXPECT_EQ(hashToHex(bytes, -1), "00,1f,a0,ff,7e");
  EXPECT_EQ(hashToHex(bytes, 2), "001f,a0ff,7e");
  EXPECT_EQ(hashToHex(bytes, 16), "001fa0ff7e");
  EXPECT_EQ(hashToHex({}, -1), "");
}

// RFC 1321's test suite, fed in uneven pieces.
TEST(Md5, RfcTestSuite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& c : cases) {
    // MD5 works on 64-byte blocks, so these sizes cover single bytes, pieces that straddle a block
    // boundary, exact blocks and the whole message at once. The 80-byte message in pieces of 7
    // takes 11 full pieces and one of 3. For the empty message update is not called at all.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
      Md5 md5;
      const auto* data = reinterpret_cast<const uint8_t*>(c.first.data());
      for (size_t i = 0; i < c.first.size(); i += piece)
        md5.update(data + i, std::min(piece, c.first.size() - i));
      uint8_t digest[16];
      md5.finish(digest);
      EXPECT_EQ(hashToHex(std::vector<uint8_t>(digest, digest + 16), 0), c.second)
          << '"' << c.first << "\" in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vvc
