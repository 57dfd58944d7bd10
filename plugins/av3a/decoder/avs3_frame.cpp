/*
 * Parses the fixed frame header into a decoder record, derives the frame's payload size from it,
 * and supplies the bit readers and the checksum used on the payload. A header passes through the
 * rate and channel tables first, and the record is replaced only after the resulting configuration
 * has been accepted. While a FramePayload object is alive, GetNextIndice and GetNextBytes stop at
 * the payload length it has registered for the current thread. Both readers advance a bit position
 * owned by the caller, so calls to them can be mixed in stream order. The CRC tables derive from a
 * single table computed at compile time.
 */
#include "avs3_frame.h"

#include <array>
#include <cmath>
#include <cstring>

#include "avs3_internal.h"

namespace {

// What avs3_internal::FramePayload names: the buffer of the frame being
// decoded on this thread and the length of its payload.
struct PayloadBound {
    const uint8_t* data;
    uint32_t bytes;
};
// One per thread, so decoders running on different threads do not bound each other's reads. With
// no frame registered the pointer is null, and a non-null buffer then falls back to
// AVS3_MAX_PAYLOAD_BYTES.
thread_local PayloadBound currentPayload = {nullptr, 0};

}  // namespace

namespace avs3_internal {

// Registers the payload and keeps the previous registration, which makes nesting possible. Only
// the pointer is held, so the buffer must outlive this object. The object also has to be created
// on the thread that does the reading.
FramePayload::FramePayload(const uint8_t* data, uint32_t bytes)
    : hiddenData_(currentPayload.data), hiddenBytes_(currentPayload.bytes) {
    currentPayload = {data, bytes};
}

// Puts the outer registration back. Nested objects must therefore be destroyed in reverse order of
// creation, as scoped locals are.
FramePayload::~FramePayload() { currentPayload = {hiddenData_, hiddenBytes_}; }

// Gives the same bytes as `count` calls of GetNextIndice with n = 8, and leaves the position where
// those would. A count of zero or less reads nothing and leaves the position alone.
void GetNextBytes(const uint8_t* data, uint32_t* bitPos, uint8_t* out, int count) {
    if (count <= 0) return;
    // The match is on the start pointer. A pointer into the middle of the payload would get the
    // general limit instead, so callers pass the buffer's start and express the offset through
    // bitPos.
    const uint32_t end = data == currentPayload.data ? currentPayload.bytes : AVS3_MAX_PAYLOAD_BYTES;
    const uint32_t pos = *bitPos, at = pos >> 3;
    const int shift = static_cast<int>(pos & 7);
    auto byte = [&](uint32_t i) { return i < end ? static_cast<uint32_t>(data[i]) : 0u; };
    if (shift == 0) {
        // On a byte boundary each output comes from one input byte, and the byte after the last
        // one is not touched.
        for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(byte(at + static_cast<uint32_t>(i)));
    } else {
        // The low 8 - shift bits of one byte, then the high shift bits of
        // the next.
        for (int i = 0; i < count; ++i) {
            // For example, at bit position 13 the first output joins the low 3 bits of byte 1
            // (shift 5) with the high 5 bits of byte 2.
            const uint32_t j = at + static_cast<uint32_t>(i);
            out[i] = static_cast<uint8_t>((byte(j) << shift) | (byte(j + 1) >> (8 - shift)));
        }
    }
    *bitPos = pos + 8u * static_cast<uint32_t>(count);
}

}  // namespace avs3_internal

extern "C" {

const int64_t avs3SamplingRateTable[AVS3_SAMPLING_RATES] = {
    192000, 96000, 48000, 44100, 32000, 24000, 22050, 16000, 8000};

// McChannelsOf matches the number in the second column, not the row's position. Indices 4 and 5
// have channel counts here but no rate table, so BitrateOf gives 0 for them and the header is
// refused.
const McChannelConfig mcChannelConfigTable[AVS3_MC_CONFIGS] = {
    {"STEREO", 1, 2},    {"MC_5_1_0", 2, 6}, {"MC_7_1_0", 3, 8},  {"MC_10_2", 4, 12},
    {"MC_22_2", 5, 24},  {"MC_4_0", 6, 4},   {"MC_5_1_2", 7, 8},  {"MC_5_1_4", 8, 10},
    {"MC_7_1_2", 9, 10}, {"MC_7_1_4", 10, 12},
};

// Columns beyond the listed values are zero, which BitrateOf's callers take as "no such rate".
// Stereo, for instance, lists 11 rates, so its column 11 reads as 0.
const int32_t bitrateTableMono[AVS3_BITRATE_COLUMNS] = {
    16000, 32000, 44000, 56000, 64000, 72000, 80000, 96000, 128000, 144000, 164000, 192000};
const int32_t bitrateTableStereo[AVS3_BITRATE_COLUMNS] = {
    24000, 32000, 48000, 64000, 80000, 96000, 128000, 144000, 192000, 256000, 320000};
// The column is the index carried in the header, so the values must keep their places even where
// they are not in ascending order.
const int32_t bitrateTableMC5P1[AVS3_BITRATE_COLUMNS] = {
    192000, 256000, 320000, 384000, 448000, 512000, 640000, 720000, 144000, 96000, 128000, 160000};
const int32_t bitrateTableMC7P1[AVS3_BITRATE_COLUMNS] = {
    192000, 480000, 256000, 384000, 576000, 640000, 128000, 160000};
const int32_t bitrateTableMC4P0[AVS3_BITRATE_COLUMNS] = {48000, 96000, 128000, 192000, 256000};
const int32_t bitrateTableMC5P1P2[AVS3_BITRATE_COLUMNS] = {152000, 320000, 480000, 576000};
const int32_t bitrateTableMC5P1P4[AVS3_BITRATE_COLUMNS] = {
    176000, 384000, 576000, 704000, 256000, 448000};
const int32_t bitrateTableMC7P1P2[AVS3_BITRATE_COLUMNS] = {216000, 480000, 576000, 384000, 768000};
const int32_t bitrateTableMC7P1P4[AVS3_BITRATE_COLUMNS] = {240000, 608000, 384000, 512000, 832000};
const int32_t bitrateTableFoa[AVS3_BITRATE_COLUMNS] = {48000, 96000, 128000, 192000, 256000};
const int32_t bitrateTableHoa2[AVS3_BITRATE_COLUMNS] = {
    192000, 256000, 320000, 384000, 480000, 512000, 640000};
const int32_t bitrateTableHoa3[AVS3_BITRATE_COLUMNS] = {
    256000, 320000, 384000, 512000, 640000, 896000};

// BitrateOf indexes this by position, so each row has to stay at the place its first number gives.
// Rows 11 to 13 belong to HOA orders 1 to 3.
const CodecBitrateConfig codecBitrateConfigTable[AVS3_BITRATE_CONFIGS] = {
    {0, bitrateTableMono},     {1, bitrateTableStereo},   {2, bitrateTableMC5P1},
    {3, bitrateTableMC7P1},    {4, nullptr},              {5, nullptr},
    {6, bitrateTableMC4P0},    {7, bitrateTableMC5P1P2},  {8, bitrateTableMC5P1P4},
    {9, bitrateTableMC7P1P2},  {10, bitrateTableMC7P1P4}, {11, bitrateTableFoa},
    {12, bitrateTableHoa2},    {13, bitrateTableHoa3},
};

}  // extern "C"

namespace {

// Builds the byte table for polynomial 0x1021, most significant bit first. Entry 1 starts as
// 0x0100, is shifted seven times to 0x8000, and the eighth step carries out and leaves 0x1021.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 8;
        // Bits carried above bit 15 stay in r, but they never influence the 0x8000 test and the
        // final cast drops them.
        for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
        t[i] = static_cast<uint16_t>(r);
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// Reads header fields straight from the nine header bytes.
struct HeaderReader {
    const uint8_t* p;
    uint32_t pos = 0;
    // Most significant bit first, with no bounds check. The longest layout, a bed with objects,
    // takes 69 bits, which is why the caller must supply nine bytes.
    uint32_t Get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

// Bitrate of row `config` at column `index`, or 0 when none is defined.
int64_t BitrateOf(int32_t config, uint32_t index) {
    if (config < 0 || config >= AVS3_BITRATE_CONFIGS || index >= AVS3_BITRATE_COLUMNS) return 0;
    const int32_t* table = codecBitrateConfigTable[config].bitrateTable;
    return table ? table[index] : 0;
}

// Channel count of a multichannel index, or 0 without a row.
int16_t McChannelsOf(int32_t index) {
    for (const McChannelConfig& row : mcChannelConfigTable)
        if (row.channelNumberIndex == index) return row.numChannels;
    return 0;
}

// Header size rounded up to whole bytes: a bed with objects uses 69 bits (72), objects alone 58
// (64), and the other layouts 56 or 53 (56).
int32_t HeaderBits(uint16_t isMixed, uint16_t bedType, uint16_t codingMode) {
    if (isMixed) return bedType == 1 ? 72 : 64;
    return codingMode <= AVS3_HOA ? 56 : 0;
}

// The product is truncated before the header is taken off. At 64000 bit/s, 48000 Hz and 1024
// samples, 1365.33 becomes 1365, and a 56-bit header leaves 1309. Float precision and the order of
// operations decide the result near whole numbers, so rearranging them could change a frame's
// size.
int32_t BitsPerFrameOf(int64_t totalBitrate, int64_t sampleRate, int16_t frameLength,
                       int32_t headerBits) {
    const float bits = static_cast<float>(totalBitrate) / static_cast<float>(sampleRate) *
                       static_cast<float>(frameLength);
    return static_cast<int32_t>(bits) - headerBits;
}

}  // namespace

extern "C" {

// Copies the compile-time table into a plain array with a C name. Each R16 expands to 16 entries,
// and the sixteen uses make 256.
const uint16_t crc16Table[256] = {
#define R(i) kCrcTable[i], kCrcTable[i + 1], kCrcTable[i + 2], kCrcTable[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96),  R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

int16_t GetFrameLength(void) { return AVS3_FRAME_LENGTH; }

// Recomputes from the stored configuration what the header parser puts in bitsPerFrame. The early
// return keeps the division from seeing a zero rate before a header has been accepted.
int32_t Avs3BitsPerFrame(const Avs3Decoder* d) {
    if (d->sampleRate <= 0) return 0;
    return BitsPerFrameOf(d->totalBitrate, d->sampleRate, d->frameLength,
                          HeaderBits(d->isMixedContent, d->soundBedType, d->codingMode));
}

// Returns 1 for an accepted header and 0 otherwise. The fields are read strictly in stream order,
// so a read that is moved or skipped shifts all the fields after it.
int16_t Avs3ParseBsFrameHeader(Avs3Decoder* decoder, const uint8_t* header, int16_t creationMode,
                               uint16_t* crcOut) {
    HeaderReader r{header};
    if (r.Get(12) != 0xFFF) return 0;
    if (r.Get(4) != 2) return 0;
    if (r.Get(1) != 0) return 0;
    const int32_t nnType = static_cast<int32_t>(r.Get(3));
    const uint32_t profile = r.Get(3);
    const uint32_t fsIndex = r.Get(4);
    // The checksum is split: its high byte sits here and its low byte ends the header.
    const uint32_t crcHigh = r.Get(8);

    // The configuration the header describes, committed only once it is known
    // to be decodable.
    Avs3Decoder c = *decoder;
    uint32_t bitrateIndex = 0;
    switch (profile) {
    case 0: {
        const uint32_t ch = r.Get(7);
        // This is the one refusal that still writes to the decoder: it records the unsupported
        // index there.
        if (ch > 10) {
            decoder->channelConfig = static_cast<int32_t>(ch);
            decoder->isMixedContent = 0;
            return 0;
        }
        c.isMixedContent = 0;
        c.channelConfig = static_cast<int32_t>(ch);
        if (ch == 0) {
            c.codingMode = AVS3_MONO;
            c.numChannels = 1;
        } else if (ch == 1) {
            c.codingMode = AVS3_STEREO;
            c.numChannels = 2;
        } else {
            c.codingMode = AVS3_MULTICHANNEL;
            c.numChannels = McChannelsOf(static_cast<int32_t>(ch));
            c.hasLfe = ch == 6 ? 0 : 1;
        }
        break;
    }
    case 1: {
        const uint32_t bedType = r.Get(2);
        if (bedType > 1) return 0;
        c.isMixedContent = 1;
        c.soundBedType = static_cast<uint16_t>(bedType);
        if (bedType == 1) {
            const uint32_t bedIndex = r.Get(7);
            const uint32_t bedBitrateIndex = r.Get(4);
            // Stored as count minus one, so the 7 bits cover 1 to 128 objects. The sum with the
            // bed is checked against AVS3_MAX_CHANNELS below.
            const uint32_t objects = r.Get(7) + 1;
            const uint32_t objectBitrateIndex = r.Get(4);
            const int16_t bedChannels = bedIndex >= 1 ? McChannelsOf(static_cast<int32_t>(bedIndex)) : 0;
            c.codingMode = AVS3_MULTICHANNEL;
            c.channelConfig = static_cast<int32_t>(bedIndex);
            c.bedBitrate = BitrateOf(c.channelConfig, bedBitrateIndex);
            c.numObjects = static_cast<int16_t>(objects);
            c.objectBitrate = BitrateOf(0, objectBitrateIndex);
            // Index 0, an index without a row and an undefined rate all show up as 0, so this one
            // test covers them.
            if (bedChannels == 0 || c.bedBitrate == 0 || c.objectBitrate == 0) return 0;
            if (bedChannels + objects > AVS3_MAX_CHANNELS) return 0;
            c.numChannels = static_cast<int16_t>(bedChannels + objects);
            c.totalBitrate = c.bedBitrate + c.numObjects * c.objectBitrate;
            c.hasLfe = (bedIndex == 1 || bedIndex == 6) ? 0 : 1;
        } else {
            const uint32_t objects = r.Get(7) + 1;
            const uint32_t objectBitrateIndex = r.Get(4);
            if (objects > AVS3_MAX_CHANNELS) return 0;
            c.numObjects = c.numChannels = static_cast<int16_t>(objects);
            // Objects without a bed borrow the coding mode that fits their count: one is coded as
            // mono, two as stereo, more as multichannel.
            c.codingMode = objects == 1 ? AVS3_MONO : objects == 2 ? AVS3_STEREO : AVS3_MULTICHANNEL;
            c.channelConfig = AVS3_CONFIG_OBJECTS_ONLY;
            c.objectBitrate = BitrateOf(0, objectBitrateIndex);
            if (c.objectBitrate == 0) return 0;
            c.hasLfe = 0;
            c.totalBitrate = c.numObjects * c.objectBitrate;
        }
        break;
    }
    case 2: {
        const uint32_t order = r.Get(4) + 1;
        if (order > 3) return 0;
        c.codingMode = AVS3_HOA;
        // Orders 1, 2 and 3 give 4, 9 and 16 channels, with configurations 11, 12 and 13 selecting
        // the HOA rate tables.
        c.numChannels = static_cast<int16_t>((order + 1) * (order + 1));
        c.channelConfig = static_cast<int32_t>(10 + order);
        c.isMixedContent = 0;
        break;
    }
    default:
        return 0;  // reserved profiles carry no configuration
    }
    const uint32_t resolution = r.Get(2);
    // Profile 1 has already read its rate indices. Reading four more bits there would misplace the
    // low CRC byte.
    if (profile != 1) bitrateIndex = r.Get(4);
    const uint32_t crcLow = r.Get(8);

    if (fsIndex >= AVS3_SAMPLING_RATES) return 0;
    if (profile != 1) {
        if (c.numChannels <= 0 || c.numChannels > AVS3_MAX_CHANNELS) return 0;
        c.totalBitrate = BitrateOf(c.channelConfig, bitrateIndex);
        if (c.totalBitrate == 0) return 0;
    }
    c.sampleRate = avs3SamplingRateTable[fsIndex];
    c.frameLength = GetFrameLength();
    // Codes 0, 1 and 2 mean 8, 16 and 24; code 3 keeps the decoder's previous value.
    if (resolution < 3) c.resolution = static_cast<int16_t>(8 * (resolution + 1));
    c.nnType = nnType;

    const int32_t bits = BitsPerFrameOf(c.totalBitrate, c.sampleRate, c.frameLength,
                                        HeaderBits(c.isMixedContent, c.soundBedType, c.codingMode));
    // The payload, rounded up to whole bytes, has to fit the bit-stream buffer. A rate too low to
    // cover even the header gives zero or less and is refused as well.
    if (bits <= 0 || (bits + 7) / 8 > AVS3_MAX_PAYLOAD_BYTES) return 0;

    *decoder = c;
    // In creation mode crcOut is not written and bitsPerFrame keeps its earlier value.
    if (creationMode) return 1;
    *crcOut = static_cast<uint16_t>((crcHigh << 8) | crcLow);
    decoder->bitsPerFrame = bits;
    return 1;
}

uint32_t GetNextIndice(const uint8_t* data, uint32_t* bitPos, int16_t n) {
    // Reads end with the payload of the frame being decoded and, for any
    // other buffer, with the bit-stream buffer's size: the counts that steer
    // the reads come from the frame itself, so a damaged frame must not reach
    // past its own bytes. Bits beyond the end read as 0; the position still
    // advances by n.
    const uint32_t end = data == currentPayload.data ? currentPayload.bytes : AVS3_MAX_PAYLOAD_BYTES;
    // Up to a byte's remaining bits at a time, most significant first; the
    // bytes read are exactly the ones the bits lie in.
    uint32_t value = 0;
    uint32_t pos = *bitPos;
    for (int left = n; left > 0;) {
        // With position 13 and n = 5, the first pass takes the 3 bits left in byte 1 and the
        // second takes the top 2 bits of byte 2.
        const int free = 8 - static_cast<int>(pos & 7);
        const int take = left < free ? left : free;
        const uint32_t byte = (pos >> 3) < end ? data[pos >> 3] : 0u;
        const uint32_t bits = (byte >> (free - take)) & ((1u << take) - 1u);
        value = (value << take) | bits;
        pos += static_cast<uint32_t>(take);
        left -= take;
    }
    *bitPos = pos;
    return value;
}

void ResetBitstream(Avs3Bitstream* buffer) { std::memset(buffer, 0, sizeof(*buffer)); }

// Subtracts the bits already read, 16 per channel, and 6 or 3 more for a channel flagged 2 or 1.
// With 1309 total, 100 read and two channels flagged 2 and 1, 1168 remain. For an nnType other
// than 0 or 1 the count starts at 0. The result is not clamped and can be negative.
int32_t GetAvailableBits(int32_t totalBits, int32_t bitsRead, const int16_t* channelFlags,
                         int16_t numChannels, int32_t nnType) {
    int32_t bits = (nnType == 0 || nnType == 1) ? totalBits - bitsRead - 16 * numChannels : 0;
    for (int16_t c = 0; c < numChannels; ++c) {
        if (channelFlags[c] == 2)
            bits -= 6;
        else if (channelFlags[c] == 1)
            bits -= 3;
    }
    return bits;
}

uint16_t Crc16(const uint8_t* data, int32_t length) {
    // Eight bytes a step. Over two bytes b0 b1 the register r becomes
    // (b0 << 8 | b1) ^ g(r), g(r) = T[lo] ^ T[T[hi] >> 8] ^ (T[hi] & 0xFF) << 8
    // (two one-byte steps; the table is linear, T[a ^ b] = T[a] ^ T[b]). g is
    // linear, so over eight bytes r becomes the last pair ^ g(third pair) ^
    // g^2(second) ^ g^3(first) ^ g^4(r), each g^k one table of a value's low
    // byte and one of its high byte: only g^4(r) waits for the register.
    struct StepTables {
        uint16_t low[4][256], high[4][256];  // g^(k+1) of x and of x << 8
        StepTables() {
            for (int x = 0; x < 256; ++x) {
                low[0][x] = crc16Table[x];
                high[0][x] = static_cast<uint16_t>(((crc16Table[x] & 0xFF) << 8) ^ crc16Table[crc16Table[x] >> 8]);
            }
            // G reads low[0] and high[0], so these must be complete before the higher powers are
            // built, each from the one before.
            for (int k = 1; k < 4; ++k)
                for (int x = 0; x < 256; ++x) {
                    low[k][x] = G(low[k - 1][x]);
                    high[k][x] = G(high[k - 1][x]);
                }
        }
        uint16_t G(uint16_t r) const { return static_cast<uint16_t>(low[0][r & 0xFF] ^ high[0][r >> 8]); }
    };
    static const StepTables t;
    // Empty input returns this start value unchanged.
    uint32_t reg = 0xFFFF;
    int32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const uint8_t* b = data + i;
        reg = ((static_cast<uint32_t>(b[6]) << 8) | b[7]) ^ t.low[0][b[5]] ^ t.high[0][b[4]] ^ t.low[1][b[3]] ^
              t.high[1][b[2]] ^ t.low[2][b[1]] ^ t.high[2][b[0]] ^ t.low[3][reg & 0xFF] ^ t.high[3][reg >> 8];
    }
    // At most seven bytes remain here: up to three pairs, then possibly one single byte.
    for (; i + 2 <= length; i += 2)
        reg = ((static_cast<uint32_t>(data[i]) << 8) | data[i + 1]) ^ t.low[0][reg & 0xFF] ^ t.high[0][reg >> 8];
    // The new byte enters at the low end of the register while the byte pushed out at the top
    // selects the table entry. The mask keeps the register at 16 bits.
    for (; i < length; ++i) reg = (((reg << 8) | data[i]) ^ crc16Table[(reg >> 8) & 0xFF]) & 0xFFFF;
    return static_cast<uint16_t>(reg);
}

}  // extern "C"
