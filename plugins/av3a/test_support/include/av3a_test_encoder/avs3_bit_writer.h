// Test-only AVS3 bitstream writer: the inverse of the decoder's bit reader and
// frame-header parser.
#ifndef ORVIA_AV3A_TESTS_AVS3_BIT_WRITER_H
#define ORVIA_AV3A_TESTS_AVS3_BIT_WRITER_H

#include <cstdint>
#include <vector>

namespace av3a_test {

// Writes fields most significant bit first, the bit at position p landing in
// bit 7 - (p mod 8) of byte p / 8.
class BitWriter {
public:
    void Put(uint32_t value, int bits);
    uint32_t BitPos() const { return bitPos_; }
    // Pads with zero bits to the next byte boundary.
    void Align();
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t bitPos_ = 0;
};

// Fields of one frame header, as coded (indexes, not values).
struct HeaderFields {
    uint32_t syncWord = 0xFFF;
    uint32_t codecId = 2;
    uint32_t ancillary = 0;
    uint32_t nnType = 0;
    uint32_t profile = 0;      // 0 channel-based, 1 mixed content, 2 HOA
    uint32_t fsIndex = 2;      // 48000
    uint16_t crc = 0;
    uint32_t channelIndex = 0;       // profile 0
    uint32_t bedType = 0;            // profile 1
    uint32_t bedIndex = 0;           // profile 1, bed type 1
    uint32_t bedBitrateIndex = 0;    // profile 1, bed type 1
    uint32_t objects = 1;            // profile 1: object count (1..128)
    uint32_t objectBitrateIndex = 0; // profile 1
    uint32_t hoaOrder = 1;           // profile 2: 1..16
    uint32_t resolution = 1;         // 0: 8 bits, 1: 16, 2: 24, 3: unchanged
    uint32_t bitrateIndex = 0;       // profiles other than 1
};

// The header bytes (7, 8 or 9: whole bytes, zero-padded).
std::vector<uint8_t> WriteFrameHeader(const HeaderFields& h);

// Header bits before padding for these fields.
int HeaderBitCount(const HeaderFields& h);

}  // namespace av3a_test

#endif
