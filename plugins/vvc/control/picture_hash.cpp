/*
 * Turns the three planes of a finished picture into one digest byte string and compares it with
 * the bytes received for that picture. The checker picks the method from the hash type and gathers
 * the planes' results in one vector, in plane order, so a single vector comparison covers the
 * whole picture. All three methods find their rows through the same address helper, which undoes
 * nothing in memory but follows the displaced samples. No state outlives a call: each hashing
 * function only appends to the vector it is given, so the order of the calls fixes the order of
 * the bytes.
 */
#include "picture_hash.h"

#include "log.h"
#include "md5.h"

namespace vvc {
namespace {

// Row y of a plane, at its ALF-shifted position.
inline const uint8_t* rowOf(const PictureHashPlane& plane, int bytesPerSample, uint32_t y) {
  // The row is made signed before the shift is taken off, since the first rows lie before the
  // origin. With shifts of 4 and a stride of 100, row 0 starts at -4 * 100 - 4 = -404 samples, or
  // -808 bytes at two bytes per sample.
  const std::ptrdiff_t offset =
      (static_cast<std::ptrdiff_t>(y) - plane.shiftY) * plane.stride - plane.shiftX;
  return plane.origin + offset * bytesPerSample;
}

inline uint32_t sampleAt(const uint8_t* row, int bytesPerSample, uint32_t x) {
  if (bytesPerSample == 1) return row[x];
  // Joined byte by byte, so the result does not depend on the host's byte order: 0x34 then 0x02
  // gives 0x234.
  return static_cast<uint32_t>(row[2 * x]) | static_cast<uint32_t>(row[2 * x + 1]) << 8;
}

void md5OfPlane(const PictureHashPlane& plane, int bytesPerSample, int bitDepth,
                std::vector<uint8_t>* out) {
  Md5 md5;
  // The hashed width follows the bit depth, not the storage, so 8-bit samples kept in 16-bit words
  // still count as one byte each.
  const int outBytes = bitDepth <= 8 ? 1 : 2;
  if (outBytes == bytesPerSample) {
    // Samples are stored as the hash reads them (bytes, or 16-bit little
    // endian): the rows go in as they are.
    for (uint32_t y = 0; y < plane.height; ++y)
      md5.update(rowOf(plane, bytesPerSample, y), static_cast<size_t>(plane.width) * outBytes);
    uint8_t digest[16];
    md5.finish(digest);
    out->insert(out->end(), digest, digest + 16);
    return;
  }
  // Storage and hashed widths differ here, so each row is repacked first. The one line buffer
  // serves all rows because every pass overwrites it completely.
  std::vector<uint8_t> line(static_cast<size_t>(plane.width) * outBytes);
  for (uint32_t y = 0; y < plane.height; ++y) {
    const uint8_t* row = rowOf(plane, bytesPerSample, y);
    for (uint32_t x = 0; x < plane.width; ++x) {
      const uint32_t s = sampleAt(row, bytesPerSample, x);
      if (outBytes == 1) {
        line[x] = static_cast<uint8_t>(s);
      } else {
        line[2 * x] = static_cast<uint8_t>(s);
        line[2 * x + 1] = static_cast<uint8_t>(s >> 8);
      }
    }
    md5.update(line.data(), line.size());
  }
  uint8_t digest[16];
  md5.finish(digest);
  out->insert(out->end(), digest, digest + 16);
}

}  // namespace

void computePictureMd5(const PictureHashPicture& picture, std::vector<uint8_t>* out,
                       int bitDepthLuma, int bitDepthChroma) {
  for (int c = 0; c < 3; ++c) {
    md5OfPlane(picture.planes[c], picture.bytesPerSample, c == 0 ? bitDepthLuma : bitDepthChroma,
               out);
  }
}

void computePictureCrc(const PictureHashPlane& plane, int bytesPerSample, int bitDepth,
                       std::vector<uint8_t>* out) {
  // The CRC runs over the same byte string as the MD5: one byte per sample up
  // to 8 bits, else the low byte then the high byte; each byte's bits most
  // significant first.
  const bool twoBytes = bitDepth > 8;
  uint32_t crc = 0xFFFF;
  // Shifts one message bit in at the bottom and folds in the polynomial when a 1 leaves the top.
  // From 0xFFFF, a 1 bit gives 0xFFFF ^ 0x1021 = 0xEFDE.
  auto feed = [&crc](uint32_t bit) {
    const uint32_t msb = (crc >> 15) & 1;
    crc = (((crc << 1) + bit) & 0xFFFF) ^ (msb * 0x1021);
  };
  for (uint32_t y = 0; y < plane.height; ++y) {
    const uint8_t* row = rowOf(plane, bytesPerSample, y);
    for (uint32_t x = 0; x < plane.width; ++x) {
      const uint32_t s = sampleAt(row, bytesPerSample, x);
      for (int b = 7; b >= 0; --b) feed((s >> b) & 1);
      if (twoBytes) {
        for (int b = 15; b >= 8; --b) feed((s >> b) & 1);
      }
    }
  }
  // Message bits enter at the low end, so 16 zero bits are needed to push the last ones through
  // the register; without them the result would be a different CRC.
  for (int i = 0; i < 16; ++i) feed(0);
  out->push_back(static_cast<uint8_t>(crc >> 8));
  out->push_back(static_cast<uint8_t>(crc));
}

void computePictureChecksum(const PictureHashPlane& plane, int bytesPerSample, int bitDepth,
                            std::vector<uint8_t>* out) {
  uint32_t sum = 0;
  for (uint32_t y = 0; y < plane.height; ++y) {
    const uint8_t* row = rowOf(plane, bytesPerSample, y);
    for (uint32_t x = 0; x < plane.width; ++x) {
      // Ties each byte to its position, so swapped samples can change the sum. At x = 300, y = 2
      // the mask is 44 ^ 2 ^ 1 ^ 0 = 47; a 10-bit sample 0x234 then adds (0x34 ^ 47) + (0x02 ^ 47)
      // = 27 + 45 = 72. The sum wraps modulo 2^32.
      const uint32_t mask = (x & 0xFF) ^ (y & 0xFF) ^ (x >> 8) ^ (y >> 8);
      const uint32_t s = sampleAt(row, bytesPerSample, x);
      sum += (s & 0xFF) ^ mask;
      if (bitDepth > 8) sum += (s >> 8) ^ mask;
    }
  }
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(sum >> shift));
}

std::string hashToHex(const std::vector<uint8_t>& bytes, int groupSize) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The sign test comes before the modulo, so a group size of 0 never divides.
    const bool comma = i != 0 && (groupSize < 0 || (groupSize > 0 && i % groupSize == 0));
    if (comma) text += ',';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

int checkPictureHash(const PictureHashPicture& picture, int hashType,
                     const std::vector<uint8_t>* received, int bitDepthLuma, int bitDepthChroma,
                     int logLevel) {
  const char* typeName = "";
  std::vector<uint8_t> computed;
  int groupSize = 0;
  const char* verdict = "(unk)";
  int mismatch = 0;
  if (received != nullptr) {
    switch (hashType) {
      case 0:
        typeName = "MD5";
        computePictureMd5(picture, &computed, bitDepthLuma, bitDepthChroma);
        groupSize = 16;
        break;
      case 1:
      case 2:
        typeName = hashType == 1 ? "CRC" : "Checksum";
        for (int c = 0; c < 3; ++c) {
          const int depth = c == 0 ? bitDepthLuma : bitDepthChroma;
          if (hashType == 1) {
            computePictureCrc(picture.planes[c], picture.bytesPerSample, depth, &computed);
          } else {
            computePictureChecksum(picture.planes[c], picture.bytesPerSample, depth, &computed);
          }
        }
        break;
      default:
        printDiagnostic("%d %s\n", 272, "Unknown hash type");
        break;
    }
    // Lengths count too: an unknown type leaves the computed bytes empty, which mismatches any
    // non-empty message.
    mismatch = computed != *received ? 1 : 0;
    verdict = mismatch ? "(***ERROR***)" : "(OK)";
  }
  vvcd_log_print(logLevel, "[%s:%s,%s] ", typeName, hashToHex(computed, groupSize).c_str(),
                 verdict);
  // Set only when a message was received, which is what allows the dereference below.
  if (mismatch) {
    vvcd_log_print(logLevel, "[rx%s:%s] ", typeName, hashToHex(*received, groupSize).c_str());
  }
  return mismatch;
}

}  // namespace vvc
