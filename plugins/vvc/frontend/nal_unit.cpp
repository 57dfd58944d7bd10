/*
 * Cuts an Annex B byte stream into NAL units, then turns a unit into its RBSP and header fields.
 * The reader holds a few bytes of lookahead so that start codes can be tested without consuming
 * them; readNalUnit appends the payload between two codes and returns true once the input has run
 * out. After that, read removes the emulation prevention bytes in place before it takes the header
 * bits.
 */
#include "nal_unit.h"

#include "log.h"

namespace vvc {

void ByteStreamReader::setInput(const uint8_t* data, size_t size) {
  data_ = data;
  size_ = data == nullptr ? 0 : size;
  pos_ = 0;
}

bool ByteStreamReader::fill(uint32_t count) {
  // New bytes enter at the low end, so the oldest held byte is the highest; on false, the bytes
  // already loaded stay held.
  while (held_ < count) {
    if (pos_ >= size_) return false;
    lookahead_ = (lookahead_ << 8) | data_[pos_++];
    ++held_;
  }
  return true;
}

bool ByteStreamReader::nextBytesAre(uint32_t count, uint32_t value) {
  if (!fill(count)) return false;
  // With 00 00 00 01 held, a count of 3 shifts by 8 and compares 000000, while a count of 4
  // compares all four bytes.
  const uint32_t shifted = lookahead_ >> (8 * (held_ - count));
  // Shifting 1u by 32 would be undefined, hence the separate mask for four bytes.
  const uint32_t mask = count == 4 ? 0xFFFFFFFFu : ((1u << (8 * count)) - 1u);
  return (shifted & mask) == value;
}

bool ByteStreamReader::takeByte(uint8_t& byte) {
  if (held_ == 0 && !fill(1)) return false;
  byte = static_cast<uint8_t>(lookahead_ >> (8 * (held_ - 1)));
  --held_;
  lookahead_ = held_ == 0 ? 0 : (lookahead_ & ((1u << (8 * held_)) - 1u));
  return true;
}

bool ByteStreamReader::atStartCode() {
  return nextBytesAre(3, 0x000001) || nextBytesAre(4, 0x00000001);
}

bool ByteStreamReader::readNalUnit(std::vector<uint8_t>& nalu, ByteStreamStats& stats) {
  uint8_t byte = 0;
  // Leading zero bytes before the first start code.
  while (!atStartCode()) {
    if (!takeByte(byte)) return true;
    if (byte != 0) {
      printDiagnostic("%d %s\n", 89, "Leading zero bits not zero");
      return false;
    }
    ++stats.leadingZero8BitsCount;
  }
  // A four-byte start code gives up its extra zero here, which leaves 00 00 01 for the prefix
  // read.
  if (!nextBytesAre(3, 0x000001)) {
    if (!takeByte(byte)) return true;
    ++stats.zeroByteCount;
  }
  uint8_t prefix[3];
  for (uint8_t& b : prefix) {
    if (!takeByte(b)) return true;
  }
  if (prefix[0] != 0 || prefix[1] != 0 || prefix[2] != 1) {
    printDiagnostic("%d %s\n", 129, "Invalid code prefix");
    return false;
  }
  stats.startCodePrefixBytes += 3;

  // Payload: up to the next 00 00 00, 00 00 01 or 00 00 02, or the end.
  const size_t start = nalu.size();
  for (;;) {
    // With fewer than three bytes left no terminator can follow, so the rest is taken as payload.
    if (fill(3)) {
      const uint32_t next3 = (lookahead_ >> (8 * (held_ - 3))) & 0xFFFFFFu;
      if (next3 <= 2) break;
    }
    if (!takeByte(byte)) {
      stats.numBytesInNalUnit = static_cast<uint32_t>(nalu.size() - start);
      return true;
    }
    nalu.push_back(byte);
  }
  stats.numBytesInNalUnit = static_cast<uint32_t>(nalu.size() - start);
  // Trailing zero bytes up to the next start code.
  while (!atStartCode()) {
    if (!takeByte(byte)) return true;
    ++stats.trailingZero8BitsCount;
  }
  return false;
}

int convertPayloadToRBSP(VvcNalUnit& nalu) {
  std::vector<uint8_t>& bytes = nalu.payload.data;
  nalu.payload.removedEpbPositions.clear();
  const size_t n = bytes.size();
  size_t out = 0;
  uint32_t zeros = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    if (zeros >= 2 && b <= 2) return logFailure("convertPayloadToRBSP", __LINE__, -1);
    if (zeros >= 2 && b == 3) {
      if (i + 1 < n && bytes[i + 1] > 3) return logFailure("convertPayloadToRBSP", __LINE__, -1);
      // For 00 00 03 00 00 03 the recorded positions are 2 and 5, counted before removal;
      // restarting the zero count lets the second 03 be found.
      nalu.payload.removedEpbPositions.push_back(static_cast<uint32_t>(i));
      zeros = 0;
      continue;
    }
    bytes[out++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // The tested bit is the one readNalUnitHeader stores as nuh_reserved_zero_bit; trailing zero
  // bytes are dropped only while it is clear.
  if (n > 0 && (bytes[0] & 0x40) == 0) {
    while (out > 0 && bytes[out - 1] == 0) --out;
  }
  bytes.resize(out);
  // The block decoder's reader may load up to 16 bytes past the RBSP.
  bytes.reserve(out + 16);
  nalu.payload.resetReadState();
  return 0;
}

int readNalUnitHeader(VvcNalUnit& nalu) {
  VvcBitReader& bs = nalu.payload;
  uint32_t v = 0;
  bs.readBits(1, &v);
  nalu.forbidden_zero_bit = static_cast<int32_t>(v);
  bs.readBits(1, &v);
  nalu.nuh_reserved_zero_bit = static_cast<int32_t>(v);
  bs.readBits(6, &v);
  nalu.nuh_layer_id = static_cast<int32_t>(v);
  // Failing here leaves nal_unit_type at its earlier value, since that field comes later in the
  // header.
  if (nalu.nuh_layer_id >= 56) return logFailure("readNalUnitHeader", __LINE__, -1);
  bs.readBits(5, &v);
  nalu.nal_unit_type = static_cast<int32_t>(v);
  bs.readBits(3, &v);
  nalu.temporalId = static_cast<int32_t>(v) - 1;
  if (nalu.nal_unit_type == NAL_STSA && nalu.temporalId == 0 && nalu.nuh_layer_id == 0)
    return logFailure("readNalUnitHeader", __LINE__, -1);
  return 0;
}

int read(VvcNalUnit& nalu) {
  int status = convertPayloadToRBSP(nalu);
  if (status != 0) return logFailure("read", __LINE__, status);
  status = readNalUnitHeader(nalu);
  if (status != 0) return logFailure("read", __LINE__, status);
  return 0;
}

}  // namespace vvc
