// Frame header, bit reader and CRC: round trips through the test writer and
// identities that the decoder's own code did not produce.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "av3a_test_encoder/avs3_bit_writer.h"
#include "avs3_decoder.h"

using av3a_test::BitWriter;
using av3a_test::HeaderFields;
using av3a_test::WriteFrameHeader;

namespace {

// Writes 4000 fields back to back and reads them again, so fields start at varying bit offsets and
// many cross byte boundaries. The fixed seed makes a failure repeatable.
TEST(Avs3BitReader, RoundTripsRandomFieldsOfEveryWidth) {
    std::mt19937 rng(7);
    std::vector<std::pair<uint32_t, int>> fields;
    BitWriter w;
    for (int i = 0; i < 4000; ++i) {
        // Widths run from 0 to 32, both ends included. Width 32 bypasses the mask because shifting
        // a 32-bit value by 32 is undefined; width 5, for example, masks with 31.
        const int n = static_cast<int>(rng() % 33);
        const uint32_t v = n == 32 ? rng() : (n == 0 ? 0 : rng() & ((1u << n) - 1));
        fields.emplace_back(v, n);
        w.Put(v, n);
    }
    std::vector<uint8_t> bytes = w.Bytes();
    uint32_t pos = 0;
    for (const auto& [v, n] : fields) {
        const uint32_t before = pos;
        ASSERT_EQ(GetNextIndice(bytes.data(), &pos, static_cast<int16_t>(n)), v);
        // The reader must advance by exactly the width asked for, or every later field would be
        // read from the wrong place.
        ASSERT_EQ(pos, before + static_cast<uint32_t>(n));
    }
    EXPECT_EQ(pos, w.BitPos());
}

// The bytes are 1010 0101 0011 1100. Reads of 1, 3, 8 and 4 bits give 1, 010, 0101 0011 and 1100,
// which is 1, 2, 0x53 and 0xC. The 8-bit read crosses the byte boundary, and the zero-width read
// at the start must return 0 without moving.
TEST(Avs3BitReader, BitOrderIsMostSignificantFirst) {
    const uint8_t bytes[] = {0xA5, 0x3C};
    uint32_t pos = 0;
    EXPECT_EQ(GetNextIndice(bytes, &pos, 0), 0u);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(GetNextIndice(bytes, &pos, 1), 1u);
    EXPECT_EQ(GetNextIndice(bytes, &pos, 3), 0x2u);
    EXPECT_EQ(GetNextIndice(bytes, &pos, 8), 0x53u);
    EXPECT_EQ(GetNextIndice(bytes, &pos, 4), 0xCu);
    EXPECT_EQ(pos, 16u);
}

TEST(Avs3Bitstream, ResetClearsPayloadAndPosition) {
    auto bs = std::make_unique<Avs3Bitstream>();
    // Fills the object with a nonzero pattern first, so that a byte the reset misses shows up
    // below.
    std::memset(bs.get(), 0xAB, sizeof(*bs));
    ResetBitstream(bs.get());
    // Pins the size of the struct, so a change to its layout that alters the size is noticed here.
    EXPECT_EQ(sizeof(Avs3Bitstream), 12304u);
    EXPECT_EQ(bs->bitPos, 0u);
    for (uint8_t b : bs->data) ASSERT_EQ(b, 0);
}

// The CRC defined bit by bit: the register shifts the message in, most
// significant bit first, and is reduced by x^16 + x^12 + x^5 + 1.
uint16_t CrcBitwise(const uint8_t* data, size_t n) {
    // The register starts at all ones and no zero bits are appended after the message, so an empty
    // message returns 0xFFFF.
    uint32_t reg = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            // The bit about to be shifted out decides the reduction. For the first bit of 'a', a
            // 0, the register goes from 0xFFFF to 0xFFFE and, as the top bit was set, to 0xEFDF.
            const uint32_t top = (reg >> 15) & 1;
            reg = ((reg << 1) | ((data[i] >> b) & 1)) & 0xFFFF;
            if (top) reg ^= 0x1021;
        }
    return static_cast<uint16_t>(reg);
}

TEST(Avs3Crc, KnownValues) {
    const char* abc = "abc";
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(abc), 3), 0xD278);
    // With length 0 the initial register value comes back, and a null pointer is accepted.
    EXPECT_EQ(Crc16(nullptr, 0), 0xFFFF);
}

TEST(Avs3Crc, TableIsThePolynomialRemainder) {
    // Entry i: remainder of i * x^16 modulo the generator, by long division.
    const uint32_t generator = 0x11021;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 16;
        // Clears bits 23 down to 16 in turn, leaving a 16-bit remainder. Entry 1 starts as 0x10000
        // and ends as 0x1021; entry 2 ends as 0x2042.
        for (int bit = 23; bit >= 16; --bit)
            if (r & (1u << bit)) r ^= generator << (bit - 16);
        ASSERT_EQ(crc16Table[i], r) << i;
    }
}

TEST(Avs3Crc, TableFormEqualsBitwiseForm) {
    std::mt19937 rng(3);
    // Every length from 1 to 17 is covered, odd and even, then some longer ones; 164 bytes is what
    // a 1309-bit payload rounds up to.
    for (int len : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 164, 165, 1000}) {
        std::vector<uint8_t> data(static_cast<size_t>(len));
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(Crc16(data.data(), len), CrcBitwise(data.data(), data.size())) << len;
    }
}

// One header to write and the configuration its parse must produce. The name becomes the suffix of
// the test's name.
struct HeaderCase {
    const char* name;
    HeaderFields fields;
    // expected configuration
    int16_t numChannels;
    // In the cases below this is 0 for one channel, 1 for two, 2 for more and 3 for HOA, whether
    // the channels come from a layout or from objects.
    uint16_t codingMode;
    // The channel index for plain layouts, 11 to 13 for HOA orders 1 to 3, 14 for objects without
    // a bed, and the bed's index when there is one.
    int32_t channelConfig;
    uint16_t hasLfe;
    // For objects this is the sum over the whole scene: a 48000 bed with three objects at 64000
    // each gives 240000.
    int64_t totalBitrate;
    int64_t sampleRate;
    int32_t bitsPerFrame;
    // 7 bytes for channel layouts and HOA, 8 for objects alone and 9 for objects with a bed.
    size_t headerBytes;
};

// Common start of the helpers below: profile 0 is a channel layout, 1 carries objects and 2 is
// HOA. Members not set here keep their defaults, which the refusal cases rely on when they spoil a
// single field.
HeaderFields Fields(uint32_t profile, uint32_t fsIndex, uint32_t bitrateIndex) {
    HeaderFields h;
    h.profile = profile;
    h.fsIndex = fsIndex;
    h.bitrateIndex = bitrateIndex;
    return h;
}

HeaderFields Channels(uint32_t index, uint32_t fs, uint32_t br) {
    HeaderFields h = Fields(0, fs, br);
    h.channelIndex = index;
    return h;
}

// The accepted orders 1, 2 and 3 give 4, 9 and 16 channels, which is (order + 1) squared.
HeaderFields Hoa(uint32_t order, uint32_t fs, uint32_t br) {
    HeaderFields h = Fields(2, fs, br);
    h.hoaOrder = order;
    return h;
}

// Sampling index 2 is 48 kHz. The bitrate index selects the rate of one object, so two objects
// with index 1 total 64000.
HeaderFields Objects(uint32_t n, uint32_t br) {
    HeaderFields h = Fields(1, 2, 0);
    h.bedType = 0;
    h.objects = n;
    h.objectBitrateIndex = br;
    return h;
}

// The bed and the objects have separate bitrate indices; the total is the bed's rate plus n times
// the object rate.
HeaderFields BedObjects(uint32_t bed, uint32_t bedBr, uint32_t n, uint32_t br) {
    HeaderFields h = Fields(1, 2, 0);
    h.bedType = 1;
    h.bedIndex = bed;
    h.bedBitrateIndex = bedBr;
    h.objects = n;
    h.objectBitrateIndex = br;
    return h;
}

// Expected payload bits: the bitrate's share of 1024 samples in single
// precision, less the header's whole bytes.
int32_t Bits(int64_t bitrate, int64_t rate, int headerBits) {
    // The fraction is dropped before the header is subtracted: 64000 / 48000 * 1024 = 1365.33
    // becomes 1365, and less 56 it is 1309.
    return static_cast<int32_t>(static_cast<float>(bitrate) / static_cast<float>(rate) * 1024.0f) -
           headerBits;
}

class Avs3HeaderAccepted : public ::testing::TestWithParam<HeaderCase> {};

// Parses each written header twice, once for decoding and once in creation mode, and compares the
// result with the expected row. The CRC, network type and resolution are overridden with nonzero
// values, so that a field the parser skipped cannot pass as a zero.
TEST_P(Avs3HeaderAccepted, ParsesToTheConfiguration) {
    const HeaderCase& c = GetParam();
    HeaderFields f = c.fields;
    f.crc = 0xBEEF;
    f.nnType = 1;
    f.resolution = 2;
    const std::vector<uint8_t> bytes = WriteFrameHeader(f);
    ASSERT_EQ(bytes.size(), c.headerBytes);
    std::vector<uint8_t> buf(bytes);
    // Pads to 9 bytes, the longest header, so the parser has a full-length buffer for the shorter
    // ones too.
    buf.resize(9, 0);

    Avs3Decoder d{};
    uint16_t crc = 0;
    ASSERT_EQ(Avs3ParseBsFrameHeader(&d, buf.data(), 0, &crc), 1);
    EXPECT_EQ(crc, 0xBEEF);
    EXPECT_EQ(d.nnType, 1);
    // The code maps to 8 * (code + 1) bits, so code 2 is 24.
    EXPECT_EQ(d.resolution, 24);
    EXPECT_EQ(d.frameLength, 1024);
    EXPECT_EQ(d.numChannels, c.numChannels);
    EXPECT_EQ(d.codingMode, c.codingMode);
    EXPECT_EQ(d.channelConfig, c.channelConfig);
    EXPECT_EQ(d.hasLfe, c.hasLfe);
    EXPECT_EQ(d.totalBitrate, c.totalBitrate);
    EXPECT_EQ(d.sampleRate, c.sampleRate);
    EXPECT_EQ(d.bitsPerFrame, c.bitsPerFrame);
    EXPECT_EQ(d.isMixedContent, f.profile == 1 ? 1 : 0);
    // Recomputing from the parsed fields must give the same count the parser stored.
    EXPECT_EQ(Avs3BitsPerFrame(&d), c.bitsPerFrame);

    // Creation mode configures but writes neither the CRC nor the bit count.
    Avs3Decoder created{};
    // Marker values: both must survive the call unchanged.
    created.bitsPerFrame = 77;
    uint16_t untouched = 0x1234;
    ASSERT_EQ(Avs3ParseBsFrameHeader(&created, buf.data(), 1, &untouched), 1);
    EXPECT_EQ(untouched, 0x1234);
    EXPECT_EQ(created.bitsPerFrame, 77);
    EXPECT_EQ(created.numChannels, c.numChannels);
}

// Mono is checked against a literal bit count, which keeps the Bits helper from being the only
// reference. Traced for the stereo bed: 240000 / 48000 * 1024 = 5120, less 72 header bits, is
// 5048. Case names must be unique and hold only letters, digits and underscores, hence spellings
// such as 44k1.
INSTANTIATE_TEST_SUITE_P(
    Profiles, Avs3HeaderAccepted,
    ::testing::Values(
        // Mono at 48 kHz, 64 kbit/s: 1365 - 56 = 1309 payload bits.
        HeaderCase{"mono64k", Channels(0, 2, 4), 1, 0, 0, 0, 64000, 48000, 1309, 7},
        HeaderCase{"stereo24k_at_44k1", Channels(1, 3, 0), 2, 1, 1, 0, 24000, 44100,
                   Bits(24000, 44100, 56), 7},
        HeaderCase{"mc51", Channels(2, 2, 1), 6, 2, 2, 1, 256000, 48000, Bits(256000, 48000, 56), 7},
        HeaderCase{"mc40_no_lfe", Channels(6, 2, 4), 4, 2, 6, 0, 256000, 48000,
                   Bits(256000, 48000, 56), 7},
        HeaderCase{"mc714", Channels(10, 0, 4), 12, 2, 10, 1, 832000, 192000,
                   Bits(832000, 192000, 56), 7},
        HeaderCase{"foa", Hoa(1, 2, 0), 4, 3, 11, 0, 48000, 48000, Bits(48000, 48000, 56), 7},
        HeaderCase{"hoa2", Hoa(2, 4, 6), 9, 3, 12, 0, 640000, 32000, Bits(640000, 32000, 56), 7},
        HeaderCase{"hoa3", Hoa(3, 2, 5), 16, 3, 13, 0, 896000, 48000, Bits(896000, 48000, 56), 7},
        HeaderCase{"one_object", Objects(1, 3), 1, 0, 14, 0, 56000, 48000, Bits(56000, 48000, 64), 8},
        HeaderCase{"two_objects", Objects(2, 1), 2, 1, 14, 0, 64000, 48000, Bits(64000, 48000, 64), 8},
        HeaderCase{"sixteen_objects", Objects(16, 0), 16, 2, 14, 0, 256000, 48000,
                   Bits(256000, 48000, 64), 8},
        HeaderCase{"stereo_bed_3_objects", BedObjects(1, 2, 3, 4), 5, 2, 1, 0, 48000 + 3 * 64000,
                   48000, Bits(48000 + 3 * 64000, 48000, 72), 9},
        HeaderCase{"bed51_2_objects", BedObjects(2, 0, 2, 0), 8, 2, 2, 1, 192000 + 2 * 16000, 48000,
                   Bits(192000 + 2 * 16000, 48000, 72), 9}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    HeaderFields fields;
};

class Avs3HeaderRefused : public ::testing::TestWithParam<RefusedCase> {};

// A refused header must leave the decoder and the CRC output as they were. The seeded values stand
// for an earlier configuration, and the comparison spans the whole struct, so a write to an
// unseeded field fails too. A channel index above 10 is the exception and has its own test below.
TEST_P(Avs3HeaderRefused, LeavesTheConfigurationAlone) {
    std::vector<uint8_t> buf = WriteFrameHeader(GetParam().fields);
    buf.resize(9, 0);
    Avs3Decoder d{};
    d.numChannels = 2;
    d.codingMode = 1;
    d.sampleRate = 44100;
    d.totalBitrate = 1;
    d.bitsPerFrame = 5;
    const Avs3Decoder before = d;
    uint16_t crc = 0x55AA;
    EXPECT_EQ(Avs3ParseBsFrameHeader(&d, buf.data(), 0, &crc), 0);
    EXPECT_EQ(crc, 0x55AA);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof(d)), 0);
}

// Takes the header by value and sets one member through a pointer to member, so each case differs
// from a valid header in just that field.
HeaderFields With(HeaderFields h, uint32_t HeaderFields::*field, uint32_t value) {
    h.*field = value;
    return h;
}

// Many cases sit just past a limit: sampling index 9 follows the last table entry, order 4 follows
// the highest accepted one, and 17 objects exceed 16 channels by one. Bed 10 has 12 channels, so 5
// objects bring it to 17 as well. An empty column is a zero entry in a bitrate table.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Avs3HeaderRefused,
    ::testing::Values(
        RefusedCase{"sync", With(Channels(0, 2, 0), &HeaderFields::syncWord, 0xFFE)},
        RefusedCase{"codec_id_3", With(Channels(0, 2, 0), &HeaderFields::codecId, 3)},
        RefusedCase{"ancillary", With(Channels(0, 2, 0), &HeaderFields::ancillary, 1)},
        RefusedCase{"fs_index_9", Channels(0, 9, 0)},
        RefusedCase{"fs_index_15", Channels(0, 15, 0)},
        RefusedCase{"mc_10_2_has_no_bitrates", Channels(4, 2, 0)},
        RefusedCase{"mc_22_2_has_no_bitrates", Channels(5, 2, 0)},
        RefusedCase{"empty_bitrate_column", Channels(0, 2, 12)},
        RefusedCase{"hoa_order_4", Hoa(4, 2, 0)},
        RefusedCase{"hoa_order_16", Hoa(16, 2, 0)},
        RefusedCase{"hoa_empty_column", Hoa(1, 2, 5)},
        RefusedCase{"bed_type_2", With(Objects(1, 0), &HeaderFields::bedType, 2)},
        RefusedCase{"bed_type_3", With(Objects(1, 0), &HeaderFields::bedType, 3)},
        RefusedCase{"bed_index_0", BedObjects(0, 0, 1, 0)},
        RefusedCase{"bed_22_2", BedObjects(5, 0, 1, 0)},
        RefusedCase{"seventeen_objects", Objects(17, 0)},
        RefusedCase{"128_objects", Objects(128, 0)},
        RefusedCase{"bed_plus_objects_over_16", BedObjects(10, 0, 5, 0)},
        RefusedCase{"object_empty_column", Objects(2, 12)},
        RefusedCase{"profile_3", Fields(3, 2, 0)},
        RefusedCase{"profile_7", Fields(7, 2, 0)},
        // 7.1.4 at 832 kbit/s and 8 kHz needs 13,305 payload bytes.
        RefusedCase{"payload_over_12300_bytes", Channels(10, 8, 4)}),
    [](const auto& info) { return std::string(info.param.name); });

// Index 11 is refused, yet the parser has by then stored the channel config and cleared the mixed
// content flag; the channel count stays at 2. A caller cannot assume an untouched decoder after
// this refusal.
TEST(Avs3Header, ChannelIndexAbove10WritesConfigBeforeRefusing) {
    std::vector<uint8_t> buf = WriteFrameHeader(Channels(11, 2, 0));
    buf.resize(9, 0);
    Avs3Decoder d{};
    d.isMixedContent = 1;
    d.numChannels = 2;
    uint16_t crc = 0;
    EXPECT_EQ(Avs3ParseBsFrameHeader(&d, buf.data(), 0, &crc), 0);
    EXPECT_EQ(d.channelConfig, 11);
    EXPECT_EQ(d.isMixedContent, 0);
    EXPECT_EQ(d.numChannels, 2);
}

// Code 3 is accepted but sets nothing, so the 16 stored beforehand remains.
TEST(Avs3Header, ResolutionCode3KeepsTheField) {
    HeaderFields f = Channels(0, 2, 0);
    f.resolution = 3;
    std::vector<uint8_t> buf = WriteFrameHeader(f);
    buf.resize(9, 0);
    Avs3Decoder d{};
    d.resolution = 16;
    uint16_t crc = 0;
    ASSERT_EQ(Avs3ParseBsFrameHeader(&d, buf.data(), 0, &crc), 1);
    EXPECT_EQ(d.resolution, 16);
    // The same decoder is reused, and the expected values 8, 16 and 24 each differ from the one
    // left by the step before, so a skipped write is caught.
    for (uint32_t code : {0u, 1u, 2u}) {
        f.resolution = code;
        buf = WriteFrameHeader(f);
        buf.resize(9, 0);
        ASSERT_EQ(Avs3ParseBsFrameHeader(&d, buf.data(), 0, &crc), 1);
        EXPECT_EQ(d.resolution, static_cast<int16_t>(8 * (code + 1)));
    }
}

TEST(Avs3Header, RandomisedRoundTripOverEveryProfile) {
    // Every decodable field combination the writer can produce parses back to
    // the CRC and type fields it was written with, and header lengths match.
    std::mt19937 rng(11);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        HeaderFields f;
        f.profile = rng() % 3;
        // Only valid sampling indices are drawn, but the bitrate and channel indices below can hit
        // empty columns or layouts without rates, and a bed plus objects can exceed 16 channels.
        // Those headers are refused and skipped.
        f.fsIndex = rng() % 9;
        f.nnType = rng() % 8;
        f.crc = static_cast<uint16_t>(rng());
        f.resolution = rng() % 3;
        f.bitrateIndex = rng() % 16;
        f.channelIndex = rng() % 11;
        f.hoaOrder = 1 + rng() % 3;
        f.bedType = rng() % 2;
        f.bedIndex = 1 + rng() % 10;
        f.bedBitrateIndex = rng() % 8;
        f.objects = 1 + rng() % 8;
        f.objectBitrateIndex = rng() % 12;
        std::vector<uint8_t> buf = WriteFrameHeader(f);
        // The byte count is the bit count rounded up. The subtraction is unsigned, so too few
        // bytes wrap to a huge number and fail as well.
        EXPECT_EQ(buf.size() * 8 - static_cast<size_t>(av3a_test::HeaderBitCount(f)) < 8u, true);
        buf.resize(9, 0);
        Avs3Decoder d{};
        uint16_t crc = 0;
        if (!Avs3ParseBsFrameHeader(&d, buf.data(), 0, &crc)) continue;
        ++accepted;
        ASSERT_EQ(crc, f.crc);
        ASSERT_EQ(d.nnType, static_cast<int32_t>(f.nnType));
        ASSERT_EQ(d.resolution, static_cast<int16_t>(8 * (f.resolution + 1)));
        ASSERT_GT(d.bitsPerFrame, 0);
        // Rounded up to whole bytes, since a partly used last byte also takes room in the payload
        // buffer.
        ASSERT_LE((d.bitsPerFrame + 7) / 8, AVS3_MAX_PAYLOAD_BYTES);
        ASSERT_LE(d.numChannels, AVS3_MAX_CHANNELS);
        ASSERT_GE(d.numChannels, 1);
    }
    // Keeps the skip above from hiding a parser that refuses nearly everything: more than a third
    // of the headers must be accepted.
    EXPECT_GT(accepted, 1000);
}

// The two tables are indexed differently. The layout table has no mono row, so channel index 10 is
// its row 9 and index 5 its row 4, while the bitrate table is indexed by the channel index itself.
TEST(Avs3Tables, ConfigurationRows) {
    EXPECT_STREQ(mcChannelConfigTable[0].name, "STEREO");
    EXPECT_STREQ(mcChannelConfigTable[9].name, "MC_7_1_4");
    EXPECT_EQ(mcChannelConfigTable[4].numChannels, 24);
    for (int i = 0; i < AVS3_BITRATE_CONFIGS; ++i) EXPECT_EQ(codecBitrateConfigTable[i].channelConfigIndex, i);
    // Rows 4 and 5 have no rates, which is why the 10.2 and 22.2 layouts are refused above.
    EXPECT_EQ(codecBitrateConfigTable[4].bitrateTable, nullptr);
    EXPECT_EQ(codecBitrateConfigTable[5].bitrateTable, nullptr);
    EXPECT_EQ(bitrateTableMono[11], 192000);
    // Column 11 is the last mono rate; the zero after it marks an empty column, which the parser
    // refuses.
    EXPECT_EQ(bitrateTableMono[12], 0);
    EXPECT_EQ(bitrateTableMC5P1[11], 160000);
    EXPECT_EQ(bitrateTableHoa3[5], 896000);
    EXPECT_EQ(avs3SamplingRateTable[8], 8000);
    EXPECT_EQ(GetFrameLength(), 1024);
}

TEST(Avs3AvailableBits, DeductsPerChannelAndPerFlag) {
    const int16_t flags[] = {0, 1, 2, 2};
    // Each channel costs 16 bits and each flag 3 times its value: flags 0, 1, 2, 2 cost 0 + 3 + 6
    // + 6 = 15, leaving 1130. Network types 0 and 1 must agree.
    EXPECT_EQ(GetAvailableBits(1309, 100, flags, 4, 0), 1309 - 100 - 64 - 3 - 12);
    EXPECT_EQ(GetAvailableBits(1309, 100, flags, 4, 1), 1309 - 100 - 64 - 3 - 12);
    // Other network types keep only the per-flag deductions.
    EXPECT_EQ(GetAvailableBits(1309, 100, flags, 4, 2), -15);
    // A large payload is not cut to 16 bits.
    EXPECT_EQ(GetAvailableBits(98400, 0, flags, 1, 0), 98400 - 16);
}

}  // namespace
