/*
 * Packs integers into a growing byte vector bit by bit and uses that to lay out a frame header.
 * The fields present depend on the profile, and the 16-bit CRC is split, its high byte before the
 * profile fields and its low byte at the end. The bit count function repeats the same branches, so
 * a change of layout must be made in both.
 */
#include "av3a_test_encoder/avs3_bit_writer.h"

#include <cstddef>

namespace av3a_test {

void BitWriter::Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        if ((bitPos_ >> 3) >= bytes_.size()) bytes_.push_back(0);
        if ((value >> i) & 1u) bytes_[bitPos_ >> 3] |= static_cast<uint8_t>(0x80u >> (bitPos_ & 7));
        ++bitPos_;
    }
}

void BitWriter::Align() {
    while (bitPos_ & 7) Put(0, 1);
}

std::vector<uint8_t> WriteFrameHeader(const HeaderFields& h) {
    BitWriter w;
    w.Put(h.syncWord, 12);
    w.Put(h.codecId, 4);
    w.Put(h.ancillary, 1);
    w.Put(h.nnType, 3);
    w.Put(h.profile, 3);
    w.Put(h.fsIndex, 4);
    w.Put(h.crc >> 8, 8);
    if (h.profile == 0) {
        w.Put(h.channelIndex, 7);
    } else if (h.profile == 1) {
        w.Put(h.bedType, 2);
        if (h.bedType == 1) {
            w.Put(h.bedIndex, 7);
            w.Put(h.bedBitrateIndex, 4);
        }
        if (h.bedType <= 1) {
            w.Put(h.objects - 1, 7);
            w.Put(h.objectBitrateIndex, 4);
        }
    } else if (h.profile == 2) {
        w.Put(h.hoaOrder - 1, 4);
    }
    w.Put(h.resolution, 2);
    if (h.profile != 1) w.Put(h.bitrateIndex, 4);
    w.Put(h.crc & 0xFF, 8);
    w.Align();
    // Whole header bytes: 9 with a bed, 8 for objects only, 7 otherwise.
    std::vector<uint8_t> out = w.Bytes();
    const size_t bytes = (h.profile == 1 && h.bedType == 1) ? 9 : (h.profile == 1 ? 8 : 7);
    // A channel-based header has 35 + 7 + 2 + 4 + 8 = 56 bits, exactly 7 bytes; one with a bed and
    // objects has 69 bits and is padded to 9.
    out.resize(bytes, 0);
    return out;
}

int HeaderBitCount(const HeaderFields& h) {
    int bits = 35 + 2 + 8;
    if (h.profile == 0) bits += 7 + 4;
    else if (h.profile == 1) bits += 2 + (h.bedType == 1 ? 11 : 0) + (h.bedType <= 1 ? 11 : 0);
    else if (h.profile == 2) bits += 4 + 4;
    else bits += 4;
    return bits;
}

}  // namespace av3a_test
